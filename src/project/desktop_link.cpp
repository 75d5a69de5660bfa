/*
 * Keeps a project's document in step with one file outside the project. A small record in the
 * project folder holds the outside path, the document's path in the working folder and the SHA-256
 * of the content last synced. Saving and refreshing hash both sides against that value to tell
 * which one changed, and neither overwrites a side that changed on its own. Content is copied
 * through a temporary file with its hash taken on the way, and the record is written last with
 * that hash.
 */
#include "project/desktop_link.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/showcase.h"
#include "recordfile/recordfile.h"

namespace tavrel::project {

namespace {

// Part of the kept copies' file names and of the pattern that recognises them. After a change
// here, copies with the former name are no longer seen as kept copies.
constexpr std::string_view kProductName = "Brannoc Tavrel";
// Includes the first try, which carries no number.
constexpr int kKeptCopyTries = 1000;

// The mark of an earlier kept copy at the end of a stem, built once at start.
const RE2 kKeptCopyMark(" \\(" + RE2::QuoteMeta(std::string(kProductName)) + "( [0-9]+)?\\)$");

// Only a missing file counts; a refused permission stays an error. Callers pass errors that went
// through Wrapf, so IsErrno has to see the errno beneath the added text.
bool notExist(const Error& e) { return IsErrno(e, ENOENT); }

// Keeps read, write and execute for owner, group and others, and drops the set-ID and sticky bits.
mode_t permissionBits(const struct stat& st) { return st.st_mode & 0777; }

// The outside file's information, links followed.
Result<struct stat> statOutside(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", path);
  return st;
}

// Where a save-back replaces the outside file. The atomic writer renames
// over its target, which would replace a symbolic link itself; the link's
// target is the user's file, so that is what gets replaced.
Result<std::string> replaceTarget(const std::string& path) {
  TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(path));
  // The path itself is not a link, so it is returned unchanged, even if one of its folders is a
  // link.
  if (!S_ISLNK(st.st_mode)) return path;
  // With a null buffer realpath allocates the result, which must be freed once copied. It follows
  // a chain of links to the end and fails if the final file is missing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Wrapf(ErrnoError(), "follow the link {}", path);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::string projectFolderFile(const Project& p, std::string_view name) {
  return PathPolicy::Host().Join(p.RootDir, name);
}

// A regular file opened for reading, links followed (the outside file may
// be one). A fifo or device is refused before anything reads from it.
Result<UniqueFd> openRegular(const std::string& path) {
  // Without O_NONBLOCK, opening a fifo would wait for a writer before its type could be checked.
  // The check uses the open descriptor, so it concerns the very file that will be read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Wrapf(ErrnoError(), "open {}", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", path);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  return fd;
}

// The link's document in the working folder, opened without following a
// link on the way.
Result<UniqueFd> openDocument(const DesktopLink& link, const Project& p) {
  TAVREL_ASSIGN_OR_RETURN(std::string docPath, DesktopDocumentPath(link, p));
  const PathPolicy& policy = PathPolicy::Host();
  // OpenBeneath gets a path relative to the working folder with forward slashes, so the checked
  // full path is turned back into that form.
  const std::string rel = policy.ToSlash(policy.Rel(p.WorkingDir, docPath).value_or(link.Document));
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(p.WorkingDir, rel, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", docPath);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", docPath);
  return fd;
}

Result<std::string> documentSHA256(const DesktopLink& link, const Project& p) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, openDocument(link, p));
  return Sha256FdHex(fd.get(), link.Document);
}

Result<std::string> outsideSHA256(const std::string& path) {
  // Follows links, unlike the hash of the document, because the outside path may be a link to the
  // user's file.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, openRegular(path));
  return Sha256FdHex(fd.get(), path);
}

// Copies `from` (named `name`) to the temporary file `to` in blocks,
// hashing what it reads, then reads the temporary file back: a copy whose
// bytes differ from what was read is refused. Gives the copy's SHA-256.
// Files of any size pass through a fixed buffer.
Result<std::string> copyHashed(int from, const std::string& name, int to) {
  // The target must be empty and open for reading as well as writing, since its whole content is
  // hashed again at the end.
  Sha256 hash;
  Status copied = ReadFdTo(from, [&](std::string_view block) -> Status {
    hash.Update(block);
    if (!WriteAll(to, block)) return ErrnoError();
    return OK();
  });
  if (!copied.ok()) return Wrapf(copied.error(), "copy {}", name);
  const std::string want = hash.HexSum();
  // Writing left the offset at the end of the file; without going back, the second hash would
  // cover no bytes.
  if (::lseek(to, 0, SEEK_SET) != 0) return Wrap(ErrnoError(), "read the copy back");
  TAVREL_ASSIGN_OR_RETURN(std::string got, Sha256FdHex(to, "the copy"));
  if (got != want) return Errorf("the copy of {} does not match what was read", name);
  return want;
}

}  // namespace

