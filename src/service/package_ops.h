// Capsule packages as the user sees them: the status chain that lays the
// package-state record, the digest check, update and rollback hints, the
// platform and revocation over a runner's answer; the download progress
// news; and the package checks that launches share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/catalog.h"
#include "project/store.h"
#include "releasecatalog/package_state.h"
#include "runner/contract.h"
#include "service/service.h"

namespace tavrel::service {

// Every runner in runner order for "" or "auto"; the name alone when the
// map has it; else "managed" alone.
std::vector<std::string> statusRunnerKeys(std::string_view provider, const RunnerMap& runners);

// The same package: by trimmed digest (letter case ignored) when either has
// one, else by trimmed image.
bool sameCapsulePackage(const catalog::Capsule& a, const catalog::Capsule& b);

// Over a status the runner could not confirm because its runtime is not
// running: what the package-state record says. Any other status stays.
runner::CapsuleStatus capsuleStatusFromRecord(const runner::CapsuleStatus& status, const catalog::Capsule& capsule,
                                              const std::optional<releasecatalog::PackageState>& record);

// The trimmed part of a repo digest after its last "@"; "" without one.
std::string digestFromRepoDigest(std::string_view repoDigest);
// An available package must carry the capsule's digest (when the capsule
// names one); the refusal is a session RuntimeError.
Status verifyCapsulePackageDigest(const catalog::Capsule& capsule, const runner::CapsuleStatus& status);
// What the user reads when a download of `capsule` failed, by the engine's
// text: which app, whether its download cannot be reached from this
// computer, and what to check.
std::string DownloadFailureWords(const catalog::Capsule& capsule, std::string_view engineText);

// An available status that fails the digest check becomes "unavailable".
runner::CapsuleStatus verifiedCapsuleStatus(const catalog::Capsule& capsule, const runner::CapsuleStatus& status);

// Update and rollback hints: a pending update waiting for its first launch,
// or another installed package (the recorded active one, else the previous
// release) that still runs while the catalog's package is not there.
runner::CapsuleStatus releaseUpdateStatus(const Context& ctx, runner::CapsuleRunner& r,
                                          const catalog::Capsule& capsule, runner::CapsuleStatus status,
                                          const std::optional<releasecatalog::PackageState>& record,
                                          const std::optional<catalog::Capsule>& previous);

// The package a project's last session ran, when it pins one other than
// the catalog's.
std::optional<catalog::Capsule> projectPinnedCapsule(const project::Project& p, const catalog::Capsule& capsule);

struct pinnedCapsuleStatus {
  catalog::Capsule Capsule;
  runner::CapsuleStatus Status;
};
// The project's pinned package and its status, only when the runner has it.
std::optional<pinnedCapsuleStatus> cachedProjectCapsuleStatus(const Context& ctx, runner::CapsuleRunner& r,
                                                              const project::Project& p,
                                                              const catalog::Capsule& capsule);

}  // namespace tavrel::service
