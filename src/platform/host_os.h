// The operating system the program runs on, and the path rules that differ
// between Windows and this Linux build. Logic written for the Windows side
// takes the system as an argument, so its behaviour is testable here.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::platform {

enum class OS { Windows, Linux };

// The system this build runs on.
constexpr OS HostOS() { return OS::Linux; }

// "windows" or "linux".
std::string_view OSName(OS os);

// The separator between the folders of a search path: ";" on Windows,
// ":" elsewhere.
std::string_view ListSeparator(OS os = HostOS());

// The leading volume name of a path: on Windows a drive ("C:" of
// "C:\\x") or a UNC share ("\\\\host\\share" of "\\\\host\\share\\x");
// elsewhere always empty.
std::string VolumeName(OS os, std::string_view path);

}  // namespace tavrel::platform
