/*
 * Measures the computer's memory, system version and free disk space, and judges from the disk
 * whether a first setup is due and whether a volume has enough room. A failed measurement does not
 * stop the caller: it is logged or noted in the diagnostics, and the answer falls back to zero or
 * an empty verdict.
 */
#include "runtime/host_facts.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "platform/memory_status.h"
#include "platform/os_version.h"
#include "runtime/machine_image.h"
#include "runtime/managed_home.h"

namespace tavrel::runtime {

namespace {

// Divides by 2^30, so 10737418240 bytes read "10.0 GB".
std::string gigabytes(double bytes) { return fmt::format("{:.1f} GB", bytes / 1073741824.0); }

}  // namespace

SetupNeeds FirstSetupNeeds() {
  // The computer as the machine downloads nothing for itself.
  if (managedMachineIsComputer()) return {};
  const managedMachineDisk* disk = machineDiskFor(builtinMachineImages(), kMachineDiskPlatform);
  if (disk == nullptr) return {};
  const std::string record = path::Join(DefaultManagedRuntimeHome().Root, kMachineImageRecordName);
  struct stat st {};
  if (::stat(record.c_str(), &st) == 0) return {};
  // Only ENOENT shows that there was no setup before. Other errors, such as a folder that may not
  // be read, are logged and answered with no needs.
  if (errno == ENOENT) return {disk->Size, kMachineDiskNeedBytes};
  Logf("runtime: whether it was set up before is unknown: {}",
       Wrapf(ErrnoError(), "stat {}", record).message());
  return {};
}

HostFacts ReadHostFacts() {
  HostFacts facts;
  Result<uint64_t> memory = hostInstalledMemoryBytes();
  if (memory.ok()) {
    facts.MemoryBytes = *memory;
  } else {
    Logf("usage reports: the computer's memory is unknown: {}", memory.error().message());
  }
  facts.OSVersion = hostOSVersion();
  facts.FreeDiskBytes = FreeRuntimeDiskBytes();
  return facts;
}

uint64_t FreeRuntimeDiskBytes() {
  Result<uint64_t> free = freeDiskNear(DefaultManagedRuntimeHome().Root);
  if (!free.ok()) {
    Logf("the runtime volume's free space is unknown: {}", free.error().message());
    return 0;
  }
  return *free;
}

// Climbs to the nearest folder that exists, so the volume can be measured before the runtime's
// folder is made: with only /a present, /a/b/c is measured at /a. The loop ends with 0 when a path
// is its own parent.
Result<uint64_t> freeDiskNear(const std::string& start) {
  std::string p = start;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = path::Dir(p);
    if (parent == p) return uint64_t{0};
    p = std::move(parent);
  }
  return hostFreeDiskSpace(p);
}

std::string hostOSVersion() { return platform::OSVersion(); }

Result<uint64_t> hostInstalledMemoryBytes() { return platform::InstalledMemoryBytes(); }

Result<uint64_t> hostFreeDiskSpace(const std::string& path) { return FreeDiskSpace(path); }

DiskSpaceVerdict checkDiskSpace(const FreeDiskSpaceSource& source, const std::string& path,
                                int64_t required, std::string_view purpose, Diagnostics& diagnostics) {
  // Calling an empty std::function would throw, so a source that is not set becomes an ordinary
  // error.
  Result<uint64_t> free = source ? source(path) : Result<uint64_t>(Error("no free-space source"));
  if (!free.ok()) {
    diagnostics["diskSpaceCheck"] = fmt::format("measure free space at {}: {}", path, free.error().message());
    return {};
  }
  diagnostics["diskFreeBytes"] = std::to_string(*free);
  diagnostics["diskRequiredBytes"] = std::to_string(required);
  // The sign is tested before the cast, which would turn a negative requirement into a huge one.
  // Exactly the required amount is enough.
  if (required <= 0 || *free >= static_cast<uint64_t>(required)) return {};
  DiskSpaceVerdict verdict;
  verdict.Short = true;
  verdict.UserMessage = fmt::format(
      "Tavrel needs {} of free disk space to {}, and this computer has {} free. Free up some space, "
      "then try again.",
      gigabytes(static_cast<double>(required)), purpose, gigabytes(static_cast<double>(*free)));
  verdict.Message = fmt::format("volume holding {} has {} bytes free, below the {} bytes required to {}",
                                path, *free, required, purpose);
  return verdict;
}

}  // namespace tavrel::runtime
