/*
 * Keeps each project as a folder with one JSON record and a set of area folders, and reads,
 * changes, lists and deletes those projects. An id becomes a folder through projectDir; Store::Get
 * decodes the record found there and rebuilds its folder paths from that place. Store::Update
 * holds the folder's lock from the read until saveRecord has written, and the map of locks is
 * shared by the whole process. Store::ResolveFile turns a caller's path into one inside an area by
 * way of safeInside. The file copies share copyBytes and differ in the open flags they hand it.
 */
#include "project/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "project/internal.h"
#include "recordfile/recordfile.h"

namespace tavrel::project {

// ---- records as JSON ----

TAVREL_JSON_RECORD(CapsuleRouting,
    f("requestedCapsuleId", r.RequestedCapsuleID)("resolvedCapsuleId", r.ResolvedCapsuleID)
     ("reason", r.Reason)("sourceFileName", r.SourceFileName)
     ("candidateCapsuleIds", r.CandidateCapsuleIDs))

TAVREL_JSON_RECORD(CapsulePackage,
    f("capsuleId", r.CapsuleID)("provider", r.Provider)("image", r.Image)("state", r.State)
     ("available", r.Available, JsonAlways)("catalogVersion", r.CatalogVersion)
     ("catalogChannel", r.CatalogChannel)("catalogDigest", r.CatalogDigest)("digest", r.Digest)
     ("repoDigest", r.RepoDigest)("imageId", r.ImageID)("sizeBytes", r.SizeBytes)("os", r.OS)
     ("architecture", r.Architecture)("recordedAt", r.RecordedAt, JsonAlways))

TAVREL_JSON_RECORD(SessionSummary,
    f("sessionId", r.SessionID, JsonAlways)("capsuleId", r.CapsuleID, JsonAlways)
     ("capsulePackage", r.CapsulePackage)
     (JsonAlways)("startedAt", r.StartedAt)("endedAt", r.EndedAt)("status", r.Status))

TAVREL_JSON_RECORD(Snapshot,
    f(JsonAlways)("id", r.ID)("name", r.Name)("path", r.Path)("createdAt", r.CreatedAt)
     ("size", r.Size))

TAVREL_JSON_RECORD(Project,
    f(JsonAlways)("id", r.ID)("name", r.Name)("origin", r.Origin)
     (JsonOmitEmpty)("capsuleId", r.CapsuleID)("capsuleRouting", r.CapsuleRouting)
     ("capsulePackage", r.CapsulePackage)("sourceFile", r.SourceFile)
     ("currentSource", r.CurrentSource)("creationIntent", r.CreationIntent)
     ("templateId", r.TemplateID)("prompt", r.Prompt)("parentProjectId", r.ParentProjectID)
     ("parentSnapshotId", r.ParentSnapshotID)
     (JsonAlways)("createdAt", r.CreatedAt)("updatedAt", r.UpdatedAt)("rootDir", r.RootDir)
     ("sourceDir", r.SourceDir)("workingDir", r.WorkingDir)("exportsDir", r.ExportsDir)
     ("previewsDir", r.PreviewsDir)("logsDir", r.LogsDir)("sessionTracesDir", r.SessionTracesDir)
     ("sessions", r.Sessions)
     (JsonOmitEmpty)("snapshots", r.Snapshots)("openedFrom", r.OpenedFrom))

std::string EncodeProjectFile(const Project& p) {
  // The version goes in before the record's fields are copied over it, so a Project field keyed
  // schemaVersion would replace it. saveRecord compares the version in the file on disk with
  // kSchemaVersion before it overwrites anything.
  Json j = Json::object();
  j["schemaVersion"] = kSchemaVersion;
  const Json fields = ToJson(p);
  for (const auto& [key, value] : fields.items()) j[key] = value;
  return DumpJson(j, 2) + "\n";
}

// The quoted keys are the JSON names. Renaming a C++ member leaves the JSON as it was, while
// changing a key changes what readers of that JSON have to look for.
TAVREL_JSON_RECORD(FileEntry,
    f(JsonAlways)("area", r.Area)("path", r.Path)("areaPath", r.AreaPath)("name", r.Name)
     ("size", r.Size)("isDirectory", r.IsDirectory)("modifiedAt", r.ModifiedAt))

TAVREL_JSON_RECORD(CreateRequest,
    f("name", r.Name, JsonAlways)("origin", r.Origin, JsonAlways)("capsuleId", r.CapsuleID)
     ("capsuleRouting", r.CapsuleRouting)("sourceFilePath", r.SourceFilePath)
     ("creationIntent", r.CreationIntent)("templateId", r.TemplateID)("prompt", r.Prompt)
     ("openedFrom", r.OpenedFrom))

TAVREL_JSON_RECORD(ForkRequest,
    f("name", r.Name)("capsuleId", r.CapsuleID)("capsuleRouting", r.CapsuleRouting)
     ("creationIntent", r.CreationIntent)("parentSnapshotId", r.ParentSnapshotID)
     ("currentSourceAreaPath", r.CurrentSourceAreaPath))

TAVREL_JSON_RECORD(LaunchEvent,
    f("projectId", r.ProjectID)("launchId", r.LaunchID)("sessionId", r.SessionID)
     ("capsuleId", r.CapsuleID)("timestamp", r.Timestamp)("source", r.Source)("kind", r.Kind)
     ("phase", r.Phase)("detail", r.Detail)("elapsedMs", r.ElapsedMs)("diagnostics", r.Diagnostics)
     ("traceArea", r.TraceArea)("traceAreaPath", r.TraceAreaPath))

TAVREL_JSON_RECORD(HandoffEvent,
    f("handoffId", r.HandoffID)("timestamp", r.Timestamp)("sourceProjectId", r.SourceProjectID)
     ("sourceSessionId", r.SourceSessionID)("sourceCapsuleId", r.SourceCapsuleID)
     ("targetProjectId", r.TargetProjectID)("targetSessionId", r.TargetSessionID)
     ("targetCapsuleId", r.TargetCapsuleID)("path", r.Path)("size", r.Size)
     ("linkGroupId", r.LinkGroupID)("traceArea", r.TraceArea)("traceAreaPath", r.TraceAreaPath))

const Error& ErrNewerVersion() {
  // One Error object serves the whole process, so the returned reference stays valid after the
  // call.
  static const Error e(
      "this project was saved by a newer Brannoc Tavrel; install the newest Tavrel to change it");
  return e;
}

// Lets a call that was already cancelled stop before it touches the disk. Rename and Delete ask
// once at their start and do not look at the context again.
Status checkContext(const Context& ctx) {
  if (Error e = ctx.Err()) return e;
  return OK();
}

// ---- roots, ids and folders ----

std::string defaultRootFrom(const PathPolicy& policy, std::string_view envRoot,
                            std::string_view home, std::string_view tempDir) {
  // The first non-empty source wins, and envRoot is used exactly as given. With no envRoot and a
  // home of "/h" the root is "/h/Tavrel/Projects"; tempDir counts only when home is empty too.
  if (!envRoot.empty()) return std::string(envRoot);
  if (!home.empty()) return policy.Join(home, "Tavrel", "Projects");
  return policy.Join(tempDir, "Tavrel", "Projects");
}

std::string DefaultRoot() {
  // getenv returns null for an unset variable, and a string_view must not be built from null, so
  // unset and empty both become an empty view. The views point into the environment and are used
  // up before this function returns.
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::string_view temp = env("TMPDIR");
  if (temp.empty()) temp = "/tmp";
  return defaultRootFrom(PathPolicy::Host(), env("TAVREL_PROJECT_ROOT"), env("HOME"), temp);
}

Store::Store(std::string root, ClockFunc clock) : root_(std::move(root)), clock_(std::move(clock)) {
  // An empty clock is replaced here, which is why Now can call clock_ without testing it. Passing
  // a clock fixes the UpdatedAt times that saveRecord writes.
  if (!clock_) clock_ = [] { return Time::Now(); };
}

Time Store::Now() const { return clock_(); }

Store NewStore(std::string_view root) {
  // A root of nothing but spaces counts as not given. Any other root is passed on untrimmed.
  if (TrimSpace(root).empty()) return Store(DefaultRoot());
  return Store(std::string(root));
}

// Maps an id to a direct child of root. Get, Update and Delete all come through here, so what this
// refuses can be neither read nor removed by id.
Result<std::string> projectDir(const PathPolicy& policy, std::string_view root,
                               std::string_view rawID) {
  std::string id = TrimSpace(rawID);
  if (id.empty()) return Error("project id is required");
  // Both separators are refused on every platform, and so is ".." anywhere in the text, which
  // means that "a..b" is no valid id either.
  if (policy.IsAbs(id) || !policy.VolumeName(id).empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || id.find("..") != std::string::npos) {
    return Errorf("invalid project id: {}", id);
  }
  std::string dir = policy.Join(root, id);
  auto rel = policy.Rel(root, dir);
  if (!rel) return Errorf("Rel: can't make {} relative to {}", dir, root);
  // The joined path is checked again as a whole: "." would be the root itself, and Delete on that
  // would remove all projects.
  if (*rel == "." || policy.LeavesUp(*rel)) return Errorf("invalid project id: {}", id);
  return dir;
}

Result<std::string> projectDir(const Store& store, std::string_view id) {
  return projectDir(PathPolicy::Host(), store.Root(), id);
}

// Sets the folder fields from one folder and leaves the others alone. Nothing is created on disk;
// createDirs does that.
Project withFolders(const PathPolicy& policy, std::string_view folder, Project p) {
  p.RootDir = std::string(folder);
  p.SourceDir = policy.Join(folder, kAreaSource);
  p.WorkingDir = policy.Join(folder, kAreaWorking);
  p.ExportsDir = policy.Join(folder, kAreaExports);
  p.PreviewsDir = policy.Join(folder, kAreaPreviews);
  p.LogsDir = policy.Join(folder, kAreaLogs);
  p.SessionTracesDir = policy.Join(folder, kAreaSessionTraces);
  return p;
}

Project withFolders(std::string_view folder, Project p) {
  return withFolders(PathPolicy::Host(), folder, std::move(p));
}

// Makes a record fit the folder it was found in, so a projects root can be moved. With a stored
// root of "/old/p" and a folder of "/new/p", a SourceFile of "/old/p/source/a.txt" becomes
// "/new/p/source/a.txt", while "/other/a.txt" stays as it is.
void locateRecord(const PathPolicy& policy, const std::string& folder, Project& p) {
  // The old root has to be copied before withFolders overwrites RootDir, because the file paths
  // below are measured against it.
  const std::string stored = p.RootDir;
  p = withFolders(policy, folder, std::move(p));
  if (stored.empty() || policy.Clean(stored) == policy.Clean(folder)) return;
  for (std::string* v : {&p.SourceFile, &p.CurrentSource}) {
    if (TrimSpace(*v).empty()) continue;
    if (auto rel = relativeInside(policy, stored, *v)) *v = policy.Join(folder, *rel);
  }
}

// Stops at the first folder that fails and leaves the ones already made in place.
Status createDirs(const Project& p) {
  for (const std::string* dir : {&p.RootDir, &p.SourceDir, &p.WorkingDir, &p.ExportsDir,
                                 &p.PreviewsDir, &p.LogsDir, &p.SessionTracesDir}) {
    TAVREL_TRY(MakeDirs(*dir, kDirMode));
  }
  return OK();
}

// The area names form a closed set. A new area needs a line here, a folder in withFolders and
// createDirs, and a place in the list of Store::ListFiles.
Result<std::string> areaDir(std::string_view area, const Project& p) {
  if (area == kAreaLogs) return p.LogsDir;
  if (area == kAreaSource) return p.SourceDir;
  if (area == kAreaExports) return p.ExportsDir;
  if (area == kAreaWorking) return p.WorkingDir;
  if (area == kAreaPreviews) return p.PreviewsDir;
  if (area == kAreaSessionTraces) return p.SessionTracesDir;
  return Errorf("unknown project file area: {}", area);
}

// ---- safe paths ----

Status CheckPathText(std::string_view given) {
  if (HasControlCharacter(given)) return Errorf("file path holds a control character: {}", Quote(given));
  return OK();
}

namespace {

// Joins a relative path to folder and refuses one that climbs out. "a/../b.txt" is cleaned to
// "b.txt" and accepted, while "../b.txt" is an error. A path that cleans to the folder itself is
// not refused, so a caller that needs a file has to check for that.
Result<std::string> safeInside(const PathPolicy& policy, std::string_view folder,
                               std::string_view given, const char* required,
                               const char* escapes) {
  if (TrimSpace(given).empty()) return Error(required);
  TAVREL_TRY(CheckPathText(given));
  std::string p = policy.FromSlash(given);
  // A leading separator names the folder's own top, as on Windows, where
  // "\notes.txt" is rooted but not absolute.
  if (!policy.IsWindows()) p.erase(0, p.find_first_not_of('/'));
  // Cleaning comes before the tests so that a climb hidden in the middle shows up at the front:
  // "a/../../b" turns into "../b".
  const std::string cleaned = policy.Clean(p);
  // The message is a parameter and not a literal, so fmt cannot check it while compiling and needs
  // fmt::runtime. Each text passed in must have exactly one placeholder for the path.
  auto escape = [&] { return Error(fmt::format(fmt::runtime(escapes), given)); };
  if (policy.IsAbs(cleaned) || !policy.VolumeName(cleaned).empty() || policy.LeavesUp(cleaned)) {
    return escape();
  }
  std::string joined = policy.Join(folder, cleaned);
  auto rel = policy.Rel(folder, joined);
  if (!rel) return Errorf("Rel: can't make {} relative to {}", joined, folder);
  if (policy.LeavesUp(*rel)) return escape();
  return joined;
}

}  // namespace

Result<std::string> safeAreaPath(const PathPolicy& policy, std::string_view areaFolder,
                                 std::string_view areaPath) {
  return safeInside(policy, areaFolder, areaPath, "file path is required",
                    "file path escapes project area: {}");
}

Result<std::string> safeAreaPath(std::string_view areaFolder, std::string_view areaPath) {
  return safeAreaPath(PathPolicy::Host(), areaFolder, areaPath);
}

Result<std::string> safeProjectPath(const PathPolicy& policy, std::string_view projectFolder,
                                    std::string_view relPath) {
  return safeInside(policy, projectFolder, relPath, "project path is required",
                    "file path escapes project: {}");
}

Result<std::string> safeProjectPath(std::string_view projectFolder, std::string_view relPath) {
  return safeProjectPath(PathPolicy::Host(), projectFolder, relPath);
}

// Gives the path below base, or nothing when path is base itself or lies outside. For base "/p",
// "/p/a" gives "a", while "/p" and "/q" give nothing.
std::optional<std::string> relativeInside(const PathPolicy& policy, std::string_view base,
                                          std::string_view path) {
  auto rel = policy.Rel(policy.Clean(base), policy.Clean(path));
  if (!rel || *rel == "." || policy.LeavesUp(*rel)) return std::nullopt;
  return rel;
}

std::optional<std::string> relativeInside(std::string_view base, std::string_view path) {
  return relativeInside(PathPolicy::Host(), base, path);
}

// Unlike relativeInside, this accepts the folder itself. Paths that cannot be related to each
// other count as not contained.
bool pathContainsOrEquals(const PathPolicy& policy, std::string_view folder,
                          std::string_view candidate) {
  auto rel = policy.Rel(folder, candidate);
  if (!rel) return false;
  if (*rel == ".") return true;
  return !policy.LeavesUp(*rel);
}

bool pathContainsOrEquals(std::string_view folder, std::string_view candidate) {
  const PathPolicy policy = PathPolicy::Host();
  std::string cwd;
  // Relative paths are taken from the current directory, which is looked up at most once when that
  // succeeds, so both arguments are measured from the same place. If the lookup fails the answer
  // is false.
  auto absolute = [&](std::string_view p) -> std::optional<std::string> {
    if (policy.IsAbs(p)) return policy.Clean(p);
    if (cwd.empty()) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
      cwd = buf;
    }
    return policy.Join(cwd, p);
  };
  auto f = absolute(folder);
  auto c = absolute(candidate);
  if (!f || !c) return false;
  return pathContainsOrEquals(policy, *f, *c);
}

