#include "platform/os_version.h"

#include <sys/utsname.h>

#include <fmt/format.h>

namespace tavrel::platform {

std::string FormatOSVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return fmt::format("{}.{}.{}", major, minor, build);
}

std::string OSVersionFromKernelRelease(std::string_view release) {
  uint32_t parts[3] = {0, 0, 0};
  size_t i = 0;
  for (uint32_t& part : parts) {
    bool digits = false;
    uint64_t value = 0;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      digits = true;
      if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(release[i] - '0');
      ++i;
    }
    part = value <= UINT32_MAX ? static_cast<uint32_t>(value) : UINT32_MAX;
    // Go on only past a "." that follows a number.
    if (!digits || i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return FormatOSVersion(parts[0], parts[1], parts[2]);
}

std::string OSVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) return FormatOSVersion(0, 0, 0);
  return OSVersionFromKernelRelease(names.release);
}

}  // namespace tavrel::platform
