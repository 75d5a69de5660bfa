// Helpers for base's own tests: a temporary folder and running a tool.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/process.h"

namespace tavrel::testing {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrel-base-XXXXXX";
    const char* p = ::mkdtemp(tmpl);
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() { (void)RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Makes `depth` folders "d" one inside the other below `top` (made too),
// by descriptor since the path soon passes what the system takes, and a
// file "bottom.txt" in the last one. Gives whether all of it was made.
inline bool MakeFolderChain(const std::string& top, size_t depth) {
  if (!MakeDirs(top, 0700).ok()) return false;
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < depth; ++i) {
    const int below = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = below;
  }
  if (fd < 0) return false;
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::close(fd);
  if (file < 0) return false;
  ::close(file);
  return true;
}

// Sets (or, with nullopt, removes) an environment variable for one scope
// and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a tool to its end (for cross-checks against real programs).
inline RunOutput Tool(const std::string& program, std::vector<std::string> args,
                      std::string dir = "") {
  Command c;
  c.program = program;
  c.args = std::move(args);
  c.dir = std::move(dir);
  return RunCommand(Background(), c);
}

// True when `program` can be found in PATH.
inline bool HaveTool(const std::string& program) {
  const char* env = ::getenv("PATH");
  std::string paths = env != nullptr ? env : "";
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    std::string dir = paths.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Another local user, to prepare files as an attacker on the same computer
// would. With root, the machine's first ordinary user (uid 1000 and up)
// runs the script through runuser; where there is none, root runs it and
// hands what it made (the paths `made`) to uid 4242. Without root there is no other
// user: the result is empty, and the caller skips.
struct OtherUser {
  uid_t uid = 0;
  std::string how;  // "user <name>" or "a folder handed to uid 4242"
};
// The machine's first ordinary user (uid 1000 and up): its name and uid.
inline std::optional<std::pair<std::string, uid_t>> FirstOrdinaryUser() {
  std::optional<std::pair<std::string, uid_t>> user;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    if (pw->pw_uid >= 1000 && pw->pw_uid < 65534) {
      user.emplace(pw->pw_name, pw->pw_uid);
      break;
    }
  }
  ::endpwent();
  return user;
}

inline std::optional<OtherUser> PrepareAsAnotherUser(const std::string& script, const std::vector<std::string>& made) {
  if (::geteuid() != 0) return std::nullopt;
  const std::optional<std::pair<std::string, uid_t>> user = FirstOrdinaryUser();
  if (user && ::access("/usr/sbin/runuser", X_OK) == 0) {
    RunOutput out = Tool("/usr/sbin/runuser", {"-u", user->first, "--", "/bin/sh", "-ec", script});
    if (!out.error.ok()) return std::nullopt;
    return OtherUser{user->second, "user " + user->first};
  }
  if (!Tool("/bin/sh", {"-ec", script}).error.ok()) return std::nullopt;
  std::vector<std::string> args = {"-hR", "4242:4242"};
  args.insert(args.end(), made.begin(), made.end());
  if (!Tool("/bin/chown", args).error.ok()) return std::nullopt;
  return OtherUser{4242, "a folder handed to uid 4242"};
}

// A tmpfs of `options` (such as "size=256m") mounted on the folder `at`
// (made when missing) for one scope. Mounting needs root; a test asks
// mounted() and skips, naming why(), where it is not permitted.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string at, const std::string& options) : at_(std::move(at)) {
    if (!MakeDirs(at_, 0700).ok()) {
      why_ = "cannot make " + at_;
    } else if (::mount("tavrel-test", at_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) (void)::umount2(at_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

// A fresh folder that every user may create in, as the system's temporary
// folder is (mode 1777).
class SharedTempDir : public TempDir {
 public:
  SharedTempDir() { (void)::chmod(path().c_str(), 01777); }
};

}  // namespace tavrel::testing
