// The managed runner: the production capsule runtime, kept by the
// application service under the provider name "managed". It is the managed
// machine (runtime/managed_machine.h) with the sessions that run on it, and
// offers the machine's operations through the runner contract.
//
// `mu` (the machine's) also guards the session table and the stops under
// way.
#pragma once

#include "runner/rooms.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "runner/contract.h"
#include "runner/session_table.h"
#include "runtime/managed_machine.h"

namespace tavrel::runner {

class ManagedRuntimeRunner : public runtime::ManagedMachine,
                             public RegistryAccessRunner,
                             public HostPrerequisiteRunner,
                             public RuntimeWarmingRunner,
                             public RuntimeShutdownRunner {
 public:
  using ManagedMachine::ManagedMachine;

  Status ConfigureRegistryAccess(const RegistryAccess& access) override {
    return ManagedMachine::ConfigureRegistryAccess(access);
  }
  Status ClearRegistryAccess() override { return ManagedMachine::ClearRegistryAccess(); }

  RuntimeSetupResult EnableHostPrerequisite(const Context& ctx) override {
    return ManagedMachine::EnableHostPrerequisite(ctx);
  }
  Status DeclineHostPrerequisite(const Context& ctx) override {
    return ManagedMachine::DeclineHostPrerequisite(ctx);
  }
  Result<RuntimeRequirement> DeclineOptionalHostPrerequisite(const Context& ctx) override {
    return ManagedMachine::DeclineOptionalHostPrerequisite(ctx);
  }
  Status RestartForHostPrerequisite(const Context& ctx) override {
    return ManagedMachine::RestartForHostPrerequisite(ctx);
  }

  WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) override {
    return ManagedMachine::WarmRuntime(ctx, capsule);
  }
  Status ShutdownRuntime(const Context& ctx) override { return ManagedMachine::ShutdownRuntime(ctx); }

  SessionTable sessions;   // guarded by mu
  stopsUnderWay stopping;  // guarded by mu

 protected:
  std::set<std::string> liveSessionIDs() override;
  void syncSessionsBeforeStop() override;
};

// The runner with the application's settings: the client's path (empty to
// search), the machine size, the Worker address and the registry access.
std::unique_ptr<ManagedRuntimeRunner> NewManagedRuntimeRunnerWithConfig(
    const std::string& podmanPath, RuntimeResourceChoice resources, const std::string& workerURL,
    const std::optional<RegistryAccess>& registry);
// The same with nothing configured.
std::unique_ptr<ManagedRuntimeRunner> NewManagedRuntimeRunner();

}  // namespace tavrel::runner
