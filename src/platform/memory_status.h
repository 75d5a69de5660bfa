// The computer's installed physical memory (on Windows the total physical
// memory of GlobalMemoryStatusEx; on Linux MemTotal of /proc/meminfo).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrel::platform {

// Bytes of physical memory. Errors name the source that failed.
Result<uint64_t> InstalledMemoryBytes();

// The "MemTotal:" line of /proc/meminfo's text, in bytes (the file counts
// kB, that is 1024 bytes). Error: "no MemTotal line in /proc/meminfo" when
// the line is missing or its value is not a number.
Result<uint64_t> ParseMemTotal(std::string_view meminfo);

}  // namespace tavrel::platform
