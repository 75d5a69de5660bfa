/*
 * Decides path and naming rules from the system passed as an argument, without asking the host, so
 * the Windows rules run on any system. The volume parser builds on the two character tests below.
 */
#include "platform/host_os.h"

namespace tavrel::platform {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string_view OSName(OS os) { return os == OS::Windows ? "windows" : "linux"; }

std::string_view ListSeparator(OS os) { return os == OS::Windows ? ";" : ":"; }

std::string VolumeName(OS os, std::string_view path) {
  if (os != OS::Windows) return "";
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return std::string(path.substr(0, 2));
  // \\host\share: two slashes, a host, one slash, a share.
  if (path.size() >= 5 && isSlash(path[0]) && isSlash(path[1]) && !isSlash(path[2]) &&
      path[2] != '.' && path[2] != '?') {
    size_t hostEnd = path.find_first_of("\\/", 2);
    // A share name must follow the host, so "//server", "//server/" and "//server//x" have no
    // volume.
    if (hostEnd == std::string_view::npos || hostEnd + 1 >= path.size() || isSlash(path[hostEnd + 1])) {
      return "";
    }
    size_t shareEnd = path.find_first_of("\\/", hostEnd + 1);
    // For "//host/share/x" hostEnd is 6 and shareEnd 12, so the first 12 characters are returned,
    // slashes as written.
    return std::string(path.substr(0, shareEnd == std::string_view::npos ? path.size() : shareEnd));
  }
  return "";
}

}  // namespace tavrel::platform
