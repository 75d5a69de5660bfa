// The managed machine: the Linux machine of the production capsule runtime.
// It drives a private copy of the Podman client that manages one Podman
// machine, and everything it writes lives under the runtime home. The
// managed runner (runner/managed_runtime.h) is this machine with the
// sessions that run on it.
//
// Every Podman command of the managed runtime and of the capsule
// operations goes through runInput (or run) and start: each first brings
// the private configuration files up to date (podman_config.h) and then
// runs the client with exactly the private environment (managed_env.h).
//
// Locks: `mu` guards the registry access and the client's path (and the
// runner's session table), and is held only for short reads and
// writes; `configMu` is held across one whole configuration rewrite. When
// both are needed, `configMu` is taken first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/commands.h"
#include "runtime/results.h"
#include "runtime/host_prerequisites.h"
#include "runtime/kept_ready.h"
#include "runtime/machine_image.h"
#include "runtime/machine_ssh.h"
#include "runtime/managed_home.h"
#include "runtime/runtime_bundle.h"

namespace tavrel::runtime {

// The name of the one Podman machine of the managed runtime.
inline constexpr std::string_view kManagedMachineName = "tavrel-runtime";

// The user's machine size; 0 means the default.
struct RuntimeResourceChoice {
  int64_t MemoryMB = 0;
  int64_t DiskGB = 0;
};

// Free bytes of the volume holding a path.
using FreeDiskSpaceSource = std::function<Result<uint64_t>(const std::string& path)>;

// What "machine start" gave, and whether its own limit had run out when it
// returned (a caller's context that ended first is no time-out).
struct machineStartOutcome {
  CommandResult result;
  bool timedOut = false;
};

class ManagedMachine {
 public:
  // Takes the default runtime home; an empty `podmanPath` searches for the
  // client. The registry access is copied as it is, without checks.
  ManagedMachine(std::string podmanPath, RuntimeResourceChoice resources, std::string workerURL,
                       std::optional<RegistryAccess> registry);
  ManagedMachine(const ManagedMachine&) = delete;
  ManagedMachine& operator=(const ManagedMachine&) = delete;
  virtual ~ManagedMachine() = default;

  // "managed".
  std::string Kind() const;

  // ---- The Podman client ----

  // The client's full path; empty while none is known.
  std::string binary() const;
  // Publishes `path` as the client when none is known yet; a known client
  // is never replaced. Returns the path in force.
  std::string adoptBinary(const std::string& path);
  // adoptBinary of discoverManagedRuntimeBinary when no client is known.
  std::string discoverBinaryIfMissing();

  // Runs one Podman command to its end, bound to `ctx`. Without a client:
  // exit code 127, "managed runtime binary is not configured", nothing
  // runs. When the configuration rewrite fails: exit code 1 with its text,
  // nothing runs.
  CommandResult runInput(const Context& ctx, const std::optional<std::string>& input,
                         const std::vector<std::string>& args);
  CommandResult run(const Context& ctx, const std::vector<std::string>& args);
  // Starts a long-running Podman process whose outputs are appended to
  // `logPath`; the same two refusals come back as errors.
  Result<std::shared_ptr<Process>> start(const Context& ctx, const std::vector<std::string>& args,
                                         const std::string& logPath);

  // The environment Podman runs with, and its PATH value.
  std::vector<std::string> privateEnv() const;
  std::string privatePath() const;
  // The client's helper folders (managed_env.h).
  std::vector<std::string> runtimeHelperDirs() const;

  // The time limit of "machine start": machineStartTimeout, or 8 minutes
  // when that is zero or less.
  Duration startTimeout() const;

  // ---- The computer as the machine (computer_machine.cpp) ----
  //
  // On Linux the machine is the computer itself: the computer's podman runs
  // with the private environment over a store, configuration and service
  // of the runtime's own under the runtime root, so that Tavrel's images
  // and containers never mix with the user's. The Podman machine's steps
  // (its disk, WSL, its SSH identity) have no place there.

  // The Unix socket of the runtime's own Podman service: <Run>/podman.sock.
  std::string engineServiceSocket() const;
  // Starts "podman system service" on the socket unless it answers
  // already, and waits until it does (up to 30 seconds). The service runs
  // until stopEngineService, whatever `ctx` does.
  Status startEngineService(const Context& ctx);
  // Stops the service this runtime started (also one an earlier run left,
  // found by its process file); never fails.
  void stopEngineService();
  // True when the service answers its ping within 2 seconds.
  bool engineServiceAnswers(const Context& ctx) const;
  // Registers a registry on this computer's loopback ("127.0.0.1:5000") to
  // be reached over plain HTTP, rewriting the configuration when it is new.
  Status trustLoopbackRegistry(const std::string& host);
  std::vector<std::string> loopbackRegistries() const;
  // The configuration files' wanted contents on this kind of machine.
  std::string wantedContainersConf() const;
  std::string wantedStorageConf() const;

