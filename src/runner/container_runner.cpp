/*
 * Runs capsule sessions through a container tool's command line. Readiness is asked once and kept
 * in ready_, and a tool command that fails through command() drops it, so the next question
 * reaches the tool again. Image work, launches and stops are done by shared functions, which call
 * back into this runner through lambdas or the sessionEngine that engine() fills. book() lends
 * them the session table and its mutex, so launches, stops and lookups share one state.
 */
#include "runner/container_runner.h"

#include "base/host_aliases.h"
#include "base/log.h"
#include "runner/capsule_env.h"
#include "images/capsule_pulls.h"
#include "runtime/engine_commands.h"
#include "images/image_status.h"
#include "runner/launch_inputs.h"
#include "images/offline_archives.h"
#include "runner/ports.h"

namespace tavrel::runner {

ContainerRunner::ContainerRunner(std::string kind, std::string binary, std::shared_ptr<CommandExecutor> exec)
    : kind_(std::move(kind)), binary_(std::move(binary)), exec_(std::move(exec)) {}

ContainerRunner::~ContainerRunner() {
  // Sessions nobody stopped: their clients and proxies end with the runner.
  std::lock_guard<std::mutex> lock(mu_);
  // Proxy and prediction end before the engine client they depend on. No removal command is sent
  // to the tool here; that belongs to the stops.
  for (auto& [id, s] : sessions_) {
    if (s.cancelFunc) s.cancelFunc();
    if (s.cancelProcess) s.cancelProcess();
    if (s.relay) s.relay->close();
  }
}

std::string_view ContainerRunner::hostAlias() const {
  // The choice follows the binary, not the kind: anything but "docker" gets podman's alias.
  return binary_ == "docker" ? kDockerHostAlias : kPodmanHostAlias;
}

CommandResult ContainerRunner::command(const Context& ctx, const std::vector<std::string>& args) {
  CommandResult r = exec_->Run(ctx, binary_, args);
  // Any non-zero exit counts, even one that concerns a single container or image. The price is one
  // more info question; without it a kept answer could hide a tool that has gone away.
  if (r.ExitCode != 0) forgetReady();
  return r;
}

CommandResult ContainerRunner::commandInput(const Context& ctx, const std::optional<std::string>& input,
                                            const std::vector<std::string>& args) {
  CommandResult r = exec_->RunInput(ctx, input, binary_, args);
  if (r.ExitCode != 0) forgetReady();
  return r;
}

std::string shortToolMessage(const std::string& binary, const std::string& output) {
  std::string_view first = output;
  first = first.substr(0, first.find('\n'));
  while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.remove_suffix(1);
  if (first.empty()) return binary + " is not ready";
  // Counted in bytes and without the dots, so a cut message can reach 203 bytes.
  constexpr size_t kLimit = 200;
  if (first.size() <= kLimit) return std::string(first);
  // first[cut] is the first byte left out. If it continues a character, the cut moves back to that
  // character's start: a three-byte character at 199 to 201 moves it from 200 to 199, and the
  // character is dropped whole.
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(first[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
  return std::string(first.substr(0, cut)) + "...";
}

RuntimeStatus ContainerRunner::EnsureReady(const Context& ctx, const catalog::Capsule& capsule) {
  // The lambda borrows ctx and capsule by reference, so it must not be kept after Get returns.
  return ready_.Get(binary_, capsule, [&] { return askReady(ctx, capsule); });
}

RuntimeStatus ContainerRunner::EnsureReadyWithin(const Context& ctx, const catalog::Capsule& capsule,
                                                 Duration maxAge) {
  return ready_.Get(binary_, capsule, [&] { return askReady(ctx, capsule); }, maxAge);
}

RuntimeStatus ContainerRunner::recheckReady(const Context& ctx, const catalog::Capsule& capsule) {
  return ready_.Recheck(binary_, capsule, [&] { return askReady(ctx, capsule); });
}

void ContainerRunner::forgetReady() { ready_.Forget(); }

images::ReadyFunc ContainerRunner::recheckFor(const catalog::Capsule& capsule) {
  // The capsule is copied because the function may be called after the caller's own is gone; the
  // runner is held by plain pointer and must outlive it.
  return [this, capsule](const Context& c) { return recheckReady(c, capsule); };
}

RuntimeStatus ContainerRunner::askReady(const Context& ctx, const catalog::Capsule& capsule) {
  // This runs on behalf of ready_, and a failed info calls ready_.Forget() through command(), so
  // keptReady has to allow Forget while it is asking.
  CommandResult info = command(ctx, infoArgs());
  if (info.ExitCode == 0) {
    return Ready(kind_, binary_ + " is ready", {{"capsuleId", capsule.ID}, {"image", capsule.Image}});
  }
  // The tool's whole answer (it can run to kilobytes) goes to the log, once
  // while it stays the same; the status keeps its first line.
  const std::string output = combinedOutput(info);
  bool logIt = false;
  {
    // Comparing and storing under one lock lets only one of several concurrent callers log the
    // same answer; the writing itself happens outside the lock. Answers A, A, B, A give three log
    // entries.
    std::lock_guard lock(logMu_);
    logIt = output != lastFailureLogged_;
    if (logIt) lastFailureLogged_ = output;
  }
  if (logIt) Logf("{}: {} info failed (exit {}): {}", kind_, binary_, info.ExitCode, output);
  std::string message = shortToolMessage(binary_, output);
  if (kind_ == kHostPodmanProvider) {
    // Goes past command(), as the failed info has already dropped the kept answer. Only the exit
    // code decides: a podman that can list its machines is there, even if its engine does not
    // answer yet.
    CommandResult machines = exec_->Run(ctx, "podman", machineListArgs());
    if (machines.ExitCode == 0) {
      return Starting(kind_, message, {{"machines", machines.Stdout}, {"capsuleId", capsule.ID}});
    }
  }
  return Unavailable(kind_, message, "Local runtime is unavailable",
                     {{"capsuleId", capsule.ID}, {"image", capsule.Image}});
}

RuntimeSetupResult ContainerRunner::SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) {
  // Without this a kept ready answer could be returned as the setup's result.
  forgetReady();
  RuntimeStatus status = EnsureReady(ctx, capsule);
  if (status.Ready) return SuccessfulSetup(kind_, status.Message, status.Diagnostics);
  if (status.State == kStateStarting) return StartingSetup(kind_, status.Message, status.Diagnostics);
  return FailedSetup(kind_, status.Message, status.UserMessage, status.Diagnostics);
}

runner::CapsuleStatus ContainerRunner::CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) {
  // Readiness is settled before the helper is entered. The helper's commands go through command(),
  // so a failure among them drops the kept answer too, and recheckFor lets it ask the tool again.
  return containerCapsuleStatus(ctx, kind_, EnsureReady(ctx, capsule),
                                [this](const Context& c, const std::vector<std::string>& a) { return command(c, a); },
                                capsule, recheckFor(capsule));
}

PullResult ContainerRunner::PullCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return containerPullCapsule(ctx, kind_, EnsureReady(ctx, capsule),
                              [this](const Context& c, const std::vector<std::string>& a) { return command(c, a); },
                              capsule, recheckFor(capsule));
}

