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
#include "runner/project_uploads.h"
#include "runner/session_table.h"
#include "runtime/managed_machine.h"

namespace tavrel::runner {

class ManagedRuntimeRunner : public runtime::ManagedMachine,
                             public CapsuleRunner,
                             public SavingStopRunner,
                             public SessionPresenceRunner,
                             public RegistryAccessRunner,
                             public HostPrerequisiteRunner,
                             public RuntimeWarmingRunner,
                             public RuntimeShutdownRunner,
                             public LeftoverRemovalRunner,
                             public KeptReadyRunner {
 public:
  using ManagedMachine::ManagedMachine;
  ~ManagedRuntimeRunner() override;

  std::string Kind() const override { return ManagedMachine::Kind(); }
  RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule) override {
    return ManagedMachine::EnsureReady(ctx, capsule);
  }
  RuntimeStatus EnsureReadyWithin(const Context& ctx, const catalog::Capsule& capsule, Duration maxAge) override {
    return ManagedMachine::EnsureReady(ctx, capsule, maxAge);
  }
  uint64_t ReadyDrops() const override { return ManagedMachine::readyDrops(); }
  RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) override {
    return ManagedMachine::SetupRuntime(ctx, capsule);
  }

  // ---- Capsules and sessions (managed_sessions.cpp) ----

  runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) override;
  PullResult PullCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  RemoveResult RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  // The session's app container on the machine, behind its gate with the
  // relays and the picture relay; returns once the app's agent is ready.
  Result<session::Handle> RunSession(const Context& ctx, const RunOptions& options) override;
  // StopSessionSaving with "close".
  Status StopSession(const Context& ctx, const std::string& sessionID) override;
  SavingStop StopSessionSaving(const Context& ctx, const std::string& sessionID,
                               const std::string& reason) override;
  Result<bool> SessionRunning(const Context& ctx, const std::string& sessionID) override;
  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx, const session::Handle& handle) override;
  Result<session::FileTransfer> UploadFile(const Context& ctx, const session::Handle& handle,
                                           const std::string& localPath, const std::string& folder,
                                           const std::string& choice) override;
  Result<session::FileTransfer> DownloadFile(const Context& ctx, const session::Handle& handle,
                                             const std::string& path, const std::string& target) override;
  Status DeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) override;
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx, const std::string& sessionID) override;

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
  // What earlier stops left is removed before the machine stops.
  Status ShutdownRuntime(const Context& ctx) override;
  // Needs the runtime to run (the start's warm-up calls it once it does).
  Status RemoveLeftoverSessions(const Context& ctx) override;

  // Where what the stops cannot remove is recorded (container_sessions.h);
  // set before the first launch. Empty: in this process's memory only.
  std::string leftoverRecord;
  SessionTable sessions;   // guarded by mu
  stopsUnderWay stopping;  // guarded by mu
  projectUploads uploads;  // its server starts with the first launch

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
