/*
 * Appends log bytes to one file under a mutex and renames it aside once it is full. Write decides
 * whether to rotate, reopen or just append; rotate closes the descriptor, shifts the names and
 * calls openCurrent. The private helpers take no lock themselves, so Write holds it across them.
 * Install connects the logger to the file through a weak pointer.
 */
#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"

namespace tavrel::applog {

namespace {
const char kLogName[] = "tavrel.log";

Error osError(std::string_view what, const std::string& path, int err) {
  return Wrapf(ErrnoError(err), "{} {}", what, path);
}
OpenFunc& openHook() {
  static OpenFunc hook;
  return hook;
}
}  // namespace

void SetOpenForTesting(OpenFunc open) { openHook() = std::move(open); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::string File::currentPath() const { return JoinPath(dir_, kLogName); }

Status File::openCurrent() {
  const std::string path = currentPath();
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = openHook() ? openHook()(path, flags, 0600) : ::open(path.c_str(), flags, 0600);
  if (fd < 0) return osError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return osError("read the size of", path, e);
  }
  fd_ = fd;
  // Bytes left by an earlier run count towards the limit.
  size_ = st.st_size;
  return OK();
}

Status File::rotateNames() {
  const std::string cur = currentPath();
  const std::string one = cur + ".1";
  const std::string two = cur + ".2";
  // The older file moves first, or renaming the current one would overwrite it. If only the second
  // rename fails, a retry finds no ".1" and leaves ".2" alone.
  if (PathExists(one) && ::rename(one.c_str(), two.c_str()) != 0) return osError("rotate", one, errno);
  if (PathExists(cur) && ::rename(cur.c_str(), one.c_str()) != 0) return osError("rotate", cur, errno);
  return OK();
}

Status File::rotate() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) {
      int e = errno;
      fd_ = -1;
      return Wrapf(ErrnoError(e), "close {} to rotate it", currentPath());
    }
    fd_ = -1;
  }
  Status s = rotateNames();
  if (!s.ok()) {
    rotationPending_ = true;
    return s;
  }
  rotationPending_ = false;
  // The full file has its new name: whatever is written next starts a new
  // one, even when opening it fails now.
  size_ = 0;
  return openCurrent();
}

Result<size_t> File::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Errorf("write to {}: the log is closed", currentPath());
  // At size 5,242,800, 80 more bytes still fit and 81 rotate. An empty file takes a write of any
  // length, since rotating it would gain nothing.
  if (rotationPending_ || (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > kMaxLogBytes)) {
    Status s = rotate();
    if (!s.ok()) return s.error();
  } else if (fd_ < 0) {
    // The file could not be opened after its rotation: try again, without
    // rotating once more, which would push the history out.
    Status s = openCurrent();
    if (!s.ok()) return s.error();
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Bytes written before the failure are in the file, so they count.
      size_ += static_cast<int64_t>(written);
      return osError("write to", currentPath(), e);
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

Status File::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return OK();
  // Set before closing, so the log stays closed even if close fails.
  closed_ = true;
  rotationPending_ = false;
  if (fd_ < 0) return OK();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return osError("close", currentPath(), errno);
  return OK();
}

Result<std::shared_ptr<File>> Open(const std::string& folder) {
  Status made = MakeDirs(folder, 0700);
  if (!made.ok()) return Wrapf(made.error(), "create the log folder {}", folder);
  std::shared_ptr<File> f(new File(folder));
  TAVREL_TRY(f->openCurrent());
  return f;
}

Result<std::shared_ptr<File>> Install(const std::string& dataFolder) {
  TAVREL_ASSIGN_OR_RETURN(auto f, Open(JoinPath(dataFolder, "logs")));
  // The logger must not keep the file alive: once the last owner lets go, lines reach only the
  // console.
  std::weak_ptr<File> weak = f;
  SetLogWriter([weak](std::string_view line) {
    // A failed write is dropped here, and the console still gets the line.
    if (auto file = weak.lock()) (void)file->Write(line);
    WriteConsole(line);
  });
  return f;
}

}  // namespace tavrel::applog
