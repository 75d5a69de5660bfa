// Removing the managed runtime: the machine alone (TeardownRuntime), or the
// machine and then everything under the runtime root (RemoveRuntime).

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/fs.h"
#include "base/text.h"
#include "runtime/commands.h"
#include "runtime/machine_ssh.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

bool managedMachineIsGone(std::string_view combined) {
  const std::string text = ToLowerASCII(combined);
  for (std::string_view word : {"does not exist", "not exist", "not found", "no such"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

Status ManagedMachine::TeardownRuntime(const Context& ctx) {
  forgetReady();
  if (machineIsComputer) return computerTeardown(ctx);
  // Without a client there is nothing to remove a machine with.
  if (discoverBinaryIfMissing().empty()) return OK();
  CommandResult r = run(ctx, {"machine", "rm", "-f", std::string(kManagedMachineName)});
  if (r.ExitCode != 0) {
    const std::string out = combinedOutput(r);
    if (!managedMachineIsGone(out)) return Errorf("failed to remove managed runtime machine: {}", out);
  }
  return dropMachineHostKeyPin(home);
}

Status ManagedMachine::RemoveRuntime(const Context& ctx) {
  // Only a folder that the runtime made is removed whole: any other is
  // refused before anything is touched. A root that is a link would lose
  // only the link and leave the whole store behind; one that ends in "."
  // or ".." names its folder only through another, and the teardown would
  // make the runtime's folders in it before the removal refused it.
  const std::string last = BaseName(home.Root);
  if (last == "." || last == ".." || last == "/") {
    return Errorf("{} names no folder of its own; give the runtime's folder itself, so nothing was removed",
                  home.Root);
  }
  std::optional<UniqueFd> held;
  struct stat st {};
  if (::lstat(home.Root.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return Errorf("{} is a symbolic link, not Tavrel's runtime folder, so nothing was removed", home.Root);
    }
    if (Status own = CheckPrivateDir(home.Root); !own) {
      return Errorf("{}, so nothing was removed", own.error().message());
    }
    if (!holdsRuntimeMarker(home.Root)) {
      return Errorf("{} is not Tavrel's runtime folder (it holds no {} file), so nothing was removed", home.Root,
                    kRuntimeMarkerName);
    }
    // Another Tavrel, on whichever data folder, has its apps in here.
    Result<UniqueFd> lock = HoldRuntimeRoot(home.Root, true);
    if (!lock) return Errorf("{}; quit it first, so nothing was removed", lock.error().message());
    held = std::move(*lock);
  }
  TAVREL_TRY(TeardownRuntime(ctx));
  if (Status st = RemoveRuntimeFiles(home.Root); !st) {
    return Wrapf(st.error(), "remove the runtime's folder {}", home.Root);
  }
  return OK();
}

}  // namespace tavrel::runtime
