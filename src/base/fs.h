// File system helpers. The one atomic writer lives here; record files,
// private files and user files all go through it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrel {

// Replaces the file at `path` with exactly `data`, with `mode`: the bytes go
// to a new temporary file beside the target ("." + base name + ".<n>.tmp"),
// are given the mode, written, flushed, closed and renamed over the target,
// and the folder is flushed. On failure the target is as it was and the
// temporary file is gone. Errors name the step: "create a temporary file
// for %s", "set the mode of %s", "write %s", "sync %s", "close %s",
// "replace %s". No folders are made.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same writer for content that does not sit in memory: `fill` writes it
// to the temporary file's descriptor (an error it returns is wrapped as
// "write <temporary file>"). The descriptor is open for reading too, so a
// filler can read back what it wrote. The temporary file is named "." + base name +
// tempInfix + a random number + tempSuffix; a non-zero mtime becomes the
// file's access and modification time before it is moved into place.
struct AtomicWriteOptions {
  std::string tempInfix = ".";
  std::string tempSuffix = ".tmp";
  Time mtime;
};
Status WriteFileAtomicFrom(const std::string& path, mode_t mode,
                           const std::function<Status(int fd)>& fill,
                           const AtomicWriteOptions& opts = {});

// The same writer for the file `rel` below the folder `root`: its folders
// are made (with `dirMode`) and opened one at a time without following a
// link (as MakeDirsBeneath), so nothing is ever written outside `root`; a
// link at `rel` itself is replaced, never followed.
Status WriteFileAtomicBeneath(const std::string& root, std::string_view rel, mode_t mode, mode_t dirMode,
                              const std::function<Status(int fd)>& fill,
                              const AtomicWriteOptions& opts = {});

// The whole file. Errors: "open %s: ...", "read %s: ...".
Result<std::string> ReadFile(const std::string& path);
// At most `limit` bytes; a file with more is an error naming the limit.
Result<std::string> ReadFileLimited(const std::string& path, int64_t limit);
// The first `limit` bytes of a regular file, and how many it holds past
// them. A link as the last element is refused (ErrIsLink), and so is
// anything but a regular file ("<path> is not a regular file"), so a pipe
// or a device named in its place never blocks the reader: the file is opened
// with O_NONBLOCK and checked before anything is read.
struct FilePrefix {
  std::string text;
  int64_t left = 0;  // bytes past `limit`, as the file's size tells
};
Result<FilePrefix> ReadRegularFilePrefix(const std::string& path, int64_t limit);
// The same reader handing the bytes to `sink` block by block as they are
// read, for a caller that keeps only what it decodes; gives what the file
// holds past the limit, as FilePrefix::left. The sink's error ends it.
Result<int64_t> ReadRegularFileTo(const std::string& path, int64_t limit,
                                  const std::function<Status(std::string_view)>& sink);
// The same reader for a file that must be read whole: one larger than
// `limit` is an error naming the limit.
Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit);
// Reads `fd` to its end, handing each block to `sink`; the first error
// (the system's, unwrapped, or the sink's) ends it.
Status ReadFdTo(int fd, const std::function<Status(std::string_view)>& sink);

// mkdir -p with `mode` for the folders it makes.
Status MakeDirs(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);   // follows links
bool IsDirectory(const std::string& path);  // follows links
bool IsRegularFile(const std::string& path);

// rm -rf that never follows links; a missing path is no error. Any depth
// is removed with a few descriptors and no recursion.
Status RemoveAll(const std::string& path);

// A new folder with mode 0700 in the system's temporary folder (TMPDIR,
// else /tmp), named `prefix` followed by random characters.
Result<std::string> MakeTempDir(std::string_view prefix);

// The folder part and the last element of a path ("/a/b" -> "/a", "b").
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Joins with "/" (no cleaning): JoinPath("a", "b") == "a/b".
std::string JoinPath(std::string_view a, std::string_view b);

enum class FileType { Regular, Directory, Symlink, Other };

struct WalkEntry {
  std::string path;  // root joined with rel
  std::string rel;   // "/"-separated path below the root
  std::string name;  // last element
  FileType type = FileType::Other;
  struct stat st {};  // from lstat: a link is described, not its target
  size_t depth = 0;   // elements of rel: 1 for an entry of the root
};

// How deep a tree that comes into a project may go: an entry's path below
// the folder it enters holds at most this many elements. What would bring
// more (an import, a session's sync back into its project) is refused at
// that door with ErrTooDeep; walks and removals still work at any depth.
inline constexpr size_t kMaxFolderDepth = 256;
const Error& ErrTooDeep();  // "folders nested deeper than 256 levels"
// The elements of a "/"-separated relative path ("a/b/c" holds 3; empty
// and "." elements do not count).
size_t PathDepth(std::string_view rel);
// OK, or ErrTooDeep wrapped with the start of `rel` when it holds more
// than kMaxFolderDepth elements.
Status CheckFolderDepth(std::string_view rel);