// ---- files ----

Result<std::vector<FileEntry>> listAreaFiles(std::string_view area, const std::string& folder) {
  std::vector<FileEntry> out;
  auto st = Lstat(folder);
  if (!st.ok()) {
    // An area folder that does not exist is an empty area and not an error, so a project lacking
    // one of its folders can still be listed.
    if (IsErrno(st.error(), ENOENT)) return out;
    return st.error();
  }
  // An area that is a link is not followed, like every other link.
  if (!S_ISDIR(st->st_mode)) return out;
  TAVREL_TRY(WalkTree(folder, [&](const WalkEntry& e) -> Status {
    FileEntry f;
    f.Area = std::string(area);
    f.AreaPath = e.rel;
    // Path carries the area name in front, while AreaPath is relative to the area: "x/y.txt" in
    // area "a" has the Path "a/x/y.txt". ResolveFile expects the AreaPath form.
    f.Path = std::string(area) + "/" + e.rel;
    f.Name = e.name;
    f.Size = static_cast<int64_t>(e.st.st_size);
    f.IsDirectory = e.type == FileType::Directory;
    f.ModifiedAt = Time::FromUnix(e.st.st_mtim.tv_sec, static_cast<int32_t>(e.st.st_mtim.tv_nsec));
    out.push_back(std::move(f));
    return OK();
  }));
  return out;
}