// ---- the record ----

TAVREL_JSON_RECORD(DesktopLink,
    f(JsonAlways)("schemaVersion", r.SchemaVersion)("path", r.Path)("document", r.Document)
     ("syncedSha256", r.SyncedSHA256))

Result<std::optional<DesktopLink>> readDesktopLink(const Project& p) {
  // A missing record means the project has no link and gives an empty optional. Other read
  // failures are errors, so a damaged link is not taken for an absent one.
  auto text = recordfile::Read(projectFolderFile(p, kDesktopLinkFileName));
  if (!text.ok()) {
    if (notExist(text.error())) return std::optional<DesktopLink>();
    return Wrapf(text.error(), "read project {}'s {}", p.ID, kDesktopLinkFileName);
  }
  DesktopLink link;
  if (Status s = DecodeJson(*text, link); !s.ok()) {
    return Wrapf(s.error(), "decode project {}'s {}", p.ID, kDesktopLinkFileName);
  }
  // A record from a newer version is refused instead of being used with fields this code may not
  // understand.
  if (link.SchemaVersion > kSchemaVersion) {
    return Wrapf(ErrNewerVersion(), "project {}'s {}", p.ID, kDesktopLinkFileName);
  }
  return std::optional<DesktopLink>(std::move(link));
}

Status writeDesktopLink(std::string_view path, std::string_view document,
                        std::string_view syncedSHA256, const Project& p) {
  // The values are given by position, so they must follow the order of the fields in DesktopLink.
  DesktopLink link{kSchemaVersion, std::string(path), std::string(document),
                   std::string(syncedSHA256)};
  Status s = recordfile::Write(projectFolderFile(p, kDesktopLinkFileName),
                               DumpJson(ToJson(link), 2) + "\n", kFileMode);
  if (!s.ok()) return Wrapf(s.error(), "record project {}'s link to {}", p.ID, path);
  return OK();
}

std::string contentSHA256(std::string_view data) { return Sha256Hex(data); }

// Finds an unused name beside the outside file. For plan.txt it tries the product name in brackets
// before .txt, then the same with 2, 3 and so on. The name is only looked up, not reserved.
Result<std::string> keptCopyPath(std::string_view outsidePath) {
  const std::string path(outsidePath);
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot counts as an extension only after the last separator. In /a.b/plan the dot is at 2 and
  // the separator at 4, so there is no extension.
  const bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : std::string();

  re2::StringPiece mark;
  // Removes the mark of an earlier kept copy so that marks do not pile up. The match points into
  // stem, so its distance from the start is the length to keep. A copy without a number then meets
  // its own name as taken and becomes number 2.
  if (kKeptCopyMark.Match(stem, 0, stem.size(), RE2::UNANCHORED, &mark, 1)) {
    stem.resize(static_cast<size_t>(mark.data() - stem.data()));
  }
  for (int n = 1; n <= kKeptCopyTries; ++n) {
    const std::string label =
        n == 1 ? std::string(kProductName) : fmt::format("{} {}", kProductName, n);
    std::string candidate = fmt::format("{} ({}){}", stem, label, ext);
    struct stat st {};
    // lstat also sees a link whose target is missing, so such a name counts as taken.
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (errno == ENOENT) return candidate;
    return Wrapf(ErrnoError(), "look for a free name beside {}", path);
  }
  return Errorf("no free name beside {} for Tavrel's version after {} tries", path,
                kKeptCopyTries);
}

// ---- paths ----

Result<std::string> desktopDocumentPath(const PathPolicy& policy, const DesktopLink& link,
                                        const Project& p) {
  // The document path comes from a file on disk, so it is checked against the working folder each
  // time it is turned into a full path.
  return safeAreaPath(policy, p.WorkingDir, link.Document);
}

Result<std::string> DesktopDocumentPath(const DesktopLink& link, const Project& p) {
  return desktopDocumentPath(PathPolicy::Host(), link, p);
}

Result<std::string> CurrentSourceWorkingPath(const Project& p) {
  return currentSourceWorkingPath(PathPolicy::Host(), p);
}

Result<std::string> currentSourceWorkingPath(const PathPolicy& policy, const Project& p) {
  auto rel = policy.Rel(p.WorkingDir, p.CurrentSource);
  // A document with no relative path from the working folder, or one that climbs out of it, cannot
  // be linked.
  if (!rel || policy.LeavesUp(*rel)) {
    return Errorf("project {}'s document {} is not among its working files", p.ID,
                  Quote(p.CurrentSource));
  }
  // Stored with forward slashes, the form in which the link record keeps the document.
  return policy.ToSlash(*rel);
}

