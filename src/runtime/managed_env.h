// The private environment of the managed runtime's Podman client: nothing
// of the user's own container settings, search path or home folders, only
// the runtime home as profile, configuration, data and temporary folders,
// the computer's proxy variables, language settings and the Windows basics.
#pragma once

#include <string>
#include <vector>

#include "platform/host_os.h"
#include "runtime/managed_home.h"

namespace tavrel::runtime {

// The entries of `environment` that Podman may see, in their order:
// TMPDIR, LANG, LC_* and the six proxy variables in their exact upper- and
// lower-case spellings. Container, Docker, Podman, XDG, HOME and PATH
// entries never pass. Comparisons are exact on the raw entry text.
std::vector<std::string> filteredBaseEnv(const std::vector<std::string>& environment);

// The client's own folders, existing ones only: its folder D (links of the
// client resolved) and, with B being D's parent when D is named "bin" and D
// otherwise, B/lib/podman, B/libexec/podman and B/libexec. None without a
// client.
std::vector<std::string> runtimeHelperDirs(const std::string& binary);

// System32, System32/OpenSSH, System32/WindowsPowerShell/v1.0 and the
// Windows folder itself; none when that folder is unknown.
std::vector<std::string> managedPlatformPathDirs(const std::string& windowsFolder);

// The PATH value: the helper folders, the Windows folders and the usual
// system folders, existing ones only, each once, joined with the host's
// list separator.
std::string managedPrivatePath(const std::string& binary, const std::string& windowsFolder);

// USERPROFILE, APPDATA, LOCALAPPDATA, TEMP, TMP and PATHEXT; HOMEDRIVE and
// HOMEPATH when Home begins with a volume name of `os`; SystemRoot, WINDIR
// and ComSpec when the Windows folder is known.
std::vector<std::string> managedPlatformEnv(platform::OS os, const ManagedRuntimeHome& home,
                                            const std::string& windowsFolder);

// The whole environment: filteredBaseEnv of `environment`, then PATH,
// HOME, the XDG folders, the Podman and Docker configuration entries,
// TAVREL_RUNTIME_HOME, then managedPlatformEnv.
std::vector<std::string> managedPrivateEnv(platform::OS os, const std::vector<std::string>& environment,
                                           const ManagedRuntimeHome& home, const std::string& pathValue,
                                           const std::string& windowsFolder);

}  // namespace tavrel::runtime
