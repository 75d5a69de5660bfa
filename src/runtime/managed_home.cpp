/*
 * Lays out the managed runtime's folders under one root, makes them private, guards them with a
 * lock and a marker file, and finds the Podman client to run. Path building is plain string work
 * and touches no disk; Ensure and HoldRuntimeRoot are the steps that create things. The marker is
 * written by Ensure and read back through holdsRuntimeMarker, while the lock file is left out of
 * account when Ensure decides whether a root was empty. The search for the client goes from the
 * most explicit choice to the most general, and the environment is read anew at each call.
 */
#include "runtime/managed_home.h"

#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"

namespace tavrel::runtime {

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// An unset variable and an empty one look the same to callers. The name is copied into a string
// first because getenv needs a terminating zero, which a string_view does not promise.
std::string variable(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v == nullptr ? "" : v;
}

std::string userHomeDir() { return variable("HOME"); }

std::string tempDir() {
  std::string t = variable("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// Follows the kernel's link to the running program, so the result does not depend on how the
// program was called. Empty when the link cannot be read, and callers then skip this place.
std::string programDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

std::string workingDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

}  // namespace

Status ManagedRuntimeHome::Ensure() const {
  // The root may sit where another user could have made it first (the
  // temporary folder): it and every folder in it must be this user's own,
  // or the runtime's store would be built where someone else controls it.
  const std::string root = path::Clean(Root);
  TAVREL_TRY(MakePrivateDirs(DirName(root), BaseName(root), kPrivateDirMode));
  // A root that is made here, or found empty (but for the lock a running
  // Tavrel holds in it), is the runtime's own.
  Result<std::vector<std::string>> present = ReadDirNames(root);
  // This has to be read before the loop below makes its folders, or no root would ever look empty.
  // A root holding just the lock file still counts as empty, because HoldRuntimeRoot may have put
  // it there first; a root with one letter.txt does not, and gets no marker.
  const bool ours = present.ok() && std::all_of(present->begin(), present->end(),
                                                [](const std::string& name) { return name == kRuntimeLockName; });
  for (const std::string& dir : {Home, Config, path::Join(Config, "containers"), Data, Cache, Run, Logs, DockerDir}) {
    const std::string clean = path::Clean(dir);
    // A folder below the root is made relative to it, so that each step on the way, such as config
    // before config/containers, is checked as well. A folder set to somewhere else has just its
    // last element handled this way.
    const std::optional<std::string> rel = path::Below(root, clean);
    TAVREL_TRY(rel ? MakePrivateDirs(root, *rel, kPrivateDirMode)
                   : MakePrivateDirs(DirName(clean), BaseName(clean), kPrivateDirMode));
  }
  // Written last, once every folder has been made. A root with other content is used but stays
  // unmarked, so that a removal which asks for the marker leaves it alone.
  if (ours) {
    TAVREL_TRY(WriteFileAtomic(path::Join(Root, kRuntimeMarkerName),
                               "Brannoc Tavrel's runtime: \"tavrel --remove-runtime\" removes this folder whole.\n",
                               0600));
  }
  return OK();
}

Result<UniqueFd> HoldRuntimeRoot(const std::string& root, bool alone) {
  const std::string clean = path::Clean(root);
  // A removal skips this step: it must not create the very folder it came to remove, so a missing
  // root fails at the check below.
  if (!alone) TAVREL_TRY(MakePrivateDirs(DirName(clean), BaseName(clean), kPrivateDirMode));
  TAVREL_TRY(CheckPrivateDir(clean));
  const std::string lockPath = path::Join(clean, kRuntimeLockName);
  // Close-on-exec matters because a flock belongs to the open file, not to the process: a Podman
  // child that inherited the descriptor would keep the lock after this program has ended.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd lock, OpenNoFollow(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // Shared holders do not hinder each other, but one of them is enough to turn away a caller that
  // wants the lock alone, and the other way round. An interrupted call is tried again; a held lock
  // is reported at once instead of being waited for.
  while (::flock(lock.get(), (alone ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Wrapf(ErrnoError(), "take the runtime's lock {}", lockPath);
    return Errorf("another Tavrel is running on the runtime in {}", clean);
  }
  return lock;
}

bool holdsRuntimeMarker(const std::string& root) {
  // The marker itself, never a link to some file: a regular file of this
  // user's.
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the regular-file test even when its target
  // would pass. The owner is compared with the effective user, the one new files are created as.
  return ::lstat(path::Join(root, kRuntimeMarkerName).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

TAVREL_JSON_WRITER(ManagedRuntimeHome,
    f(JsonAlways)("root", r.Root)("home", r.Home)("config", r.Config)("data", r.Data)
     ("cache", r.Cache)("run", r.Run)("logs", r.Logs)("authFile", r.AuthFile)
     ("dockerDir", r.DockerDir))

std::string defaultManagedRuntimeRoot() {
  std::string root = variable(kManagedRuntimeRootVariable);
  if (!root.empty()) return root;
  std::string home = userHomeDir();
  if (!home.empty()) return path::Join(home, ".brannoc-tavrel");
  return path::Join(tempDir(), "brannoc-tavrel-runtime");
}

ManagedRuntimeHome DefaultManagedRuntimeHome() { return managedRuntimeHomeAt(defaultManagedRuntimeRoot()); }

// Root is kept exactly as given while the joined paths come out cleaned: "relative/./root" stays
// in Root, but Home becomes "relative/root/home".
ManagedRuntimeHome managedRuntimeHomeAt(const std::string& root) {
  ManagedRuntimeHome h;
  h.Root = root;
  h.Home = path::Join(root, "home");
  h.Config = path::Join(root, "config");
  h.Data = path::Join(root, "data");
  h.Cache = path::Join(root, "cache");
  h.Run = path::Join(root, "run");
  h.Logs = path::Join(root, "logs");
  h.AuthFile = path::Join(h.Config, "containers", "auth.json");
  h.DockerDir = path::Join(root, "docker");
  return h;
}

std::string containersConfPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Config, "containers", "containers.conf");
}

std::string registriesConfPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Config, "containers", "registries.conf");
}

std::string storageConfPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Config, "containers", "storage.conf");
}

