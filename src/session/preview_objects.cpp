/*
 * Lists and opens the session files a project preview may read, exports files kept by captured
 * states, and picks names for saved files. Preview access goes through one name test,
 * IsPreviewObjectPath, followed by checks that what lies on disk is a regular file and not a link.
 * An export finds the record in the session document, resolves its blob, settles the target and
 * only then copies through a temporary file. Nothing is cached: each call looks at the disk again.
 */
#include "session/preview_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "session/captured_states_internal.h"
#include "session/project_path.h"

namespace tavrel::session {

// Both keys are written even when empty or zero, so an empty file still shows its size.
TAVREL_JSON_RECORD(PreviewObject,
    f("path", r.Path, JsonAlways)("sizeBytes", r.SizeBytes, JsonAlways))

const tavrel::Error& ErrNotPreviewObject() {
  // One shared instance, created on first use, which notPreviewObject sets as the cause of its
  // errors so that callers can recognise them whatever the detail says.
  static const tavrel::Error e("not a project preview object");
  return e;
}

namespace {

// "not a project preview object: <detail>", wrapping the sentinel.
tavrel::Error notPreviewObject(std::string_view detail) {
  return tavrel::Error::WithCause(fmt::format("{}: {}", ErrNotPreviewObject().message(), detail),
                                  ErrNotPreviewObject());
}

std::string objectsPrefix() { return std::string(kSessionObjectsDir) + "/"; }

}  // namespace

bool IsPreviewObjectPath(std::string_view name) {
  if (name == kHiddenSessionDocument) return true;
  const std::string prefix = objectsPrefix();
  size_t slash = name.rfind('/');
  // The last slash must be the one that ends the prefix, which rules out deeper folders. With a
  // prefix "a/b/" of length 4, "a/b/x" has its last slash at 3 and passes, while "a/b/c/x" has it
  // at 5 and fails.
  if (slash == std::string_view::npos || slash + 1 != prefix.size()) return false;
  return name.substr(0, slash + 1) == prefix && isSessionObjectName(name.substr(slash + 1));
}

Result<FileSize> regularFileSize(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a link counts as not regular. A missing file is an ordinary
  // answer here, not an error; other failures are reported.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return FileSize{};
    return Wrapf(ErrnoError(), "read {}", BaseName(path));
  }
  if (!S_ISREG(st.st_mode)) return FileSize{};
  return FileSize{static_cast<int64_t>(st.st_size), true};
}

Result<std::vector<PreviewObject>> PreviewObjects(const std::string& workingArea) {
  std::vector<PreviewObject> out;
  TAVREL_ASSIGN_OR_RETURN(FileSize doc, regularFileSize(JoinPath(workingArea, kHiddenSessionDocument)));
  // Without the document the list is empty, even if object files are present.
  if (!doc.Regular) return out;
  out.push_back({std::string(kHiddenSessionDocument), doc.Size});

  const std::string dir = JoinPath(workingArea, kSessionObjectsDir);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return Wrap(ErrnoError(), "read the project's session objects");
  }
  if (!S_ISDIR(st.st_mode)) return out;  // a link to a folder is no folder here
  Result<std::vector<std::string>> names = ReadDirNames(dir);
  if (!names.ok()) return Wrap(names.error(), "read the project's session objects");
  // Foreign names, folders and links are skipped silently. A failing lstat ends the whole call, so
  // a returned list is never short because of a read error.
  for (const std::string& name : *names) {
    if (!isSessionObjectName(name)) continue;
    struct stat entry;
    if (::lstat(JoinPath(dir, name).c_str(), &entry) != 0) {
      return Wrapf(ErrnoError(), "read session object {}", name);
    }
    if (!S_ISREG(entry.st_mode)) continue;
    out.push_back({objectsPrefix() + name, static_cast<int64_t>(entry.st_size)});
  }
  // Directory order isn't defined; sorting by path, document included, gives the same list for the
  // same files.
  std::sort(out.begin(), out.end(), [](const PreviewObject& a, const PreviewObject& b) { return a.Path < b.Path; });
  return out;
}

