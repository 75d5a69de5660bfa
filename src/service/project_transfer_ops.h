// The service's side of whole-project imports, exports, the support bundle
// and restore points: the capsule inferred for an imported project that
// names none, and the diagnostics only the running service knows. The
// Service methods are declared in service.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "project/export.h"
#include "project/store.h"
#include "runner/contract.h"
#include "session/model.h"

namespace tavrel::service {

// The limit of one session's telemetry read for a support bundle.
inline constexpr std::chrono::seconds kSupportTelemetryTimeout{2};

// A capsule and the routing that explains it.
struct InferredCapsule {
  catalog::Capsule Capsule;
  project::CapsuleRouting Routing;
};

// The first capsule, in catalog order, whose app id or id equals the
// trimmed app id ignoring case; its routing names it alone, with `reason`
// and the base name of `fileName`. Nothing for a blank id or no match.
std::optional<InferredCapsule> inferCapsuleFromAppID(const catalog::Catalog& c, std::string_view appID,
                                                     std::string_view reason, std::string_view fileName);

// The first working file (not a folder, not the session document, not
// under "session-objects/") that a capsule takes, routed as a source file.
std::optional<InferredCapsule> inferCapsuleFromFiles(const catalog::Catalog& c,
                                                     const std::vector<project::FileEntry>& files);

// One session's telemetry record, from the telemetry object it answered.
project::TelemetryDiagnostic telemetryDiagnostic(const session::Handle& h, const Json& telemetry);

// One runner's package record of the capsule.
project::PackageDiagnostic packageDiagnostic(const runner::CapsuleStatus& status);

}  // namespace tavrel::service
