// Exports of a project to files the user chose: one area file, a bundle of
// area files, the whole project as an archive; and the ZIP routines the
// support bundle and restore points share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <thread>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "project/archive_internal.h"
#include "project/internal.h"

namespace tavrel::project {

TAVREL_JSON_RECORD(FileSelection, f("area", r.Area, JsonAlways)("areaPath", r.AreaPath, JsonAlways))

// ---- replacing a target whole ----

namespace {

// Whether `name` is ".<something>.<12 hex digits>.tmp".
bool pendingName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kTag = 12;
  if (name.size() < 1 + 1 + 1 + kTag + kSuffix.size() || name[0] != '.' || !HasSuffix(name, kSuffix)) return false;
  std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  if (!IsLowerHex(rest.substr(rest.size() - kTag)) || rest[rest.size() - kTag - 1] != '.') return false;
  return true;
}

// Whether `name` is a pending name followed by "." and six letters or
// digits (the archive writer's own temporary file beside ours).
bool writerTempName(std::string_view name, std::string_view& pending) {
  if (name.size() < 7 || name[name.size() - 7] != '.') return false;
  std::string_view suffix = name.substr(name.size() - 6);
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    return false;
  }
  pending = name.substr(0, name.size() - 7);
  return pendingName(pending);
}

}  // namespace

void removeStaleTemporaries(const std::string& folder) {
  auto names = ReadDirNames(folder);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    std::string_view pending;
    const bool writerTemp = writerTempName(name, pending);
    if (!writerTemp && !pendingName(name)) continue;
    const std::string path = JoinPath(folder, name);
    if (!writerTemp) {
      (void)RemoveIfUnheld(path);
      continue;
    }
    // The writer's file is stale once the pending file it sat beside is:
    // gone, or held by no one (and so removed here too).
    const std::string beside = JoinPath(folder, std::string(pending));
    auto st = Lstat(path);
    if (!st.ok() || !S_ISREG(st->st_mode)) continue;
    if (Lstat(beside).ok() && !RemoveIfUnheld(beside)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Logf("projects: could not remove the stale temporary file {}: {}", path, ErrnoError().message());
    }
  }
}

Result<PendingFile> PendingFile::Create(const std::string& target) {
  const std::string dir = DirName(target);
  removeStaleTemporaries(dir.empty() ? "." : dir);
  // A long name still leaves room for the temporary file's own name.
  const std::string base = CutBytes(BaseName(target), 200);
  for (int attempt = 0;; ++attempt) {
    std::string temp = JoinPath(dir, fmt::format(".{}.{}.tmp", base, RandomHex(6)));
    Result<UniqueFd> fd = CreateHeldFile(temp, kFileMode);
    if (fd.ok()) return PendingFile(target, std::move(temp), fd->release());
    if (!IsErrno(fd.error(), EEXIST) || attempt >= 8) {
      return Wrapf(fd.error(), "create a temporary file for {}", target);
    }
  }
}

void PendingFile::release() {
  // Removed while still locked, so that no sweep sees it unheld.
  if (!done_) ::unlink(temp_.c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  done_ = true;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::move(o.temp_)), fd_(o.fd_), done_(o.done_) {
  o.fd_ = -1;
  o.done_ = true;
}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    release();
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    fd_ = o.fd_;
    done_ = o.done_;
    o.fd_ = -1;
    o.done_ = true;
  }
  return *this;
}

PendingFile::~PendingFile() { release(); }

Status PendingFile::Commit() {
  if (done_) return Errorf("replace {}: already done", target_);
  if (::fchmod(fd_, kFileMode) != 0) return Wrapf(ErrnoError(), "set the mode of {}", target_);
  if (::fsync(fd_) != 0) return Wrapf(ErrnoError(), "sync {}", target_);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    return Wrapf(ErrnoError(), "replace {}", target_);
  }
  done_ = true;
  release();
  if (auto dir = OpenNoFollow(DirName(target_), O_RDONLY | O_DIRECTORY); dir.ok()) {
    (void)::fsync(dir->get());
  }
  return OK();
}

std::string absoluteClean(std::string_view path) {
  const PathPolicy policy = PathPolicy::Host();
  if (policy.IsAbs(path)) return policy.Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return policy.Clean(path);
  return policy.Join(buf, path);
}

