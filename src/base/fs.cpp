#include "base/fs.h"
#include "base/fs_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <cstdlib>
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/crypto_random.h"
#include "base/text.h"

namespace tavrel {

namespace {

// A path past this many bytes (as a folder chain nested far too deep
// makes) is cut in error texts.
constexpr size_t kShownPathLimit = 1024;

Error osError(std::string_view what, const std::string& path, int err) {
  if (path.size() > kShownPathLimit) {
    return Wrapf(ErrnoError(err), "{} {}...", what, CutBytes(path, kShownPathLimit));
  }
  return Wrapf(ErrnoError(err), "{} {}", what, path);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string DirName(std::string_view path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

namespace {

// The atomic writer inside the open folder `dirfd` (named `dir` in
// errors): a temporary file beside `base`, filled, flushed and renamed over
// it, then the folder flushed. Neither the temporary file nor the target is
// followed when it is a link: the rename replaces a link itself.
Status writeFileAtomicAt(int dirfd, const std::string& dir, const std::string& base, mode_t mode,
                         const std::function<Status(int fd)>& fill, const AtomicWriteOptions& opts) {
  const std::string path = JoinPath(dir, base);
  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmpName = "." + base + opts.tempInfix + std::to_string(RandomUint32()) + opts.tempSuffix;
    fd = ::openat(dirfd, tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return osError("create a temporary file for", path, errno);
  const std::string tmp = JoinPath(dir, tmpName);

  struct Remover {
    int dirfd;
    const std::string& name;
    ~Remover() { ::unlinkat(dirfd, name.c_str(), 0); }
  } remover{dirfd, tmpName};

  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return osError("set the mode of", tmp, e);
  }
  if (Status s = fill(fd); !s.ok()) {
    ::close(fd);
    return Wrapf(s.error(), "write {}", tmp);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return osError("sync", tmp, e);
  }
  if (!opts.mtime.IsZero()) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(opts.mtime.Unix());
    times[0].tv_nsec = opts.mtime.Nanos();
    times[1] = times[0];
    if (::futimens(fd, times) != 0) {
      int e = errno;
      ::close(fd);
      return osError("set the times of", tmp, e);
    }
  }
  if (::close(fd) != 0) return osError("close", tmp, errno);
  if (::renameat(dirfd, tmpName.c_str(), dirfd, base.c_str()) != 0) return osError("replace", path, errno);
  // The rename is on the disk once the folder is.
  ::fsync(dirfd);
  return OK();
}

}  // namespace

Status WriteFileAtomicFrom(const std::string& path, mode_t mode,
                           const std::function<Status(int fd)>& fill,
                           const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return osError("create a temporary file for", path, errno);
  return writeFileAtomicAt(dfd.get(), dir, BaseName(path), mode, fill, opts);
}

Status WriteFileAtomicBeneath(const std::string& root, std::string_view rel, mode_t mode, mode_t dirMode,
                              const std::function<Status(int fd)>& fill, const AtomicWriteOptions& opts) {
  const std::string parent = DirName(rel);
  const std::string base = BaseName(rel);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return Errorf("{} names no file below {}", rel, root);
  }
  TAVREL_ASSIGN_OR_RETURN(UniqueFd dfd, MakeDirsBeneath(root, parent, dirMode));
  return writeFileAtomicAt(dfd.get(), JoinPath(root, parent), base, mode, fill, opts);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicFrom(
      path, mode,
      [data](int fd) -> Status {
        if (!writeAll(fd, data)) return ErrnoError();
        return OK();
      },
      AtomicWriteOptions{});
}

Status ReadFdTo(int fd, const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError();
    }
    if (n == 0) return OK();
    TAVREL_TRY(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

Result<std::string> ReadFileLimited(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  UniqueFd owned(fd);
  std::string out;
  bool tooLarge = false;
  Status read = ReadFdTo(fd, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      tooLarge = true;
      return Error("too large");
    }
    return OK();
  });
  if (tooLarge) return Errorf("read {}: the file is larger than {} bytes", path, limit);
  if (!read.ok()) return Wrapf(read.error(), "read {}", path);
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, -1); }

