// The service's project operations: creating projects from a file, a
// template, a prompt or several dropped files, routing a file to the
// capsule that opens it (with the reason recorded in the project), deleting
// projects whose sessions have stopped, adding files, and forking a project
// from a captured state or an action of its showcase. The Service methods
// themselves are declared in service.h; this header holds the pieces they
// are made of.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog/catalog.h"
#include "project/showcase.h"
#include "project/store.h"
#include "runner/contract.h"

namespace tavrel::service {

// Routing reasons the service records in a project's capsule routing.
inline constexpr std::string_view kRoutingSourceFileInferred = "source-file-inferred";
inline constexpr std::string_view kRoutingSelectedUnsupported = "selected-tavrel-unsupported";
inline constexpr std::string_view kRoutingShowcaseAction = "showcase-action";
inline constexpr std::string_view kRoutingSessionDocumentApp = "session-document-app";
inline constexpr std::string_view kRoutingShowcaseApp = "showcase-app";

// Why an app started ahead for a project is stopped.
inline constexpr std::string_view kDropForDelete = "its project is being deleted";
inline constexpr std::string_view kDropForFileImport = "a file is being added to its project";
inline constexpr std::string_view kDropForRestore = "a restore point is being restored";

// What the project operations ask of the parts of the service that hold
// the app started ahead, the desktop save-back and the package statuses.
// An empty member falls back to the plain behaviour noted beside it.
struct ProjectHooks {
  // Stops the app started ahead for the project, if there is one, and
  // returns once it has stopped. Empty: the service's own start ahead.
  std::function<void(const Context& ctx, const std::string& projectID, std::string_view reason)> dropStartAhead{};
  // Writes the project back to its linked desktop file and tells whoever
  // listens how it went. Empty: the store's save-back, its outcome logged.
  std::function<void(const Context& ctx, const std::string& projectID)> saveToDesktop{};
  // The capsule's package status on every runner, in runner order. Empty:
  // each runner's own answer for the catalog's capsule.
  std::function<std::vector<runner::CapsuleStatus>(const Context& ctx, const std::string& capsuleID)>
      capsuleStatuses{};
};

// The routing of a file to the first of `candidates`: requested is the
// trimmed asked id, the reason "selected-tavrel-unsupported" when an id was
// asked and "source-file-inferred" when none was.
project::CapsuleRouting sourceFileCapsuleRouting(std::string_view requestedCapsuleID,
                                                 const std::vector<catalog::Capsule>& candidates,
                                                 std::string_view sourceFilePath);

// The request with its capsule routed from its source file: unchanged when
// there is no source file, no capsule takes it, or the asked capsule is one
// of those that do; otherwise the first capsule that takes it, with a new
// routing.
project::CreateRequest withSourceFileRouting(const catalog::Catalog& c, project::CreateRequest req);

// The first non-empty of the cleaned file label, file path and action
// label, else "Showcase remix". Cleaning folds white space and keeps at most
// 96 characters.
std::string cleanShowcaseRemixLabel(std::string_view fileLabel, std::string_view filePath,
                                    std::string_view actionLabel);

// The capsule a showcase action opens: the action's app, else the project's
// capsule, matched against capsule ids and app ids ignoring case.
Result<catalog::Capsule> showcaseActionCapsule(const catalog::Catalog& c, const project::ShowcaseAction& action,
                                               const project::Project& p);

// Why the fork of a showcase action gets a routing, if it gets one: only
// when the chosen capsule differs from the project's or the action names
// its app.
std::optional<project::CapsuleRouting> showcaseActionRouting(const catalog::Capsule& chosen,
                                                             const project::ShowcaseAction& action,
                                                             const project::ShowcaseFile& file,
                                                             const project::Project& p);

}  // namespace tavrel::service
