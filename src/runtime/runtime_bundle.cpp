/*
 * Finds the shipped runtime archive, compares it with the digest recorded in the installed
 * runtime, and replaces that runtime when the two differ. Control runs from the folder and name
 * lists through hashing, unpacking into a staging folder and writing the marker to the folder
 * swap. The marker follows the unpacked files and precedes the swap, so a matching digest stands
 * for a finished install. An update first asks whether the machine is running, and turns a failed
 * install into a diagnostic while the old client is still there. The remembered digest is shared
 * by the whole process under a mutex.
 */
#include "runtime/runtime_bundle.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/tar.h"
#include "base/text.h"
#include "base/zip.h"
#include "platform/host_os.h"
#include "runtime/managed_home.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

namespace {

constexpr mode_t kStagingDirMode = 0700;
constexpr mode_t kDefaultFileMode = 0644;
constexpr mode_t kDefaultDirMode = 0755;

// The link in /proc names the running program itself, whatever argv[0] or the working folder say.
// A failure gives an empty string, which makes the caller leave this search folder out.
std::string executablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.string();
}

std::string workingDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? "" : cwd.string();
}

// Settled when the program is built, not by asking the machine. With "unknown" no
// platform-specific bundle name is likely to match, but the names without a platform are still
// tried.
std::string_view architectureName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

