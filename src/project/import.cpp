// Imports of outside work as new projects: project archives (as
// ExportArchive writes them), session archives and session folders.
//
// An archive is untrusted: every entry is checked (type, name, the room it
// needs) before the new project's folder is made, and the files are written
// beneath that folder without following a link at any step.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "project/archive_internal.h"
#include "project/internal.h"

namespace tavrel::project {

namespace {

// Counts bytes of project.json as unpacked: a record of exactly 4194304 bytes is read, one byte
// more is refused.
constexpr int64_t kProjectRecordLimit = 4194304;
// Far above any real project, far below what would fill a disk by surprise.
constexpr int64_t kDefaultImportByteLimit = int64_t{32} << 30;
// Zero means no override. It is atomic, so a test may set it while an import on another thread
// reads it.
std::atomic<int64_t> importLimitOverride{0};

// Compares the whole name, so the caller decides which level counts as the root:
// sessionArchiveStripPrefix passes the full entry name first, then the name without its top
// folder.
bool rootMarker(std::string_view name) {
  return name == "session-document.json" || name == ".session-document.json" ||
         name == "showcase/showcase.json";
}

// The clean "/"-separated path of `joined` below `folder`.
Result<std::string> relBelow(const std::string& folder, const std::string& joined) {
  const PathPolicy policy = PathPolicy::Host();
  auto rel = policy.Rel(folder, joined);
  if (!rel) return Errorf("Rel: can't make {} relative to {}", joined, folder);
  return policy.ToSlash(*rel);
}

}  // namespace

// One shared instance, because ImportArchive compares against it with Is() to tell an archive
// without a record from one whose record is bad.
const Error& errNoProjectJSON() {
  static const Error e("project archive does not contain project.json");
  return e;
}

// The result is above zero whatever the override holds, which is what lets checkUnpackRoom cast it
// to unsigned. Without an override it is 32 << 30, or 34359738368 bytes.
int64_t importByteLimit() {
  const int64_t v = importLimitOverride.load();
  return v > 0 ? v : kDefaultImportByteLimit;
}

void setImportByteLimitForTesting(int64_t limit) { importLimitOverride.store(limit); }

// Drive letters count on every platform, and "C:x" counts as much as "C:/x". The price is that a
// plain name such as "a:b" is refused too.
bool absoluteZipName(std::string_view name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// Backslashes are turned first, so that ".\" and a closing "\" are caught by the two checks after
// it: " .\out\a.txt " becomes "out/a.txt". The result may be empty (from "./" or "/"), and ".."
// stays in place for the callers to deal with.
std::string cleanZipPath(std::string_view name) {
  std::string s = ReplaceAll(TrimSpace(name), "\\", "/");
  if (HasPrefix(s, "./")) s.erase(0, 2);
  if (HasSuffix(s, "/")) s.pop_back();
  return s;
}

// Finds the single folder that wraps a whole session, or "" when there is nothing to strip. With
// "run/session-document.json" and "run/out/a.png" the answer is "run"; add a file "notes.txt" at
// the top and it is "". Folder entries have no say, so planSessionArchive can still meet a folder
// outside the prefix.
std::string sessionArchiveStripPrefix(const std::vector<ZipEntry>& entries) {
  std::string top;
  bool marker = false;
  for (const auto& e : entries) {
    if (e.type == FileType::Directory) continue;
    const std::string name = cleanZipPath(e.name);
    if (name.empty()) continue;
    // A marker at the top means the archive already starts at the session's root.
    if (rootMarker(name)) return "";
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return "";
    const std::string first = name.substr(0, slash);
    // Taking ".." as the wrapper would strip it and turn "../x" into a harmless-looking "x"; with
    // no prefix the name reaches safeAreaPath as it was written. The session's own folders are
    // likewise content, not a wrapper.
    if (first == "." || first == ".." || first == "session-objects" ||
        first == ".session-objects" || first == "showcase") {
      return "";
    }
    if (!top.empty() && first != top) return "";
    top = first;
    // The marker must sit right below the top folder: "run/showcase/showcase.json" counts,
    // "run/a/session-document.json" does not.
    if (rootMarker(std::string_view(name).substr(slash + 1))) marker = true;
  }
  return marker ? top : "";
}

// Both archive imports call this before they make the project folder, so a refusal leaves nothing
// to take back. The total is the sum of the sizes the entries declare, and a total equal to either
// bound passes.
Status checkUnpackRoom(const UnpackPlan& plan, const std::string& dest) {
  const auto limit = static_cast<uint64_t>(importByteLimit());
  if (plan.bytes > limit) {
    return Errorf("the archive unpacks to {} bytes, more than the {} bytes an import may take",
                  plan.bytes, limit);
  }
  TAVREL_ASSIGN_OR_RETURN(uint64_t free, FreeDiskSpace(dest));
  if (plan.bytes > free) {
    return Errorf("the archive unpacks to {} bytes, more than the {} bytes free on the disk",
                  plan.bytes, free);
  }
  return OK();
}

// Writes in plan order and stops at the first error, leaving what is already written;
// intoNewFolder removes it.
Status unpackPlan(ZipReader& zr, const UnpackPlan& plan, const std::string& dest) {
  TAVREL_TRY(MakeDirs(dest, kDirMode));
  const auto& entries = zr.Entries();
  for (const auto& u : plan.entries) {
    if (u.dir) {
      TAVREL_TRY(MakeDirsBeneath(dest, u.rel, kDirMode));
      continue;
    }
    // The folders first, so that they get our mode rather than the writer's.
    TAVREL_TRY(MakeDirsBeneath(dest, path::Dir(u.rel), kDirMode));
    // The index points into this reader's entry list, so the plan must have been made from the
    // same archive.
    const ZipEntry& e = entries[u.index];
    TAVREL_TRY(WriteFileBeneath(dest, u.rel, kFileMode,
                                [&](const ByteSink& sink) { return zr.Read(e, sink); }));
  }
  return OK();
}

// Sticks at the maximum instead of wrapping. With a total of max - 5 and n = 10, a plain sum would
// wrap to 4 and pass checkUnpackRoom; held at max, it is above any limit an int64_t can express.
void addPlanBytes(UnpackPlan& plan, uint64_t n) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  plan.bytes = n > max - plan.bytes ? max : plan.bytes + n;
}

namespace {

// Plans entry `i`, whose name became `rel`: a folder, or a file (written
// only when `keep`); any other type is refused, naming the archive `what`.
Status planEntry(UnpackPlan& plan, size_t i, const ZipEntry& e, const std::string& rel,
                 std::string_view what, const char* escapes, bool keep = true) {
  if (Status deep = CheckFolderDepth(rel); !deep.ok()) return Wrapf(deep.error(), "{} refused", what);
  if (e.type == FileType::Directory) {
    plan.entries.push_back({i, rel, true});
    return OK();
  }
  if (e.type != FileType::Regular) return Errorf("{} contains unsupported file type: {}", what, e.name);
  if (e.encrypted) return Errorf("{} contains an encrypted entry: {}", what, e.name);
  // A file whose name resolves to the destination folder itself has no name to be written under. A
  // folder entry may do so and has returned by now.
  if (rel == ".") return Error(fmt::format(fmt::runtime(escapes), e.name));
  // Comes after the checks, so an entry that is left out can still get the archive refused.
  if (!keep) return OK();
  plan.entries.push_back({i, rel, false});
  addPlanBytes(plan, e.size);
  return OK();
}

// The entries of a project archive below the new project folder.
Result<UnpackPlan> planProjectArchive(const ZipReader& zr, const std::string& folder) {
  UnpackPlan plan;
  const auto& entries = zr.Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // planEntry would refuse a link as well; testing here gives it a message of its own, ahead of
    // any complaint about its name.
    if (e.type == FileType::Symlink) {
      return Errorf("project archive contains unsupported symlink: {}", e.name);
    }
    const std::string name = ReplaceAll(e.name, "\\", "/");
    if (absoluteZipName(name)) return Errorf("file path escapes project: {}", e.name);
    TAVREL_ASSIGN_OR_RETURN(std::string joined, safeProjectPath(folder, name));
    // From here on only the path relative to the folder is used, because unpackPlan writes beneath
    // its destination by relative path.
    TAVREL_ASSIGN_OR_RETURN(std::string rel, relBelow(folder, joined));
    // An imported project starts without a desktop link.
    const bool keep = rel != "desktop-link.json";
    TAVREL_TRY(planEntry(plan, i, e, rel, "project archive", "file path escapes project: {}", keep));
  }
  return plan;
}

// The entries of a session archive below the new working folder.
Result<UnpackPlan> planSessionArchive(const ZipReader& zr, const std::string& working) {
  UnpackPlan plan;
  const auto& entries = zr.Entries();
  // Needs the whole list, since one file outside the wrapper means nothing is stripped from any
  // entry.
  const std::string prefix = sessionArchiveStripPrefix(entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (e.type == FileType::Symlink) {
      return Errorf("session archive contains unsupported symlink: {}", e.name);
    }
    std::string name = cleanZipPath(e.name);
    if (name.empty()) continue;
    if (!prefix.empty()) {
      if (name == prefix) continue;
      // The slash matters: with the prefix "run", "run/a.txt" becomes "a.txt" while a folder
      // "runner" keeps its name.
      if (HasPrefix(name, prefix + "/")) name.erase(0, prefix.size() + 1);
    }
    // Stripping can use up the name: "run//" is cleaned to "run/", which leaves nothing after the
    // prefix.
    if (name.empty()) continue;
    // Tested after stripping, because that can expose a leading slash: "run//etc/x" becomes
    // "/etc/x" and is refused.
    if (absoluteZipName(name)) return Errorf("file path escapes project area: {}", e.name);
    TAVREL_ASSIGN_OR_RETURN(std::string joined, safeAreaPath(working, name));
    TAVREL_ASSIGN_OR_RETURN(std::string rel, relBelow(working, joined));
    TAVREL_TRY(planEntry(plan, i, e, rel, "session archive", "file path escapes project area: {}"));
  }
  return plan;
}

// A new, unsaved record for an imported session.
Result<Project> newImportedSessionProject(const Store& store, std::string_view name,
                                          std::string_view intent) {
  TAVREL_ASSIGN_OR_RETURN(std::string id, newID("proj"));
  std::string n = name.empty() ? std::string("Imported session") : std::string(name);
  TAVREL_ASSIGN_OR_RETURN(n, uniqueProjectName(store, n));
  const Time now = store.Now();
  Project p;
  p.ID = id;
  p.Name = n;
  p.Origin = "tavrel";
  p.CreationIntent = std::string(intent);
  p.CreatedAt = now;
  p.UpdatedAt = now;
  // Sets the folder paths only. Nothing is on disk until createDirs, so the callers can plan and
  // check against these paths first.
  return withFolders(PathPolicy::Host().Join(store.Root(), id), std::move(p));
}

// Saves a new session project, its current source the first working file.
Result<Project> finishSessionProject(const Store& store, Project& p) {
  // A session without a working file is no error; the current source is then left unset.
  if (auto first = firstWorkingFile(p.WorkingDir); first.ok()) p.CurrentSource = *first;
  TAVREL_TRY(saveRecord(store, p));
  return store.Get(p.ID);
}

// Runs `fill` on a new project folder; a failure takes the folder back.
Result<Project> intoNewFolder(const std::string& folder,
                              const std::function<Result<Project>()>& fill) {
  // `folder` must belong to this import alone, since a failure deletes all of it. The result of
  // the removal is dropped so that the caller sees the error from `fill`.
  auto made = fill();
  if (!made.ok()) (void)RemoveAll(folder);
  return made;
}

Result<Project> importSessionArchive(const Store& store, const Context& ctx, ZipReader& zr,
                                     const std::string& path) {
  TAVREL_TRY(checkContext(ctx));
  CreateRequest named;
  named.SourceFilePath = path;
  TAVREL_ASSIGN_OR_RETURN(Project p, newImportedSessionProject(
                                         store, cleanProjectName(defaultProjectName(named)),
                                         "imported-session"));
  TAVREL_ASSIGN_OR_RETURN(UnpackPlan plan, planSessionArchive(zr, p.WorkingDir));
  TAVREL_TRY(checkUnpackRoom(plan, p.RootDir));
  return intoNewFolder(p.RootDir, [&]() -> Result<Project> {
    TAVREL_TRY(createDirs(p));
    TAVREL_TRY(unpackPlan(zr, plan, p.WorkingDir));
    return finishSessionProject(store, p);
  });
}

// Decoded from the same JSON as the project, just to compare its schema version with the newest
// one this code reads.
struct VersionedRecord {
  int64_t SchemaVersion = 0;
};

TAVREL_JSON_READER(VersionedRecord, f("schemaVersion", r.SchemaVersion))

}  // namespace

