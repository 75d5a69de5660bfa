// Restore points: archives of the working area kept in
// session-traces/snapshots, and putting one back.
//
// A restore unpacks the whole archive beside the working area first (so a
// missing, damaged or oversized archive costs the working area nothing),
// then moves the old content out and the new content in, entry by entry,
// so that the working folder itself stays the same folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "project/archive_internal.h"
#include "project/internal.h"

namespace tavrel::project {

namespace {

constexpr std::string_view kSnapshotsFolder = "snapshots";

Result<UnpackPlan> planRestore(const ZipReader& zr, const std::string& working) {
  UnpackPlan plan;
  const auto& entries = zr.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (absoluteZipName(e.name)) return Errorf("file path escapes project area: {}", e.name);
    TAVREL_ASSIGN_OR_RETURN(std::string joined, safeAreaPath(working, e.name));
    auto rel = PathPolicy::Host().Rel(working, joined);
    if (!rel) return Errorf("file path escapes project area: {}", e.name);
    if (Status deep = CheckFolderDepth(*rel); !deep.ok()) return Wrap(deep.error(), "restore point refused");
    if (e.type == FileType::Directory) {
      plan.entries.push_back({i, *rel, true});
      continue;
    }
    if (e.type != FileType::Regular || *rel == ".") {
      return Errorf("restore point contains unsupported entry: {}", e.name);
    }
    plan.entries.push_back({i, *rel, false});
    addPlanBytes(plan, e.size);
  }
  return plan;
}

// Moves every entry of `from` into `to` (same file system). Gives the names
// moved so far with the error, so a caller can move them back.
Status moveEntries(const std::string& from, const std::string& to,
                   std::vector<std::string>& moved) {
  TAVREL_ASSIGN_OR_RETURN(auto names, ReadDirNames(from));
  for (const auto& name : names) {
    const std::string src = JoinPath(from, name);
    const std::string dst = JoinPath(to, name);
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      return Wrapf(ErrnoError(), "move {} to {}", src, dst);
    }
    moved.push_back(name);
  }
  return OK();
}

// Moves `names` from `from` back into `to`; gives whether all of them went.
bool moveBack(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  bool all = true;
  for (const auto& name : names) {
    const std::string src = JoinPath(from, name);
    const std::string dst = JoinPath(to, name);
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      Logf("projects: could not move {} back to {}: {}", src, dst, ErrnoError().message());
      all = false;
    }
  }
  return all;
}

// Moves whatever `from` holds into `to`, keeping an entry whose name `to`
// already has where it is. Gives whether `from` is empty (or gone) after.
bool moveAllInto(const std::string& from, const std::string& to) {
  auto names = ReadDirNames(from);
  if (!names.ok()) return IsErrno(names.error(), ENOENT);
  bool all = true;
  for (const auto& name : *names) {
    const std::string src = JoinPath(from, name);
    const std::string dst = JoinPath(to, name);
    struct stat st;
    if (::lstat(dst.c_str(), &st) == 0) {
      Logf("projects: {} stays where it is: {} is there already", src, dst);
      all = false;
      continue;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      Logf("projects: could not move {} to {}: {}", src, dst, ErrnoError().message());
      all = false;
    }
  }
  return all;
}

void syncFolder(const std::string& folder) {
  if (auto fd = OpenNoFollow(folder, O_RDONLY | O_DIRECTORY); fd.ok()) (void)::fsync(fd->get());
}

// A restore's folders and its journal in the project folder, by tag:
// ".restore-<tag>" the unpacked restore point, ".restore-old-<tag>" the
// working area's content while it is moved aside, ".restore-<tag>.state"
// how far the swap came. The journal says "out" while the old content moves
// out (an ended process is taken back) and "in" once all of it is out and
// the new content moves in (an ended process is finished).
struct RestoreFolders {
  std::string staged, old, journal;
};

constexpr std::string_view kRestorePrefix = ".restore-";
constexpr std::string_view kRestoreOldPrefix = ".restore-old-";
constexpr std::string_view kJournalSuffix = ".state";
constexpr size_t kRestoreTagLength = 12;

RestoreFolders restoreFolders(const std::string& root, std::string_view tag) {
  const std::string t(tag);
  return {JoinPath(root, std::string(kRestorePrefix) + t), JoinPath(root, std::string(kRestoreOldPrefix) + t),
          JoinPath(root, std::string(kRestorePrefix) + t + std::string(kJournalSuffix))};
}

bool restoreTag(std::string_view s) {
  return s.size() == kRestoreTagLength && IsLowerHex(s);
}

Status writeJournal(const RestoreFolders& f, std::string_view phase) {
  return WriteFileAtomic(f.journal, std::string(phase) + "\n", kFileMode);
}

void removeJournal(const RestoreFolders& f) {
  if (::unlink(f.journal.c_str()) != 0 && errno != ENOENT) {
    Logf("projects: could not remove {}: {}", f.journal, ErrnoError().message());
  }
}