// Empties the folder but keeps it, and creates it when it is missing. The first entry that cannot
// be removed ends the work, with the earlier ones already gone.
Status clearDirectory(const std::string& folder) {
  TAVREL_TRY(MakeDirs(folder, kDirMode));
  TAVREL_ASSIGN_OR_RETURN(auto names, ReadDirNames(folder));
  for (const auto& name : names) TAVREL_TRY(RemoveAll(JoinPath(folder, name)));
  return OK();
}

namespace {

Status writeAllTo(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than it was offered, so the loop drops what was taken and offers
  // the rest: 10 bytes with 4 accepted leave 6. A signal that interrupts before anything is
  // written only causes another try.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "write {}", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OK();
}

// Some file systems report a failed write only at close, so the result is checked here. release
// gives up ownership first, which keeps the descriptor from being closed a second time.
Status closeChecked(UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) return Wrapf(ErrnoError(), "close {}", path);
  return OK();
}

// Copies `source` to `target`. `sourceFlags` and `targetFlags` are added to
// the opens (O_NOFOLLOW, O_EXCL...); `created` learns whether the target was
// opened, so a caller can take back a partial copy of its own.
Status copyBytes(const std::string& source, const std::string& target, int sourceFlags,
                 int targetFlags, bool* created = nullptr) {
  int sfd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | sourceFlags);
  if (sfd < 0) return Wrapf(ErrnoError(), "open {}", source);
  UniqueFd src(sfd);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", source);
  // A directory can be opened for reading, so open alone does not catch it. The check stands
  // before the target is opened, because O_TRUNC would by then have emptied an existing file.
  if (S_ISDIR(st.st_mode)) return Errorf("source file is a directory: {}", source);
  TAVREL_TRY(MakeDirs(DirName(target), kDirMode));
  int tfd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | targetFlags, kFileMode);
  if (tfd < 0) return Wrapf(ErrnoError(), "open {}", target);
  // Set only after the open succeeded. With O_EXCL, a target that already exists leaves it false,
  // and the caller knows that the file belongs to someone else.
  if (created) *created = true;
  UniqueFd dst(tfd);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", source);
    }
    if (n == 0) break;
    TAVREL_TRY(writeAllTo(dst.get(), std::string_view(buf, static_cast<size_t>(n)), target));
  }
  return closeChecked(dst, target);
}

}  // namespace

