// The runner contract: the one interface through which the application
// service drives every capsule runtime, the optional abilities it looks for
// on a runner at run time, and the records that cross the contract.
//
// Every result meant for the user interface carries a state or success
// flag, a technical message, a separate user message and a diagnostics map.
// Runners make those records only through the builders below, so that every
// state always carries the same user message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "session/model.h"

namespace tavrel::session {
struct FileEntry;
struct FileTransfer;
}  // namespace tavrel::session

namespace tavrel::runner {

using Diagnostics = std::map<std::string, std::string>;

// Provider names.
inline constexpr std::string_view kManagedProvider = "managed";
inline constexpr std::string_view kHostPodmanProvider = "host-podman";
inline constexpr std::string_view kDockerDevProvider = "docker-dev";
inline constexpr std::string_view kTestProvider = "test";

// "ready", "starting" or "unavailable".
using RuntimeStatusState = std::string;
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateUnavailable = "unavailable";

// "available", "missing", "unknown" or "unavailable".
using CapsuleStatusState = std::string;
inline constexpr std::string_view kCapsuleAvailable = "available";
inline constexpr std::string_view kCapsuleMissing = "missing";
inline constexpr std::string_view kCapsuleUnknown = "unknown";
inline constexpr std::string_view kCapsuleUnavailable = "unavailable";

// A host change that still blocks the runtime.
using RuntimeRequirement = std::string;
inline constexpr std::string_view kRequirementWSLDisabled = "wsl-disabled";
inline constexpr std::string_view kRequirementWSLOutdated = "wsl-outdated";
inline constexpr std::string_view kRequirementRestartPending = "restart-pending";
inline constexpr std::string_view kRequirementVirtualizationDisabled = "virtualization-disabled";
inline constexpr std::string_view kRequirementWindowsUpdate = "windows-update";
inline constexpr std::string_view kRequirementWindowsOnARM = "windows-on-arm";
// Known to the front end; no check on Windows produces it.
inline constexpr std::string_view kRequirementRosettaMissing = "rosetta-missing";

// The text for people of a requirement; empty for an unknown one.
std::string RequirementUserMessage(std::string_view requirement);

// The answer of EnsureReady.
struct RuntimeStatus {
  std::string Provider;
  RuntimeStatusState State;
  bool Ready = false;
  std::string Message;
  std::string UserMessage;
  runner::Diagnostics Diagnostics;
};

// The answer of SetupRuntime and of the host-prerequisite operations.
struct RuntimeSetupResult {
  std::string Provider;
  bool Success = false;
  RuntimeStatusState State;
  std::string Message;
  std::string UserMessage;
  RuntimeRequirement Requirement;
  std::string Advice;
  runner::Diagnostics Diagnostics;

  // True when this setup started the machine (the diagnostics hold
  // "machineStart", whatever its value).
  bool StartedRuntime() const;
};

// Whether a capsule's image is present.
struct CapsuleStatus {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;  // as catalogued, not the pinned reference
  CapsuleStatusState State;
  bool Available = false;
  std::string Message;
  std::string UserMessage;
  runner::Diagnostics Diagnostics;
};

struct PullResult {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;
  bool Success = false;
  std::string Message;
  std::string UserMessage;
  std::string Reason;  // the failure text fit for a report
  runner::Diagnostics Diagnostics;
};

struct RemoveResult {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;
  bool Success = false;
  std::string Message;
  std::string UserMessage;
  runner::Diagnostics Diagnostics;
};

// Download progress of a capsule pull or of the machine's disk.
struct PullProgress {
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  bool operator==(const PullProgress&) const = default;
};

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

Json ToJson(const RuntimeStatus& v);
Json ToJson(const RuntimeSetupResult& v);
Json ToJson(const CapsuleStatus& v);
Json ToJson(const PullResult& v);
Json ToJson(const RemoveResult& v);
Json ToJson(const PullProgress& v);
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

// ---- Result builders ----

RuntimeStatus Ready(std::string_view provider, std::string message, Diagnostics diagnostics = {});
RuntimeStatus Starting(std::string_view provider, std::string message, Diagnostics diagnostics = {});
RuntimeStatus NotRunning(std::string_view provider, std::string message,
                         Diagnostics diagnostics = {});
RuntimeStatus Unavailable(std::string_view provider, std::string message, std::string userMessage,
                          Diagnostics diagnostics = {});

RuntimeSetupResult SuccessfulSetup(std::string_view provider, std::string message,
                                   Diagnostics diagnostics = {});
RuntimeSetupResult StartingSetup(std::string_view provider, std::string message,
                                 Diagnostics diagnostics = {});
RuntimeSetupResult BlockedSetup(std::string_view provider, std::string_view requirement,
                                std::string message, Diagnostics diagnostics = {});
// Also logs "Tavrel's runtime setup failed (<provider>): <message>".
RuntimeSetupResult FailedSetup(std::string_view provider, std::string message,
                               std::string userMessage, Diagnostics diagnostics = {});

CapsuleStatus AvailableCapsule(std::string_view provider, const catalog::Capsule& capsule,
                               std::string message, Diagnostics diagnostics = {});
CapsuleStatus MissingCapsule(std::string_view provider, const catalog::Capsule& capsule,
                             std::string message, Diagnostics diagnostics = {});
CapsuleStatus UnknownCapsule(std::string_view provider, const catalog::Capsule& capsule,
                             std::string message, Diagnostics diagnostics = {});
CapsuleStatus UnavailableCapsule(std::string_view provider, const catalog::Capsule& capsule,
                                 std::string message, std::string userMessage,
                                 Diagnostics diagnostics = {});

PullResult SuccessfulPull(std::string_view provider, const catalog::Capsule& capsule,
                          std::string message, Diagnostics diagnostics = {});
// Reason is PullFailureReason(message).
PullResult FailedPull(std::string_view provider, const catalog::Capsule& capsule,
                      std::string message, std::string userMessage, Diagnostics diagnostics = {});

RemoveResult SuccessfulRemove(std::string_view provider, const catalog::Capsule& capsule,
                              std::string message, Diagnostics diagnostics = {});
RemoveResult FailedRemove(std::string_view provider, const catalog::Capsule& capsule,
                          std::string message, std::string userMessage,
                          Diagnostics diagnostics = {});

// The failure text made fit for a report: the home folder becomes "~",
// address queries and bearer credentials are removed, white space is
// folded, and at most the last 800 bytes are kept (behind "…").
std::string PullFailureReason(std::string_view text);

// ---- Pull progress carried in the context ----

using PullProgressFunc = std::function<void(const PullProgress&)>;
Context WithPullProgress(const Context& ctx, PullProgressFunc report);
// The callback WithPullProgress stored, or an empty function.
PullProgressFunc PullProgressFrom(const Context& ctx);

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

struct WarmedRuntime {
  RuntimeSetupResult Result;
  bool Started = false;
};

class RuntimeWarmingRunner {
 public:
  virtual ~RuntimeWarmingRunner() = default;
  virtual WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) = 0;
};

// Where capsule images are read from instead of the registry they name,
// and the short-lived credentials for it. Both prefixes are stored trimmed
// of blanks and of "/" at either end (runner/registry_access.h checks a
// record). The password never goes into a log line or an error text.
struct RegistryAccess {
  std::string SourcePrefix;
  std::string GatewayPrefix;
  std::string Username;
  std::string Password;
  std::string ExpiresAt;  // RFC 3339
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
