// The managed runtime's home: one root folder holding everything the
// private Podman client and the runtime write, and the search for that
// client on disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "platform/host_os.h"

namespace tavrel::runtime {

inline constexpr std::string_view kManagedRuntimeRootVariable = "TAVREL_MANAGED_RUNTIME_ROOT";
inline constexpr std::string_view kManagedPodmanBinVariable = "TAVREL_MANAGED_PODMAN_BIN";
inline constexpr std::string_view kCapsuleArchiveDirVariable = "TAVREL_CAPSULE_ARCHIVE_DIR";
// The file that marks a folder as the runtime's root; written when the root
// is made (or found empty), and required before the root is removed.
inline constexpr std::string_view kRuntimeMarkerName = ".tavrel-runtime";
// The lock in the runtime root: every running Tavrel holds it shared for
// its whole life, whichever data folder it runs on, and the runtime's
// removal holds it alone, so no removal runs under an open app.
inline constexpr std::string_view kRuntimeLockName = ".tavrel-runtime.lock";
// Which machine the managed runtime drives: "computer" (the computer's own
// podman in the runtime's private environment) or "podman-machine" (a
// Podman machine of its own, as on Windows). Unset: the computer on Linux,
// the Podman machine on Windows.
inline constexpr std::string_view kManagedMachineVariable = "TAVREL_MANAGED_RUNTIME_MACHINE";

// The folders of the runtime root, each a full path.
struct ManagedRuntimeHome {
  std::string Root;       // machine-image.json; runtime and runtime-installing
  std::string Home;       // HOME and USERPROFILE of Podman
  std::string Config;     // XDG_CONFIG_HOME and APPDATA; containers/*.conf
  std::string Data;       // XDG_DATA_HOME and LOCALAPPDATA; the machine's data
  std::string Cache;      // XDG_CACHE_HOME, TEMP and TMP; machine-images
  std::string Run;        // XDG_RUNTIME_DIR
  std::string Logs;
  std::string AuthFile;   // <Config>/containers/auth.json
  std::string DockerDir;  // DOCKER_CONFIG

  // Creates Root, Home, Config, <Config>/containers, Data, Cache, Run, Logs
  // and DockerDir in this order, with missing parents, mode 0700. The first
  // failure is returned as it is. Existing folders are fine when they are
  // this user's own (MakePrivateDirs): the root and every folder in it that
  // is a link, another user's or open to others' writes is refused.
  Status Ensure() const;
};

Json ToJson(const ManagedRuntimeHome& v);

// TAVREL_MANAGED_RUNTIME_ROOT as it stands when set, else ".brannoc-tavrel"
// in the user's home folder, else "brannoc-tavrel-runtime" in the
// temporary folder.
std::string defaultManagedRuntimeRoot();
ManagedRuntimeHome DefaultManagedRuntimeHome();
ManagedRuntimeHome managedRuntimeHomeAt(const std::string& root);

// <Config>/containers/containers.conf, registries.conf and storage.conf.
std::string containersConfPath(const ManagedRuntimeHome& home);
std::string registriesConfPath(const ManagedRuntimeHome& home);
std::string storageConfPath(const ManagedRuntimeHome& home);

// True when the managed runtime's machine is this computer itself
// (kManagedMachineVariable).
bool managedMachineIsComputer();
// True when `root` holds the runtime's marker file: a regular file (not a
// link) of this user's.
bool holdsRuntimeMarker(const std::string& root);

// Takes the runtime root's lock (kRuntimeLockName) without waiting:
// shared for a running Tavrel, which first makes the root when it is
// missing (a private folder of this user's), or alone for a removal, which
// takes it only in a root that exists. Held while the result lives. Errors:
// "another Tavrel is running on the runtime in <root>" while another holds
// it against this use; the root's own refusal when it is not private.
Result<UniqueFd> HoldRuntimeRoot(const std::string& root, bool alone);

// True when the path exists (links followed) and is not a folder.
bool regularFile(const std::string& path);
// regularFile and executableModeValid on this host.
bool executableFile(const std::string& path);
// On Windows: the last element has the extension ".exe" in any case. Else:
// any execute bit of 0111 is set.
bool executableModeValid(platform::OS os, std::string_view path, mode_t mode);

// [<folder>/bin/podman.exe, <folder>/podman.exe]
std::vector<std::string> installedRuntimeBinaryCandidates(const std::string& folder);
// The installed runtime bundle under the root, then runtime/bin/podman.exe
// beside the program and in the working folder.
std::vector<std::string> managedRuntimeBinaryCandidates(const ManagedRuntimeHome& home);
// TAVREL_MANAGED_PODMAN_BIN when it names an executable file, else the
// first executable candidate, else (with `searchPath`) the first "podman"
// on the search path, else empty.
std::string discoverManagedRuntimeBinary(const ManagedRuntimeHome& home, bool searchPath = false);
// The first executable file `name` in a folder of the search path; empty
// when none.
std::string findOnSearchPath(std::string_view name);

// `folder` when not empty, then TAVREL_CAPSULE_ARCHIVE_DIR when not empty.
std::vector<std::string> configuredCapsuleArchiveDirs(const std::string& folder);

// The cleaned paths that name existing folders, each once, in input order;
// empty entries skipped.
std::vector<std::string> uniqueExistingDirs(const std::vector<std::string>& paths);

}  // namespace tavrel::runtime
