// The "managed" entry of the runner map. The managed runtime runner does not
// offer the whole runner contract yet; this keeps it in the map under its
// name: readiness, setup, warm-up, shutdown, capsule status, pulls, removal,
// registry access and the host prerequisites go to the runner itself, while
// launches and the file operations fail plainly, as no session can run on it
// yet. It goes away once the managed runner takes the whole contract on.
#pragma once

#include <memory>

#include "runner/contract.h"
#include "runner/managed_runtime.h"

namespace tavrel::service {

class ManagedRunner : public runner::CapsuleRunner,
                      public runner::RegistryAccessRunner,
                      public runner::HostPrerequisiteRunner,
                      public runner::RuntimeWarmingRunner,
                      public runner::RuntimeShutdownRunner {
 public:
  explicit ManagedRunner(std::unique_ptr<runner::ManagedRuntimeRunner> runtime)
      : runtime_(std::move(runtime)) {}

  runner::ManagedRuntimeRunner& runtime() { return *runtime_; }

  runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) override;
  Status DeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) override;
  Result<session::FileTransfer> DownloadFile(const Context& ctx, const session::Handle& handle,
                                             const std::string& path, const std::string& target) override;
  runner::RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule) override;
  std::string Kind() const override;
  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx, const session::Handle& handle) override;
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx, const std::string& sessionID) override;
  runner::PullResult PullCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  runner::RemoveResult RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  Result<session::Handle> RunSession(const Context& ctx, const runner::RunOptions& options) override;
  runner::RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) override;
  // Holds no sessions, so every stop succeeds.
  Status StopSession(const Context& ctx, const std::string& sessionID) override;
  Result<session::FileTransfer> UploadFile(const Context& ctx, const session::Handle& handle,
                                           const std::string& localPath, const std::string& folder,
                                           const std::string& choice) override;

  Status ConfigureRegistryAccess(const runner::RegistryAccess& access) override;
  Status ClearRegistryAccess() override;

  runner::RuntimeSetupResult EnableHostPrerequisite(const Context& ctx) override;
  Status DeclineHostPrerequisite(const Context& ctx) override;
  Result<runner::RuntimeRequirement> DeclineOptionalHostPrerequisite(const Context& ctx) override;
  Status RestartForHostPrerequisite(const Context& ctx) override;

  runner::WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) override;
  Status ShutdownRuntime(const Context& ctx) override;

 private:
  std::unique_ptr<runner::ManagedRuntimeRunner> runtime_;
};

}  // namespace tavrel::service