Result<int64_t> ReadRegularFileTo(const std::string& path, int64_t limit,
                                  const std::function<Status(std::string_view)>& sink) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return osError("read", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  // One byte past the limit tells a file that grew since fstat, or one
  // whose size says nothing (as some of /proc).
  const int64_t max = std::max<int64_t>(limit, 0);
  std::vector<char> buf(64 * 1024);
  int64_t have = 0;
  for (;;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), max - have + 1));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return int64_t{0};
    const size_t give = static_cast<size_t>(std::min<int64_t>(n, max - have));
    if (give > 0) TAVREL_TRY(sink(std::string_view(buf.data(), give)));
    have += static_cast<int64_t>(give);
    if (static_cast<size_t>(n) > give) return std::max<int64_t>(static_cast<int64_t>(st.st_size) - max, 1);
  }
}

Result<FilePrefix> ReadRegularFilePrefix(const std::string& path, int64_t limit) {
  FilePrefix out;
  TAVREL_ASSIGN_OR_RETURN(out.left, ReadRegularFileTo(path, limit, [&out](std::string_view chunk) -> Status {
                            out.text.append(chunk);
                            return OK();
                          }));
  return out;
}

Result<std::string> ReadRegularFileLimited(const std::string& path, int64_t limit) {
  TAVREL_ASSIGN_OR_RETURN(FilePrefix read, ReadRegularFilePrefix(path, limit));
  if (read.left > 0) return Errorf("read {}: the file is larger than {} bytes", path, limit);
  return std::move(read.text);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return OK();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return Errorf("mkdir {}: not a directory", path);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") TAVREL_TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
  return OK();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

std::atomic<void (*)(const std::string&)> removeAllHook{nullptr};

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the open folder `fd`, read through a descriptor of their own
// from the beginning; `fd` stays open.
Result<std::vector<std::string>> namesInFolder(int fd, const std::string& shown) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return osError("remove", shown, errno);
  std::unique_ptr<DIR, dirCloser> d(::fdopendir(own));
  if (!d) {
    const int err = errno;
    ::close(own);
    return osError("remove", shown, err);
  }
  ::rewinddir(d.get());
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return osError("remove", shown, errno);
  return names;
}

// Opens the entry `name` of the open folder `parent` as a folder, without
// following a link; an entry that is no folder (any more) is removed by
// itself and an empty descriptor given, as for one that went.
Result<UniqueFd> openToEmpty(int parent, const std::string& name, const std::string& shown) {
  if (auto hook = removeAllHook.load()) hook(shown);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  const int err = errno;
  if (err == ENOENT) return UniqueFd();
  if (err != ELOOP && err != ENOTDIR) return osError("remove", shown, err);
  // Not a folder (any more): a link or a file now stands there.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return UniqueFd();
  return osError("remove", shown, errno);
}

// A folder on the way down: its identity (to know its descriptor again
// when the walk comes back up through ".."), its name in its parent, the
// names still to remove, and how often it was listed.
struct removalLevel {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  size_t shownBefore = 0;  // the length of the shown path without this name
  std::vector<std::string> names;
  size_t next = 0;
  int passes = 0;
};

Status identify(int fd, removalLevel& level, const std::string& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("remove", shown, errno);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return OK();
}

