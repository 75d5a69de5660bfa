#include "runtime/runtime_warmup.h"

#include <mutex>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "runtime/commands.h"
#include "runtime/machine_image.h"
#include "runtime/managed_machine.h"
#include "runtime/podman_config.h"
#include "runtime/runtime_bundle.h"

namespace tavrel::runtime {

bool managedMachineStopIsAlreadyStopped(std::string_view combined) {
  const std::string text = ToLowerASCII(combined);
  for (std::string_view words : {"not running", "not currently running", "already stopped"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return managedMachineIsGone(combined);
}

WarmedRuntime ManagedMachine::WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) {
  const WarmedRuntime declined;
  if (machineIsComputer) {
    // Only a runtime set up before is started ahead of the user.
    if (binary().empty() || !holdsRuntimeMarker(home.Root) ||
        !PathExists(computerEngineDirsOf(home).graphRoot)) {
      return declined;
    }
    return WarmedRuntime{SetupRuntime(ctx, capsule), true};
  }
  if (binary().empty()) {
    // Without the marker of an earlier install nothing was ever set up:
    // the first install waits for the user.
    if (!PathExists(path::Join(path::Join(home.Root, "runtime"), kRuntimeBundleDigestFile))) return declined;
    Result<std::string> installed = installBundledRuntime();
    if (!installed.ok()) return declined;
    adoptBinary(*installed);
  } else {
    // A Tavrel update that shipped another runtime has it installed before
    // the machine is started with the old one.
    Diagnostics ignored;
    if (!updateBundledRuntime(ctx, ignored)) return declined;
  }
  // No machine: creating one is left to an explicit setup.
  if (run(ctx, {"machine", "inspect", std::string(kManagedMachineName)}).ExitCode != 0) return declined;
  // An outdated machine is rebuilt only by an explicit setup.
  if (!machineImageOutdated(home).empty()) return declined;
  return WarmedRuntime{SetupRuntime(ctx, capsule), true};
}

Status ManagedMachine::ShutdownRuntime(const Context& ctx) {
  forgetReady();
  if (machineIsComputer) {
    syncSessionsBeforeStop();
    stopEngineService();
    return OK();
  }
  if (discoverBinaryIfMissing().empty()) return OK();
  // No command of Tavrel's runs in a runtime folder it refuses, so no
  // machine of this run can be up there to stop.
  if (Status usable = CheckPrivateDir(home.Root); !usable) {
    Logf("runtime: nothing to stop, since {}", usable.error().message());
    return OK();
  }
  syncSessionsBeforeStop();
  CommandResult r = run(ctx, {"machine", "stop", std::string(kManagedMachineName)});
  if (r.ExitCode != 0) {
    const std::string out = combinedOutput(r);
    if (!managedMachineStopIsAlreadyStopped(out)) return Errorf("failed to stop managed runtime machine: {}", out);
  }
  return OK();
}

}  // namespace tavrel::runtime