Result<Project> readProjectArchiveMetadata(ZipReader& zr) {
  const ZipEntry* record = nullptr;
  for (const auto& e : zr.Entries()) {
    // The whole name must match, so a record in a subfolder is not taken; of several matches the
    // first wins.
    if (ReplaceAll(e.name, "\\", "/") == kRecordFileName) {
      record = &e;
      break;
    }
  }
  if (record == nullptr) return errNoProjectJSON();
  std::string text;
  TAVREL_TRY(zr.Read(*record, [&](std::string_view chunk) -> Status {
    // Checked before each append, so the text held in memory stays within the limit whatever size
    // the entry declares.
    if (text.size() + chunk.size() > static_cast<size_t>(kProjectRecordLimit)) {
      return Errorf("project.json in the archive is longer than {} bytes", kProjectRecordLimit);
    }
    text.append(chunk);
    return OK();
  }));
  TAVREL_ASSIGN_OR_RETURN(Json j, ParseJson(text));
  VersionedRecord version;
  TAVREL_TRY(DecodeValue(j, version, ""));
  Project p;
  TAVREL_TRY(DecodeValue(j, p, ""));
  if (version.SchemaVersion > kSchemaVersion) return ErrNewerVersion();
  return p;
}

Result<Project> readProjectArchiveMetadata(const std::string& archive) {
  TAVREL_ASSIGN_OR_RETURN(ZipReader zr, ZipReader::Open(archive));
  return readProjectArchiveMetadata(zr);
}