// Removes the folder `name` of the open folder `top` with all it holds,
// one level at a time: only the folder being emptied is open, and the way
// back up goes through "..", which must lead to the very folder that was
// left (else the tree moved, and the removal stops). So any depth takes the
// same few descriptors and no stack. Entries that appear while a folder is
// emptied are taken on a later pass (three in all).
Status removeTree(int top, const std::string& name, std::string shown) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd cur, openToEmpty(top, name, shown));
  if (!cur.valid()) return OK();
  std::vector<removalLevel> levels(1);
  levels[0].name = name;
  levels[0].shownBefore = shown.size();
  TAVREL_TRY(identify(cur.get(), levels[0], shown));
  while (!levels.empty()) {
    removalLevel& level = levels.back();
    if (level.next == level.names.size()) {
      if (level.passes < 3) {
        TAVREL_ASSIGN_OR_RETURN(level.names, namesInFolder(cur.get(), shown));
        level.next = 0;
        ++level.passes;
      }
      if (level.next == level.names.size()) {
        // Emptied (or as empty as three passes make it): up, and out.
        const std::string folder = level.name;
        const std::string here = shown;
        shown.resize(level.shownBefore);
        levels.pop_back();
        int parent = top;
        if (!levels.empty()) {
          UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          if (!up.valid()) return osError("remove", shown, errno);
          removalLevel back;
          TAVREL_TRY(identify(up.get(), back, shown));
          if (back.dev != levels.back().dev || back.ino != levels.back().ino) {
            return Errorf("remove {}: the folder was moved while it was removed", here);
          }
          cur = std::move(up);
          parent = cur.get();
        } else {
          cur.reset();
        }
        if (::unlinkat(parent, folder.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return osError("remove", here, errno);
        }
        continue;
      }
    }
    const std::string entry = level.names[level.next++];
    const std::string entryShown = JoinPath(shown, entry);
    if (::unlinkat(cur.get(), entry.c_str(), 0) == 0) continue;
    const int err = errno;
    if (err == ENOENT) continue;
    if (err != EISDIR && err != EPERM) return osError("remove", entryShown, err);
    TAVREL_ASSIGN_OR_RETURN(UniqueFd down, openToEmpty(cur.get(), entry, entryShown));
    if (!down.valid()) continue;
    removalLevel below;
    below.name = entry;
    below.shownBefore = shown.size();
    TAVREL_TRY(identify(down.get(), below, entryShown));
    levels.push_back(std::move(below));
    shown = entryShown;
    cur = std::move(down);
  }
  return OK();
}

}  // namespace

void SetRemoveAllHookForTesting(void (*hook)(const std::string& folder)) { removeAllHook.store(hook); }

// The tree is walked by descriptor, so a folder swapped for a link while
// it is removed is removed as a link and nothing outside it is touched.
Status RemoveAll(const std::string& path) {
  if (path.empty()) return OK();
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const std::string name = BaseName(target);
  if (name == "/" || name == "." || name == "..") return Errorf("remove {}: not a removable path", path);
  const std::string parent = DirName(target);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OK();
    return osError("remove", path, errno);
  }
  UniqueFd dir(fd);
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0) return OK();
  const int err = errno;
  if (err == ENOENT) return OK();
  if (err != EISDIR && err != EPERM) return osError("remove", target, err);
  return removeTree(dir.get(), name, target);
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", prefix);
  pattern += "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return osError("make temporary folder", pattern, errno);
  return pattern;
}

const Error& ErrTooDeep() {
  static const Error e(fmt::format("folders nested deeper than {} levels", kMaxFolderDepth));
  return e;
}

size_t PathDepth(std::string_view rel) {
  size_t depth = 0;
  for (size_t i = 0; i <= rel.size();) {
    size_t end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view element = rel.substr(i, end - i);
    if (!element.empty() && element != ".") ++depth;
    i = end + 1;
  }
  return depth;
}

Status CheckFolderDepth(std::string_view rel) {
  if (PathDepth(rel) <= kMaxFolderDepth) return OK();
  constexpr size_t kShown = 120;
  std::string shown = CutBytes(rel, kShown);
  if (shown.size() < rel.size()) shown += "...";
  return Wrapf(ErrTooDeep(), "{}", shown);
}

const Error& ErrSkipDir() {
  static const Error e("skip this directory");
  return e;
}

