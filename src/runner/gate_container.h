// The session gate container: a second container, started before a
// session's app container, that owns the session's network namespace. The
// app joins that namespace and is never published by itself; only the
// gate's port is. The gate runs tavrel-session-gate, which Tavrel carries
// in its own executable, writes once to a private file of the user's and
// mounts read-only into every gate.
//
// Here: choosing the program for a capsule, creating, starting and
// removing the gate (its network and container), the network arguments of
// the app's container, and the attach step after the app's startup health
// has answered.
//
// Secrets (the relay token, the TURN credentials) never go on the engine's
// command line: the create reads them from an env file with mode 0600 in a
// private folder, removed as soon as the create has returned.
#pragma once

#include "runner/rooms.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "catalog/catalog.h"
#include "runtime/commands.h"
#include "runner/session_relay.h"
#include "runner/session_turn.h"
#include "session/model.h"

namespace tavrel::runner {

inline constexpr int kSessionGatePort = 29185;
inline constexpr std::string_view kSessionGateProgramPath = "/tavrel-session-gate";
inline constexpr std::string_view kSessionGateRoleLabel = "tavrel.role=gate";
inline constexpr std::string_view kSessionGatePlatform = "linux/amd64";
inline constexpr std::string_view kSessionGateSuffix = "-gate";
inline constexpr auto kImageHealthTimeout = std::chrono::seconds(10);
inline constexpr int64_t kImageHealthBodyLimit = 1048576;

// Whose command line the engine speaks: podman's takes options docker's
// refuses ("network create --disable-dns", "create --http-proxy=false").
enum class engineDialect { podman, docker };

// The gate of one session, owned by its session-table entry.
struct sessionGate {
  std::string container;  // the session id followed by "-gate"
  std::string network;    // the same text