// Replaces the content in place, so a failure midway leaves a short file. O_NOFOLLOW makes the
// open fail if path itself is a link. The parent folder must exist, since it is not created here
// as it is in copyBytes.
Status writePlainFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) return Wrapf(ErrnoError(), "open {}", path);
  UniqueFd f(fd);
  TAVREL_TRY(writeAllTo(f.get(), data, path));
  return closeChecked(f, path);
}

// Overwrites an existing target and follows links on both sides, as no extra flags are passed.
Result<std::string> copyFile(const std::string& source, const std::string& target) {
  TAVREL_TRY(copyBytes(source, target, 0, 0));
  return target;
}

// Keeps the base name of the source, so a file of that name in the folder is overwritten;
// copyIntoUnique picks a new name instead.
Result<std::string> copyInto(const std::string& source, const std::string& folder) {
  return copyFile(source, JoinPath(folder, PathPolicy::Host().Base(source)));
}

Result<std::string> copyIntoUnique(const std::string& source, const std::string& folder) {
  const std::string name = PathPolicy::Host().Base(source);
  // The name is free when chosen; O_EXCL keeps it so (and never writes
  // through a link that appeared there). Another writer taking it first
  // sends us to the next free name.
  for (int attempt = 0;; ++attempt) {
    TAVREL_ASSIGN_OR_RETURN(std::string target, uniqueTargetPath(folder, name));
    bool created = false;
    Status s = copyBytes(source, target, 0, O_EXCL | O_NOFOLLOW, &created);
    if (s.ok()) return target;
    if (created) ::unlink(target.c_str());  // no half-copied file stays
    // Only a name taken in the meantime is worth another try, and any other error would come back.
    // attempt counts from 0, so the ninth failure is final.
    if (!IsErrno(s.error(), EEXIST) || attempt >= 8) return s.error();
  }
}