std::string targetExtension(std::string_view target) {
  const size_t sep = target.find_last_of("/\\");
  const size_t dot = target.find_last_of('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(target.substr(dot));
}

namespace {

// Whether `a` and `b` name one file: the same path, or the same inode.
bool sameFile(const std::string& a, const std::string& b) {
  if (absoluteClean(a) == absoluteClean(b)) return true;
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

ZipEntryOptions entryOptions(const struct stat& st) {
  ZipEntryOptions o;
  o.mtime = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
  o.mode = st.st_mode & 0777;
  return o;
}

// Adds the tree below `folder` in walk order. Links and special files are
// passed over (an export neither reaches outside the project through a link
// nor blocks on a pipe), as are the paths in `passOver`; with
// `skipSessionMounts`, so is a folder "session-mounts" directly below.
Status addTree(ZipWriter& zw, const std::string& folder, std::string_view prefix,
               const std::vector<std::string>& passOver, bool skipSessionMounts) {
  return WalkTree(folder, [&](const WalkEntry& e) -> Status {
    if (e.type != FileType::Regular && e.type != FileType::Directory) return OK();
    if (!passOver.empty()) {
      const std::string here = absoluteClean(e.path);
      if (std::find(passOver.begin(), passOver.end(), here) != passOver.end()) return OK();
    }
    if (e.type == FileType::Directory) {
      if (skipSessionMounts && e.rel == "session-mounts") return ErrSkipDir();
    }
    const std::string name = prefix.empty() ? e.rel : fmt::format("{}/{}", prefix, e.rel);
    if (e.type == FileType::Directory) return zw.AddDir(name, entryOptions(e.st));
    return writeFileZipEntry(zw, name, e.path, e.st);
  });
}

}  // namespace

Status writeArchive(const std::string& target,
                    const std::function<Status(ZipWriter&, const PendingFile&)>& fill) {
  TAVREL_ASSIGN_OR_RETURN(PendingFile pending, PendingFile::Create(target));
  TAVREL_ASSIGN_OR_RETURN(ZipWriter zw, ZipWriter::Create(pending.Path(), archiveWriterOptions()));
  TAVREL_TRY(fill(zw, pending));
  TAVREL_TRY(zw.Close());
  return pending.Commit();
}

// ---- ZIP routines ----

ZipWriterOptions archiveWriterOptions() {
  ZipWriterOptions o;
  o.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  o.level = 6;
  // The archive goes into the PendingFile itself, never into a second
  // temporary file that an ended process would leave behind.
  o.inPlace = true;
  return o;
}

Status writeJSONZipEntry(ZipWriter& zw, std::string_view name, const Json& value) {
  ZipEntryOptions o;
  o.mode = kFileMode;
  return zw.AddBytes(ReplaceAll(name, "\\", "/"), DumpJson(value, 2) + "\n", o);
}

Status writeFileZipEntry(ZipWriter& zw, std::string_view name, const std::string& source,
                         const struct stat& st) {
  return zw.AddFile(ReplaceAll(name, "\\", "/"), source, entryOptions(st));
}

Status addDirectoryToZip(ZipWriter& zw, const std::string& folder, std::string_view prefix,
                         const std::vector<std::string>& passOver) {
  auto st = Lstat(folder);
  if (!st.ok() && IsErrno(st.error(), ENOENT)) return OK();
  if (st.ok() && !S_ISDIR(st->st_mode)) return OK();  // a link is not followed
  return addTree(zw, folder, prefix, passOver, false);
}

Status zipDirectory(const std::string& folder, const std::string& archive) {
  return writeArchive(archive, [&](ZipWriter& zw, const PendingFile& pending) {
    return addTree(zw, folder, "", {absoluteClean(pending.Path()), absoluteClean(archive)}, false);
  });
}

// ---- the exports ----

Result<std::string> Store::ExportFile(const Context& ctx, std::string_view id, std::string_view area,
                                      std::string_view areaPath, std::string_view target) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  TAVREL_ASSIGN_OR_RETURN(std::string dir, areaDir(area, p));
  TAVREL_ASSIGN_OR_RETURN(std::string source, safeAreaPath(dir, areaPath));
  std::string t = TrimSpace(target);
  if (t.empty()) return Error("target path is required");
  if (IsDirectory(t)) t = JoinPath(t, PathPolicy::Host().Base(source));
  TAVREL_TRY(CheckHostTarget(t));

  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(source));
  if (S_ISDIR(st.st_mode)) return Errorf("source file is a directory: {}", source);
  if (!S_ISREG(st.st_mode)) return Errorf("source file is not a regular file: {}", source);
  if (sameFile(source, t)) return Error("target path must not overwrite the exported source file");

  TAVREL_TRY(MakeDirs(DirName(t), kDirMode));
  TAVREL_ASSIGN_OR_RETURN(PendingFile pending, PendingFile::Create(t));
  TAVREL_TRY(copyFile(source, pending.Path()));
  TAVREL_TRY(pending.Commit());
  return t;
}