// ---- operations ----

Result<DesktopLink> LinkDesktopFile(const Store& store, std::string_view projectID,
                                    std::string_view outsidePath) {
  // A blank path would link the project to whatever "." is for the caller.
  if (TrimSpace(outsidePath).empty()) return Error("desktop file path is required");
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  TAVREL_ASSIGN_OR_RETURN(std::string document, CurrentSourceWorkingPath(p));
  // The synced hash is that of the project's document; the outside file is not read here. If their
  // contents differ, the outside file counts as changed from the start and the next refresh can
  // bring it in.
  auto synced = fileSHA256(p.CurrentSource);
  if (!synced.ok()) return Wrapf(synced.error(), "read project {}'s document", p.ID);
  // FindDesktopProject compares cleaned paths as text, so both places must clean in the same way.
  // Links are not resolved.
  const std::string path = PathPolicy::Host().Clean(outsidePath);
  TAVREL_TRY(writeDesktopLink(path, document, *synced, p));
  return DesktopLink{kSchemaVersion, path, document, *synced};
}

Result<std::optional<DesktopLink>> DesktopLinkOf(const Store& store, std::string_view projectID) {
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  return readDesktopLink(p);
}

Result<std::optional<DesktopProject>> FindDesktopProject(const Store& store,
                                                         std::string_view outsidePath) {
  TAVREL_ASSIGN_OR_RETURN(std::vector<Project> projects, store.List());
  const std::string wanted = PathPolicy::Host().Clean(outsidePath);
  for (Project& p : projects) {
    // One link record that cannot be read ends the whole search with an error. Otherwise the first
    // match in list order wins.
    TAVREL_ASSIGN_OR_RETURN(std::optional<DesktopLink> link, readDesktopLink(p));
    if (link && link->Path == wanted) {
      return std::optional<DesktopProject>(DesktopProject{std::move(p), std::move(*link)});
    }
  }
  return std::optional<DesktopProject>();
}

// Gives the result together with the error, so the outcome and file known so far reach the caller
// even on failure. An empty Error means success, including when there was nothing to do.
std::pair<DesktopSaveResult, Error> SaveToDesktop(const Store& store, std::string_view projectID) {
  DesktopSaveResult result;
  auto loaded = store.Get(projectID);
  if (!loaded.ok()) return {result, loaded.error()};
  const Project& p = *loaded;

  result.Outcome = kDesktopSaveNothing;
  auto read = readDesktopLink(p);
  if (!read.ok()) return {result, read.error()};
  if (!*read) return {result, Error()};
  DesktopLink link = std::move(**read);
  result.File = link.Path;

  auto docPath = DesktopDocumentPath(link, p);
  if (!docPath.ok()) return {result, Wrapf(docPath.error(), "read project {}'s document", p.ID)};
  auto localHash = documentSHA256(link, p);
  if (!localHash.ok()) {
    // With no document in the working folder there is nothing to save, and the outside file is
    // left alone.
    if (notExist(localHash.error())) return {result, Error()};
    return {result, Wrapf(localHash.error(), "read project {}'s document", p.ID)};
  }
  // The project's side is unchanged, so the outside file is not even opened; bringing in its
  // changes is the job of RefreshFromDesktop.
  if (*localHash == link.SyncedSHA256) return {result, Error()};

  auto outsideHash = outsideSHA256(link.Path);
  if (!outsideHash.ok()) {
    // A file the user removed or moved is reported, not made again. The link stays as it was.
    if (notExist(outsideHash.error())) {
      result.Outcome = kDesktopSaveFileGone;
      return {result, Error()};
    }
    return {result, Wrapf(outsideHash.error(), "read {}", link.Path)};
  }
  auto info = statOutside(link.Path);
  if (!info.ok()) return {result, Wrapf(info.error(), "read {}", link.Path)};
  // The replacement, or the copy beside it, takes on the outside file's permissions.
  const mode_t perm = permissionBits(*info);

  // The document is copied as it is now; what the copy read is what the
  // link records as synced.
  auto document = openDocument(link, p);
  if (!document.ok()) return {result, Wrapf(document.error(), "read project {}'s document", p.ID)};
  std::string copied;
  // Leaves the hash of the bytes really copied in copied. It can differ from localHash if the
  // document was edited after it was hashed.
  auto copy = [&](int fd) -> Status {
    TAVREL_ASSIGN_OR_RETURN(copied, copyHashed(document->get(), *docPath, fd));
    return OK();
  };
  // With synced hash A and the document now at B, an outside file still at A is replaced; one at C
  // is kept and B goes beside it.
  if (*outsideHash == link.SyncedSHA256) {
    // Only the project changed.
    auto target = replaceTarget(link.Path);
    // A failure to resolve the target takes the same path as a failed write, so both get the same
    // message.
    Status s = target.ok() ? WriteFileAtomicFrom(*target, perm, copy) : Status(target.error());
    if (!s.ok()) return {result, Wrapf(s.error(), "save into {}", link.Path)};
    result.Outcome = kDesktopSaveSaved;
  } else {
    // Both changed: the outside file stays as it is and the project's
    // version goes beside it; later saves go to that copy.
    auto kept = keptCopyPath(link.Path);
    if (!kept.ok()) return {result, kept.error()};
    if (Status s = WriteFileAtomicFrom(*kept, perm, copy); !s.ok()) {
      return {result, Wrapf(s.error(), "keep Tavrel's version beside {}", link.Path)};
    }
    result.Outcome = kDesktopSaveKeptBoth;
    result.KeptAs = *kept;
    // The copy now equals the document, so the link moves to it. The user's own file is no longer
    // linked.
    link.Path = *kept;
  }
  // Comes after the content, so the record does not claim a sync that failed. If this write fails,
  // the outcome still tells what was done to the files.
  Status s = writeDesktopLink(link.Path, link.Document, copied, p);
  return {result, s.ok() ? Error() : s.error()};
}

