#include "runner/project_mirror.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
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
  return copyFileAtomicAs(sourceRoot, rel, targetRoot, rel, info, perm, dirMode);
}

Status copyFileAtomicAs(const std::string& sourceRoot, const std::string& rel, const std::string& targetRoot,
                        const std::string& targetRel, const struct stat& info, mode_t perm, mode_t dirMode) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd src, openSource(sourceRoot, rel));
  if (!src.valid()) return OK();
  int srcFd = src.get();
  return WriteFileAtomicBeneath(
      targetRoot, targetRel, perm, dirMode, [srcFd](int fd) { return copyFd(srcFd, fd); },
      syncTemp(modTime(info)));
}

Status removeSessionCopy(const std::string& dir) {
  TAVREL_TRY(RemoveAll(dir));
  // The record of its start goes only with the copy: a copy half removed
  // still has it.
  if (::unlink(sessionStartRecordPath(dir).c_str()) != 0 && errno != ENOENT) {
    return Wrapf(ErrnoError(), "remove {}", sessionStartRecordPath(dir));
  }
  return OK();
}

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

// ---- What a session began with, and its recovery ----

namespace {

// "<copy>.start.json", beside the copy where the capsule never sees it:
// when the session began, and the size and modification time of every
// regular file its copy held then.
struct startedFile {
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
struct sessionStartRecord {
  std::string started;
  std::vector<startedFile> files;
};
TAVREL_JSON_RECORD(startedFile, f("path", r.path)("size", r.size, JsonAlways)("mtimeNs", r.mtimeNs, JsonAlways))
TAVREL_JSON_RECORD(sessionStartRecord, f("started", r.started)("files", r.files))

constexpr std::string_view kStartRecordSuffix = ".start.json";
// A project of a million files fits; the record is never read whole past it.
constexpr int64_t kStartRecordLimit = 256 << 20;

struct fileState {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const fileState&) const = default;
};

fileState stateOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), modTime(st).UnixNano()};
}

// What a kept copy began with; none when its record is missing or cannot
// be read (copies made before records were kept, or a start killed before
// it wrote one).
struct sessionStart {
  Time started;
  std::map<std::string, fileState> files;
};

std::optional<sessionStart> readSessionStart(const std::string& copy) {
  const std::string file = sessionStartRecordPath(copy);
  Result<std::string> text = ReadRegularFileLimited(file, kStartRecordLimit);
  if (!text.ok()) {
    if (!IsErrno(text.error(), ENOENT)) Logf("project recovery: {}: {}", file, text.error().message());
    return std::nullopt;
  }
  sessionStartRecord record;
  Result<Json> j = ParseJson(*text);
  Status read = j.ok() ? FromJson(*j, record) : Status(j.error());
  Result<Time> started = read.ok() ? ParseRFC3339(record.started) : Result<Time>(read.error());
  if (!started.ok()) {
    Logf("project recovery: {} cannot be read, so the copy counts as changed throughout: {}", file,
         started.error().message());
    return std::nullopt;
  }
  sessionStart out{.started = *started, .files = {}};
  for (const startedFile& f : record.files) out.files[f.path] = {f.size, f.mtimeNs};
  return out;
}

