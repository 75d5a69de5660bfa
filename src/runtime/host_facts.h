// Small facts about the host: what a first runtime setup needs (for the
// welcome dialog), the system's version, memory and the runtime volume's
// free space (for usage reports), and the free-space test that runs
// before the machine is created and before a capsule package is pulled.
// None of these blocks anything on a measuring failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/results.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

// Disk space a new machine needs, and the least free space the machine
// creation asks for.
inline constexpr int64_t kMachineDiskNeedBytes = int64_t{4} << 30;

struct HostFacts {
  std::string OSVersion;     // "<major>.<minor>.<build>"
  uint64_t MemoryBytes = 0;  // 0 when unknown
  uint64_t FreeDiskBytes = 0;  // of the runtime volume; 0 when unknown
  // A processor translation layer never concerns this platform.
  bool TranslationApplies = false;
  bool TranslationInstalled = false;
};

struct SetupNeeds {
  int64_t DownloadBytes = 0;
  int64_t DiskBytes = 0;
  bool operator==(const SetupNeeds&) const = default;
};

// What a first setup will download and take on disk: the pinned disk's
// size and 4 GiB while the default runtime root holds no
// machine-image.json; nothing once it does, or when that can't be told.
SetupNeeds FirstSetupNeeds();

HostFacts ReadHostFacts();

// Free bytes of the default runtime root's volume; 0 (logged) when unknown.
uint64_t FreeRuntimeDiskBytes();

// hostFreeDiskSpace of `path` or of its nearest existing parent; 0 with no
// error when nothing on the way up exists.
Result<uint64_t> freeDiskNear(const std::string& path);

std::string hostOSVersion();
Result<uint64_t> hostInstalledMemoryBytes();
// Bytes the calling user may still write on the volume holding `path`
// (quotas honoured).
Result<uint64_t> hostFreeDiskSpace(const std::string& path);

// The answer of checkDiskSpace: both messages are empty unless Short.
struct DiskSpaceVerdict {
  std::string UserMessage;
  std::string Message;
  bool Short = false;
};

// Measures the free space at `path` through `source` and compares it with
// `required`. `purpose` follows the word "to" in both messages ("set up
// the runtime its apps run in", "download <app>"). Adds "diskFreeBytes"
// and "diskRequiredBytes", or "diskSpaceCheck" when measuring failed; an
// unmeasurable volume is never short.
DiskSpaceVerdict checkDiskSpace(const FreeDiskSpaceSource& source, const std::string& path,
                                int64_t required, std::string_view purpose, Diagnostics& diagnostics);

}  // namespace tavrel::runtime
