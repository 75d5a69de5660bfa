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

namespace tavrel {

// Replaces the file at `path` with exactly `data`, with `mode`: the bytes go
// to a new temporary file beside the target ("." + base name + ".<n>.tmp"),
// are given the mode, written, flushed, closed and renamed over the target,
// and the folder is flushed. On failure the target is as it was and the
// temporary file is gone. Errors name the step: "create a temporary file
// for %s", "set the mode of %s", "write %s", "sync %s", "close %s",
// "replace %s". No folders are made.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole file. Errors: "open %s: ...", "read %s: ...".
Result<std::string> ReadFile(const std::string& path);
// At most `limit` bytes; a file with more is an error naming the limit.
Result<std::string> ReadFileLimited(const std::string& path, int64_t limit);

// mkdir -p with `mode` for the folders it makes.
Status MakeDirs(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);   // follows links
bool IsDirectory(const std::string& path);  // follows links
bool IsRegularFile(const std::string& path);

// rm -rf that never follows links; a missing path is no error.
Status RemoveAll(const std::string& path);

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
};

// Returned by a walk callback on a folder: do not descend into it.
const Error& ErrSkipDir();

// Walks the tree below `root` depth-first, names in byte order, each folder
// before its contents; the root itself is not reported. Links are reported
// as links and never followed. The first error (the callback's or an
// unreadable folder's) ends the walk and is returned.
Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& fn);

// The names in a folder, sorted by bytes, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// lstat as a Result; the error names the path.
Result<struct stat> Lstat(const std::string& path);

}  // namespace tavrel