bool sameBytes(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  Result<UniqueFd> fa = OpenNoFollow(a, O_RDONLY | O_NONBLOCK);
  Result<UniqueFd> fb = OpenNoFollow(b, O_RDONLY | O_NONBLOCK);
  if (!fa.ok() || !fb.ok()) return false;
  constexpr size_t kChunk = 64 << 10;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (;;) {
    ssize_t na = ::read(fa->get(), ba.data(), kChunk);
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(fb->get(), bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (na == 0) return ::read(fb->get(), bb.data(), 1) == 0;
    if (std::string_view(ba.data(), got) != std::string_view(bb.data(), got)) return false;
  }
}

struct keptBeside {
  std::string rel;
  std::string keptAs;
};

// What a recovery pass did: the files it brought back, those it kept
// beside the project's, and, when something stayed in the copy, the first
// reason and how many stayed.
struct recoveryPass {
  int restored = 0;
  std::vector<keptBeside> kept;
  size_t left = 0;
  Status firstLeft;
};

// One pass of a recovery from a kept copy into the project: what the
// session changed comes back; a project file changed since the session
// began is never replaced, the session's version of it goes beside it.
// What cannot come back (a folder chain deeper than a project takes, a
// file the project holds where the copy has a folder, a failed write)
// stays in the copy and the pass goes on with the rest.
recoveryPass recoverChangedFiles(const std::string& copy, const std::string& project,
                                 const std::optional<sessionStart>& start) {
  recoveryPass pass;
  const runtimeInstalledFilter none;
  auto refusedLink = [](const std::string& rel, const Status& s) {
    if (!s.ok() && s.error().Is(ErrIsLink())) {
      Logf("project recovery: {} not copied: {}", rel, s.error().message());
      return true;
    }
    return false;
  };
  auto stays = [&](Status why) {
    if (pass.left++ == 0) pass.firstLeft = std::move(why);
  };
  // One file of the copy into the project; an error leaves it in the copy.
  auto recoverFile = [&](const WalkEntry& e) -> Status {
    const std::string target = JoinPath(project, e.rel);
    if (sameSizeAndTime(target, e.st)) return OK();
    const fileState session = stateOf(e.st);
    struct stat pst;
    const bool inProject = ::lstat(target.c_str(), &pst) == 0;
    if (!inProject && errno != ENOENT) return Wrapf(ErrnoError(), "stat {}", target);

    bool projectChanged = false;
    if (start) {
      auto began = start->files.find(e.rel);
      // Untouched by the session: whatever the project holds now is newer.
      if (began != start->files.end() && began->second == session) return OK();
      projectChanged = inProject && (began == start->files.end() || !S_ISREG(pst.st_mode) ||
                                     stateOf(pst) != began->second);
    } else {
      // Without the record only the times tell: a project file at least
      // as new as the session's version stays.
      projectChanged = inProject && (!S_ISREG(pst.st_mode) || modTime(pst) >= modTime(e.st));
    }
    if (!projectChanged) {
      Status s = copyFileAtomic(copy, e.rel, project, e.st, kSyncedFileMode, kSyncedFolderMode);
      if (s.ok()) ++pass.restored;
      return refusedLink(e.rel, s) ? OK() : s;
    }
    if (sameBytes(JoinPath(copy, e.rel), target)) return OK();
    const Time when = start ? start->started : modTime(e.st);
    for (int n = 1;; ++n) {
      const std::string besideRel = sessionVersionName(e.rel, when, n);
      const std::string beside = JoinPath(project, besideRel);
      struct stat bst;
      if (::lstat(beside.c_str(), &bst) == 0) {
        if (sameBytes(JoinPath(copy, e.rel), beside)) return OK();  // kept by an earlier try
        continue;
      }
      Status s = copyFileAtomicAs(copy, e.rel, project, besideRel, e.st, kSyncedFileMode, kSyncedFolderMode);
      if (refusedLink(e.rel, s)) return OK();
      TAVREL_TRY(s);
      pass.kept.push_back({e.rel, besideRel});
      return OK();
    }
  };
  Status walked = WalkTree(copy, [&](const WalkEntry& e) -> Status {
    if (e.type == FileType::Directory) {
      if (none.skips(e.rel)) return ErrSkipDir();
      Status made = MakeDirsBeneath(project, e.rel, kSyncedFolderMode).error();
      if (refusedLink(e.rel, made)) return ErrSkipDir();
      if (!made.ok()) {
        stays(Wrapf(made.error(), "{}", e.rel));
        return ErrSkipDir();
      }
      if (e.depth >= kMaxFolderDepth) {
        Result<std::vector<std::string>> inside = ReadDirNames(e.path);
        if (inside.ok() && !inside->empty()) {
          stays(CheckFolderDepth(e.rel + "/" + inside->front()));
          return ErrSkipDir();
        }
      }
      return OK();
    }
    if (e.type != FileType::Regular || session::IsEditorLockFile(e.name) || none.skips(e.rel)) return OK();
    if (Status s = recoverFile(e); !s.ok()) stays(Wrapf(s.error(), "{}", e.rel));
    return OK();
  });
  if (!walked.ok()) stays(walked);
  return pass;
}

}  // namespace

std::string sessionStartRecordPath(const std::string& copy) {
  return path::Clean(copy) + std::string(kStartRecordSuffix);
}

Status writeSessionStart(const std::string& copy, Time started) {
  sessionStartRecord record{.started = FormatRFC3339Nano(started), .files = {}};
  Status walked = WalkTree(copy, [&](const WalkEntry& e) -> Status {
    if (e.type == FileType::Regular) {
      const fileState st = stateOf(e.st);
      record.files.push_back({e.rel, st.size, st.mtimeNs});
    }
    return OK();
  });
  if (!walked.ok()) return walked;
  return WriteFileAtomic(sessionStartRecordPath(copy), DumpJson(ToJson(record)) + "\n", 0600);
}

std::string sessionVersionName(const std::string& rel, Time started, int n) {
  const std::string dir = path::Dir(rel);
  const std::string base = path::Base(rel);
  // The extension stays last so that the file still opens with its app; a
  // leading dot is part of the name, not an extension.
  const size_t dot = base.rfind('.');
  const bool hasExt = dot != std::string::npos && dot > 0;
  std::string stem = hasExt ? base.substr(0, dot) : base;
  std::string ext = hasExt ? base.substr(dot) : "";
  const CalendarTime c = LocalCalendar(started);
  std::string note = fmt::format(" (from an unsaved session {:04d}-{:02d}-{:02d} {:02d}-{:02d}", c.year, c.month,
                                 c.day, c.hour, c.minute);
  if (n > 1) note += fmt::format(", {}", n);
  note += ")";
  // Within the 255 bytes a file name may have.
  constexpr size_t kNameMax = 255;
  if (ext.size() > 32) {
    stem += ext;
    ext.clear();
  }
  if (stem.size() + note.size() + ext.size() > kNameMax) stem = CutBytes(stem, kNameMax - note.size() - ext.size());
  const std::string name = stem + note + ext;
  return dir == "." ? name : JoinPath(dir, name);
}

