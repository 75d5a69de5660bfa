/*
 * Writes and protects files meant for the current user alone. writePrivateFile puts the data in
 * place with mode 0600 and then has securePrivateFile confirm owner and mode on the result.
 */
#include "runtime/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/fs.h"

namespace tavrel::runtime {

std::string privateFileSecurityDescriptor(std::string_view userSID) {
  return fmt::format("D:P(A;;FA;;;{})(A;;FA;;;SY)(A;;FA;;;BA)", userSID);
}

Status securePrivateFile(const std::string& path) {
  // Owner and mode are checked and changed through this one descriptor, so all steps concern the
  // same file even if the path is replaced meanwhile.
  auto fd = OpenNoFollow(path, O_RDONLY);
  if (!fd.ok()) return Wrap(fd.error(), "protect private file");
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Wrapf(ErrnoError(), "protect private file {}", path);
  if (st.st_uid != ::geteuid()) {
    return Errorf("protect private file {}: owned by uid {}, not by this user", path, st.st_uid);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd->get(), 0600) != 0) {
    return Wrapf(ErrnoError(), "protect private file {}", path);
  }
  return OK();
}

Status replacePrivateFile(const std::string& source, const std::string& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) {
    return Wrapf(ErrnoError(), "replace {}", target);
  }
  // Syncing the folder makes the rename itself durable; if this fails, the target has already been
  // replaced.
  UniqueFd dir(::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && ::fsync(dir.get()) != 0) return Wrapf(ErrnoError(), "sync the folder of {}", target);
  return OK();
}

Status writePrivateFile(const std::string& path, std::string_view data) {
  TAVREL_TRY(WriteFileAtomic(path, data, 0600));
  return securePrivateFile(path);
}

}  // namespace tavrel::runtime
