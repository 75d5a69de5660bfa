/*
 * Gives the managed machine its two views of the session table, the ids still running and a last
 * sync of the project copies, and builds the runner.
 */
#include "runner/managed_runtime.h"

#include <mutex>

namespace tavrel::runner {

std::set<std::string> ManagedRuntimeRunner::liveSessionIDs() {
  return runningSessionIDs(mu, sessions, stopping);
}

void ManagedRuntimeRunner::syncSessionsBeforeStop() {
  // Session operations wait until every project copy had its last sync.
  std::lock_guard lock(mu);
  // Results are dropped, so one failed copy holds up neither the rest nor the stop; a session
  // without a copy passes null.
  for (auto& [id, session] : sessions) (void)syncProjectMirror(session.mirror.get());
}

std::unique_ptr<ManagedRuntimeRunner> NewManagedRuntimeRunnerWithConfig(
    const std::string& podmanPath, RuntimeResourceChoice resources, const std::string& workerURL,
    const std::optional<RegistryAccess>& registry) {
  return std::make_unique<ManagedRuntimeRunner>(podmanPath, resources, workerURL, registry);
}

std::unique_ptr<ManagedRuntimeRunner> NewManagedRuntimeRunner() {
  return NewManagedRuntimeRunnerWithConfig("", {}, "", std::nullopt);
}

}  // namespace tavrel::runner
