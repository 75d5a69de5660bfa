#include "base/archive_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/text.h"

namespace tavrel {

namespace {
Error refuse(std::string_view name, std::string_view why) {
  return Errorf("refusing archive entry {}: {}", Quote(name), why);
}
}  // namespace

Result<std::string> CleanArchiveName(std::string_view name) {
  if (name.empty()) return refuse(name, "empty name");
  if (name.find('\0') != std::string_view::npos) return refuse(name, "the name holds a NUL byte");
  if (name.find('\\') != std::string_view::npos) return refuse(name, "the name holds a backslash");
  if (name[0] == '/') return refuse(name, "absolute path");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return refuse(name, "absolute path");
  }
  std::string clean = path::Clean(name);
  if (path::EscapesUp(clean)) return refuse(name, "the path leaves the target folder");
  return clean;
}

Result<std::string> CheckArchiveEntry(std::string_view name, FileType type) {
  TAVREL_ASSIGN_OR_RETURN(std::string clean, CleanArchiveName(name));
  if (Status deep = CheckFolderDepth(clean); !deep.ok()) return Wrap(deep.error(), "refusing archive entry");
  switch (type) {
    case FileType::Directory:
      return clean;
    case FileType::Regular:
      if (clean == ".") return refuse(name, "a file cannot be the target folder");
      return clean;
    case FileType::Symlink:
      return refuse(name, "is a symbolic link");
    case FileType::Other:
      break;
  }
  return refuse(name, "is a special file or a hard link");
}

Status WriteFileBeneath(const std::string& dest, const std::string& rel, mode_t mode,
                        const std::function<Status(const ByteSink&)>& fill) {
  const std::string dir = path::Dir(rel);
  const std::string base = path::Base(rel);
  TAVREL_ASSIGN_OR_RETURN(UniqueFd parent, MakeDirsBeneath(dest, dir, 0755));
  const std::string where = JoinPath(dest, rel);
  // A new inode every time: an old file (perhaps with other hard links) is
  // never written through.
  if (::unlinkat(parent.get(), base.c_str(), 0) != 0 && errno != ENOENT) {
    return Wrapf(ErrnoError(), "replace {}", where);
  }
  int fd = ::openat(parent.get(), base.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0777) | 0600);
  if (fd < 0) return Wrapf(ErrnoError(), "create {}", where);
  UniqueFd file(fd);
  TAVREL_TRY(fill([&](std::string_view chunk) -> Status {
    if (!WriteAll(file.get(), chunk)) return Wrapf(ErrnoError(), "write {}", where);
    return OK();
  }));
  if (::close(file.release()) != 0) return Wrapf(ErrnoError(), "close {}", where);
  return OK();
}

Status ExtractEntry(const std::string& dest, const std::string& rel, FileType type, mode_t mode,
                    ExtractBudget& budget, const std::function<Status(const ByteSink&)>& read) {
  if (type == FileType::Directory) return MakeDirsBeneath(dest, rel, 0755).error();
  return WriteFileBeneath(dest, rel, mode != 0 ? mode : 0644, [&](const ByteSink& write) {
    return read([&](std::string_view chunk) -> Status {
      TAVREL_TRY(budget.Spend(chunk.size()));
      return write(chunk);
    });
  });
}

Status ExtractBudget::Spend(size_t n) {
  if (left_ < 0) return OK();
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(left_)) {
    left_ = 0;
    return Errorf("the archive holds more than {} bytes", max_);
  }
  left_ -= static_cast<int64_t>(n);
  return OK();
}

}  // namespace tavrel
