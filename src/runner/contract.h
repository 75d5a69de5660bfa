// The runner contract: the one interface through which the application
// service drives every capsule runtime, the optional abilities it looks for
// on a runner at run time, and the records of sessions that cross the
// contract. The records of readiness, setup and capsule images are in
// runtime/results.h.
#pragma once

#include "runner/rooms.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "runtime/results.h"
#include "session/model.h"

namespace tavrel::session {
struct FileEntry;
struct FileTransfer;
}  // namespace tavrel::session

namespace tavrel::runner {

// The records of the machine and of the capsule image operations are the
// runtime's own (runtime/results.h); the contract speaks them as its own.
using runtime::ToJson;

// One line of a session's log. The runners return a session's whole log
// file as one line with stream "file".
struct LogLine {
  tavrel::Time Time;
  std::string Stream;
  std::string Message;
};

struct LiveDocumentSave {
  std::string Status;
  std::string Reason;
};

// The answer of a stop that first asked the app to save.
struct WarnedStopResult {
  std::string Outcome;
  bool Saved = false;
  std::optional<LiveDocumentSave> LiveDocument;
  std::optional<bool> SessionSaved;
  std::string SessionSaveProblem;
  std::string ProjectSHA256;
  std::vector<std::string> Errors;
  bool Ended = false;
  bool KeptWork = false;
};

Json ToJson(const LogLine& v);
Json ToJson(const LiveDocumentSave& v);
Json ToJson(const WarnedStopResult& v);
// The app's answer to the in-container stop request; members the record
// lacks are ignored.
Status FromJson(const Json& j, LiveDocumentSave& out);
Status FromJson(const Json& j, WarnedStopResult& out);

// What RunSession takes.
struct RunOptions {
  catalog::Capsule Capsule;
  // The runner normalises a copy; the caller's request is never changed.
  session::Request Request;
  // Called once with the session's handle when the app's page opens; may
  // be empty.
  std::function<void(const session::Handle&)> OnPageOpen;
};

// ---- The page-open notice of a launch ----

// Empty without a callback; else a function that calls it with `handle`.
std::function<void()> pageOpenNotice(const std::function<void(const session::Handle&)>& onPageOpen,
                                     const session::Handle& handle);

// ---- The contract ----

class CapsuleRunner {
 public:
  virtual ~CapsuleRunner() = default;

  // Whether the capsule's image is present.
  virtual runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) = 0;
  virtual Status DeleteFile(const Context& ctx, const session::Handle& handle,
                            const std::string& path) = 0;
  virtual Result<session::FileTransfer> DownloadFile(const Context& ctx,
                                                     const session::Handle& handle,
                                                     const std::string& path,
                                                     const std::string& target) = 0;
  // A readiness probe that starts nothing.
  virtual RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule) = 0;
  // The provider name.
  virtual std::string Kind() const = 0;
  virtual Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx,
                                                            const session::Handle& handle) = 0;
  virtual Result<std::vector<runner::LogLine>> Logs(const Context& ctx,
                                                    const std::string& sessionID) = 0;
  // Makes the image present; every outcome is a record.
  virtual PullResult PullCapsule(const Context& ctx, const catalog::Capsule& capsule) = 0;
  virtual RemoveResult RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) = 0;
  // Launches a session; returns when the app's agent is ready.
  virtual Result<session::Handle> RunSession(const Context& ctx, const RunOptions& options) = 0;
  // Makes the runtime ready, starting or creating what it must.
  virtual RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) = 0;
  virtual Status StopSession(const Context& ctx, const std::string& sessionID) = 0;
  // `choice` is "", "replace" or "keep-both".
  virtual Result<session::FileTransfer> UploadFile(const Context& ctx,
                                                   const session::Handle& handle,
                                                   const std::string& localPath,
                                                   const std::string& folder,
                                                   const std::string& choice) = 0;
};

// ---- Optional abilities ----
// A runner has an ability when it also derives from its interface; find it
// with Ability<T>(runner).

struct SavingStop {
  WarnedStopResult Result;
  Error Err;
};

class SavingStopRunner {
 public:
  virtual ~SavingStopRunner() = default;
  // `reason` "restart" stops to reopen; any other text counts as "close".
  virtual SavingStop StopSessionSaving(const Context& ctx, const std::string& sessionID,
                                       const std::string& reason) = 0;
};

class SessionPresenceRunner {
 public:
  virtual ~SessionPresenceRunner() = default;
  virtual Result<bool> SessionRunning(const Context& ctx, const std::string& sessionID) = 0;
};

class RuntimeShutdownRunner {
 public:
  virtual ~RuntimeShutdownRunner() = default;
  virtual Status ShutdownRuntime(const Context& ctx) = 0;
};


// Removes what this provider's stops and launches left (in this run or an
// earlier one, as the leftover record names it); at the start of a run.
class LeftoverRemovalRunner {
 public:
  virtual ~LeftoverRemovalRunner() = default;
  virtual Status RemoveLeftoverSessions(const Context& ctx) = 0;
};

class RuntimeWarmingRunner {
 public:
  virtual ~RuntimeWarmingRunner() = default;
  virtual WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) = 0;
};


// A runner that keeps its engine's last ready answer a while: the state
// reads, which show it, ask for one no older than they may be behind.
class KeptReadyRunner {
 public:
  virtual ~KeptReadyRunner() = default;
  // The kept ready answer when it is younger than `maxAge`, else the
  // engine's answer now.
  virtual RuntimeStatus EnsureReadyWithin(const Context& ctx, const catalog::Capsule& capsule, Duration maxAge) = 0;
  // Grows each time the kept answer goes (a failed engine command, a setup,
  // an answer that is not ready): what was read on it before is stale.
  virtual uint64_t ReadyDrops() const = 0;
};

class RegistryAccessRunner {
 public:
  virtual ~RegistryAccessRunner() = default;
  virtual Status ConfigureRegistryAccess(const RegistryAccess& access) = 0;
  virtual Status ClearRegistryAccess() = 0;
};

class HostPrerequisiteRunner {
 public:
  virtual ~HostPrerequisiteRunner() = default;
  virtual RuntimeSetupResult EnableHostPrerequisite(const Context& ctx) = 0;
  virtual Status DeclineHostPrerequisite(const Context& ctx) = 0;
  virtual Result<RuntimeRequirement> DeclineOptionalHostPrerequisite(const Context& ctx) = 0;
  virtual Status RestartForHostPrerequisite(const Context& ctx) = 0;
};

// The ability T of `runner`, or null when it has none.
template <typename T>
T* Ability(CapsuleRunner& runner) {
  return dynamic_cast<T*>(&runner);
}

}  // namespace tavrel::runner
