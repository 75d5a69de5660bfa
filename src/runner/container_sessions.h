// Capsule sessions in containers: the launch, the warned stop, the files
// and the log of a session, shared by the two runners that run capsule
// containers (the managed runner on its machine, the host-container runners
// over podman or docker on this computer). What differs between them is
// told by a sessionEngine.
//
// A launch, in order: the request normalised, editor lock files removed
// from the project, readiness, a session port, the project mirror, the
// project upload address, the log folder, the gate's network and container
// (when the capsule's platform has a gate program), the app's container
// under an engine client of its own with the gate's start beside it, the
// gate's relays and picture relay, the startup health, the attach step, the
// prediction in the background, the session proxy and the agent wait. Each
// step's resource is undone, in reverse, when a later one fails; a failure
// after the container started is diagnosed first. The readiness answer may
// be one the engine gave a moment ago: a failure the engine may have caused
// asks it again, and an engine that is no longer ready is the launch's error.
//
// A stop takes the session out of the table, asks a gated app to save (the
// warned stop), syncs the project copy, shuts the proxy down, removes the
// container and then the gate (while the app's client is given its time to
// exit) and releases the rest. A stop with a deadline keeps back from the
// save what the sync, the proxy's shutdown and the removals need, and the
// removals run on a context of their own that ends within the deadline, so
// a quit whose app saves for its whole budget still removes the session in
// time. The session is in the leftover record from the stop's start until
// the engine confirms its removal. A stop that cannot reach the engine
// reports so; it never answers success for a session it did not stop, and
// what it left stays recorded for a later run.
//
// A launch records what it may leave before the first of it exists. The
// creation and start of the gate run whole, and a cancelled launch lets the
// app's client have its container running before it is killed: a client
// killed mid-create leaves the engine's monitor and runtime running, outside
// every listing. A failed launch removes the app, then its gate, and keeps
// recorded whatever the engine did not confirm gone, with the app's copy
// while the app may run.
#pragma once

#include "runner/rooms.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog/catalog.h"
#include "runtime/commands.h"
#include "runner/contract.h"
#include "runner/gate_container.h"
#include "runner/project_uploads.h"
#include "runner/session_table.h"
#include "session/files.h"
#include "session/model.h"

