#include "runner/project_mirror.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/thread.h"
#include "session/project_path.h"

namespace tavrel::runner {
namespace {

constexpr Duration kMirrorInterval = std::chrono::seconds(5);

// The session copies that mirrors of this process hold open, whichever
// runner's session they serve: none of them is stale to any other.
struct openCopies {
  std::mutex mu;
  std::multiset<std::string> paths;  // mu
};

openCopies& liveCopies() {
  static openCopies* copies = new openCopies;  // never destroyed: mirrors may close at exit
  return *copies;
}

void claimCopy(const std::string& copy) {
  std::lock_guard lock(liveCopies().mu);
  liveCopies().paths.insert(path::Clean(copy));
}

void releaseCopy(const std::string& copy) {
  std::lock_guard lock(liveCopies().mu);
  auto& paths = liveCopies().paths;
  if (auto it = paths.find(path::Clean(copy)); it != paths.end()) paths.erase(it);
}

bool copyInUse(const std::string& copy) {
  std::lock_guard lock(liveCopies().mu);
  return liveCopies().paths.contains(path::Clean(copy));
}
// The session's copy keeps the project's modes; what comes back from a
// session gets fixed private ones, as imported files do, whatever mode
// bits the capsule gave it.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSyncedFileMode = 0600;
constexpr mode_t kSyncedFolderMode = 0700;

Time modTime(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

bool vanished(const Error& err) {
  return IsErrno(err, ENOENT) || IsErrno(err, ENOTDIR) || err.Is(ErrIsLink());
}

// Opens the regular file `rel` below `root` without following links. An
// empty fd (and no error) when it vanished or is no longer a regular file
// (O_NONBLOCK: a pipe swapped in after the walk must not hang the open).
Result<UniqueFd> openSource(const std::string& root, const std::string& rel) {
  Result<UniqueFd> fd = OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    if (vanished(fd.error())) return UniqueFd();
    return fd.error();
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", JoinPath(root, rel));
  if (!S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

// Streams `src` into `dst`: a copy-on-write clone where the file system
// offers one, else a plain copy.
Status copyFd(int src, int dst) {
  if (::ioctl(dst, FICLONE, src) == 0) return OK();
  return ReadFdTo(src, [dst](std::string_view chunk) -> Status {
    return WriteAll(dst, chunk) ? OK() : ErrnoError();
  });
}

AtomicWriteOptions syncTemp(Time mtime) {
  AtomicWriteOptions opts;
  opts.tempInfix = ".tavrel-sync-";
  opts.tempSuffix = "";
  opts.mtime = mtime;
  return opts;
}

// The settings file the filter rewrites: cleaned bytes, compared by content.
// One past the limit is left where it is and logged, never loaded.
Status syncRewrittenFile(const std::string& sourceRoot, const std::string& rel,
                         const std::string& targetRoot, const struct stat& info,
                         std::set<std::string>& found, const std::set<std::string>* previous,
                         const runtimeInstalledFilter& filter) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, openSource(sourceRoot, rel));
  if (!fd.valid()) return OK();
  Result<std::string> read = readFdLimited(fd.get(), kRewrittenFileLimit);
  if (!read.ok()) {
    if (read.error().Is(ErrRewrittenFileTooLarge())) {
      Logf("project sync: {} not copied: {}", rel, read.error().message());
      return OK();
    }
    return Wrapf(read.error(), "read {}", JoinPath(sourceRoot, rel));
  }
  const std::string& raw = *read;
  Result<std::string> cleaned = filter.rewrite(raw);
  const std::string& bytes = cleaned.ok() ? *cleaned : raw;
  if (Result<std::string> current = readFileBeneath(targetRoot, rel, kRewrittenFileLimit);
      current.ok() && *current == bytes) {
    return OK();
  }
  found.insert(rel);
  if (previous != nullptr && previous->count(rel) == 0) return OK();
  if (!cleaned.ok()) {
    Logf("project sync: {} copied with the runtime's settings, which Tavrel could not remove: {}",
         rel, cleaned.error().message());
  }
  return writeFileAtomic(targetRoot, rel, bytes, kSyncedFileMode, modTime(info), kSyncedFolderMode);
}

// Compared without following a link: a link in the project is replaced.
bool sameSizeAndTime(const std::string& target, const struct stat& info) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size == info.st_size && st.st_mtim.tv_sec == info.st_mtim.tv_sec &&
         st.st_mtim.tv_nsec == info.st_mtim.tv_nsec;
}

}  // namespace

const Error& ErrRewrittenFileTooLarge() {
  static const Error err("the file is larger than the settings files Tavrel rewrites (16 MiB)");
  return err;
}

Result<std::string> readFdLimited(int fd, int64_t limit) {
  std::string out;
  Status s = ReadFdTo(fd, [&out, limit](std::string_view chunk) -> Status {
    if (static_cast<int64_t>(out.size() + chunk.size()) > limit) return ErrRewrittenFileTooLarge();
    out.append(chunk);
    return OK();
  });
  if (!s.ok()) return s.error();
  return out;
}

Result<std::string> readFileBeneath(const std::string& root, const std::string& rel, int64_t limit) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(root, rel, O_RDONLY | O_NONBLOCK));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", JoinPath(root, rel));
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", JoinPath(root, rel));
  return readFdLimited(fd.get(), limit);
}