// Tries the plain name first and then numbers from 2 up to 1000: "report.txt", "report-2.txt",
// "report-3.txt". The result is free only at the moment of the check, so the caller has to open it
// with O_EXCL to be sure.
Result<std::string> uniqueTargetPath(const std::string& folder, std::string_view name) {
  if (TrimSpace(name).empty() || name == "." || name == "\\" || name == "/") {
    return Error("file name is required");
  }
  const std::string n(name);
  const size_t slash = n.find_last_of('/');
  const size_t dot = n.find_last_of('.');
  // Only the last dot starts the extension, so "a.tar.gz" becomes "a.tar-2.gz". A dot before the
  // last slash belongs to a folder name and is not counted.
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? n.substr(0, dot) : n;
  const std::string ext = hasExt ? n.substr(dot) : std::string();
  for (int i = 1; i <= 1000; ++i) {
    std::string candidate = JoinPath(folder, i == 1 ? n : fmt::format("{}-{}{}", stem, i, ext));
    struct stat st;
    // lstat sees a link even when its goal is gone, so such a name counts as taken. An error other
    // than ENOENT does not prove the name free, and the next one is tried.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return Errorf("could not choose a unique file name for {}", name);
}

// Copies a tree of folders and regular files, and fails on links and other kinds of entry. What
// was copied before an error stays in target, so cleaning up is left to the caller.
Status copySessionFolder(const std::string& source, const std::string& target) {
  const std::string src = PathPolicy::Host().Clean(source);
  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(src));
  if (S_ISLNK(st.st_mode)) return Errorf("session folder contains unsupported symlink: {}", src);
  TAVREL_TRY(MakeDirs(target, kDirMode));
  return WalkTree(src, [&](const WalkEntry& e) -> Status {
    if (e.depth > kMaxFolderDepth) return Wrap(CheckFolderDepth(e.rel).error(), "session folder refused");
    if (e.type == FileType::Symlink) {
      return Errorf("session folder contains unsupported symlink: {}", e.path);
    }
    TAVREL_ASSIGN_OR_RETURN(std::string dest, safeAreaPath(target, e.rel));
    switch (e.type) {
      case FileType::Directory:
        return MakeDirs(dest, kDirMode);
      case FileType::Regular:
        // The entry may have changed since the walk looked at it. O_NOFOLLOW refuses a link put in
        // its place, and O_NONBLOCK keeps the open from waiting forever on a pipe without a
        // writer.
        return copyBytes(e.path, dest, O_NOFOLLOW | O_NONBLOCK, O_NOFOLLOW);
      default:
        return Errorf("session folder contains unsupported file type: {}", e.path);
    }
  });
}

