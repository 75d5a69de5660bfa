// The pieces of machine creation and start that the runtime setup hands
// off: the machine's size, the exact "machine init" command line, and the
// two adjustments to the computer (proxy settings after a start,
// certificate authorities before starting a stopped machine), which are
// methods of ManagedMachine (managed_runtime.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/managed_machine.h"

namespace tavrel::runtime {

inline constexpr std::string_view kMachineCPUsVariable = "TAVREL_MANAGED_RUNTIME_CPUS";
inline constexpr std::string_view kMachineMemoryVariable = "TAVREL_MANAGED_RUNTIME_MEMORY_MB";
inline constexpr std::string_view kMachineDiskVariable = "TAVREL_MANAGED_RUNTIME_DISK_GB";

// The sizes "machine init" gets.
struct managedMachineSizing {
  int64_t CPUs = 0;
  int64_t MemoryMB = 0;
  int64_t DiskGB = 0;
  bool operator==(const managedMachineSizing&) const = default;
};

// Each size from its environment variable when that holds a valid whole
// number (processors above 0, memory at least 2048 MB, disk at least 8 GB),
// else from the choice when above 0 (memory and disk only), else 2
// processors, 4096 MB and 100 GB. Read when called.
int64_t managedMachineCPUs();
int64_t managedMachineMemoryMB(int64_t chosenMB);
int64_t managedMachineDiskSizeGB(int64_t chosenGB);
managedMachineSizing resolveManagedMachineSizing(const RuntimeResourceChoice& choice);

// machine init --cpus N --memory N --disk-size N --update-connection
// --import-native-ca [--image <disk>] tavrel-runtime
std::vector<std::string> managedMachineInitArgs(const std::string& diskPath, const managedMachineSizing& sizing);

// What the proxy refresh runs inside the machine: restarts the user's
// service manager and prints the sorted names of its proxy variables.
extern const std::string_view kMachineProxyRefreshCommand;

// The proxy refresh's note: "failed: <error>" (its last 8192 characters),
// or "restarted; proxy variables <names>", or "restarted; no proxy
// variables".
std::string machineProxyRefreshOutcome(const MachineCommandResult& r);

// The outcome of importing the certificate authorities, judged from the
// inspect output; `run` performs "machine set --import-native-ca" when the
// machine is stopped.
std::string nativeCAImportOutcome(std::string_view inspectOutput,
                                  const std::function<CommandResult()>& run);

}  // namespace tavrel::runtime