namespace tavrel::runner {

inline constexpr auto kSessionRequestTimeout = std::chrono::seconds(10);
inline constexpr auto kStartupHealthLimit = std::chrono::seconds(90);
inline constexpr auto kAgentReadyTime = std::chrono::seconds(120);
inline constexpr auto kAgentReadyGrace = std::chrono::seconds(30);
inline constexpr auto kAgentReadyCap = std::chrono::seconds(600);
inline constexpr auto kSessionProcessExitWait = std::chrono::seconds(15);
inline constexpr int kWarnedStopBudgetSeconds = 45;
inline constexpr auto kWarnedStopLimit = std::chrono::seconds(60);
inline constexpr auto kSessionEndWait = std::chrono::seconds(180);
inline constexpr int64_t kSessionPhaseBodyLimit = 1048576;
// A stop's removals run on a context of their own with this limit, so that
// a caller whose time ran out (a quit whose app used its whole saving
// budget) still removes what it started.
inline constexpr auto kStopRemovalLimit = std::chrono::seconds(15);
// Between the save and the removals a stop syncs the session copy and
// shuts the session proxy down (which waits for requests in flight).
inline constexpr auto kStopSettleReserve = std::chrono::seconds(5);
// What a quit does after its stops (the runtimes, the bridges, usage
// reports): a stop with a deadline ends its removals this long before it.
inline constexpr auto kQuitTail = std::chrono::seconds(3);
// What a stop with a deadline keeps back from the app's save: the sync,
// the proxy's shutdown, the removals' whole limit and the quit's tail, so
// that every step ends within the caller's time (the quit does not wait
// past it).
inline constexpr auto kStopRemovalReserve = kStopSettleReserve + kStopRemovalLimit + kQuitTail;
// The context of a stop's removals: kStopRemovalLimit of its own, which
// the caller's cancellation does not cut short, but ending kQuitTail before
// the caller's deadline when it has one.
std::pair<Context, CancelFunc> stopRemovalContext(const Context& ctx);

inline constexpr auto kListFilesTimeout = std::chrono::seconds(15);
inline constexpr auto kUploadFileTimeout = std::chrono::seconds(600);
inline constexpr auto kDownloadFileTimeout = std::chrono::seconds(600);
inline constexpr auto kDeleteFileTimeout = std::chrono::seconds(30);

// Starts the engine client that runs the app's container, its outputs
// appended to the log.
using StartFunc = std::function<Result<std::shared_ptr<Process>>(
    const Context& ctx, const std::vector<std::string>& args, const std::string& logPath)>;

// The session table of one runner with the lock that guards it and the
// runner's project upload server.
struct sessionBook {
  std::mutex& mu;
  SessionTable& sessions;
  stopsUnderWay& stopping;
  projectUploads& uploads;
};

// How a runner runs its sessions.
struct sessionEngine {
  std::string provider;  // also the log file's suffix: "<id>-<provider>.log"
  engineDialect dialect = engineDialect::podman;
  CommandFunc run;
  StartFunc start;
  std::function<RuntimeStatus(const Context&, const catalog::Capsule&)> ensureReady;
  // Drops the engine's kept ready answer (none: it keeps none).
  std::function<void()> forgetReady;
  std::string notReadyMessage;  // "managed runtime is not ready", "container provider is not ready"
  std::string hostAlias;        // the host as the containers name it
  // The app container's command line: (session id, port, gate, copy, capsule).
  std::function<std::vector<std::string>(const std::string&, int, const std::optional<sessionGate>&,
                                         const std::string&, const catalog::Capsule&)>
      runArgs;
  // The gate's labels for a session id and capsule, and its extra
  // container options.
  std::function<std::vector<std::string>(const std::string&, const catalog::Capsule&)> gateLabels;
  std::vector<std::string> gateExtraArgs;
  bool relays = false;  // carry the upload and model addresses through the gate
  // The engine starts a created network owner for the container that joins
  // it (podman does; docker refuses a joined container that is not running),
  // so the gate's start goes beside the app's.
  bool startsGateBeside = false;
  std::string removeFailure;  // "failed to remove managed runtime session", ...
  // Where what a stop could not remove is recorded (leftover sessions,
  // below); empty: in this process's memory.
  std::string leftoverRecord;
};

// ---- The launch ----

// Deletes every editor lock file below the project folder; folders are
// entered, never deleted. A walk error (a missing folder too) or a failed
// deletion is returned.
Status prepareProjectMount(const std::string& projectDir);

// "<project folder>/../logs/<session id>-<provider>.log", cleaned.
std::string sessionLogPath(const std::string& projectDir, const std::string& sessionID,
                           std::string_view provider);

// "--label" arguments: "tavrel.session=<id>", "tavrel.capsule=<id>" and,
// for the managed runner, "tavrel.runtime=managed" (without the flags).
std::vector<std::string> sessionLabels(const std::string& sessionID, const catalog::Capsule& capsule,
                                       bool managed);

// What every app container's command line holds after its platform: the
// network options, the project mount and the session labels.
void appendSessionRunArgs(std::vector<std::string>& args, const std::string& sessionID, int port,
                          const std::optional<sessionGate>& gate, const std::string& copyDir,
                          const catalog::Capsule& capsule, bool managed);

// The managed app container's command line.
std::vector<std::string> managedRunArgs(const std::string& sessionID, int port,
                                        const std::optional<sessionGate>& gate, const std::string& copyDir,
                                        const catalog::Capsule& capsule);

// The whole launch; returns when the app's agent reports ready.
Result<session::Handle> launchContainerSession(const Context& ctx, const sessionEngine& engine,
                                               const sessionBook& book, const RunOptions& options);

// ---- The stop ----

// The stop of a session of the book; the zero result at once for an id that
// is not there (or whose stop is under way).
SavingStop stopContainerSession(const Context& ctx, const sessionEngine& engine, const sessionBook& book,
                                const std::string& sessionID, const std::string& reason);

// Stops the app's agent turn, asks the app inside its container to save
// within its budget, and waits for the session to report its end. Fills
// `result` with the app's answer; the error says why the answer is partial.
Status runWarnedStop(const Context& ctx, const CommandFunc& run, int64_t containerPort,
                     const std::string& reason, const session::Handle& handle, WarnedStopResult& result);

// What a stop or a launch may leave is kept, by provider, in the engine's
// leftover record: a file of the user's data folder that outlives the
// process (in this process's memory when the engine names none), written
// before the removal starts and settled by the engine's answer. The
// provider's next launch and its quit, in this run or a later one, and the
// start of a later run remove it again. A session copy whose container is still there stays on disk
// (the recovery of stale copies leaves it alone) until the container is
// gone, and is then synced into its project and removed.
struct leftoverSession {
  std::string container;  // empty when only the gate was left
  std::optional<sessionGate> gate;
  std::string projectDir;  // the project of the session copy the container holds
};
void keepLeftoverSession(const sessionEngine& engine, leftoverSession leftover);
// Write-ahead for a removal: the session is in the record before its
// removal starts, so an end of the process at any moment leaves it for a
// later run; the removal of leftovers leaves it to this process meanwhile.
void recordRemovalAhead(const sessionEngine& engine, const leftoverSession& session);
// Once the engine has answered: `recorded` (as given to recordRemovalAhead)
// gives way to what is still there (nothing when `left` is empty).
void settleRemoval(const sessionEngine& engine, const leftoverSession& recorded, const leftoverSession& left);
// Removes the provider's leftovers; each stays recorded until the engine
// confirms its removal, and what still cannot be removed stays for the
// next try. The failures are joined.
Status removeLeftoverSessions(const Context& ctx, const sessionEngine& engine);
// The same at the quit, on stopRemovalContext.
Status removeLeftoverSessionsAtQuit(const Context& ctx, const sessionEngine& engine);
// The session ids whose containers the record still holds, whichever
// provider's: their copies are no stale ones.
std::set<std::string> leftoverSessionIDs(const std::string& recordFile);
// The leftover record's file name in the user's data folder.
inline constexpr std::string_view kLeftoverRecordName = "leftover-sessions.json";
// The most the record is read of.
inline constexpr int64_t kLeftoverRecordLimit = 4 << 20;

// rm -f of a container; gone already counts as removed. Error:
// "<engine.removeFailure>: <output>".
Status removeSessionContainer(const Context& ctx, const sessionEngine& engine, const std::string& container);

// The Python program that sends the in-container stop request.
std::string warnedStopScript(int64_t containerPort, std::string_view reason);

// POST <base>/agent/turn/stop; a failure is only logged.
void stopAgentTurn(const Context& ctx, const std::string& baseURL);

// Polls the agent health once a second for up to 180 seconds; true once it
// reports "sessionPhase": "ended".
bool waitForSessionEnd(const Context& ctx, const std::string& agentHealthURL);

// The answer's "sessionPhase", or "" on any failure.
std::string sessionPhase(const Context& ctx, const std::string& agentHealthURL);

// Whether the app's answer means the user's work was kept.
bool keptWork(const WarnedStopResult& result);

// ---- Files and logs ----

Result<std::vector<session::FileEntry>> sessionListFiles(const Context& ctx, const session::Handle& handle);
Result<session::FileTransfer> sessionUploadFile(const Context& ctx, const session::Handle& handle,
                                                const std::string& localPath, const std::string& folder,
                                                const std::string& choice);
Result<session::FileTransfer> sessionDownloadFile(const Context& ctx, const session::Handle& handle,
                                                  const std::string& path, const std::string& target);
Status sessionDeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path);

// The most of a session's log that is read for the page.
inline constexpr int64_t kSessionLogLimit = 1 << 20;

// The session's log file as one line with stream "file", at most its last
// kSessionLogLimit bytes; nothing for a session that is not in the table or
// has no log.
Result<std::vector<LogLine>> sessionLogs(std::mutex& mu, const SessionTable& sessions,
                                         const std::string& sessionID);
// The last `limit` bytes of the log, from the first whole line on; when
// that is not all of it, a line with stream "note" first says how much was
// left out.
Result<std::vector<LogLine>> sessionLogTail(const std::string& logPath, int64_t limit);

}  // namespace tavrel::runner