Status writeFileAtomic(const std::string& root, const std::string& rel, std::string_view bytes, mode_t perm,
                       Time mtime, mode_t dirMode) {
  return WriteFileAtomicBeneath(
      root, rel, perm, dirMode,
      [bytes](int fd) -> Status { return WriteAll(fd, bytes) ? OK() : ErrnoError(); }, syncTemp(mtime));
}

Status copyFileAtomic(const std::string& sourceRoot, const std::string& rel,
                      const std::string& targetRoot, const struct stat& info, mode_t perm, mode_t dirMode) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd src, openSource(sourceRoot, rel));
  if (!src.valid()) return OK();
  int srcFd = src.get();
  return WriteFileAtomicBeneath(
      targetRoot, rel, perm, dirMode, [srcFd](int fd) { return copyFd(srcFd, fd); },
      syncTemp(modTime(info)));
}

Status removeSessionCopy(const std::string& dir) { return RemoveAll(dir); }

namespace {

// What one pass found different, and, when the copy holds folders deeper
// than a project takes, the error that says what of them stayed behind.
struct syncPass {
  std::set<std::string> found;
  Status notSaved;
};

Result<syncPass> syncPassOver(const std::string& source, const std::string& target,
                              const std::set<std::string>* previous, const runtimeInstalledFilter& filter) {
  syncPass pass;
  std::set<std::string>& found = pass.found;
  Result<std::vector<std::string>> listed = ReadDirNames(source);
  if (!listed.ok()) {
    if (IsErrno(listed.error(), ENOENT)) return pass;
    return listed.error();
  }
  if (listed->empty()) return pass;
  // What lies deeper than a project takes stays in the copy; the first
  // such path and their number are told.
  std::string firstTooDeep;
  size_t tooDeep = 0;

  // Every folder on the way into the project is opened without following
  // links: a link in the project never lets the copy write outside it.
  // What lies behind such a link stays in the copy, logged.
  auto refusedLink = [](const std::string& rel, const Status& s) {
    if (!s.ok() && s.error().Is(ErrIsLink())) {
      Logf("project sync: {} not copied: {}", rel, s.error().message());
      return true;
    }
    return false;
  };
  Status walked = WalkTree(source, [&](const WalkEntry& e) -> Status {
    const std::string t = JoinPath(target, e.rel);
    if (e.type == FileType::Directory) {
      if (filter.skips(e.rel)) return ErrSkipDir();
      Status made = MakeDirsBeneath(target, e.rel, kSyncedFolderMode).error();
      if (refusedLink(e.rel, made)) return ErrSkipDir();
      if (made.ok() && e.depth >= kMaxFolderDepth) {
        Result<std::vector<std::string>> inside = ReadDirNames(e.path);
        if (inside.ok() && !inside->empty()) {
          if (tooDeep++ == 0) firstTooDeep = e.rel + "/" + inside->front();
          return ErrSkipDir();
        }
      }
      return made;
    }
    if (e.type != FileType::Regular) return OK();
    if (session::IsEditorLockFile(e.name)) return OK();
    if (filter.skips(e.rel)) return OK();
    Status s;
    if (filter.rewrites(e.rel)) {
      s = syncRewrittenFile(source, e.rel, target, e.st, found, previous, filter);
    } else {
      if (sameSizeAndTime(t, e.st)) return OK();
      found.insert(e.rel);
      if (previous != nullptr && previous->count(e.rel) == 0) return OK();
      s = copyFileAtomic(source, e.rel, target, e.st, kSyncedFileMode, kSyncedFolderMode);
    }
    if (refusedLink(e.rel, s)) return OK();
    return s;
  });
  if (!walked.ok()) return walked.error();
  if (tooDeep > 0) {
    pass.notSaved = Wrapf(CheckFolderDepth(firstTooDeep).error(), "{} not saved to the project",
                          tooDeep == 1 ? std::string("a folder") : fmt::format("{} folders", tooDeep));
  }
  return pass;
}

}  // namespace