Status recoverStaleProjectMirrors(const std::string& projectDir, const std::string& mountsDir,
                                  const std::set<std::string>& liveSessionIDs, std::vector<std::string>* notices) {
  Result<std::vector<std::string>> names = ReadDirNames(mountsDir);
  if (!names.ok()) {
    if (IsErrno(names.error(), ENOENT)) return OK();
    return names.error();
  }
  for (const auto& name : *names) {
    const std::string stale = JoinPath(mountsDir, name);
    struct stat st;
    if (::lstat(stale.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // The start record of a copy that is gone goes too.
      if (S_ISREG(st.st_mode) && name.ends_with(kStartRecordSuffix)) {
        const std::string id = name.substr(0, name.size() - kStartRecordSuffix.size());
        const std::string copy = JoinPath(mountsDir, id);
        struct stat cst;
        if (!id.empty() && liveSessionIDs.count(id) == 0 && !copyInUse(copy) && ::lstat(copy.c_str(), &cst) != 0 &&
            errno == ENOENT) {
          (void)::unlink(stale.c_str());
        }
      }
      continue;
    }
    if (liveSessionIDs.count(name) != 0 || copyInUse(stale)) continue;
    // A copy that cannot come back whole stays, with its start record, for
    // a later try; the project opens all the same.
    if (Status s = recoverSessionCopy(projectDir, stale, notices); !s.ok()) {
      Logf("project {}: what session {} did not save stays in its copy: {}", projectDir, name, s.error().message());
    }
  }
  return OK();
}

Status recoverSessionCopy(const std::string& projectDir, const std::string& copy, std::vector<std::string>* notices) {
  struct stat st;
  if (::lstat(copy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OK();
  if (copyInUse(copy)) return OK();
  const std::optional<sessionStart> start = readSessionStart(copy);
  recoveryPass pass = recoverChangedFiles(copy, projectDir, start);
  auto tell = [notices](std::string line) {
    if (notices != nullptr) notices->push_back(std::move(line));
  };
  // What the user finds in the project and did not put there is told: a
  // line a file in the log, and a sentence to the user.
  const std::string session = path::Base(copy);
  if (pass.restored > 0) {
    Logf("project {}: {} {} of session {}, which was not saved when it ended, brought back", projectDir,
         pass.restored, pass.restored == 1 ? "file" : "files", session);
    tell(fmt::format("Tavrel brought back {} that an earlier session of this project changed and did not save.",
                     pass.restored == 1 ? std::string("1 file") : fmt::format("{} files", pass.restored)));
  }
  for (const keptBeside& k : pass.kept) {
    Logf("project {}: {} changed in the project after session {} began, which was not saved when it ended; that "
         "session's version is kept beside it as {}",
         projectDir, Quote(k.rel), session, Quote(k.keptAs));
    tell(fmt::format("Tavrel kept an earlier unsaved session's version of {} beside it as \"{}\".", k.rel,
                     path::Base(k.keptAs)));
  }
  if (pass.left > 0) {
    tell(fmt::format("Tavrel could not bring back everything an earlier session of this project did not save; "
                     "the rest stays in \"{}\".",
                     copy));
    return Wrapf(pass.firstLeft.error(), "sync {}: {} left in the copy, the first", copy,
                 pass.left == 1 ? std::string("1 entry") : fmt::format("{} entries", pass.left));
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
  std::vector<std::string> recovered;
  if (Status s = recoverStaleProjectMirrors(project, mounts, liveSessionIDs, &recovered); !s.ok()) {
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
  // What the session begins with, also for a partial copy: a recovery
  // brings back only what the session changed. Without it a recovery
  // goes by the files' times alone.
  if (Status rec = writeSessionStart(copy, clock.Now()); !rec.ok()) {
    Logf("project mirror: record the start of {}: {}", copy, rec.error().message());
  }
  if (!copied.ok()) return Wrap(copied.error(), "copy project for the session");

  std::shared_ptr<projectMirror> mirror(new projectMirror(project, copy, std::move(filter), clock));
  mirror->recoveryNotices_ = std::move(recovered);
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
  // A failure that stays (a chain too deep to save) is logged when it
  // first comes and when it changes, not on every pass.
  while (clock_.Sleep(stop_, kMirrorInterval)) {
    Status s = syncSettled();
    if (s.ok()) {
      if (!lastLoopError_.empty()) Logf("project mirror: sync {} works again", sessionDir_);
      lastLoopError_.clear();
      continue;
    }
    if (s.error().message() == lastLoopError_) continue;
    lastLoopError_ = s.error().message();
    Logf("project mirror: sync {}: {}", sessionDir_, lastLoopError_);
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