  // ---- Registry access and the configuration files (podman_config.cpp) ----

  // Normalises the record, makes it the access in force and rewrites the
  // configuration. A refused record leaves everything as it was; after a
  // failed rewrite the new access stays in force.
  Status ConfigureRegistryAccess(const RegistryAccess& access);
  Status ClearRegistryAccess();
  // A copy of the access in force.
  std::optional<RegistryAccess> registryAccess() const;

  // Brings containers.conf, registries.conf and auth.json up to date,
  // writing only what changed. Does nothing while no client is known.
  Status ensureRuntimeConfiguration();
  // auth.json from TAVREL_REGISTRY_AUTH_FILE, else from `access`, else
  // removed.
  Status installRegistryAuthFile(const std::optional<RegistryAccess>& access);

  // Removes `path` and everything below it, searching for the client first
  // when none is known. A missing path is fine.
  Status RemoveRuntimeFiles(const std::string& path);

  // ---- Removal (managed_removal.cpp) ----

  // Removes the machine "tavrel-runtime" (forced) and forgets its host
  // key. Succeeds when no client can be found or the machine is gone
  // already; else "failed to remove managed runtime machine: <output>".
  Status TeardownRuntime(const Context& ctx);
  // TeardownRuntime, then the whole runtime root ("remove the runtime's
  // folder <root>: <cause>").
  Status RemoveRuntime(const Context& ctx);

  // ---- Warm-up at start and shutdown at quit (runtime_warmup.cpp) ----

  // Runs SetupRuntime for an existing machine of the current release, and
  // declines (an empty result, Started false) when no runtime was ever
  // installed, the client cannot be installed again, there is no machine
  // or the machine is outdated.
  WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& capsule);
  // Gives the sessions their last sync (syncSessionsBeforeStop), then
  // stops the machine, keeping its disk. Succeeds when no client can be
  // found or the machine is stopped or gone already; else "failed to stop
  // managed runtime machine: <output>".
  Status ShutdownRuntime(const Context& ctx);

  // ---- The runtime bundle (runtime_bundle.cpp) ----

  // The first bundle in bundleDirs, or empty.
  std::string findBundledRuntimeBundle() const;
  // Installs the bundle into <root>/runtime (or reuses the installation
  // when its recorded digest matches) and returns the client's path. Once
  // a bundle was found its path goes to `bundleUsed`, also on failure.
  Result<std::string> installBundledRuntime(std::string* bundleUsed = nullptr);
  // Puts the staged runtime in the installed one's place (tests replace it).
  std::function<Status(const std::string& staged, const std::string& installed)> swapRuntime = swapRuntimeFolders;
  // The shipped bundle when the client in use is the one installed from a
  // bundle and that bundle's digest differs from the installed marker (an
  // updated Tavrel ships another runtime); else empty.
  std::string runtimeBundleUpdate() const;
  // Installs the bundle of runtimeBundleUpdate while the machine is not
  // running (its programs must not be replaced under it); with the machine
  // running the update waits, noted in `d`. A failed install that leaves
  // the old client in place keeps it; one that leaves none is the error.
  Status updateBundledRuntime(const Context& ctx, Diagnostics& d);

  // ---- The machine's SSH channel (machine_ssh.cpp) ----

  // Reads the machine's SSH settings from "machine inspect" and runs
  // `command` in the machine.
  MachineCommandResult runInMachine(const Context& ctx, const std::string& command);

  // ---- The host's prerequisites (host_prerequisites.cpp) ----

  // Runs the remedy of the host's current requirement (stage
  // "machine-prerequisites").
  RuntimeSetupResult EnableHostPrerequisite(const Context& ctx);
  Status DeclineHostPrerequisite(const Context& ctx);
  // For the headless harness: the requirement declined, if any was open.
  Result<RuntimeRequirement> DeclineOptionalHostPrerequisite(const Context& ctx);
  Status RestartForHostPrerequisite(const Context& ctx);

  // ---- Readiness and setup (runtime_setup.cpp) ----

