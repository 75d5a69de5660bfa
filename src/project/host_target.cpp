// The one check every export and download to a path of the user's passes:
// nothing lands in what the project store keeps for itself.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "project/desktop_link.h"
#include "project/internal.h"

namespace tavrel::project {

namespace {

using fileID = std::pair<dev_t, ino_t>;

fileID idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The names the store gives to what it keeps in a project folder.
bool storeName(std::string_view name) {
  return name == kRecordFileName || name == kDesktopLinkFileName || name == kSessionMountsFolder ||
         name == kAreaSessionTraces || name == kAreaPreviews || name == kAreaLogs;
}

// The project folders under the store's root, and what the store keeps in
// each, as the file system names them (links followed).
struct storePlaces {
  std::set<fileID> projects;
  std::set<fileID> kept;
};

storePlaces placesOf(const std::string& root) {
  storePlaces out;
  auto names = ReadDirNames(root);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    const std::string folder = JoinPath(root, name);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.projects.insert(idOf(st));
    for (std::string_view kept : {kRecordFileName, kDesktopLinkFileName, kSessionMountsFolder, kAreaSessionTraces,
                                  kAreaPreviews, kAreaLogs}) {
      if (::stat(JoinPath(folder, kept).c_str(), &st) == 0) out.kept.insert(idOf(st));
    }
  }
  return out;
}

// The folder `path` would be written into: the nearest folder of it that
// exists, with links resolved, and the names of the folders still to be
// made below it (outermost first). Nullopt when the path cannot be looked
// at; the write itself then fails on it.
struct targetFolder {
  std::string existing;
  std::vector<std::string> toMake;
};

std::optional<targetFolder> folderOf(const std::string& path) {
  std::vector<std::string> missing;  // innermost first
  std::string dir = DirName(path);
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
    const std::string parent = DirName(dir);
    if (parent == dir) return std::nullopt;
    missing.push_back(BaseName(dir));
    dir = parent;
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  targetFolder out{real.get(), {}};
  // The folders to make hold no links yet, so ".." among them is the
  // folder above, as the kernel will take it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (*it == "." || it->empty()) continue;
    if (*it != "..") {
      out.toMake.push_back(*it);
    } else if (!out.toMake.empty()) {
      out.toMake.pop_back();
    } else {
      out.existing = DirName(out.existing);
    }
  }
  return out;
}

Error belongsToProjects(std::string_view target) {
  return Errorf("cannot write to {}: the place belongs to Tavrel's projects", Quote(target));
}

}  // namespace

Status Store::CheckHostTarget(std::string_view target) const {
  if (HasControlCharacter(target)) return Errorf("target path holds a control character: {}", Quote(target));
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) return OK();  // no projects yet
  const std::string path(target);
  const storePlaces places = placesOf(root_);
  if (places.projects.empty()) return OK();

  // The file itself, when it is there (a hard link to a record included).
  if (::stat(path.c_str(), &st) == 0 && places.kept.count(idOf(st)) != 0) return belongsToProjects(target);

  std::optional<targetFolder> folder = folderOf(path);
  if (!folder) return OK();
  // Up from the folder: one the store keeps is refused, and so is a
  // project folder whose next name on the way down is one of the store's,
  // made or still to be made.
  std::string below = folder->toMake.empty() ? BaseName(path) : folder->toMake.front();
  for (std::string dir = folder->existing;;) {
    if (::stat(dir.c_str(), &st) == 0) {
      if (places.kept.count(idOf(st)) != 0) return belongsToProjects(target);
      if (places.projects.count(idOf(st)) != 0 && storeName(below)) return belongsToProjects(target);
    }
    const std::string parent = DirName(dir);
    if (parent == dir) break;
    below = BaseName(dir);
    dir = parent;
  }
  return OK();
}

}  // namespace tavrel::project
