// Restore points: archives of the working area kept in
// session-traces/snapshots, and putting one back.
//
// A restore unpacks the whole archive beside the working area first (so a
// missing, damaged or oversized archive costs the working area nothing),
// then moves the old content out and the new content in, entry by entry,
// so that the working folder itself stays the same folder.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

void moveBack(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const std::string src = JoinPath(from, name);
    const std::string dst = JoinPath(to, name);
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      Logf("projects: could not move {} back to {}: {}", src, dst, ErrnoError().message());
    }
  }
}

// Replaces the content of `working` by that of `staged`.
Status swapContent(const std::string& working, const std::string& staged, const std::string& old) {
  TAVREL_TRY(MakeDirs(working, kDirMode));
  TAVREL_TRY(MakeDirs(old, kDirMode));
  std::vector<std::string> out;
  if (Status s = moveEntries(working, old, out); !s.ok()) {
    moveBack(old, working, out);
    return s;
  }
  std::vector<std::string> in;
  if (Status s = moveEntries(staged, working, in); !s.ok()) {
    moveBack(working, staged, in);
    moveBack(old, working, out);
    return s;
  }
  return OK();
}

}  // namespace

Result<Snapshot> Store::CreateSnapshot(const Context& ctx, std::string_view id,
                                       std::string_view label) const {
  TAVREL_TRY(checkContext(ctx));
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
  const std::string tag = RandomHex(6);
  const std::string staged = JoinPath(p.RootDir, ".restore-" + tag);
  const std::string old = JoinPath(p.RootDir, ".restore-old-" + tag);
  Status swapped = unpackPlan(zr, plan, staged);
  if (swapped.ok()) swapped = swapContent(p.WorkingDir, staged, old);
  (void)RemoveAll(staged);
  if (!swapped.ok()) {
    // Whatever could not be moved back stays here rather than being lost.
    if (::rmdir(old.c_str()) != 0 && errno != ENOENT) {
      Logf("projects: part of the working area stays in {} after a failed restore", old);
    }
    return swapped.error();
  }
  if (Status s = RemoveAll(old); !s.ok()) {
    Logf("projects: the working area before a restore stays in {}: {}", old, s.error().message());
  }

  TAVREL_TRY(Update(id, [](Project&) -> Result<bool> { return true; }));
  return Get(id);
}

}  // namespace tavrel::project