  // rm -f of the container (created without a stop grace, so the engine
  // ends it at once), then network rm -f of the network, both always run;
  // objects already gone count as removed. The failures are joined,
  // container first.
  Status remove(const Context& ctx, const CommandFunc& run) const;
};

// The static linux/amd64 program linked into this executable.
std::string_view embeddedSessionGateProgram();

// Platform text -> program bytes; one entry, "linux/amd64".
const std::vector<std::pair<std::string, std::string_view>>& sessionGatePrograms();

// The program for the capsule's run platform, or none: the session then
// runs without a gate.
std::optional<std::string_view> sessionGateBinary(const catalog::Capsule& capsule);

// A rootful engine puts every session network's bridge in the computer's
// own network namespace, and picks a network's subnet and bridge among
// those its own store holds and those up on the computer. A network whose
// gate has not started yet is invisible to every other store (another
// Tavrel's, or the managed runtime's beside the computer's own podman), so
// two launches at once could take the same subnet and bridge, and one
// session's port would lead to the other's gate. Every Tavrel on the
// computer therefore creates a session network and starts its gate in
// turn: the turn is an exclusive lock on a file of the user's
// (sessionNetworkTurnPath), held from the create to the start, after which
// the bridge is up and seen by all. Root's is in /run; any other user's in
// a folder no other user can have prepared: $XDG_RUNTIME_DIR when it is a
// private folder of the user's, else "tavrel-<uid>" in the temporary
// folder when that is one, else the runtime's root, else a fresh folder of
// the process's own (empty when none can be had).
std::string sessionNetworkTurnPath();
// Waits for the turn until the context ends. Errors: "wait for the turn to
// create a session network: %w" (the context's error, or the file's: one
// not owned by this user is refused).
Result<UniqueFd> takeSessionNetworkTurn(const Context& ctx);

// A port of the session that another process holds by the time the gate's
// turn comes (another Tavrel's gate took it after this one reserved it).
struct sessionPortTaken {
  int port = 0;
};

// The program's file on this computer, which every gate mounts read-only
// as its entrypoint: "tavrel-session-gate-<first 16 hex digits of its
// SHA-256>", mode 0755, in the folder "tavrel-session-gates" (made with
// mode 0700) of the same private folder as the network turn, passing over
// those on a file system mounted noexec. A folder that is not this user's
// own private one is refused. At every call the file is checked against
// what the last check saw (inode, size, change time); a file that may have
// changed is read again, and written again when its bytes differ. Error:
// "stage the session gate: %w".
Result<std::string> sessionGateProgramFile(std::string_view program);

// Engine steps that must never be cut off half done (the creation and the
// start of a network or container: a client killed there may leave the
// engine's monitor and runtime running outside every listing) run on a
// context of their own with this limit; the caller acts on its cancel once
// they are done.
inline constexpr auto kEngineStepLimit = std::chrono::seconds(30);
// Runs `step` on a context that keeps ctx's values but not its
// cancellation, bounded by kEngineStepLimit.
CommandResult runWholeStep(const Context& ctx, const CommandFunc& run, const std::vector<std::string>& args);

// A gate whose network and container exist but which does not run yet; it
// holds the computer's turn (takeSessionNetworkTurn) until its start.
struct createdSessionGate {
  sessionGate gate;
  UniqueFd turn;
};

// The payload of a failed creation whose gate or network could not be
// removed again.
struct sessionGateLeft {};

// Creates the network and the gate container (the program mounted from
// sessionGateProgramFile), in the computer's turn. The engine binds the
// gate's ports at the start, so a port that is no longer free when the
// turn comes fails first, before anything exists: "the session's port %d
// is taken", with a sessionPortTaken payload. The network's and the
// container's creation run whole (runWholeStep). A failure whose removal
// failed too carries a sessionGateLeft payload. Every failure after the
// network exists removes the gate (with the launch context's values, not
// its cancellation) before the error returns. Errors: "create the
// session's network: %s", "create the session's gate: %s" (the command's
// combined output), "stage the session gate: %w", "stage the session
// gate's environment: %w". The podman-only options are left out for
// docker.
Result<createdSessionGate> createSessionGate(const Context& ctx, const CommandFunc& run, const std::string& sessionID,
                                             int sessionPort, const catalog::Capsule& capsule,
                                             std::string_view program, const std::vector<std::string>& labels,
                                             const std::vector<std::string>& extraCreateArgs,
                                             const std::optional<sessionRelayPlan>& relays,
                                             const std::optional<sessionTURN>& turn,
                                             engineDialect dialect = engineDialect::podman);

// Starts a created gate and gives the turn back. An app container that
// joins the gate may be started beside it: podman starts the gate for it
// when it comes first, and this start then finds it running. The start
// runs whole (runWholeStep). Error: "start the session's gate: %s";
// nothing is removed (the app container that joined it goes first).
Status startCreatedSessionGate(const Context& ctx, const CommandFunc& run, createdSessionGate& created);

// createSessionGate then startCreatedSessionGate; a failed start removes
// the gate before the error returns.
Result<sessionGate> startSessionGate(const Context& ctx, const CommandFunc& run, const std::string& sessionID,
                                     int sessionPort, const catalog::Capsule& capsule,
                                     std::string_view program, const std::vector<std::string>& labels,
                                     const std::vector<std::string>& extraCreateArgs,
                                     const std::optional<sessionRelayPlan>& relays,
                                     const std::optional<sessionTURN>& turn);

// With a gate: "--network", "container:<gate>". Without: "-p",
// "127.0.0.1:<session port>:<contract port>".
std::array<std::string, 2> appNetworkArgs(int sessionPort, const std::optional<sessionGate>& gate,
                                          const catalog::Capsule& capsule);

// What the app's agent-health route says before the attach.
struct imageHealth {
  int64_t attachContractVersion = 0;
  bool takesTopRow = false;
  bool takesStartingFiles = false;
};

// GET of `address` (10 s, body through 1 MiB), decoded whatever the
// status. Error: "read the app's health before the attach: %w"; a
// malformed address gives the request's own error.
Result<imageHealth> readImageHealth(const Context& ctx, const std::string& address);

// The request after the app's startup health has answered: which platform
// routes are gated and which host inputs the app takes. Never fails; an
// unreadable health answer drops HostTitle and StartingFiles and is logged.
session::Request attachHealthInputs(const Context& ctx, const std::optional<sessionGate>& gate,
                                    const std::string& agentHealthURL, session::Request request);

}  // namespace tavrel::runner