Result<Project> Store::ImportArchive(const Context& ctx, std::string_view rawPath) const {
  TAVREL_TRY(checkContext(ctx));
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Error("archive path is required");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", path);
  if (S_ISDIR(st.st_mode)) return Errorf("project archive is a directory: {}", path);
  // Opening a pipe, for one, could block without end. stat follows links, so a link to a regular
  // file is accepted.
  if (!S_ISREG(st.st_mode)) return Errorf("project archive is not a regular file: {}", path);

  TAVREL_ASSIGN_OR_RETURN(ZipReader zr, ZipReader::Open(path));
  auto meta = readProjectArchiveMetadata(zr);
  if (!meta.ok()) {
    // Only a missing record makes this a session archive. A damaged or too new record is reported,
    // not imported as a session.
    if (meta.error().Is(errNoProjectJSON())) return importSessionArchive(*this, ctx, zr, path);
    return meta.error();
  }
  Project archived = std::move(meta).value();
  TAVREL_ASSIGN_OR_RETURN(std::string id, newID("proj"));
  const Time now = Now();

  // Kept before withFolders puts the new folders in their place; the file paths in the record
  // still start with these.
  const std::string oldSourceDir = archived.SourceDir;
  const std::string oldWorkingDir = archived.WorkingDir;
  Project p = std::move(archived);
  // A fresh id gives the import its own folder, so the same archive can be imported twice.
  p.ID = id;
  std::string name = cleanProjectName(p.Name);
  if (name.empty()) {
    CreateRequest named;
    named.SourceFilePath = path;
    name = defaultProjectName(named);
  }
  TAVREL_ASSIGN_OR_RETURN(p.Name, uniqueProjectName(*this, name));
  p.CreatedAt = now;
  p.UpdatedAt = now;
  p = withFolders(PathPolicy::Host().Join(Root(), id), std::move(p));
  // A session recorded as running is not running in the imported copy. An end time already
  // recorded is kept.
  for (auto& s : p.Sessions) {
    if (s.Status != "running") continue;
    s.Status = "stopped";
    if (s.EndedAt.IsZero()) s.EndedAt = now;
  }

  TAVREL_ASSIGN_OR_RETURN(UnpackPlan plan, planProjectArchive(zr, p.RootDir));
  TAVREL_TRY(checkUnpackRoom(plan, p.RootDir));
  return intoNewFolder(p.RootDir, [&]() -> Result<Project> {
    TAVREL_TRY(createDirs(p));
    TAVREL_TRY(unpackPlan(zr, plan, p.RootDir));
    TAVREL_TRY(createDirs(p));
    p.SourceFile = rewriteImportedAreaPath(p.SourceFile, oldSourceDir, p.SourceDir);
    // Can only be tested once the files are unpacked. A path that leads to no regular file is
    // cleared, so the record does not point at something absent.
    if (!p.SourceFile.empty() && !IsRegularFile(p.SourceFile)) p.SourceFile.clear();
    p.CurrentSource = rewriteImportedAreaPath(p.CurrentSource, oldWorkingDir, p.WorkingDir);
    if (!p.CurrentSource.empty() && !IsRegularFile(p.CurrentSource)) p.CurrentSource.clear();
    // Must follow unpackPlan, which also writes the archive's own project.json; saved earlier, the
    // new record with its new id would be overwritten.
    TAVREL_TRY(saveRecord(*this, p));
    return Get(id);
  });
}

