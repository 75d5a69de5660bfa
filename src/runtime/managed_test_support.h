// Test helpers of the managed runtime: a runtime root in a temporary
// folder, with the podman.exe stand-in installed where the runtime bundle
// would put it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime::testing {

using tavrel::testing::ScopedEnv;

// The stand-in's built program.
inline std::string podmanStandin() { return TAVREL_PODMAN_STANDIN; }

// Copies the stand-in to `target` (folders made), executable.
inline void installStandin(const std::string& target) {
  std::filesystem::create_directories(path::Dir(target));
  std::filesystem::copy_file(podmanStandin(), target, std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
}

// A runtime root under a temporary folder, named by
// TAVREL_MANAGED_RUNTIME_ROOT, with no client search, auth file or Windows
// folder coming from the machine that runs the tests. The runtime drives a
// Podman machine (the stand-in's), as on Windows, unless `machine` says
// "computer".
class RuntimeRootEnv {
 public:
  explicit RuntimeRootEnv(const char* machine = "podman-machine")
      : root_(tmp_ / "root"),
        machineVar_("TAVREL_MANAGED_RUNTIME_MACHINE", machine),
        rootVar_("TAVREL_MANAGED_RUNTIME_ROOT", root_),
        binVar_("TAVREL_MANAGED_PODMAN_BIN", std::nullopt),
        authVar_("TAVREL_REGISTRY_AUTH_FILE", std::nullopt),
        systemRoot_("SystemRoot", std::nullopt),
        windir_("WINDIR", std::nullopt) {}

  const std::string& root() const { return root_; }
  const tavrel::testing::TempDir& tmp() const { return tmp_; }
  // Where the runtime bundle puts the client.
  std::string bundledClient() const { return path::Join(path::Join(root_, "runtime"), "bin", "podman.exe"); }

 private:
  tavrel::testing::TempDir tmp_;
  std::string root_;
  ScopedEnv machineVar_, rootVar_, binVar_, authVar_, systemRoot_, windir_;
};

// A machine with the sessions a test sets: their ids count as live.
class MachineWithSessions : public ManagedMachine {
 public:
  using ManagedMachine::ManagedMachine;

  std::set<std::string> live;  // guarded by mu

 protected:
  std::set<std::string> liveSessionIDs() override {
    std::lock_guard lock(mu);
    return live;
  }
};

inline std::unique_ptr<MachineWithSessions> NewManagedMachineWithConfig(
    const std::string& podmanPath, RuntimeResourceChoice resources, const std::string& workerURL,
    const std::optional<RegistryAccess>& registry) {
  return std::make_unique<MachineWithSessions>(podmanPath, resources, workerURL, registry);
}
inline std::unique_ptr<MachineWithSessions> NewManagedMachine() {
  return NewManagedMachineWithConfig("", {}, "", std::nullopt);
}

}  // namespace tavrel::runtime::testing