Result<std::set<std::string>> syncChangedFiles(const std::string& source, const std::string& target,
                                               const std::set<std::string>* previous,
                                               const runtimeInstalledFilter& filter) {
  TAVREL_ASSIGN_OR_RETURN(syncPass pass, syncPassOver(source, target, previous, filter));
  if (!pass.notSaved.ok()) return pass.notSaved.error();
  return std::move(pass.found);
}

Status recoverStaleProjectMirrors(const std::string& projectDir, const std::string& mountsDir,
                                  const std::set<std::string>& liveSessionIDs) {
  Result<std::vector<std::string>> names = ReadDirNames(mountsDir);
  if (!names.ok()) {
    if (IsErrno(names.error(), ENOENT)) return OK();
    return names.error();
  }
  for (const auto& name : *names) {
    const std::string stale = JoinPath(mountsDir, name);
    struct stat st;
    if (::lstat(stale.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (liveSessionIDs.count(name) != 0 || copyInUse(stale)) continue;
    TAVREL_TRY(recoverSessionCopy(projectDir, stale));
  }
  return OK();
}

Status recoverSessionCopy(const std::string& projectDir, const std::string& copy) {
  struct stat st;
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OK();
  if (copyInUse(copy)) return OK();
  if (auto synced = syncChangedFiles(copy, projectDir, nullptr, runtimeInstalledFilter{}); !synced.ok()) {
    return Wrapf(synced.error(), "sync {}", copy);
  }
  if (Status s = removeSessionCopy(copy); !s.ok()) return Wrapf(s.error(), "remove {}", copy);
  return OK();
}

std::string sessionMountsDir(const std::string& projectDir) {
  return JoinPath(path::Dir(path::Clean(projectDir)), "session-mounts");
}

std::string sessionCopyDir(const std::string& projectDir, const std::string& sessionID) {
  return JoinPath(sessionMountsDir(projectDir), sessionID);
}

Result<std::shared_ptr<projectMirror>> startProjectMirror(const std::string& projectDir,
                                                          const std::string& sessionID,
                                                          const std::set<std::string>& liveSessionIDs,
                                                          runtimeInstalledFilter filter,
                                                          Clock& clock) {
  // The id names one folder of session-mounts; anything else could make
  // the clearing below reach outside it.
  if (sessionID.empty() || sessionID == "." || sessionID == ".." ||
      sessionID.find_first_of("/\\") != std::string::npos) {
    return Errorf("session id {} cannot name a session copy", Quote(sessionID));
  }
  const std::string project = path::Clean(projectDir);
  const std::string mounts = sessionMountsDir(project);
  const std::string copy = sessionCopyDir(project, sessionID);
  // Claimed before anything else, so that a launch of the project beside
  // this one leaves the copy alone while it is filled.
  claimCopy(copy);
  struct unclaimed {
    const std::string& copy;
    bool keep = false;
    ~unclaimed() {
      if (!keep) releaseCopy(copy);
    }
  } claim{copy};
  if (Status s = recoverStaleProjectMirrors(project, mounts, liveSessionIDs); !s.ok()) {
    return Wrap(s.error(), "recover earlier session copies");
  }
  if (Status s = removeSessionCopy(copy); !s.ok()) return Wrap(s.error(), "clear session copy");

  Status copied = MakeDirs(copy, kFolderMode);
  if (copied.ok()) {
    copied = WalkTree(project, [&](const WalkEntry& e) -> Status {
      if (e.type == FileType::Directory) return MakeDirsBeneath(copy, e.rel, kFolderMode).error();
      if (e.type != FileType::Regular) return OK();
      return copyFileAtomic(project, e.rel, copy, e.st, e.st.st_mode & 0777, kFolderMode);
    });
  }
  if (!copied.ok()) return Wrap(copied.error(), "copy project for the session");

  std::shared_ptr<projectMirror> mirror(new projectMirror(project, copy, std::move(filter), clock));
  claim.keep = true;  // the mirror's now
  mirror->thread_ = StartThread([m = mirror.get()] { m->loop(); });
  return mirror;
}

projectMirror::projectMirror(std::string projectDir, std::string sessionDir,
                             runtimeInstalledFilter filter, Clock& clock)
    : projectDir_(std::move(projectDir)),
      sessionDir_(std::move(sessionDir)),
      filter_(std::move(filter)),
      clock_(clock) {
  std::tie(stop_, stopFunc_) = WithCancel(Background());
}

projectMirror::~projectMirror() {
  stopLoop();
  releaseClaim();
}

void projectMirror::releaseClaim() {
  if (!claimed_.exchange(false)) return;
  releaseCopy(sessionDir_);
}

void projectMirror::stopLoop() {
  stopFunc_();  // cancelling twice is harmless
  std::lock_guard<std::mutex> lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void projectMirror::loop() {
  while (clock_.Sleep(stop_, kMirrorInterval)) {
    if (Status s = syncSettled(); !s.ok()) {
      Logf("project mirror: sync {}: {}", sessionDir_, s.error().message());
    }
  }
}

Status projectMirror::syncSettled() {
  std::lock_guard<std::mutex> lock(mu_);
  TAVREL_ASSIGN_OR_RETURN(syncPass pass, syncPassOver(sessionDir_, projectDir_, &changed_, filter_));
  changed_ = std::move(pass.found);
  return pass.notSaved;
}

Status projectMirror::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  return syncChangedFiles(sessionDir_, projectDir_, nullptr, filter_).error();
}

Status projectMirror::Close() {
  stopLoop();
  // Whatever the last pass gives, the copy is no longer in use: a copy
  // left behind is recovered by the next session of the project.
  struct released {
    projectMirror& m;
    ~released() { m.releaseClaim(); }
  } release{*this};
  if (Status s = Sync(); !s.ok()) {
    return Error::WithPayload(fmt::format("last sync of {}: {}", sessionDir_, s.error().message()), CopyNotSynced{},
                              s.error());
  }
  if (Status s = removeSessionCopy(sessionDir_); !s.ok()) {
    return Wrap(s.error(), "remove session copy");
  }
  return OK();
}

}  // namespace tavrel::runner