Result<std::string> Store::ExportFilesBundle(const Context& ctx, std::string_view id,
                                             const std::vector<FileSelection>& files,
                                             std::string_view target) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  if (files.empty()) return Error("at least one project file is required");
  std::string t = TrimSpace(target);
  if (t.empty()) return Error("target path is required");
  if (!EqualFold(targetExtension(t), ".zip")) t += ".zip";
  TAVREL_TRY(CheckHostTarget(t));
  TAVREL_TRY(MakeDirs(DirName(t), kDirMode));

  struct Planned {
    std::string source;
    std::string name;
    struct stat st;
  };
  std::vector<Planned> planned;
  std::set<std::string> names;
  const PathPolicy policy = PathPolicy::Host();
  for (const auto& sel : files) {
    TAVREL_ASSIGN_OR_RETURN(std::string dir, areaDir(sel.Area, p));
    TAVREL_ASSIGN_OR_RETURN(std::string source, safeAreaPath(dir, sel.AreaPath));
    TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(source));
    if (S_ISDIR(st.st_mode)) {
      return Errorf("project file bundle cannot include directory: {}/{}", sel.Area, sel.AreaPath);
    }
    if (!S_ISREG(st.st_mode)) {
      return Errorf("project file bundle cannot include a link or special file: {}/{}", sel.Area,
                    sel.AreaPath);
    }
    if (sameFile(source, t)) return Error("target path must not overwrite a bundled source file");
    auto rel = policy.Rel(dir, source);
    if (!rel) return Errorf("file path escapes project area: {}", sel.AreaPath);
    std::string name = fmt::format("{}/{}", sel.Area, policy.ToSlash(*rel));
    if (!names.insert(name).second) continue;
    planned.push_back({std::move(source), std::move(name), st});
  }

  TAVREL_TRY(writeArchive(t, [&](ZipWriter& zw, const PendingFile&) -> Status {
    for (const auto& f : planned) TAVREL_TRY(writeFileZipEntry(zw, f.name, f.source, f.st));
    return OK();
  }));
  return t;
}

namespace {

// The record as an archive holds it: the folders and files it names are
// given inside the project, since this computer's paths mean nothing to the
// one that imports it, and the file the project was opened from is left out.
std::string portableRecord(const Project& p, const std::string& root) {
  const PathPolicy policy = PathPolicy::Host();
  Project q = withFolders(policy, "", p);
  for (std::string* v : {&q.SourceFile, &q.CurrentSource}) {
    if (TrimSpace(*v).empty()) continue;
    *v = relativeInside(policy, root, *v).value_or(policy.Base(*v));
  }
  q.OpenedFrom.clear();
  return EncodeProjectFile(q);
}

}  // namespace

Result<std::string> Store::ExportArchive(const Context& ctx, std::string_view id,
                                         std::string_view target) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project p, Get(id));
  if (TrimSpace(target).empty()) return Error("target path is required");
  std::string t(target);
  if (targetExtension(t).empty()) t += ".zip";
  TAVREL_TRY(CheckHostTarget(t));
  const std::string root = PathPolicy::Host().Clean(p.RootDir);
  TAVREL_TRY(MakeDirs(DirName(t), kDirMode));
  // A restore must not move the working area while it is read.
  WorkingAreaLock lock(root);
  (void)recoverProjectFolder(root);
  TAVREL_TRY(writeArchive(t, [&](ZipWriter& zw, const PendingFile& pending) -> Status {
    ZipEntryOptions o;
    o.mode = kFileMode;
    TAVREL_TRY(zw.AddBytes(kRecordFileName, portableRecord(p, root), o));
    return addTree(zw, root, "", {absoluteClean(t), absoluteClean(pending.Path()), absoluteClean(JoinPath(root, kRecordFileName))},
                   true);
  }));
  return t;
}

}  // namespace tavrel::project
