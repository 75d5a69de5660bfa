// The host-container runners: development runners over a container tool
// already installed on this computer and found through the search path,
// instead of the managed machine. "host-podman" runs podman, "docker-dev"
// runs docker; the service offers them only when
// TAVREL_ENABLE_DEV_PROVIDERS is exactly "1".
//
// They fulfil the runner contract with the saving stop and the session
// presence question; they start or stop nothing of the tool itself. At the
// quit they remove what earlier stops could not.
#pragma once

#include "runner/rooms.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "images/image_status.h"
#include "runtime/commands.h"
#include "runtime/kept_ready.h"
#include "runner/container_sessions.h"
#include "runner/contract.h"
#include "runner/gate_container.h"
#include "runner/project_uploads.h"
#include "runner/session_table.h"

namespace tavrel::runner {

class ContainerRunner : public CapsuleRunner,
                        public SavingStopRunner,
                        public SessionPresenceRunner,
                        public RuntimeShutdownRunner,
                        public LeftoverRemovalRunner,
                        public KeptReadyRunner {
 public:
  ContainerRunner(std::string kind, std::string binary, std::shared_ptr<CommandExecutor> exec);
  ~ContainerRunner() override;
  ContainerRunner(const ContainerRunner&) = delete;
  ContainerRunner& operator=(const ContainerRunner&) = delete;

  runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) override;
  Status DeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) override;
  Result<session::FileTransfer> DownloadFile(const Context& ctx, const session::Handle& handle,
                                             const std::string& path, const std::string& target) override;
  // "<binary> info --format json"; for host-podman a machine list that
  // answers means "starting". A ready answer is kept for a minute
  // (kept_ready.h).
  RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule) override;
  RuntimeStatus EnsureReadyWithin(const Context& ctx, const catalog::Capsule& capsule, Duration maxAge) override;
  uint64_t ReadyDrops() const override { return ready_.Drops(); }
  std::string Kind() const override { return kind_; }
  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx, const session::Handle& handle) override;
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx, const std::string& sessionID) override;
  PullResult PullCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  RemoveResult RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) override;
  Result<session::Handle> RunSession(const Context& ctx, const RunOptions& options) override;
  // Drops the kept answer and asks the tool again.
  RuntimeStatus recheckReady(const Context& ctx, const catalog::Capsule& capsule);
  // The next EnsureReady asks the tool again.
  void forgetReady();
  // Asks EnsureReady afresh and repairs nothing.
  RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) override;
  Status StopSession(const Context& ctx, const std::string& sessionID) override;
  Result<session::FileTransfer> UploadFile(const Context& ctx, const session::Handle& handle,
                                           const std::string& localPath, const std::string& folder,
                                           const std::string& choice) override;
  SavingStop StopSessionSaving(const Context& ctx, const std::string& sessionID,
                               const std::string& reason) override;
  Result<bool> SessionRunning(const Context& ctx, const std::string& sessionID) override;
  // Removes the containers and gates that stops of this provider left.
  Status ShutdownRuntime(const Context& ctx) override;
  Status RemoveLeftoverSessions(const Context& ctx) override;

  // The tool's "run" arguments of a session's app container.
  std::vector<std::string> runArgs(const std::string& sessionID, int port, const std::optional<sessionGate>& gate,
                                   const std::string& copyDir, const catalog::Capsule& capsule) const;
  // The tool's commands; a failed one drops the kept ready answer.
  CommandResult command(const Context& ctx, const std::vector<std::string>& args);
  CommandResult commandInput(const Context& ctx, const std::optional<std::string>& input,
                             const std::vector<std::string>& args);

  // The host as the tool's containers name it.
  std::string_view hostAlias() const;

  // Where what this runner's stops cannot remove is recorded (the leftover
  // record, container_sessions.h); set before the first launch. Unset: in
  // this process's memory only.
  void setLeftoverRecord(std::string file) { leftoverRecord_ = std::move(file); }

 private:
  sessionEngine engine();
  sessionBook book() { return sessionBook{mu_, sessions_, stopping_, uploads_}; }

  const std::string kind_;
  const std::string binary_;
  const std::shared_ptr<CommandExecutor> exec_;
  RuntimeStatus askReady(const Context& ctx, const catalog::Capsule& capsule);
  images::ReadyFunc recheckFor(const catalog::Capsule& capsule);

  // The tool's last ready answer; the setup and forgetReady drop it.
  runtime::keptReady ready_;
  std::mutex logMu_;
  std::string lastFailureLogged_;  // logMu_: the tool's last answer written to the log
  std::string leftoverRecord_;
  std::mutex mu_;  // sessions_ and stopping_
  SessionTable sessions_;
  stopsUnderWay stopping_;
  projectUploads uploads_;
};

// The first line of a tool's output, cut to 200 characters; "<binary> is
// not ready" when there is none.
std::string shortToolMessage(const std::string& binary, const std::string& output);

// "host-podman" over podman, and "docker-dev" over docker.
std::unique_ptr<ContainerRunner> NewPodmanRunner();
std::unique_ptr<ContainerRunner> NewDockerDevRunner();

}  // namespace tavrel::runner