// A drive letter and a colon are enough, with no separator after them: "c:x" counts as well as
// "C:/x".
bool hasDrive(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

Error unsafePath(std::string_view entryName) {
  return Errorf("runtime bundle contains unsafe path {}", entryName);
}

Error unsupportedEntry(std::string_view entryName) {
  return Errorf("runtime bundle contains unsupported entry {}", entryName);
}

// The checked entry: its full target and its clean "/"-separated form
// below the destination.
struct EntryPlace {
  std::string target;
  std::string rel;
};

// Backslashes become slashes before cleaning, so "a\..\..\x" is seen as "a/../../x", cleans to
// "../x" and is refused; checked the other way round, the climb would pass as one odd file name.
// The error quotes the name as the archive has it, not the cleaned form.
Result<EntryPlace> placeEntry(const std::string& destination, std::string_view entryName) {
  if (entryName.empty()) return Error("runtime bundle contains an empty entry path");
  std::string slashed(entryName);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned = path::Clean(slashed);
  if (path::IsAbs(cleaned) || hasDrive(cleaned) || cleaned == "." || path::EscapesUp(cleaned)) {
    return unsafePath(entryName);
  }
  std::string target = path::Join(destination, cleaned);
  // A second check on the joined result: the way from the destination to the target must not climb
  // either. The rel that is returned is the cleaned name, not this one.
  std::optional<std::string> rel = path::Rel(destination, target);
  if (!rel) return Errorf("cannot make {} relative to {}", target, destination);
  if (path::EscapesUp(*rel)) return unsafePath(entryName);
  return EntryPlace{target, cleaned};
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100755 gives
// 0755. A mode of 0 is taken as "not recorded" and gets the fallback, since a file without any
// permission would be of no use to the runtime.
mode_t orDefault(uint32_t mode, mode_t fallback) {
  mode_t perm = static_cast<mode_t>(mode) & 07777;
  return perm == 0 ? fallback : perm;
}

Status makeEntryDir(const std::string& target, uint32_t mode) {
  return MakeDirs(target, orDefault(mode, kDefaultDirMode));
}

// Removes the staging folder when the install leaves by any way.
class StagingGuard {
 public:
  // Create it once the folder is there. The destructor ignores a failed removal, as it can't
  // report one; the next install clears the folder again before using it.
  explicit StagingGuard(std::string dir) : dir_(std::move(dir)) {}
  ~StagingGuard() { (void)RemoveAll(dir_); }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

 private:
  std::string dir_;
};

}  // namespace

std::string runtimeBundlePlatform() {
  return std::string(platform::OSName(platform::HostOS())) + "-" + std::string(architectureName());
}

// The order is the priority within a folder, so a build's own bundle beats a general one lying
// beside it.
std::vector<std::string> runtimeBundleNames(std::string_view platform) {
  std::string specific = "tavrel-runtime-" + std::string(platform);
  return {specific + ".tar.gz", specific + ".tgz", specific + ".zip",
          "tavrel-runtime.tar.gz", "tavrel-runtime.tgz", "tavrel-runtime.zip"};
}

std::string runtimeResourceDirForExecutable(const std::string& executable,
                                            std::initializer_list<std::string_view> elements) {
  std::string dir = path::Join(path::Dir(executable), "runtime");
  for (std::string_view e : elements) dir = path::Join(dir, e);
  return dir;
}

std::vector<std::string> bundledRuntimeBundleDirs(const std::string& explicitDir) {
  std::vector<std::string> dirs;
  if (!explicitDir.empty()) dirs.push_back(explicitDir);
  // The name is a string_view, which doesn't promise a closing zero, so getenv gets a std::string
  // copy that lives until the call is done.
  const char* configured = ::getenv(std::string(kRuntimeBundleDirVariable).c_str());
  if (configured != nullptr && *configured != '\0') dirs.emplace_back(configured);
  std::string exe = executablePath();
  if (!exe.empty()) dirs.push_back(runtimeResourceDirForExecutable(exe, {"bundles"}));
  std::string cwd = workingDir();
  if (!cwd.empty()) dirs.push_back(path::Join(path::Join(cwd, "runtime"), "bundles"));
  return dirs;
}

// Folder order outranks name order: a general "tavrel-runtime.zip" in the first folder wins over a
// platform-specific bundle in the second.
std::string findRuntimeBundleIn(const std::vector<std::string>& dirs) {
  const std::vector<std::string> names = runtimeBundleNames();
  for (const std::string& dir : dirs) {
    for (const std::string& name : names) {
      std::string candidate = path::Join(dir, name);
      if (regularFile(candidate)) return candidate;
    }
  }
  return "";
}

Result<std::string> fileSHA256(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Wrapf(ErrnoError(), "open {} to hash it", p);
  Sha256 hash;
  // The file is hashed block by block as it is read, so a large bundle need not fit in memory.
  Status read = ReadFdTo(fd.get(), [&](std::string_view block) -> Status {
    hash.Update(block);
    return OK();
  });
  if (!read.ok()) return Wrapf(read.error(), "hash {}", p);
  return hash.HexSum();
}

// Gives the same verdict the two extractors get, as all three go through placeEntry.
Result<std::string> safeExtractPath(const std::string& destination, std::string_view entryName) {
  TAVREL_ASSIGN_OR_RETURN(EntryPlace place, placeEntry(destination, entryName));
  return place.target;
}

Status extractRuntimeBundle(const std::string& bundle, const std::string& destination) {
  // Goes by the name alone and before anything is opened, so a wrong ending is reported even for a
  // file that doesn't exist.
  if (HasSuffix(bundle, ".zip")) return extractZipBundle(bundle, destination);
  if (HasSuffix(bundle, ".tar.gz") || HasSuffix(bundle, ".tgz")) {
    return extractTarGzBundle(bundle, destination);
  }
  return Errorf("unsupported runtime bundle format: {}", bundle);
}

Status extractTarGzBundle(const std::string& bundle, const std::string& destination) {
  TAVREL_ASSIGN_OR_RETURN(TarReader reader, TarReader::Open(bundle));
  for (;;) {
    // Entries come in archive order, and an empty optional marks the end. A damaged archive may
    // show itself only here, after earlier entries were written.
    TAVREL_ASSIGN_OR_RETURN(std::optional<TarEntry> entry, reader.Next());
    if (!entry) return OK();
    TAVREL_ASSIGN_OR_RETURN(EntryPlace place, placeEntry(destination, entry->name));
    switch (entry->type) {
      case FileType::Regular:
        // The contents are streamed from the reader's current entry into the file, so this must
        // finish before Next() moves on. The writer gets the destination and the relative name
        // apart, not the joined target.
        TAVREL_TRY(WriteFileBeneath(destination, place.rel, orDefault(entry->mode, kDefaultFileMode),
                                    [&](const ByteSink& sink) { return reader.Read(sink); }));
        break;
      case FileType::Directory:
        TAVREL_TRY(makeEntryDir(place.target, entry->mode));
        break;
      // Links, devices and the like end the unpacking instead of being skipped, so a bundle is
      // never installed with parts silently left out.
      default:
        return unsupportedEntry(entry->name);
    }
  }
}

Status extractZipBundle(const std::string& bundle, const std::string& destination) {
  TAVREL_ASSIGN_OR_RETURN(ZipReader reader, ZipReader::Open(bundle));
  for (const ZipEntry& entry : reader.Entries()) {
    TAVREL_ASSIGN_OR_RETURN(EntryPlace place, placeEntry(destination, entry.name));
    switch (entry.type) {
      case FileType::Directory:
        TAVREL_TRY(makeEntryDir(place.target, entry.mode));
        break;
      case FileType::Regular:
        // Unlike the tar reader, this one is told which entry to read, as the list of entries is
        // known from the start.
        TAVREL_TRY(WriteFileBeneath(destination, place.rel, orDefault(entry.mode, kDefaultFileMode),
                                    [&](const ByteSink& sink) { return reader.Read(entry, sink); }));
        break;
      default:
        return unsupportedEntry(entry.name);
    }
  }
  return OK();
}

std::string findRuntimeBinary(const std::string& folder) {
  // The usual places are tried first, which spares the walk over the whole tree in a normal
  // installation.
  for (const std::string& candidate : installedRuntimeBinaryCandidates(folder)) {
    if (executableFile(candidate)) return candidate;
  }
  std::string found;
  // An error used as a signal: returning it from the callback ends the walk at the first match,
  // and the status is dropped because `found` holds the answer.
  static const Error stop("found");
  // Errors met while walking only end the search early.
  (void)WalkTree(folder, [&](const WalkEntry& e) -> Status {
    if (e.type == FileType::Directory || e.name != kRuntimeBinaryName) return OK();
    if (!executableFile(e.path)) return OK();
    found = e.path;
    return stop;
  });
  return found;
}

std::string ManagedMachine::findBundledRuntimeBundle() const { return findRuntimeBundleIn(bundleDirs); }

namespace {

// fileSHA256 of a bundle, remembered while the file stays the same one
// (device, inode, size and time), so that each setup and warm-up does not
// read the whole bundle again.
Result<std::string> bundleDigest(const std::string& bundle) {
  static std::mutex mu;
  static std::string lastPath, lastDigest;
  static struct stat lastStat {};
  struct stat st {};
  // The file is looked at before it is hashed. If it is replaced meanwhile, the older stat is what
  // gets remembered, so the next call sees a difference and hashes again.
  const bool known = ::stat(bundle.c_str(), &st) == 0;
  {
    // The lock covers the remembered values only, not the hashing. Two threads may thus both hash
    // a new bundle, but neither waits for the other's reading.
    std::lock_guard lock(mu);
    if (known && bundle == lastPath && st.st_dev == lastStat.st_dev && st.st_ino == lastStat.st_ino &&
        st.st_size == lastStat.st_size && st.st_mtim.tv_sec == lastStat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == lastStat.st_mtim.tv_nsec) {
      return lastDigest;
    }
  }
  TAVREL_ASSIGN_OR_RETURN(std::string digest, fileSHA256(bundle));
  // Without a stat there is nothing to compare later, so the digest is returned but not
  // remembered.
  if (known) {
    std::lock_guard lock(mu);
    lastPath = bundle;
    lastStat = st;
    lastDigest = digest;
  }
  return digest;
}

}  // namespace

Status swapRuntimeFolders(const std::string& staged, const std::string& installed) {
  struct stat st {};
  // lstat, so that a symbolic link at this path, even a dangling one, counts as something
  // installed and isn't taken for an empty place.
  if (::lstat(installed.c_str(), &st) != 0) {
    if (errno != ENOENT) return Wrapf(ErrnoError(), "stat {}", installed);
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
      return Wrapf(ErrnoError(), "rename {} {}", staged, installed);
    }
    return OK();
  }
  // One step: at no moment is there no runtime, or half of one.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return OK();
  // Only these two errors mean that the exchange isn't available. Any other, such as a missing
  // staged folder, is returned with the installed runtime untouched.
  if (errno != EINVAL && errno != ENOSYS) return Wrapf(ErrnoError(), "swap {} and {}", staged, installed);
  // No exchange on this file system: the old goes aside, the new in, and
  // the old back when that fails.
  const std::string aside = installed + "-previous";
  // A leftover from an earlier swap must go first, since a folder can't be renamed onto one that
  // isn't empty.
  TAVREL_TRY(RemoveAll(aside));
  if (::rename(installed.c_str(), aside.c_str()) != 0) return Wrapf(ErrnoError(), "rename {} {}", installed, aside);
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    // The error is built before the next rename, which may overwrite errno. If putting the old
    // folder back fails too, both errors are returned together.
    Error failed = Wrapf(ErrnoError(), "rename {} {}", staged, installed);
    if (::rename(aside.c_str(), installed.c_str()) != 0) {
      return Join({failed, Wrapf(ErrnoError(), "put the runtime {} back", installed)});
    }
    return failed;
  }
  (void)RemoveAll(aside);
  return OK();
}