// Brings outside changes into the project. True means the document was replaced; false means there
// is no link, the outside file is unchanged, or the project has changes of its own.
Result<bool> RefreshFromDesktop(const Store& store, std::string_view projectID) {
  TAVREL_ASSIGN_OR_RETURN(Project p, store.Get(projectID));
  TAVREL_ASSIGN_OR_RETURN(std::optional<DesktopLink> read, readDesktopLink(p));
  if (!read) return false;
  const DesktopLink& link = *read;

  auto outsideHash = outsideSHA256(link.Path);
  // Here a missing outside file is an error, while SaveToDesktop reports it as an outcome.
  if (!outsideHash.ok()) return Wrapf(outsideHash.error(), "read {}", link.Path);
  if (*outsideHash == link.SyncedSHA256) return false;
  auto info = statOutside(link.Path);
  if (!info.ok()) return Wrapf(info.error(), "read {}", link.Path);

  auto docPath = DesktopDocumentPath(link, p);
  if (!docPath.ok()) return Wrapf(docPath.error(), "read project {}'s document", p.ID);
  auto localHash = documentSHA256(link, p);
  // A missing document is accepted: it holds no changes to lose, so it is written again from the
  // outside file.
  if (!localHash.ok() && !notExist(localHash.error())) {
    return Wrapf(localHash.error(), "read project {}'s document", p.ID);
  }
  // Both changed: the project keeps its version.
  if (localHash.ok() && *localHash != link.SyncedSHA256) return false;

  // The document's folders are made inside the working folder only, never
  // through a link found on the way.
  const PathPolicy& policy = PathPolicy::Host();
  // The working folder has to exist first, because the next step makes folders relative to it.
  Status made = MakeDirs(p.WorkingDir, kDirMode);
  if (made.ok()) {
    // The safe-path check above keeps the folder inside the working folder.
    const std::string parent =
        policy.Rel(p.WorkingDir, policy.Clean(*docPath + "/..")).value_or(".");
    // For docs/a.txt the parent is docs; for a document at the top it is ".".
    auto dir = MakeDirsBeneath(p.WorkingDir, policy.ToSlash(parent), kDirMode);
    if (!dir.ok()) made = dir.error();
  }
  if (!made.ok()) return Wrapf(made.error(), "make project {}'s document folder", p.ID);

  // Opened afresh after the earlier hash. The recorded hash comes from the bytes this copy reads,
  // so a change in between is still recorded correctly.
  auto outside = openRegular(link.Path);
  if (!outside.ok()) return Wrapf(outside.error(), "read {}", link.Path);
  const std::string rel = policy.ToSlash(policy.Rel(p.WorkingDir, *docPath).value_or(link.Document));
  std::string copied;
  Status s = WriteFileAtomicBeneath(p.WorkingDir, rel, permissionBits(*info), kDirMode, [&](int fd) -> Status {
    TAVREL_ASSIGN_OR_RETURN(copied, copyHashed(outside->get(), link.Path, fd));
    return OK();
  });
  if (!s.ok()) return Wrapf(s.error(), "bring project {}'s document up to date", p.ID);
  // Until this is written, the old synced hash still stands in the record.
  TAVREL_TRY(writeDesktopLink(link.Path, link.Document, copied, p));
  return true;
}

}  // namespace tavrel::project
