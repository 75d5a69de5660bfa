#include "runner/managed_runtime.h"

#include "base/fs.h"
#include "runner/managed_env.h"
#include "winpowershell/winpowershell.h"

namespace tavrel::runner {

namespace {

constexpr auto kDefaultMachineStartTimeout = std::chrono::minutes(8);
constexpr std::string_view kNoBinary = "managed runtime binary is not configured";

}  // namespace

ManagedRuntimeRunner::ManagedRuntimeRunner(std::string podmanPath, RuntimeResourceChoice resourceChoice,
                                           std::string worker, std::optional<RegistryAccess> registry)
    : home(DefaultManagedRuntimeHome()),
      archiveDirs(configuredCapsuleArchiveDirs("")),
      workerURL(std::move(worker)),
      freeDiskSpace([](const std::string& p) { return FreeDiskSpace(p); }),
      resources(resourceChoice),
      binary_(podmanPath.empty() ? discoverManagedRuntimeBinary(home) : std::move(podmanPath)),
      registry_(std::move(registry)) {}

std::string ManagedRuntimeRunner::Kind() const { return std::string(kManagedProvider); }

std::string ManagedRuntimeRunner::binary() const {
  std::lock_guard lock(mu);
  return binary_;
}

std::string ManagedRuntimeRunner::adoptBinary(const std::string& path) {
  std::lock_guard lock(mu);
  if (binary_.empty()) binary_ = path;
  return binary_;
}

std::string ManagedRuntimeRunner::discoverBinaryIfMissing() {
  std::string current = binary();
  if (!current.empty()) return current;
  return adoptBinary(discoverManagedRuntimeBinary(home));
}

CommandResult ManagedRuntimeRunner::runInput(const Context& ctx, const std::optional<std::string>& input,
                                             const std::vector<std::string>& args) {
  std::string program = binary();
  if (program.empty()) return CommandResult{"", std::string(kNoBinary), 127};
  Status configured = ensureRuntimeConfiguration();
  if (!configured.ok()) return CommandResult{"", configured.error().message(), 1};
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = privateEnv();
  return runCommandWithInput(ctx, cmd, input);
}

CommandResult ManagedRuntimeRunner::run(const Context& ctx, const std::vector<std::string>& args) {
  return runInput(ctx, std::nullopt, args);
}

Result<std::shared_ptr<Process>> ManagedRuntimeRunner::start(const Context& ctx,
                                                             const std::vector<std::string>& args,
                                                             const std::string& logPath) {
  std::string program = binary();
  if (program.empty()) return Error(std::string(kNoBinary));
  TAVREL_TRY(ensureRuntimeConfiguration());
  return startProcessWithEnv(ctx, program, args, logPath, privateEnv(), "");
}

std::vector<std::string> ManagedRuntimeRunner::privateEnv() const {
  return managedPrivateEnv(platform::HostOS(), winpowershell::ProcessEnvironment(), home, privatePath(),
                           winpowershell::SystemRoot());
}

std::string ManagedRuntimeRunner::privatePath() const {
  return managedPrivatePath(binary(), winpowershell::SystemRoot());
}

std::vector<std::string> ManagedRuntimeRunner::runtimeHelperDirs() const {
  return runner::runtimeHelperDirs(binary());
}

Duration ManagedRuntimeRunner::startTimeout() const {
  if (machineStartTimeout <= Duration::zero()) return kDefaultMachineStartTimeout;
  return machineStartTimeout;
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