// Returns the bundle to install, or an empty string when there is nothing to do. It changes
// nothing on disk.
std::string ManagedMachine::runtimeBundleUpdate() const {
  const std::string client = binary();
  const std::string installed = path::Join(home.Root, "runtime");
  const std::string marker = path::Join(installed, kRuntimeBundleDigestFile);
  // A client from anywhere else (a developer's own) is not ours to replace,
  // and an installation without a marker came from no bundle.
  const std::optional<std::string> rel = client.empty() ? std::nullopt : path::Rel(installed, path::Clean(client));
  // The client must lie strictly below the installed folder: "bin/podman.exe" passes, "." and
  // "../other" don't.
  if (!rel || *rel == "." || path::EscapesUp(*rel) || !PathExists(marker)) return "";
  const std::string bundle = findBundledRuntimeBundle();
  if (bundle.empty()) return "";
  Result<std::string> digest = bundleDigest(bundle);
  if (!digest.ok()) {
    Logf("runtime: the installed runtime is kept; the shipped bundle can't be read: {}", digest.error().message());
    return "";
  }
  Result<std::string> recorded = ReadFile(marker);
  // A marker that exists but can't be read counts as a mismatch, so the bundle is offered again.
  if (recorded.ok() && TrimSpace(*recorded) == *digest) return "";
  return bundle;
}