Result<UniqueFd> OpenPreviewObject(const std::string& workingArea, std::string_view name) {
  if (!IsPreviewObjectPath(name)) return notPreviewObject(Quote(name));
  const std::string shown(name);
  // The document isn't in the objects folder, so the folder check applies to objects only.
  if (name != kHiddenSessionDocument) {
    Result<struct stat> dir = Lstat(JoinPath(workingArea, kSessionObjectsDir));
    if (!dir.ok()) return Wrapf(dir.error(), "open preview object {}", shown);
    if (!S_ISDIR(dir->st_mode)) return notPreviewObject(fmt::format("{} is not a directory", kSessionObjectsDir));
  }
  // This result is kept: its device and inode are compared with those of the opened file below.
  Result<struct stat> seen = Lstat(JoinPath(workingArea, name));
  if (!seen.ok()) return Wrapf(seen.error(), "open preview object {}", shown);
  if (!S_ISREG(seen->st_mode)) return notPreviewObject(fmt::format("{} is not a regular file", shown));

  // Opened one folder at a time without following links; O_NONBLOCK keeps
  // a pipe swapped in after the check from hanging the open.
  Result<UniqueFd> fd = OpenBeneath(workingArea, name, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return Wrapf(fd.error(), "open preview object {}", shown);
  // Asks the descriptor, not the path, so the answer concerns the file really opened. A different
  // device or inode means the name was given to another file between the check and the open.
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return Wrapf(ErrnoError(), "open preview object {}", shown);
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen->st_dev || opened.st_ino != seen->st_ino) {
    return notPreviewObject(fmt::format("{} changed while it was opened", shown));
  }
  // Non-blocking mode was wanted only for the open; the caller gets a descriptor that blocks as
  // usual. A failure to change it is ignored.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return std::move(*fd);
}

// ---- kept-file export ----

Result<SessionCaptureFile> captureOutputFile(std::string_view captureID, std::string_view filePath,
                                             const SessionDocument& doc) {
  const SessionCapture* found = nullptr;
  // Captures is searched before ActiveCaptureBuffer, so it wins if both hold the id. The inner
  // break leaves only one list, hence the second test after it.
  for (const auto* list : {&doc.Captures, &doc.ActiveCaptureBuffer}) {
    for (const SessionCapture& c : *list) {
      if (c.ID == captureID) {
        found = &c;
        break;
      }
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) return Errorf("no captured state {}", captureID);
  for (const SessionCaptureFile& f : found->OutputFiles) {
    if (f.Path != filePath) continue;
    // A listed file may have no stored copy. That gets its own message, so it can be told from a
    // path the state never had.
    if (TrimSpace(f.Blob).empty()) return Errorf("captured state {} kept no copy of {}", captureID, filePath);
    return f;
  }
  return Errorf("captured state {} has no file {}", captureID, filePath);
}

namespace {

// Copies the opened blob to `target` through a temporary file beside it,
// checked against `recordedDigest` (blank: not checked) before the rename.
Status copyCheckedBlob(const ProjectBlobPath& blobPath, const std::string& target, const std::string& recordedDigest) {
  TAVREL_ASSIGN_OR_RETURN(OpenBlob blob, openProjectBlob(blobPath));
  if (S_ISDIR(blob.St.st_mode)) return Error("its copy is a folder");
  if (!S_ISREG(blob.St.st_mode)) return Error("its copy is not a regular file");
  struct stat targetSt;
  // stat follows links, so a link to the blob, or a second hard link of it, is recognised as the
  // same file. A target that doesn't exist fails stat and passes this check.
  if (::stat(target.c_str(), &targetSt) == 0 && targetSt.st_dev == blob.St.st_dev &&
      targetSt.st_ino == blob.St.st_ino) {
    return Error("the target is the captured state's own copy");
  }

  // The temporary file shares the target's folder because rename works only within one file
  // system. A bare file name means the current folder.
  std::string dir = DirName(target);
  if (dir.empty()) dir = ".";
  std::string tempPath;
  UniqueFd temp;
  for (int attempt = 0; attempt < 100 && !temp.valid(); ++attempt) {
    tempPath = JoinPath(dir, "." + BaseName(target) + ".tavrel-download-" + RandomHex(6));
    // O_EXCL refuses a name that already exists instead of overwriting it; only that case tries
    // another random suffix, up to 100 times.
    int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp.reset(fd);
    } else if (errno != EEXIST) {
      return Wrapf(ErrnoError(), "create a temporary file in {}", dir);
    }
  }
  if (!temp.valid()) return Errorf("create a temporary file in {}: too many attempts", dir);

  // From here on every failure removes the temporary file.
  auto fail = [&](tavrel::Error err) -> Status {
    // Closed before the removal. If the removal fails too, the message names the leftover file and
    // the first error stays as the cause.
    temp.reset();
    if (::unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
      tavrel::Error removal = ErrnoError();
      return tavrel::Error::WithCause(fmt::format("{} (and the partial copy at {} could not be removed: {})",
                                                  err.message(), tempPath, removal.message()),
                                      err);
    }
    return err;
  };

  Sha256 digest;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(blob.Fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Wrapf(ErrnoError(), "read {}", blobPath.Abs));
    }
    if (n == 0) break;
    // The hash is taken from the same bytes that are written, so it vouches for the copy without
    // reading the blob twice.
    digest.Update(buf, static_cast<size_t>(n));
    if (!WriteAll(temp.get(), std::string_view(buf, static_cast<size_t>(n)))) {
      return fail(Wrapf(ErrnoError(), "write {}", tempPath));
    }
  }
  // Flushed before the rename, so that after a crash the target's name doesn't lead to data that
  // never reached the disk.
  if (::fsync(temp.get()) != 0) return fail(Wrapf(ErrnoError(), "sync {}", tempPath));
  // release gives up ownership first; otherwise the reset in fail would close the same descriptor
  // number again. close is checked because it can report a late write error.
  if (::close(temp.release()) != 0) return fail(Wrapf(ErrnoError(), "close {}", tempPath));
  if (!recordedDigest.empty() && !EqualFold(digest.HexSum(), recordedDigest)) {
    return fail(Error("its copy doesn't match the hash the state recorded"));
  }
  if (::chmod(tempPath.c_str(), 0600) != 0) return fail(Wrapf(ErrnoError(), "set the mode of {}", tempPath));
  // Replaces the target in one step. Until here an existing target is untouched, so a failed copy
  // or hash mismatch leaves it as it was.
  if (::rename(tempPath.c_str(), target.c_str()) != 0) return fail(Wrapf(ErrnoError(), "replace {}", target));
  return OK();
}

}  // namespace

