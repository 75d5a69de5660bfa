// Session launch: the start request the page sends, the pieces a launch is
// made of (the checks, the package record, the paths a launch hands to the
// capsule), and what a launch gives before its session is registered. The
// service operations themselves are declared in service.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "project/store.h"
#include "runner/contract.h"
#include "session/model.h"

namespace tavrel::service {

// One app open, as the page asks for it.
struct StartSessionRequest {
  std::string ProjectID;
  std::string CapsuleID;  // "": the project's capsule
  std::string Provider;   // "" or "auto": the service chooses
  std::string PackagePolicy;  // "remembered" (also ""), "installed" or "current"
  session::ModelConfig Model;
  std::string RestoreSnapshotID;
  std::string Appearance;  // "": the settings' appearance
  std::string RequestedDocument;
  std::vector<std::string> StartingFiles;
  std::string HostOrigin;
  std::string HostKeptKeys;
  double DevicePixelRatio = 0;
  bool operator==(const StartSessionRequest&) const = default;
};
Status FromJson(const Json& j, StartSessionRequest& out);
Json ToJson(const StartSessionRequest& r);

// A launched session before it is registered.
struct startedSession {
  session::Handle handle;
  std::shared_ptr<runner::CapsuleRunner> runner;
  // Records the session's start in the project.
  std::function<Status()> record;
};

// ---- Fixed values of a launch ----

// The capsule contract version this build speaks.
inline constexpr std::string_view kRuntimeContractVersion = "1.0.0";
inline constexpr std::string_view kThinkingPolicy = "first-round-and-after-failure-by-app";
inline constexpr std::string_view kHostActions = "restart restart_request save_file";
inline constexpr std::string_view kHostTitle = "document";
inline constexpr size_t kMaxHostKeptKeys = 300;  // code points

// ---- Checks and package pieces ----

// "remembered" (also for ""), "installed" or "current" after trimming;
// else "unknown package policy: <value>".
Result<std::string> normalizePackagePolicy(std::string_view policy);

// Refuses a capsule that needs a newer capsule contract than this build's,
// or whose minimum is not a version (both session RuntimeErrors).
Status ensureCapsuleRuntimeCompatible(const catalog::Capsule& capsule);

// The project's record of the package a launch runs; none when neither the
// status nor the capsule names a capsule id.
std::optional<project::CapsulePackage> capsulePackageFromStatus(const Time& at, const catalog::Capsule& capsule,
                                                                const runner::CapsuleStatus& status);

// The last line whose trimmed text is not empty, trimmed; "" when none.
std::string lastNonEmptyLine(std::string_view text);
// The user's sentence for a failed runtime action: the user message (or a
// plain one), with the last line of the details when it does not already
// say it.
std::string runtimeFailureMessage(std::string_view userMessage, std::string_view details);

// "one-terminal" for a trimmed "brannoc-dark"; "one-newspaper" otherwise.
std::string themeForAppearance(std::string_view appearance);

// ---- Requested document, starting files and host origin ----

// A path of the request as a "/"-separated path inside the working area,
// or "<path> is not a file in the project <name>".
Result<std::string> projectWorkingPath(std::string_view path, const project::Project& p);
// Where the capsule sees a working-area file: its project mount, "/" and
// the working path. The file must be a regular file reached without
// passing through a link.
Result<std::string> sessionFilePath(std::string_view workingPath, const project::Project& p,
                                    const catalog::Capsule& capsule);
// Whether the path's last element ends in one of the file types (letter
// case ignored; a name that is only the type does not count).
bool opensAsAppDocument(std::string_view workingPath, const std::vector<std::string>& fileTypes);
// The in-session path of the requested document; "" when none is asked for.
Result<std::string> requestedDocumentPath(std::string_view requested, const project::Project& p,
                                          const catalog::Capsule& capsule);
// {"id":"sf_...","files":[...]} as compact JSON; "" for no paths.
Result<std::string> startingFilesInput(const std::vector<std::string>& paths, const project::Project& p,
                                       const catalog::Capsule& capsule);
// "sf_" and 32 lower-case hex digits.
Result<std::string> newStartingFilesID();
// scheme://host[:port] of a bare origin; "" for anything else.
std::string hostOrigin(std::string_view text);

// The runner's request of a launch with its fixed defaults.
struct launchInputs {
  const project::Project* project = nullptr;
  std::string catalogCapsuleID;
  session::ModelConfig model;
  std::string restoreSnapshotID;
  std::string theme;
  std::string requestedDocument;
  std::string startingFiles;
  std::string hostOrigin;
  std::string hostKeptKeys;
  double devicePixelRatio = 0;
  std::string sessionToken;
  std::string sessionTools;
};
session::Request launchRequest(const launchInputs& in);

}  // namespace tavrel::service