RemoveResult ContainerRunner::RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return containerRemoveCapsule(ctx, kind_, EnsureReady(ctx, capsule),
                                [this](const Context& c, const std::vector<std::string>& a) { return command(c, a); },
                                capsule, recheckFor(capsule));
}

std::vector<std::string> ContainerRunner::runArgs(const std::string& sessionID, int port,
                                                  const std::optional<sessionGate>& gate, const std::string& copyDir,
                                                  const catalog::Capsule& capsule) const {
  std::vector<std::string> args = {"run", "--rm", "--name", sessionID, "--platform", capsuleRunPlatform(capsule)};
  appendSessionRunArgs(args, sessionID, port, gate, copyDir, capsule, false);
  // With a gate, the same mapping is put on the gate instead, through gateExtraArgs in engine().
  // "host-gateway" is docker's own word for the host's address.
  if (!gate && kind_ == kDockerDevProvider) {
    args.emplace_back("--add-host");
    args.push_back(std::string(kDockerHostAlias) + ":host-gateway");
  }
  // No defaults are passed, unlike in managedRunArgs: only what TAVREL_CAPSULE_ENV holds at this
  // launch is added.
  for (auto& e : capsuleEnvRunArgsWithDefaults({})) args.push_back(std::move(e));
  // The image must come last, since the tool takes whatever follows it as the container's command.
  args.push_back(capsuleImageRef(capsule));
  return args;
}