Result<std::string> ExportProjectCaptureFile(const Context& ctx, std::string_view workingArea,
                                             std::string_view captureID, std::string_view filePath,
                                             std::string_view target,
                                             const std::function<Status(const std::string&)>& checkTarget) {
  std::string id = TrimSpace(captureID);
  std::string file = TrimSpace(filePath);
  std::string to = TrimSpace(target);
  if (id.empty() || file.empty()) return Error("a captured state and one of its files are required");
  if (to.empty()) return Error("target path is required");
  // Looked at once, before any file is read; a copy that has begun runs to its end.
  if (ctx.Done()) return ctx.Err();

  std::string area(workingArea);
  Result<SessionDocument> doc = readProjectSessionDocumentFile(area);
  if (!doc.ok()) return Wrap(doc.error(), "read the captured states");
  TAVREL_ASSIGN_OR_RETURN(SessionCaptureFile kept, captureOutputFile(id, file, *doc));
  Result<ProjectBlobPath> blob = resolveProjectBlobPath(area, kept.Blob);
  if (!blob.ok()) return Wrapf(blob.error(), "captured file {}", file);
  // An existing folder as target receives the file under its own last name. Backslashes are turned
  // first, so "shots\\a.png" yields "a.png" and not the whole text.
  if (IsDirectory(to)) to = JoinPath(to, path::Base(ReplaceAll(file, "\\", "/")));
  // Runs after the folder case, so the callback judges the final path, and before the copy, so a
  // refusal leaves nothing behind.
  if (checkTarget) TAVREL_TRY(checkTarget(to));
  Status copied = copyCheckedBlob(*blob, to, kept.SHA256);
  if (!copied.ok()) return Wrapf(copied.error(), "captured file {}", file);
  return to;
}

// ---- save names ----

bool plainFileName(std::string_view name) {
  // The limit counts bytes, not characters: 255 pass, 256 don't. Checking the UTF-8 first lets the
  // loop below rely on each decoded size.
  if (name.empty() || name == "." || name == ".." || name.size() >= 256 || !ValidUTF8(name)) return false;
  for (size_t i = 0; i < name.size();) {
    size_t size = 0;
    char32_t r = DecodeRune(name, i, size);
    // Compares code points because the controls from 0x80 to 0x9F take two bytes in UTF-8, which a
    // byte test would confuse with parts of ordinary letters.
    if (r == '/' || r == '\\' || r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    i += size;
  }
  return true;
}

Result<std::string> SaveName(std::string_view projectPath, std::string_view proposed) {
  // The project path is checked even when the proposed name is used, so a bad path fails either
  // way. A proposal such as "a/b.png" isn't plain, and the last part of the project path is used
  // instead.
  TAVREL_ASSIGN_OR_RETURN(std::string normalized, NormalizeProjectPath(projectPath));
  if (plainFileName(proposed)) return std::string(proposed);
  return path::Base(normalized);
}

}  // namespace tavrel::session