Result<Project> Store::ImportSessionFolder(const Context& ctx, std::string_view rawPath) const {
  TAVREL_TRY(checkContext(ctx));
  const std::string path = TrimSpace(rawPath);
  if (path.empty()) return Error("session folder path is required");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", path);
  if (!S_ISDIR(st.st_mode)) return Errorf("session folder is not a directory: {}", path);

  const PathPolicy policy = PathPolicy::Host();
  // Cleaning first keeps a closing slash or "." out of the name: "/a/run/." gives "run". If
  // nothing usable is left, newImportedSessionProject supplies a name.
  const std::string name = cleanProjectName(policy.Base(policy.Clean(path)));
  TAVREL_ASSIGN_OR_RETURN(Project p,
                          newImportedSessionProject(*this, name, "imported-session-folder"));
  // Otherwise the copy would walk into the folder it is filling, as when the user picks the
  // projects root or a folder above it.
  if (pathContainsOrEquals(path, p.RootDir)) {
    return Errorf("session folder cannot contain import destination: {}", path);
  }
  return intoNewFolder(p.RootDir, [&]() -> Result<Project> {
    TAVREL_TRY(createDirs(p));
    TAVREL_TRY(copySessionFolder(path, p.WorkingDir));
    return finishSessionProject(*this, p);
  });
}

}  // namespace tavrel::project