// Replaces the content of `working` by that of the staged folder. On
// failure the old content is moved back; what cannot be stays in the old
// folder with its journal, for the next open to take back.
Status swapContent(const std::string& working, const RestoreFolders& f) {
  TAVREL_TRY(MakeDirs(working, kDirMode));
  TAVREL_TRY(writeJournal(f, "out"));
  if (Status s = MakeDirs(f.old, kDirMode); !s.ok()) {
    removeJournal(f);
    return s;
  }
  std::vector<std::string> out;
  if (Status s = moveEntries(working, f.old, out); !s.ok()) {
    if (moveBack(f.old, working, out) && ::rmdir(f.old.c_str()) == 0) removeJournal(f);
    return s;
  }
  syncFolder(f.old);
  syncFolder(working);
  if (Status s = writeJournal(f, "in"); !s.ok()) {
    if (moveBack(f.old, working, out) && ::rmdir(f.old.c_str()) == 0) removeJournal(f);
    return s;
  }
  std::vector<std::string> in;
  if (Status s = moveEntries(f.staged, working, in); !s.ok()) {
    // Back to where the journal said "out", then out of the way again.
    if (moveBack(working, f.staged, in) && writeJournal(f, "out").ok() && moveBack(f.old, working, out) &&
        ::rmdir(f.old.c_str()) == 0) {
      removeJournal(f);
    }
    return s;
  }
  return OK();
}

// Puts one restore that ended half done right, by its journal.
Status recoverRestore(const std::string& working, const RestoreFolders& f) {
  auto phase = ReadFileLimited(f.journal, 64);
  if (!phase.ok()) return Wrapf(phase.error(), "read the restore journal {}", f.journal);
  const std::string p = TrimSpace(*phase);
  if (p != "in" && p != "out") return Errorf("the restore journal {} is not one this version reads", f.journal);
  // "in": every old entry was out, so the restore is finished. "out": the
  // old content goes back, and the restore did not happen.
  const bool finish = p == "in";
  const std::string& keep = finish ? f.staged : f.old;
  const std::string& drop = finish ? f.old : f.staged;
  TAVREL_TRY(MakeDirs(working, kDirMode));
  if (!moveAllInto(keep, working)) {
    return Errorf("a restore that ended half done could not be {}; its files stay in {}",
                  finish ? "finished" : "taken back", keep);
  }
  Logf("projects: {} a restore that ended half done in {}", finish ? "finished" : "took back", working);
  TAVREL_TRY(RemoveAll(keep));
  TAVREL_TRY(RemoveAll(drop));
  removeJournal(f);
  return OK();
}

// Whether a folder holds nothing (a missing one counts as empty).
bool emptyFolder(const std::string& folder) {
  auto names = ReadDirNames(folder);
  return names.ok() ? names->empty() : IsErrno(names.error(), ENOENT);
}

}  // namespace

Status recoverProjectFolder(const std::string& folder) {
  auto names = ReadDirNames(folder);
  if (!names.ok()) return IsErrno(names.error(), ENOENT) ? OK() : names.error();
  const std::string working = JoinPath(folder, kAreaWorking);
  std::vector<std::string> journaled, unpacked, movedAside;
  for (const auto& name : *names) {
    std::string_view n = name;
    if (HasPrefix(n, kRestoreOldPrefix)) {
      if (restoreTag(n.substr(kRestoreOldPrefix.size()))) movedAside.push_back(name.substr(kRestoreOldPrefix.size()));
    } else if (HasPrefix(n, kRestorePrefix) && HasSuffix(n, kJournalSuffix)) {
      n = n.substr(kRestorePrefix.size(), n.size() - kRestorePrefix.size() - kJournalSuffix.size());
      if (restoreTag(n)) journaled.emplace_back(n);
    } else if (HasPrefix(n, kRestorePrefix) && restoreTag(n.substr(kRestorePrefix.size()))) {
      unpacked.push_back(name.substr(kRestorePrefix.size()));
    }
  }
  Status first = OK();
  auto keep = [&](Status s) {
    if (s.ok()) return;
    Logf("projects: {}", s.error().message());
    if (first.ok()) first = std::move(s);
  };
  for (const auto& tag : journaled) keep(recoverRestore(working, restoreFolders(folder, tag)));
  auto journalOf = [&](const std::string& tag) {
    return std::find(journaled.begin(), journaled.end(), tag) != journaled.end();
  };
  // Without a journal, an unpacked restore point never reached the swap.
  for (const auto& tag : unpacked) {
    if (!journalOf(tag)) keep(RemoveAll(restoreFolders(folder, tag).staged));
  }
  // Old content moved aside without a journal (by an earlier version): it
  // goes back when the working area is empty, and is left alone otherwise.
  for (const auto& tag : movedAside) {
    const RestoreFolders f = restoreFolders(folder, tag);
    if (journalOf(tag) || !PathExists(f.old)) continue;
    if (!emptyFolder(working)) {
      Logf("projects: {} holds files from before a restore; the working area is not empty, so they stay", f.old);
      continue;
    }
    if (Status s = MakeDirs(working, kDirMode); !s.ok()) {
      keep(std::move(s));
      continue;
    }
    if (moveAllInto(f.old, working)) {
      Logf("projects: moved the files of an unfinished restore back into {}", working);
      keep(RemoveAll(f.old));
    }
  }
  // Where this program writes archives inside a project; the areas an app
  // writes into (working, source) are its own.
  for (const std::string& dir :
       {JoinPath(folder, kAreaExports), JoinPath(JoinPath(folder, kAreaSessionTraces), kSnapshotsFolder)}) {
    removeStaleTemporaries(dir);
  }
  return first;
}