bool managedMachineIsComputer() {
  const std::string chosen = TrimSpace(variable(kManagedMachineVariable));
  if (chosen == "computer") return true;
  if (chosen == "podman-machine") return false;
  // Any other value, a misspelled or differently cased one included, is treated like an unset
  // variable and falls back to the host's default.
  return platform::HostOS() != platform::OS::Windows;
}

bool regularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool executableModeValid(platform::OS os, std::string_view p, mode_t mode) {
  if (os == platform::OS::Windows) {
    size_t lastSep = p.find_last_of("\\/");
    // Just the last element is looked at, so the dot in "C:\rt.exe\podman" does not count. The
    // last dot decides: "podman.exe.bak" has the extension ".bak" and is refused. The mode plays
    // no part on Windows.
    std::string_view last = lastSep == std::string_view::npos ? p : p.substr(lastSep + 1);
    size_t dot = last.rfind('.');
    return dot != std::string_view::npos && EqualFold(last.substr(dot), ".exe");
  }
  return (mode & 0111) != 0;
}

bool executableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return executableModeValid(platform::HostOS(), p, st.st_mode);
}

std::vector<std::string> installedRuntimeBinaryCandidates(const std::string& folder) {
  return {path::Join(folder, "bin", "podman.exe"), path::Join(folder, "podman.exe")};
}

// The order is the order of preference. Without a root the first two entries are left out, and a
// program or working folder that cannot be determined adds nothing.
std::vector<std::string> managedRuntimeBinaryCandidates(const ManagedRuntimeHome& home) {
  std::vector<std::string> out;
  if (!home.Root.empty()) out = installedRuntimeBinaryCandidates(path::Join(home.Root, "runtime"));
  for (const std::string& dir : {programDir(), workingDir()}) {
    if (!dir.empty()) out.push_back(path::Join(path::Join(dir, "runtime"), "bin", "podman.exe"));
  }
  return out;
}

std::string discoverManagedRuntimeBinary(const ManagedRuntimeHome& home, bool searchPath) {
  std::string configured = variable(kManagedPodmanBinVariable);
  // A configured path that is missing, a folder or not executable is passed over without an error,
  // and the search goes on as if it were unset.
  if (!configured.empty() && executableFile(configured)) return configured;
  for (const std::string& candidate : managedRuntimeBinaryCandidates(home)) {
    if (executableFile(candidate)) return candidate;
  }
  return searchPath ? findOnSearchPath("podman") : "";
}

std::string findOnSearchPath(std::string_view name) {
  for (const std::string& dir : Split(variable("PATH"), platform::ListSeparator())) {
    // An empty element of PATH traditionally means the current folder; skipping it keeps a program
    // lying there from being picked up.
    if (dir.empty()) continue;
    std::string candidate = path::Join(dir, std::string(name));
    if (executableFile(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> configuredCapsuleArchiveDirs(const std::string& folder) {
  std::vector<std::string> out;
  if (!folder.empty()) out.push_back(folder);
  std::string configured = variable(kCapsuleArchiveDirVariable);
  if (!configured.empty()) out.push_back(configured);
  return out;
}

std::vector<std::string> uniqueExistingDirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    // Cleaning comes before the comparison, so "b/" and "a/../b" are recognised as the same folder
    // and the first one decides the position.
    std::string clean = path::Clean(p);
    if (seen.count(clean) != 0) continue;
    if (!IsDirectory(clean)) continue;
    seen.insert(clean);
    out.push_back(clean);
  }
  return out;
}

}  // namespace tavrel::runtime
