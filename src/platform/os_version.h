// The version of the operating system the program runs on, as
// "<major>.<minor>.<build>" (on Windows from RtlGetVersion, for example
// "10.0.22631"; on Linux the kernel release's first three numbers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::platform {

// The running system's version text; "0.0.0" when the system won't say.
std::string OSVersion();

// "%d.%d.%d" of the three numbers.
std::string FormatOSVersion(uint32_t major, uint32_t minor, uint32_t build);

// The leading numbers of a Linux kernel release ("6.1.0-18-amd64" ->
// "6.1.0", "5.15" -> "5.15.0"); numbers that are missing or not digits
// are 0.
std::string OSVersionFromKernelRelease(std::string_view release);

}  // namespace tavrel::platform