// Returned by a walk callback on a folder: do not descend into it.
const Error& ErrSkipDir();

// Walks the tree below `root` depth-first, names in byte order, each folder
// before its contents; the root itself is not reported. Links are reported
// as links and never followed. The first error (the callback's or an
// unreadable folder's) ends the walk and is returned. One folder at a time
// is open and nothing recurses, so any depth the system's paths reach is
// walked.
Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& fn);

// The names in a folder, sorted by bytes, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// lstat as a Result; the error names the path.
Result<struct stat> Lstat(const std::string& path);

// ---- Folders that no one else may prepare ----
// A folder Tavrel makes or takes where another user could have made it
// first (the temporary folder, a configured path) is used only when lstat
// shows a real folder, not a link, owned by this user, that no group or
// other may write to.

// Checks the folder at `path` so. Error: "<path> is not a private folder
// of this user's (<why>)", the why being "it is a symbolic link", "it is
// not a folder", "it belongs to user <uid>" or "others may write to it
// (mode <octal>)"; a missing folder gives lstat's error.
// The error carries a NotPrivateFolder payload.
Status CheckPrivateDir(const std::string& path);
// Why a folder was refused, and what its user can do about it.
struct NotPrivateFolder {
  std::string Path;
  std::string Why;  // as in the error's text
  std::string Fix;  // "run chmod go-w <path>", ...
};
// For a person: "Tavrel does not use <path>, since <why>: <fix>, then try
// again."; empty when no folder's refusal is in `err`'s chain.
std::string NotPrivateFolderAdvice(const Error& err);
// Makes each missing folder of `rel` ("/"-separated) below `base` with
// `mode`, and checks every one of them, made or found, top down, so that
// nothing is ever built inside a folder another user controls. `base`
// itself is made like MakeDirs when missing and is not checked.
Status MakePrivateDirs(const std::string& base, std::string_view rel, mode_t mode);
// Checks the folders of `rel` below `base` that exist, top down, up to the
// first missing one; for reads that must not trust a prepared folder.
Status CheckPrivateDirs(const std::string& base, std::string_view rel);

}  // namespace tavrel

// ---- Opening without following links, and free space ----

namespace tavrel {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Returned (wrapped) when a path element that must not be a link is one.
const Error& ErrIsLink();  // "refusing to follow a symbolic link"

// open(2) with O_NOFOLLOW and O_CLOEXEC added: a link as the last element
// is refused with ErrIsLink. Errors: "open <path>: ...".
Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Opens `rel` ("/"-separated, relative) below the folder `root`, one folder
// at a time with openat(2) and O_NOFOLLOW, so a link anywhere below the
// root (the last element included) is refused with ErrIsLink. An absolute
// `rel`, an empty one, or one with a ".." element is refused too; "." and
// empty elements are skipped ("." alone opens the root itself). `flags` and
// `mode` apply to the last element (O_NOFOLLOW and O_CLOEXEC are added).
// The root itself may be a link. Errors name root and rel.
Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                             mode_t mode = 0);

// Makes the folders of `rel` below `root` (like MakeDirs, with `mode` for
// new ones), refusing links and non-folders on the way as OpenBeneath does.
// Returns the innermost folder, opened.
Result<UniqueFd> MakeDirsBeneath(const std::string& root, std::string_view rel, mode_t mode);

// ---- temporary files that tell whether their writer still lives ----
// A writer creates its temporary file with CreateHeldFile and keeps the
// descriptor open while it writes (closing it after the rename or the
// removal); a sweep of what ended processes left removes a file only when
// RemoveIfUnheld finds no one holding it.

// Creates `path` (O_EXCL, O_RDWR, `mode`, never through a link) and holds
// an exclusive advisory lock on it until the descriptor is closed. A sweep
// that removed the file before the lock was in gives an EEXIST error, so
// that the caller tries another name.
Result<UniqueFd> CreateHeldFile(const std::string& path, mode_t mode);
// Removes the regular file at `path` when no descriptor holds its lock;
// gives whether it was removed. Links, folders and held files stay.
bool RemoveIfUnheld(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes and EINTR. Sets
// errno and returns false on failure.
bool WriteAll(int fd, std::string_view data);

// Bytes available to an unprivileged user on the file system holding
// `path`, or its nearest existing parent when `path` does not exist yet.
Result<uint64_t> FreeDiskSpace(const std::string& path);

}  // namespace tavrel
