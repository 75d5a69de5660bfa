#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include "base/crypto_random.h"

namespace tavrel {

namespace {

Error osError(std::string_view what, const std::string& path, int err) {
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

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirName(path);
  const std::string base = BaseName(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = JoinPath(dir, "." + base + "." + std::to_string(RandomUint32()) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return osError("create a temporary file for", path, errno);

  struct Remover {
    const std::string& p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{tmp};

  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return osError("set the mode of", tmp, e);
  }
  if (!writeAll(fd, data)) {
    int e = errno;
    ::close(fd);
    return osError("write", tmp, e);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return osError("sync", tmp, e);
  }
  if (::close(fd) != 0) return osError("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return osError("replace", path, errno);
  // The rename is on the disk once the folder is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return OK();
}

Result<std::string> ReadFileLimited(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      ::close(fd);
      return Errorf("read {}: the file is larger than {} bytes", path, limit);
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const std::string& path) { return ReadFileLimited(path, -1); }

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

Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OK();
    return osError("remove", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return osError("remove", path, errno);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const auto& n : names) TAVREL_TRY(RemoveAll(JoinPath(path, n)));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
    return OK();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osError("remove", path, errno);
  return OK();
}

const Error& ErrSkipDir() {
  static const Error e("skip this directory");
  return e;
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return osError("open", dir, errno);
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

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return osError("lstat", path, errno);
  return st;
}

namespace {
Status walkDir(const std::string& dir, const std::string& rel,
               const std::function<Status(const WalkEntry&)>& fn) {
  TAVREL_ASSIGN_OR_RETURN(auto names, ReadDirNames(dir));
  for (const auto& name : names) {
    WalkEntry e;
    e.path = JoinPath(dir, name);
    e.rel = rel.empty() ? name : rel + "/" + name;
    e.name = name;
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
    if (e.type == FileType::Directory) TAVREL_TRY(walkDir(e.path, e.rel, fn));
  }
  return OK();
}
}  // namespace

Status WalkTree(const std::string& root, const std::function<Status(const WalkEntry&)>& fn) {
  return walkDir(root, "", fn);
}

}  // namespace tavrel
