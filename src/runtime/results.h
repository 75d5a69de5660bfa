// The records the managed machine and the capsule image operations give
// back: runtime readiness and setup, capsule status, pulls and removals,
// download progress, warm-up and the registry access. Every result meant
// for the user interface carries a state or success flag, a technical
// message, a separate user message and a diagnostics map. Make those
// records only through the builders below, so that every state always
// carries the same user message.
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
#include "catalog/catalog.h"

namespace tavrel::runtime {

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
// Where the machine is the computer: its podman is missing or too old.
inline constexpr std::string_view kRequirementPodmanMissing = "podman-missing";
inline constexpr std::string_view kRequirementPodmanOutdated = "podman-outdated";
// Where podman runs as an ordinary user: the program of its containers'
// network, or the id mappers its user's subordinate ids need, is missing.
inline constexpr std::string_view kRequirementSlirp4netnsMissing = "slirp4netns-missing";
inline constexpr std::string_view kRequirementPastaMissing = "pasta-missing";
inline constexpr std::string_view kRequirementUidmapMissing = "uidmap-missing";
inline constexpr std::string_view kRequirementTunUnavailable = "tun-unavailable";

// The text for people of a requirement; empty for an unknown one.
std::string RequirementUserMessage(std::string_view requirement);

// The answer of EnsureReady.
struct RuntimeStatus {
  std::string Provider;
  RuntimeStatusState State;
  bool Ready = false;
  std::string Message;
  std::string UserMessage;
  runtime::Diagnostics Diagnostics;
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
  runtime::Diagnostics Diagnostics;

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
  runtime::Diagnostics Diagnostics;
};

struct PullResult {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;
  bool Success = false;
  std::string Message;
  std::string UserMessage;
  std::string Reason;  // the failure text fit for a report
  runtime::Diagnostics Diagnostics;
};

struct RemoveResult {
  std::string Provider;
  std::string CapsuleID;
  std::string Image;
  bool Success = false;
  std::string Message;
  std::string UserMessage;
  runtime::Diagnostics Diagnostics;
};

// Download progress of a capsule pull or of the machine's disk.
struct PullProgress {
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;
  bool operator==(const PullProgress&) const = default;
};


Json ToJson(const RuntimeStatus& v);
Json ToJson(const RuntimeSetupResult& v);
Json ToJson(const CapsuleStatus& v);
Json ToJson(const PullResult& v);
Json ToJson(const RemoveResult& v);
Json ToJson(const PullProgress& v);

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

struct WarmedRuntime {
  RuntimeSetupResult Result;
  bool Started = false;
};

// Where capsule images are read from instead of the registry they name,
// and the short-lived credentials for it. Both prefixes are stored trimmed
// of blanks and of "/" at either end (runtime/registry_access.h checks a
// record). The password never goes into a log line or an error text.
struct RegistryAccess {
  std::string SourcePrefix;
  std::string GatewayPrefix;
  std::string Username;
  std::string Password;
  std::string ExpiresAt;  // RFC 3339
};

}  // namespace tavrel::runtime