sessionEngine ContainerRunner::engine() {
  // Built anew for each call. Its lambdas hold this runner, so it must not be used after the
  // runner is gone.
  sessionEngine e;
  e.provider = kind_;
  e.dialect = binary_ == "docker" ? engineDialect::docker : engineDialect::podman;
  e.run = [this](const Context& c, const std::vector<std::string>& a) { return command(c, a); };
  // Start yields a running process rather than a finished result, so command()'s rule cannot
  // apply; the launch calls forgetReady itself when the start fails.
  e.start = [this](const Context& c, const std::vector<std::string>& a, const std::string& log) {
    return exec_->Start(c, binary_, a, log);
  };
  e.ensureReady = [this](const Context& c, const catalog::Capsule& capsule) { return EnsureReady(c, capsule); };
  e.forgetReady = [this] { forgetReady(); };
  e.notReadyMessage = "container provider is not ready";
  e.hostAlias = std::string(hostAlias());
  e.runArgs = [this](const std::string& id, int port, const std::optional<sessionGate>& gate,
                     const std::string& copyDir, const catalog::Capsule& capsule) {
    return runArgs(id, port, gate, copyDir, capsule);
  };
  e.gateLabels = [](const std::string& id, const catalog::Capsule& capsule) {
    // false leaves out the "tavrel.runtime=managed" label, as runArgs does for the app's
    // container.
    return sessionLabels(id, capsule, false);
  };
  if (kind_ == kDockerDevProvider) {
    e.gateExtraArgs = {"--add-host", std::string(kDockerHostAlias) + ":host-gateway"};
  }
  // Neither engine's host alias reaches the loopback listeners of the
  // project uploads and the AI bridge (it names the bridge's gateway); the
  // gate's relays carry both addresses to them instead.
  e.relays = true;
  // For docker-dev the launch starts the gate before the app's client; for the other kind it
  // starts the client first and the gate right after.
  e.startsGateBeside = kind_ != kDockerDevProvider;
  e.removeFailure = "failed to remove session container";
  e.leftoverRecord = leftoverRecord_;
  return e;
}

Result<session::Handle> ContainerRunner::RunSession(const Context& ctx, const RunOptions& options) {
  // Both temporaries live until the launch returns, which its undo actions rely on: they refer to
  // the engine and the book and run before that.
  return launchContainerSession(ctx, engine(), book(), options);
}

SavingStop ContainerRunner::StopSessionSaving(const Context& ctx, const std::string& sessionID,
                                              const std::string& reason) {
  return stopContainerSession(ctx, engine(), book(), sessionID, reason);
}

Status ContainerRunner::StopSession(const Context& ctx, const std::string& sessionID) {
  // The reason reaches the app's warned stop. The save's outcome is dropped here and only removal
  // errors come back; callers that need it use StopSessionSaving.
  return StopSessionSaving(ctx, sessionID, "close").Err;
}

Status ContainerRunner::ShutdownRuntime(const Context& ctx) { return removeLeftoverSessionsAtQuit(ctx, engine()); }

Status ContainerRunner::RemoveLeftoverSessions(const Context& ctx) { return removeLeftoverSessions(ctx, engine()); }

Result<bool> ContainerRunner::SessionRunning(const Context& ctx, const std::string& sessionID) {
  return sessionRunning(
      ctx, mu_, sessions_, [this](const Context& c, const std::vector<std::string>& a) { return command(c, a); },
      sessionID);
}

Result<std::vector<session::FileEntry>> ContainerRunner::ListFiles(const Context& ctx, const session::Handle& handle) {
  // The file operations need no lock or table lookup: the handle carries the address and the token
  // they use.
  return sessionListFiles(ctx, handle);
}

Result<session::FileTransfer> ContainerRunner::UploadFile(const Context& ctx, const session::Handle& handle,
                                                          const std::string& localPath, const std::string& folder,
                                                          const std::string& choice) {
  return sessionUploadFile(ctx, handle, localPath, folder, choice);
}

Result<session::FileTransfer> ContainerRunner::DownloadFile(const Context& ctx, const session::Handle& handle,
                                                            const std::string& path, const std::string& target) {
  return sessionDownloadFile(ctx, handle, path, target);
}

Status ContainerRunner::DeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) {
  return sessionDeleteFile(ctx, handle, path);
}

Result<std::vector<runner::LogLine>> ContainerRunner::Logs(const Context&, const std::string& sessionID) {
  // The lock covers only the lookup of the log's path, and the file is read after it. An unknown
  // session gives an empty list, not an error.
  return sessionLogs(mu_, sessions_, sessionID);
}

std::unique_ptr<ContainerRunner> NewPodmanRunner() {
  // Kind and binary have to match: the dialect and host alias follow the binary, while the machine
  // question, "--add-host" and the gate's start order follow the kind.
  return std::make_unique<ContainerRunner>(std::string(kHostPodmanProvider), "podman",
                                           std::make_shared<ExecCommandExecutor>());
}

std::unique_ptr<ContainerRunner> NewDockerDevRunner() {
  return std::make_unique<ContainerRunner>(std::string(kDockerDevProvider), "docker",
                                           std::make_shared<ExecCommandExecutor>());
}

}  // namespace tavrel::runner
