// Windows PowerShell and the Windows folder, and the clean environment for
// PowerShell children: without PSModulePath, so a child never loads the
// modules of the PowerShell edition that started it.
#pragma once

#include <string>
#include <vector>

namespace tavrel::winpowershell {

// The Windows folder: SystemRoot trimmed, else WINDIR trimmed; empty when
// neither is set (as on a Linux host unless a test points it somewhere).
std::string SystemRoot();

// <Windows folder>/System32/WindowsPowerShell/v1.0/powershell.exe, joined
// with the host's separator; empty unless the Windows folder is an absolute
// path, so nothing is ever run from the working folder.
std::string Path();

// The entries of `environment` ("NAME=value") in order, without the one
// named PSModulePath in any case, followed by `extra` unchanged.
std::vector<std::string> Environ(const std::vector<std::string>& environment,
                                 const std::vector<std::string>& extra);

// The process's own environment entries, in order.
std::vector<std::string> ProcessEnvironment();

}  // namespace tavrel::winpowershell