  // Whether the runtime can run capsules now; starts nothing. A ready
  // answer is kept a minute with the same client (kept_ready.h); setup,
  // removal, the shutdown and forgetReady drop it.
  RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule);
  // The same, with a kept answer only when it is younger than `maxAge`.
  RuntimeStatus EnsureReady(const Context& ctx, const catalog::Capsule& capsule, Duration maxAge);
  // How often the kept answer went (keptReady::Drops); every failed
  // command of the client drops it.
  uint64_t readyDrops() const { return ready_.Drops(); }
  // Drops the kept answer and asks again: after a failure that may be the
  // engine's.
  RuntimeStatus recheckReady(const Context& ctx, const catalog::Capsule& capsule);
  // The next EnsureReady asks the engine again.
  void forgetReady();
  // Brings the runtime to ready: installs the client, creates, rebuilds or
  // starts the machine and clears what earlier runs left behind. Not
  // re-entrant: callers serialise setups.
  RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& capsule);
  // Creates the machine; nullopt when it was created, else the result to
  // return.
  std::optional<RuntimeSetupResult> initMachine(const Context& ctx, Diagnostics& diagnostics);
  // The blocked result when the host misses a requirement.
  std::optional<RuntimeSetupResult> unmetHostPrerequisite(const Context& ctx, Diagnostics& diagnostics);
  // "machine start" under startTimeout().
  machineStartOutcome startMachine(const Context& ctx);
  // Forced removal under its own 2-minute limit; drops the host-key pin.
  // Returns the combined output and never fails.
  std::string removeMachine();
  // True when a running machine is outdated and nothing of this process
  // uses it, so setup may rebuild it.
  bool outdatedMachineLeftRunning();
  // Removes the containers and networks of sessions that are not live
  // (liveSessionIDs).
  Status cleanupStaleSessions(const Context& ctx, Diagnostics& diagnostics);

  // ---- Machine steps of the setup (machine_steps.cpp) ----

  // Restarts the machine's user services so they take the proxy settings;
  // writes "machineProxyRefresh".
  void refreshMachineProxyEnvironment(const Context& ctx, Diagnostics& diagnostics);
  // Imports the computer's certificate authorities into a stopped machine;
  // writes "machineImportNativeCA".
  void importNativeCAIntoStoppedMachine(const Context& ctx, std::string_view inspectOutput,
                                        Diagnostics& diagnostics);

  // The time limit of "machine init": machineInitTimeout, or 25 minutes
  // when that is zero or less.
  Duration initTimeout() const;

  // ---- State shared with the runtime's and the capsule operations ----

  const ManagedRuntimeHome home;
  // The machine is this computer (managedMachineIsComputer at construction).
  const bool machineIsComputer = managedMachineIsComputer();
  std::shared_ptr<hostPrerequisites> prerequisites = defaultHostPrerequisites(home);
  const std::vector<std::string> archiveDirs;  // offline capsule image archives
  std::vector<std::string> bundleDirs = bundledRuntimeBundleDirs("");  // where runtime bundles are looked for
  const std::string workerURL;                 // source of the pinned machine disk
  FreeDiskSpaceSource freeDiskSpace;
  // Gives the verified machine disk (machine_image.h).
  machineImageSource machineImage = pinnedMachineImageSource(workerURL, home);
  const RuntimeResourceChoice resources;
  Duration machineStartTimeout{0};
  Duration machineInitTimeout{0};
  std::atomic<bool> machineUsed{false};  // a setup of this process made the runtime ready

  mutable std::mutex mu;  // the registry access, the client's path (and the runner's sessions)
  std::mutex configMu;  // one configuration rewrite at a time

 protected:
  // ---- What the sessions on the machine tell the machine half ----

  // The sessions of this process that still run (or are being stopped);
  // their containers and networks are no stale leftovers. Takes `mu`.
  virtual std::set<std::string> liveSessionIDs() { return {}; }
  // Gives every session's project copy its last sync before the machine
  // stops; called without `mu` held.
  virtual void syncSessionsBeforeStop() {}

 private:
  RuntimeStatus askEnsureReady(const Context& ctx, const catalog::Capsule& capsule);
  RuntimeStatus computerEnsureReady(const Context& ctx, Diagnostics d);
  RuntimeSetupResult computerSetupRuntime(const Context& ctx, Diagnostics d);
  // The client's version when it is recent enough; else the blocking
  // requirement in `requirement`. A client killed as `ctx` ended names no
  // requirement: "" and no requirement, the context's error in `detail`.
  std::string checkComputerPodman(const Context& ctx, RuntimeRequirement& requirement, std::string& detail);
  Status computerTeardown(const Context& ctx);

  mutable std::mutex serviceMu;            // the service process
  std::shared_ptr<Process> service_;       // guarded by serviceMu
  std::vector<std::string> loopbackHosts_;  // guarded by mu

  std::string binary_;                      // guarded by mu

  keptReady ready_;  // the last ready answer, keyed by its client
  std::optional<RegistryAccess> registry_;  // guarded by mu
};

// True when a machine command's combined output says the machine does not
// exist (by substring, without regard to case).
bool managedMachineIsGone(std::string_view combined);

}  // namespace tavrel::runtime