Status Store::RecoverProject(const Context& ctx, std::string_view id) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  // A working area in use is left to whoever uses it: every restore,
  // restore point and archive export recovers first.
  WorkingAreaLock lock(folder, std::try_to_lock);
  if (!lock.owns()) return OK();
  return recoverProjectFolder(folder);
}

Status Store::RecoverProjects(const Context& ctx) const {
  TAVREL_TRY(checkContext(ctx));
  auto names = ReadDirNames(root_);
  if (!names.ok()) return IsErrno(names.error(), ENOENT) ? OK() : names.error();
  Status first = OK();
  for (const auto& name : *names) {
    auto folder = projectDir(*this, name);
    if (!folder.ok() || !PathExists(JoinPath(*folder, kRecordFileName))) continue;
    WorkingAreaLock lock(*folder);
    if (Status s = recoverProjectFolder(*folder); !s.ok() && first.ok()) first = std::move(s);
  }
  return first;
}

Result<Snapshot> Store::CreateSnapshot(const Context& ctx, std::string_view id,
                                       std::string_view label) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  WorkingAreaLock lock(folder);
  (void)recoverProjectFolder(folder);
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  TAVREL_ASSIGN_OR_RETURN(std::string snapID, newID("snap"));
  const std::string dir = JoinPath(p.SessionTracesDir, kSnapshotsFolder);
  TAVREL_TRY(MakeDirs(dir, kDirMode));
  const std::string file = snapID + ".zip";
  const std::string archive = JoinPath(dir, file);
  TAVREL_TRY(zipDirectory(p.WorkingDir, archive));
  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(archive));

  Snapshot snap;
  snap.ID = snapID;
  snap.Name = TrimSpace(label).empty() ? std::string("Snapshot") : std::string(label);
  snap.Path = fmt::format("{}/{}/{}", kAreaSessionTraces, kSnapshotsFolder, file);
  snap.CreatedAt = Now();
  snap.Size = static_cast<int64_t>(st.st_size);
  TAVREL_TRY(Update(id, [&](Project& q) -> Result<bool> {
    q.Snapshots.push_back(snap);
    return true;
  }));
  return snap;
}

Result<Project> Store::RestoreSnapshot(const Context& ctx, std::string_view id,
                                       std::string_view snapshotID) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  // One restore, restore point or archive export of the project at a time,
  // from the first look at the working area to the last move.
  WorkingAreaLock lock(folder);
  (void)recoverProjectFolder(folder);
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  const Snapshot* snap = nullptr;
  for (const auto& s : p.Snapshots) {
    if (s.ID == snapshotID) {
      snap = &s;
      break;
    }
  }
  if (snap == nullptr) return Errorf("unknown snapshot: {}", snapshotID);
  TAVREL_ASSIGN_OR_RETURN(std::string archive, safeProjectPath(p.RootDir, snap->Path));

  // Everything that can go wrong with the archive happens here, before the
  // working area is touched.
  TAVREL_ASSIGN_OR_RETURN(ZipReader zr, ZipReader::Open(archive));
  TAVREL_ASSIGN_OR_RETURN(UnpackPlan plan, planRestore(zr, p.WorkingDir));
  TAVREL_TRY(checkUnpackRoom(plan, p.RootDir));
  const RestoreFolders f = restoreFolders(p.RootDir, RandomHex(kRestoreTagLength / 2));
  Status swapped = unpackPlan(zr, plan, f.staged);
  if (swapped.ok()) syncFolder(f.staged);
  if (swapped.ok()) swapped = swapContent(p.WorkingDir, f);
  if (!swapped.ok()) {
    // A swap that could not put everything back keeps its folders and its
    // journal for the next open to put right.
    if (PathExists(f.journal)) {
      Logf("projects: a failed restore left {} to be put right when the project is next opened", f.journal);
    } else {
      (void)RemoveAll(f.staged);
    }
    return swapped.error();
  }
  for (const std::string* dir : {&f.staged, &f.old}) {
    if (Status s = RemoveAll(*dir); !s.ok()) {
      Logf("projects: {} stays after a restore: {}", *dir, s.error().message());
    }
  }
  removeJournal(f);

  TAVREL_TRY(Update(id, [](Project&) -> Result<bool> { return true; }));
  return Get(id);
}

}  // namespace tavrel::project