Status ManagedMachine::updateBundledRuntime(const Context& ctx, Diagnostics& d) {
  const std::string bundle = runtimeBundleUpdate();
  if (bundle.empty()) return OK();
  d["runtimeBundle"] = bundle;
  // A client that answers "info" means the machine is running, and its runtime isn't swapped under
  // it. The update is only noted, and a later call tries again.
  if (run(ctx, {"info", "--format", "json"}).ExitCode == 0) {
    d["runtimeBundleUpdate"] = "waits until the machine is stopped";
    return OK();
  }
  const std::string old = binary();
  Result<std::string> installed = installBundledRuntime();
  if (installed.ok()) {
    Logf("runtime: installed the runtime bundle {}", bundle);
    d["binary"] = *installed;
    return OK();
  }
  // A failed update is no failure of the setup as long as a client is still in the runtime folder
  // and the old path still exists. The reason goes to the log and the diagnostics; otherwise the
  // caller gets the error.
  if (!findRuntimeBinary(path::Join(home.Root, "runtime")).empty() && PathExists(old)) {
    Logf("runtime: the installed runtime is kept; the bundle {} could not be installed: {}", bundle,
         installed.error().message());
    d["runtimeBundleUpdate"] = installed.error().message();
    return OK();
  }
  return installed.error();
}

Result<std::string> ManagedMachine::installBundledRuntime(std::string* bundleUsed) {
  std::string bundle = findBundledRuntimeBundle();
  // Set before the empty check, so the caller also learns the bundle's path when the install
  // fails, or gets an empty string when none was found.
  if (bundleUsed != nullptr) *bundleUsed = bundle;
  if (bundle.empty()) return Error("no bundled Tavrel runtime binary or runtime bundle was found");
  // Hashed from the file itself, not taken from the remembered digest, as this value is about to
  // be recorded.
  TAVREL_ASSIGN_OR_RETURN(std::string digest, fileSHA256(bundle));

  const std::string installed = path::Join(home.Root, "runtime");
  const std::string marker = path::Join(installed, kRuntimeBundleDigestFile);
  if (Result<std::string> recorded = ReadFile(marker); recorded.ok() && TrimSpace(*recorded) == digest) {
    // A matching marker isn't enough: if the client was deleted since, the bundle is unpacked
    // again.
    std::string client = findRuntimeBinary(installed);
    if (!client.empty()) return client;
  }

  // A sibling of the installed folder, so that the swap can be a rename; a rename doesn't work
  // across file systems. An interrupted install may have left one, and its files must not mix with
  // the new ones.
  const std::string staging = path::Join(home.Root, "runtime-installing");
  TAVREL_TRY(RemoveAll(staging));
  TAVREL_TRY(MakeDirs(staging, kStagingDirMode));
  StagingGuard guard(staging);

  TAVREL_TRY(extractRuntimeBundle(bundle, staging));
  // Checked before the swap, so a bundle without a client never displaces a working runtime.
  if (findRuntimeBinary(staging).empty()) {
    return Errorf("runtime bundle {} does not contain {}", bundle, kRuntimeBinaryName);
  }
  // The marker is the staged runtime's last file: a runtime without it
  // came from no finished install.
  if (Status s = WriteFileAtomic(path::Join(staging, kRuntimeBundleDigestFile), digest + "\n", 0600);
      !s.ok()) {
    return Wrap(s.error(), "record the runtime bundle's digest");
  }
  // Swapped in whole; the old one leaves with the staging folder. A swap
  // that fails leaves the old one as it was, marker and all, for a retry.
  if (Status s = swapRuntime(staging, installed); !s.ok()) {
    return Wrapf(s.error(), "replace the installed runtime {}", installed);
  }
  // Looked up again, since the path found in the staging folder no longer leads to the new client
  // after the swap.
  std::string client = findRuntimeBinary(installed);
  if (client.empty()) {
    return Errorf("installed runtime from {} does not contain {}", bundle, kRuntimeBinaryName);
  }
  return client;
}

}  // namespace tavrel::runtime
