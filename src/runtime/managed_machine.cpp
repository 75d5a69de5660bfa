/*
 * Runs the Podman client for the managed runtime, each time with a freshly built private
 * environment in place of the host's. Commands that are waited for go through runInput and report
 * trouble as an exit code, while start hands back a running process or an error. Both first need a
 * known binary and a successful ensureRuntimeConfiguration. The binary's path is shared state
 * under a lock and is read through binary(), which returns a copy.
 */
#include "runtime/managed_machine.h"

#include "base/fs.h"
#include "base/path.h"
#include "runtime/managed_env.h"
#include "winpowershell/winpowershell.h"

namespace tavrel::runtime {

namespace {

constexpr auto kDefaultMachineStartTimeout = std::chrono::minutes(8);
constexpr std::string_view kNoBinary = "managed runtime binary is not configured";

}  // namespace

// The initializer of binary_ reads home and machineIsComputer, and members are initialized in the
// order of their declaration, so both must be declared before it. A given path is taken as it is;
// the search, which includes PATH when the machine is this computer, runs just for an empty one.
ManagedMachine::ManagedMachine(std::string podmanPath, RuntimeResourceChoice resourceChoice,
                               std::string worker, std::optional<RegistryAccess> registry)
    : home(DefaultManagedRuntimeHome()),
      archiveDirs(configuredCapsuleArchiveDirs("")),
      workerURL(std::move(worker)),
      freeDiskSpace([](const std::string& p) { return FreeDiskSpace(p); }),
      resources(resourceChoice),
      binary_(podmanPath.empty() ? discoverManagedRuntimeBinary(home, machineIsComputer) : std::move(podmanPath)),
      registry_(std::move(registry)) {}

std::string ManagedMachine::Kind() const { return std::string(kManagedProvider); }

std::string ManagedMachine::binary() const {
  std::lock_guard lock(mu);
  return binary_;
}

// The first path to arrive stays. A caller that comes second gets the stored path back and not its
// own, so all callers go on with the same client.
std::string ManagedMachine::adoptBinary(const std::string& path) {
  std::lock_guard lock(mu);
  if (binary_.empty()) binary_ = path;
  return binary_;
}

// The lock is not held during the search on disk. Two threads may therefore both search, and
// adoptBinary settles which result counts.
std::string ManagedMachine::discoverBinaryIfMissing() {
  std::string current = binary();
  if (!current.empty()) return current;
  return adoptBinary(discoverManagedRuntimeBinary(home, machineIsComputer));
}

CommandResult ManagedMachine::runInput(const Context& ctx, const std::optional<std::string>& input,
                                             const std::vector<std::string>& args) {
  // The steps sit in a lambda so that its early returns, too, pass the exit code check below. Code
  // 127 is the shell's usual answer for a command that was not found.
  CommandResult r = [&] {
    std::string program = binary();
    if (program.empty()) return CommandResult{"", std::string(kNoBinary), 127};
    Status configured = ensureRuntimeConfiguration();
    if (!configured.ok()) return CommandResult{"", configured.error().message(), 1};
    Command cmd;
    cmd.program = program;
    cmd.args = args;
    // Built after the configuration step, because privateEnv looks at which files exist at that
    // moment.
    cmd.env = privateEnv();
    return runCommandWithInput(ctx, cmd, input);
  }();
  // A failed command may be the engine's: a kept ready answer never
  // outlives it.
  if (r.ExitCode != 0) forgetReady();
  return r;
}

CommandResult ManagedMachine::run(const Context& ctx, const std::vector<std::string>& args) {
  return runInput(ctx, std::nullopt, args);
}

Result<std::shared_ptr<Process>> ManagedMachine::start(const Context& ctx,
                                                             const std::vector<std::string>& args,
                                                             const std::string& logPath) {
  std::string program = binary();
  if (program.empty()) return Error(std::string(kNoBinary));
  TAVREL_TRY(ensureRuntimeConfiguration());
  return startProcessWithEnv(ctx, program, args, logPath, privateEnv(), "");
}

std::vector<std::string> ManagedMachine::privateEnv() const {
  std::vector<std::string> env = managedPrivateEnv(platform::HostOS(), winpowershell::ProcessEnvironment(), home,
                                                   privatePath(), winpowershell::SystemRoot());
  // Without registry access there is no auth.json, and Podman refuses every
  // pull and run when REGISTRY_AUTH_FILE names a file that is not there.
  if (!PathExists(home.AuthFile)) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("REGISTRY_AUTH_FILE="); });
  }
  if (machineIsComputer) {
    // The computer's podman needs none of Windows' entries, and keeps its
    // images and containers in the runtime's own store.
    std::erase_if(env, [](const std::string& e) {
      // The equals sign makes each prefix match a whole name: "TMP=" removes TMP but leaves the
      // host's TMPDIR in place. An entry newly added to the Windows ones has to be named here too,
      // or the computer's podman will receive it.
      for (std::string_view p : {"USERPROFILE=", "APPDATA=", "LOCALAPPDATA=", "TEMP=", "TMP=", "PATHEXT=",
                                 "HOMEDRIVE=", "HOMEPATH=", "SystemRoot=", "WINDIR=", "ComSpec="}) {
        if (e.starts_with(p)) return true;
      }
      return false;
    });
    // Its commands refuse to run while DOCKER_CONFIG names a folder
    // without a config.json.
    if (!PathExists(path::Join(home.DockerDir, "config.json"))) {
      std::erase_if(env, [](const std::string& e) { return e.starts_with("DOCKER_CONFIG="); });
    }
    env.push_back("CONTAINERS_STORAGE_CONF=" + storageConfPath(home));
  }
  return env;
}

std::string ManagedMachine::privatePath() const {
  return managedPrivatePath(binary(), winpowershell::SystemRoot());
}

std::vector<std::string> ManagedMachine::runtimeHelperDirs() const {
  // The namespace is needed: inside the class the bare name would find this method, which takes no
  // argument, and not the free function.
  return runtime::runtimeHelperDirs(binary());
}

Duration ManagedMachine::startTimeout() const {
  // Zero or a negative value counts as not set and gives the eight minutes above.
  if (machineStartTimeout <= Duration::zero()) return kDefaultMachineStartTimeout;
  return machineStartTimeout;
}

}  // namespace tavrel::runtime