namespace {

// The sorted names of the open folder `d`, which is closed.
Result<std::vector<std::string>> listNames(DIR* d, const std::string& dir) {
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return osError("read", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return osError("open", dir, errno);
  return listNames(d, dir);
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  return st;
}

namespace {

// `path` as a POSIX shell reads it back unchanged, for a command shown to
// a person.
std::string shellWord(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return path;
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Status CheckPrivateDir(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(path));
  auto refused = [&](const std::string& why, const std::string& fix) {
    return Error::WithPayload(fmt::format("{} is not a private folder of this user's ({})", path, why),
                              NotPrivateFolder{path, why, fix});
  };
  const std::string quoted = shellWord(path);
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link", "put a folder of your own in the link's place");
  if (!S_ISDIR(st.st_mode)) return refused("it is not a folder", "move that file away");
  if (st.st_uid != ::geteuid()) {
    return refused(fmt::format("it belongs to user {}", st.st_uid), "remove it, or make it yours with chown");
  }
  if ((st.st_mode & 022) != 0) {
    return refused(fmt::format("others may write to it (mode {:04o})", st.st_mode & 07777),
                   "run chmod go-w " + quoted);
  }
  return OK();
}

std::string NotPrivateFolderAdvice(const Error& err) {
  const NotPrivateFolder* refused = err.As<NotPrivateFolder>();
  if (refused == nullptr) return "";
  return fmt::format("Tavrel does not use {}, since {}: {}, then try again.", refused->Path, refused->Why,
                     refused->Fix);
}

namespace {

// Walks the folders of `rel` below `base`, top down, handing each path to
// `step`; "." and empty elements are skipped, ".." is refused.
Status eachFolderBelow(const std::string& base, std::string_view rel,
                       const std::function<Status(const std::string&, bool& stop)>& step) {
  std::string at = base;
  bool stop = false;
  size_t i = 0;
  while (i <= rel.size() && !stop) {
    size_t end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view element = rel.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return Errorf("{} leaves {}", rel, base);
    at = JoinPath(at, element);
    TAVREL_TRY(step(at, stop));
  }
  return OK();
}

}  // namespace

Status MakePrivateDirs(const std::string& base, std::string_view rel, mode_t mode) {
  TAVREL_TRY(MakeDirs(base, mode));
  return eachFolderBelow(base, rel, [mode](const std::string& dir, bool&) -> Status {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return osError("mkdir", dir, errno);
    return CheckPrivateDir(dir);
  });
}

Status CheckPrivateDirs(const std::string& base, std::string_view rel) {
  return eachFolderBelow(base, rel, [](const std::string& dir, bool& stop) -> Status {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      stop = true;
      return OK();
    }
    return CheckPrivateDir(dir);
  });
}

namespace {

// The sorted names of the folder `dir` below a walk's root, opened without
// following a link, so one swapped in after its lstat is never entered. A
// folder that went (or stopped being a folder) is passed over, as a
// vanished entry is: no names and no error.
Result<std::vector<std::string>> namesBelowRoot(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP) return std::vector<std::string>{};
    return osError("open", dir, e);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return osError("open", dir, e);
  }
  return listNames(d, dir);
}

// A folder of the walk whose entries are being reported.
struct walkLevel {
  std::string path, rel;
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

// Iterative, each folder listed whole and closed before its entries are
// reported: any depth takes one descriptor at a time and no stack.
Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& fn) {
  std::vector<walkLevel> levels(1);
  levels[0].path = root;
  TAVREL_ASSIGN_OR_RETURN(levels[0].names, ReadDirNames(root));
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      levels.pop_back();
      continue;
    }
    walkLevel& level = levels.back();
    const std::string& name = level.names[level.next++];
    WalkEntry e;
    e.path = JoinPath(level.path, name);
    e.rel = level.rel.empty() ? name : level.rel + "/" + name;
    e.name = name;
    e.depth = levels.size();
    if (::lstat(e.path.c_str(), &e.st) != 0) {
      if (errno == ENOENT) continue;  // gone while we walked
      return osError("lstat", e.path, errno);
    }
    if (S_ISREG(e.st.st_mode)) {
      e.type = FileType::Regular;
    } else if (S_ISDIR(e.st.st_mode)) {
      e.type = FileType::Directory;
    } else if (S_ISLNK(e.st.st_mode)) {
      e.type = FileType::Symlink;
    }
    Status s = fn(e);
    if (!s.ok()) {
      if (e.type == FileType::Directory && s.error().Is(ErrSkipDir())) continue;
      return s;
    }
    if (e.type != FileType::Directory) continue;
    walkLevel below;
    TAVREL_ASSIGN_OR_RETURN(below.names, namesBelowRoot(e.path));
    below.path = std::move(e.path);
    below.rel = std::move(e.rel);
    levels.push_back(std::move(below));
  }
  return OK();
}

}  // namespace tavrel

// ---- Opening without following links, and free space ----

#include <sys/statvfs.h>

namespace tavrel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool WriteAll(int fd, std::string_view data) { return writeAll(fd, data); }

const Error& ErrIsLink() {
  static const Error e("refusing to follow a symbolic link");
  return e;
}

namespace {

// The error for a failed open of `name` in `dirfd`: a link gets ErrIsLink,
// anything else the system's text.
Error openError(int dirfd, const char* name, int err, std::string_view what) {
  if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Wrapf(ErrIsLink(), "open {}", what);
    }
  }
  return Wrapf(ErrnoError(err), "open {}", what);
}