// ---- texts and ids ----

std::string cleanProjectName(std::string_view text) { return CleanText(text, kProjectNameLimit); }

// Turns any text into a name of ASCII letters, digits, "-", "." and "_", at most 128 long. "a/b
// é." first becomes "a-b--." and then "a-b", as dashes and dots are cut from both ends. Text with
// nothing to keep gives an empty string, which callers have to expect.
std::string safeTraceID(std::string_view text) {
  const std::string t = TrimSpace(text);
  std::string out;
  size_t produced = 0;
  for (size_t i = 0; i < t.size() && produced < 128;) {
    size_t n = 1;
    DecodeRune(t, i, n);
    const char c = t[i];
    // A character of several bytes has n above 1 and becomes a single dash, so its bytes are not
    // judged one by one.
    const bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out += keep ? c : '-';
    ++produced;
    i += n;
  }
  const size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return std::string();
  const size_t last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

// A limit of 0 means no limit: the text is then only folded, not shortened.
std::string cleanEventText(std::string_view text, size_t limit) {
  return limit > 0 ? CleanText(text, limit) : FoldSpace(text);
}

Result<std::string> newID(std::string_view prefix) {
  return fmt::format("{}_{}", prefix, RandomHex(8));
}

// ---- the record file and its lock ----

namespace {

// One mutex per project folder, shared by every Store value of the process.
// Entries live while someone holds or waits for them.
class FolderLocks {
 public:
  static FolderLocks& Instance() {
    // The object is never deleted, so locks still work while other static objects are being
    // destroyed at exit.
    static FolderLocks* locks = new FolderLocks();
    return *locks;
  }

  // mu_ guards only the map. The caller locks the returned mutex after mu_ is released, so waiting
  // for one project does not hold up the others.
  std::shared_ptr<std::mutex> For(const std::string& key) {
    std::lock_guard<std::mutex> g(mu_);
    // Expired entries are swept only once the map has passed 256, which keeps the usual lookup
    // short. Entries still in use survive the sweep, so the map can stay above that size.
    if (locks_.size() > 256) {
      for (auto it = locks_.begin(); it != locks_.end();) {
        it = it->second.expired() ? locks_.erase(it) : std::next(it);
      }
    }
    auto& slot = locks_[key];
    // The map holds weak pointers, so the mutex lives as long as some holder keeps the shared one.
    // A new key or an expired entry gives null here and gets a fresh mutex.
    auto m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
    return m;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks_;
};

// The key of a project folder in FolderLocks: its cleaned absolute path.
std::string folderKey(const std::string& folder) {
  const PathPolicy policy = PathPolicy::Host();
  std::string key = policy.Clean(folder);
  if (!policy.IsAbs(key)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) key = policy.Join(buf, key);
  }
  return key;
}

// Locks one project folder for the life of the object, within this process only. The mutex is not
// recursive, so a thread that holds it must not take it again for the same folder.
class ProjectLock {
 public:
  explicit ProjectLock(const std::string& folder) {
    mu_ = FolderLocks::Instance().For(folderKey(folder));
    mu_->lock();
  }
  ~ProjectLock() { mu_->unlock(); }
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;

 private:
  std::shared_ptr<std::mutex> mu_;
};

}  // namespace

// A key no folder path has: a NUL cannot be part of one.
WorkingAreaLock::WorkingAreaLock(const std::string& folder)
    : mu_(FolderLocks::Instance().For(folderKey(folder) + std::string("\0working", 8))), owns_(true) {
  mu_->lock();
}

// Does not wait: owns_ tells whether the lock was won. The length of 8 counts the leading NUL and
// seven letters; without it the text would end at the NUL, and the key would equal that of
// ProjectLock. As it is, one thread can hold both locks. mu_ must be declared before owns_, which
// is initialised from it.
WorkingAreaLock::WorkingAreaLock(const std::string& folder, std::try_to_lock_t)
    : mu_(FolderLocks::Instance().For(folderKey(folder) + std::string("\0working", 8))), owns_(mu_->try_lock()) {}

WorkingAreaLock::~WorkingAreaLock() {
  // After a failed try the mutex belongs to someone else, and unlocking it from here would be
  // undefined behaviour.
  if (owns_) mu_->unlock();
}

// Writes the record with a new UpdatedAt and returns that copy, leaving p untouched. It takes no
// lock, because Update already holds the folder's lock when it calls this.
Result<Project> saveRecord(const Store& store, const Project& p) {
  // Without a folder the record would land wherever the process runs.
  if (TrimSpace(p.RootDir).empty()) return Errorf("project {} has no folder to save into", p.ID);
  const std::string file = PathPolicy::Host().Join(p.RootDir, kRecordFileName);
  // A file with a higher schema version is left alone, since writing it in this version's form
  // could drop fields this code does not know.
  if (recordfile::SchemaVersion(file) > kSchemaVersion) return ErrNewerVersion();
  Project written = p;
  written.UpdatedAt = store.Now();
  TAVREL_TRY(recordfile::Write(file, EncodeProjectFile(written), kFileMode));
  return written;
}

// The stamped copy is dropped here, so the caller's p keeps its old UpdatedAt; Get returns the
// time that was written.
Status Store::Save(const Project& p) const {
  TAVREL_TRY(saveRecord(*this, p));
  return OK();
}

// Takes no lock, which lets Update and Delete call it while they hold one. The folder fields come
// from where the record was found and not from what it says.
Result<Project> Store::Get(std::string_view id) const {
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  TAVREL_ASSIGN_OR_RETURN(std::string text, recordfile::Read(JoinPath(folder, kRecordFileName)));
  Project p;
  Status s = DecodeJson(text, p);
  if (!s.ok()) return Wrapf(s.error(), "project {} has an unreadable {}", id, kRecordFileName);
  locateRecord(PathPolicy::Host(), folder, p);
  return p;
}

// Runs change on a freshly read record under the folder's lock, so two updates in this process
// cannot overwrite each other's work. If change returns false or an error, nothing is written. It
// must not call Update, Rename or Delete for the same project, as that would wait for the lock
// held here.
Result<Project> Store::Update(std::string_view id,
                              const std::function<Result<bool>(Project&)>& change) const {
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  ProjectLock lock(folder);
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  TAVREL_ASSIGN_OR_RETURN(bool changed, change(p));
  if (!changed) return p;
  return saveRecord(*this, p);
}

Result<Project> Store::Rename(const Context& ctx, std::string_view id, std::string_view name) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_TRY(Update(id, [&](Project& p) -> Result<bool> {
    std::string cleaned = cleanProjectName(name);
    // The check is made on the cleaned name, and the error ends Update before the save, so the old
    // name stays on disk.
    if (cleaned.empty()) return Error("project name is required");
    p.Name = std::move(cleaned);
    return true;
  }));
  return Get(id);
}

