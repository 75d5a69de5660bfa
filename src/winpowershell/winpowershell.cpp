/*
 * Locates powershell.exe under the Windows folder named by the process's environment and builds
 * environment lists for child processes. Path starts from SystemRoot and gives up on a folder that
 * is not absolute; it does not look whether the program exists. Environ works only on the lists it
 * is handed, so a caller who wants the current variables passes it the result of
 * ProcessEnvironment.
 */
#include "winpowershell/winpowershell.h"

#include <stdlib.h>
#include <unistd.h>

#include "base/path.h"
#include "base/text.h"

extern char** environ;

namespace tavrel::winpowershell {

namespace {

std::string trimmedVariable(const char* name) {
  const char* v = ::getenv(name);
  // Unset and blank both come out as "", which is what makes SystemRoot fall back to WINDIR.
  return v == nullptr ? "" : TrimSpace(v);
}

// An absolute path by the host's rules or by Windows' (C:\Windows,
// \\host\share).
bool absoluteFolder(std::string_view p) {
  if (path::IsAbs(p)) return true;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // "C:\Windows" passes; "C:" is too short, and "C:Windows" has no separator in third place, so it
  // would depend on the drive's current folder.
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && sep(p[2]);
  return drive || (p.size() > 2 && sep(p[0]) && sep(p[1]) && !sep(p[2]));
}

}  // namespace

std::string SystemRoot() {
  std::string root = trimmedVariable("SystemRoot");
  if (root.empty()) root = trimmedVariable("WINDIR");
  return root;
}

std::string Path() {
  // A relative Windows folder would name a program in whatever folder this
  // process happens to run in.
  const std::string root = SystemRoot();
  if (!absoluteFolder(root)) return "";
  return path::Join(path::Join(root, "System32", "WindowsPowerShell"), "v1.0",
                    "powershell.exe");
}

std::vector<std::string> Environ(const std::vector<std::string>& environment,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(environment.size() + extra.size());
  for (const std::string& entry : environment) {
    // An entry without '=' makes find return npos, so the whole entry is taken as the name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (EqualFold(name, "PSModulePath")) continue;
    out.push_back(entry);
  }
  // Added after the filter, so a PSModulePath given in `extra` survives.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tavrel::winpowershell