// The elements of a relative path, or an error for an absolute path or a
// ".." element.
Result<std::vector<std::string>> beneathElements(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel[0] == '/') {
    return Errorf("open {} below {}: not a relative path", rel, root);
  }
  // The system would see only the part before a NUL.
  if (rel.find('\0') != std::string_view::npos) {
    return Errorf("open {} below {}: the path holds a NUL", Quote(rel), root);
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view elem = rel.substr(i, j - i);
    if (elem == "..") return Errorf("open {} below {}: the path leaves the folder", rel, root);
    if (!elem.empty() && elem != ".") out.emplace_back(elem);
    i = j + 1;
  }
  return out;
}

Result<UniqueFd> openRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Wrapf(ErrnoError(), "open {}", root);
  return UniqueFd(fd);
}

// Walks `elems[0..n)` below `dir`, one folder at a time; with `mode` set,
// missing folders are made.
Result<UniqueFd> walkBeneath(UniqueFd dir, const std::string& root, std::string_view rel,
                             const std::vector<std::string>& elems, size_t n, const mode_t* mode) {
  for (size_t k = 0; k < n; ++k) {
    const char* name = elems[k].c_str();
    int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && mode != nullptr) {
      if (::mkdirat(dir.get(), name, *mode) != 0 && errno != EEXIST) {
        return Wrapf(ErrnoError(), "make folder {} below {}", rel, root);
      }
      fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return openError(dir.get(), name, errno, JoinPath(root, rel));
    dir.reset(fd);
  }
  return dir;
}

}  // namespace

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Wrapf(ErrIsLink(), "open {}", path);
      }
    }
    return Wrapf(ErrnoError(err), "open {}", path);
  }
  return UniqueFd(fd);
}

Result<UniqueFd> CreateHeldFile(const std::string& path, mode_t mode) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(path, O_RDWR | O_CREAT | O_EXCL, mode));
  // Between the creation and the lock a sweep may find the file unheld and
  // remove it: then the name no longer leads to this file.
  struct stat mine, there;
  if (::flock(fd.get(), LOCK_EX) != 0) return Wrapf(ErrnoError(), "lock {}", path);
  if (::fstat(fd.get(), &mine) != 0 || ::lstat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino ||
      mine.st_dev != there.st_dev) {
    return Wrapf(ErrnoError(EEXIST), "create {}: it was taken away", path);
  }
  return fd;
}

bool RemoveIfUnheld(const std::string& path) {
  auto fd = OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return false;
  struct stat st;
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Removed while the lock is held, so that no writer can take the file
  // for its own in between.
  return ::unlink(path.c_str()) == 0;
}

Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                             mode_t mode) {
  TAVREL_ASSIGN_OR_RETURN(auto elems, beneathElements(root, rel));
  TAVREL_ASSIGN_OR_RETURN(UniqueFd dir, openRoot(root));
  if (elems.empty()) return dir;
  TAVREL_ASSIGN_OR_RETURN(dir, walkBeneath(std::move(dir), root, rel, elems, elems.size() - 1,
                                           nullptr));
  const char* last = elems.back().c_str();
  int fd = ::openat(dir.get(), last, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return openError(dir.get(), last, errno, JoinPath(root, rel));
  return UniqueFd(fd);
}

Result<UniqueFd> MakeDirsBeneath(const std::string& root, std::string_view rel, mode_t mode) {
  TAVREL_ASSIGN_OR_RETURN(auto elems, beneathElements(root, rel));
  TAVREL_ASSIGN_OR_RETURN(UniqueFd dir, openRoot(root));
  return walkBeneath(std::move(dir), root, rel, elems, elems.size(), &mode);
}

Result<uint64_t> FreeDiskSpace(const std::string& path) {
  std::string p = path.empty() ? "." : path;
  for (;;) {
    struct statvfs vfs;
    if (::statvfs(p.c_str(), &vfs) == 0) {
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    int err = errno;
    std::string parent = DirName(p);
    if ((err != ENOENT && err != ENOTDIR) || parent == p) {
      return Wrapf(ErrnoError(err), "read the free space of {}", path);
    }
    p = parent;
  }
}

}  // namespace tavrel