Status Store::Delete(const Context& ctx, std::string_view id) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(std::string folder, projectDir(*this, id));
  ProjectLock lock(folder);
  // Get must succeed before anything is removed, so a folder without a readable record is refused
  // and left in place.
  TAVREL_TRY(Get(id));
  return RemoveAll(folder);
}

Result<std::vector<Project>> Store::List() const {
  std::vector<Project> out;
  auto names = ReadDirNames(root_);
  if (!names.ok()) {
    // A root that does not exist yet means that there are no projects. Other read errors are
    // passed on, so they are not mistaken for an empty list.
    if (IsErrno(names.error(), ENOENT)) return out;
    return names.error();
  }
  for (const auto& name : *names) {
    struct stat st;
    if (::lstat(JoinPath(root_, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto p = Get(name);
    // One damaged record must not hide the other projects, so it is logged and skipped.
    if (!p.ok()) {
      Logf("projects: {} is left out of the list: {}", name, p.error().message());
      continue;
    }
    out.push_back(std::move(p).value());
  }
  std::sort(out.begin(), out.end(),
            [](const Project& a, const Project& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

Result<std::vector<FileEntry>> Store::ListFiles(std::string_view id) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  std::vector<FileEntry> all;
  for (std::string_view area :
       {kAreaWorking, kAreaSource, kAreaExports, kAreaPreviews, kAreaSessionTraces, kAreaLogs}) {
    TAVREL_ASSIGN_OR_RETURN(std::string dir, areaDir(area, p));
    TAVREL_ASSIGN_OR_RETURN(auto files, listAreaFiles(area, dir));
    all.insert(all.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  // Groups the entries by area and orders them by path within it. Path starts with the area name,
  // so comparing it between areas sorts by that name, and the order of the loop above does not
  // show in the result.
  std::sort(all.begin(), all.end(), [](const FileEntry& a, const FileEntry& b) {
    return a.Area == b.Area ? a.AreaPath < b.AreaPath : a.Path < b.Path;
  });
  return all;
}

// Only works out the path. The file need not exist, so callers have to handle a missing one
// themselves.
Result<std::string> Store::ResolveFile(std::string_view id, std::string_view area,
                                       std::string_view areaPath) const {
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  TAVREL_ASSIGN_OR_RETURN(std::string dir, areaDir(area, p));
  return safeAreaPath(dir, areaPath);
}

// Returns a free name unchanged, or else adds the lowest free number from 2 on: with "Demo" and
// "demo 2" taken, "Demo" gives "Demo 3", as case is ignored. Projects that List leaves out do not
// count as taken.
Result<std::string> uniqueProjectName(const Store& store, std::string_view name) {
  auto projects = store.List();
  if (!projects.ok()) return Wrap(projects.error(), "list projects to name a new one");
  auto taken = [&](std::string_view candidate) {
    for (const auto& p : *projects) {
      if (EqualFold(p.Name, candidate)) return true;
    }
    return false;
  };
  if (!taken(name)) return std::string(name);
  for (uint64_t n = 2;; ++n) {
    const std::string suffix = fmt::format(" {}", n);
    std::string base(name);
    // The base is shortened to make room for the number, not the other way round: " 10" needs 3
    // bytes, so the base keeps at most the limit less 3. Trimming after the cut avoids two spaces
    // before the number.
    if (base.size() + suffix.size() > kProjectNameLimit) {
      base = TrimSpace(CutBytes(base, kProjectNameLimit - suffix.size()));
    }
    std::string candidate = base + suffix;
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace tavrel::project
