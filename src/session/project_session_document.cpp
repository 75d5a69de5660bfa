// The project copy of the session document: finding and reading it, local
// metadata edits and deletes on it as a free-form object, and previews from
// the project's blobs.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/mimesniff.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "recordfile/recordfile.h"
#include "session/captured_states.h"
#include "session/captured_states_internal.h"
#include "session/model.h"

namespace tavrel::session {

namespace {

// The text meant for the user. It accompanies the detailed errors below and is the whole error
// when an edit finds no document.
constexpr std::string_view kUserUnavailable = "captured states are not available";

Error projectDirRequired() { return Error("project directory is required"); }

Error invalidDocument(const std::string& path) {
  return NewRuntimeError("project session document is invalid", std::string(kUserUnavailable), {{"path", path}});
}

Error oversizedDocument(const std::string& path) {
  return NewRuntimeError(fmt::format("project session document is larger than {} bytes", kMaxProjectSessionDocumentBytes),
                         std::string(kUserUnavailable), {{"path", path}});
}

// The document's bytes, through the limit every answer of a capsule is
// read through: the agent in the capsule writes this file.
Result<std::string> readDocumentBytes(const std::string& path) {
  // A failed Lstat is not reported here; the read below meets the same path and gives the error. A
  // file of exactly the limit is still accepted.
  auto st = Lstat(path);
  if (st.ok() && st->st_size > kMaxProjectSessionDocumentBytes) return oversizedDocument(path);
  // A file that grows while it is read still stops at the limit.
  return ReadRegularFileLimited(path, kMaxProjectSessionDocumentBytes);
}

// Go-style absolute path: a relative one is joined to the current folder;
// both are cleaned. Nothing is resolved on disk.
Result<std::string> absolutePath(std::string_view p) {
  // An absolute path needs no current folder, so it works even when getcwd would fail.
  if (path::IsAbs(p)) return path::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Wrap(ErrnoError(), "read the current folder");
  return path::Join(buf, p);
}

}  // namespace

// Compares character ranges directly, so the answer doesn't depend on the locale. Upper-case
// digits are refused.
bool isSessionObjectName(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- finding and reading ----

Result<std::string> ProjectSessionDocumentPath(const std::string& workingArea) {
  // The hidden document wins when both exist. Only ENOENT moves on to the plain name; another
  // error, such as a denied access, is returned at once, so the plain file is never used in place
  // of a hidden one that couldn't be examined.
  for (std::string_view name : {kHiddenSessionDocument, kPlainSessionDocument}) {
    std::string p = JoinPath(workingArea, name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    if (errno != ENOENT) return Wrapf(ErrnoError(), "stat {}", p);
  }
  // ENOENT is kept as the cause because callers test for it with IsErrno to tell a project without
  // a document from a real failure.
  Error notExist = ErrnoError(ENOENT);
  return Error::WithCause("project session document: " + notExist.message(), notExist);
}

Result<SessionDocument> decodeProjectSessionDocument(std::string_view bytes, const std::string& path) {
  SessionDocument doc;
  // Set before decoding so that a document without the member keeps the file's name. A member that
  // is present but empty overwrites it, which the second assignment after decoding repairs.
  doc.DocumentPath = BaseName(path);
  Result<Json> parsed = ParseJson(bytes);
  if (!parsed.ok() || !DecodeValue(*parsed, doc, "").ok()) return invalidDocument(path);
  if (doc.DocumentPath.empty()) doc.DocumentPath = BaseName(path);
  return doc;
}

Result<SessionDocument> readProjectSessionDocumentFile(const std::string& workingArea) {
  TAVREL_ASSIGN_OR_RETURN(std::string path, ProjectSessionDocumentPath(workingArea));
  TAVREL_ASSIGN_OR_RETURN(std::string bytes, readDocumentBytes(path));
  return decodeProjectSessionDocument(bytes, path);
}

Result<SessionDocument> ReadProjectSessionDocument(const Context& ctx, std::string_view workingArea) {
  std::string area = TrimSpace(workingArea);
  if (area.empty()) return projectDirRequired();
  Result<SessionDocument> doc = readProjectSessionDocumentFile(area);
  if (!doc.ok()) {
    // A missing document is a normal state of a new project, so it becomes a successful, empty
    // document with a message in Error. Other failures are passed on.
    if (!IsErrno(doc.error(), ENOENT)) return doc.error();
    SessionDocument empty;
    empty.DocumentPath = std::string(kPlainSessionDocument);
    empty.Error = "No captured states yet.";
    return empty;
  }
  // Previews are filled in after decoding, since they come from the blobs on disk that the decoded
  // document names.
  populateProjectCapturePreviews(ctx, area, *doc);
  return doc;
}

// ---- the free-form document ----

Result<Json> decodeProjectSessionDocumentJSON(std::string_view bytes, const std::string& path) {
  Result<Json> parsed = ParseJson(bytes);
  if (!parsed.ok()) return invalidDocument(path);
  // A document holding just null is treated as an empty object, so an edit can go on to add its
  // members. A list, string or number is invalid.
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object()) return invalidDocument(path);
  return std::move(*parsed);
}

// Keeps the document as generic JSON, so members that SessionDocument doesn't know survive an edit
// and are written back.
Result<SessionDocumentJSON> readProjectSessionDocumentJSON(std::string_view workingArea) {
  SessionDocumentJSON out;
  TAVREL_ASSIGN_OR_RETURN(out.Path, ProjectSessionDocumentPath(std::string(workingArea)));
  TAVREL_ASSIGN_OR_RETURN(std::string bytes, readDocumentBytes(out.Path));
  TAVREL_ASSIGN_OR_RETURN(out.Doc, decodeProjectSessionDocumentJSON(bytes, out.Path));
  return out;
}

namespace {

// The list under `key`: missing or null is empty; anything but a list is
// an error.
Result<Json> projectSessionCaptureArray(const Json& doc, const char* key) {
  // Gives a copy, so a caller can check a list without changing the document.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Json::array();
  if (!it->is_array()) return Errorf("session document {} is invalid", key);
  return *it;
}

// The id must be a string and match exactly, without trimming. An element that is not an object
// never matches, so edits leave it in its list.
bool matchesCapture(const Json& element, std::string_view id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

// Previews are computed from the blobs when the document is read; removing them keeps image data
// out of the stored file.
void stripPreview(Json& element) {
  if (!element.is_object()) return;
  element.erase("previewDataUrl");
  element.erase("previewError");
}

// Clears the preview fields again after decoding, so the result carries none even if the element
// did.
Result<SessionCapture> sessionCaptureFromJSON(const Json& element) {
  SessionCapture c;
  TAVREL_TRY(FromJson(element, c));
  c.PreviewDataURL.clear();
  c.PreviewError.clear();
  return c;
}

// Sets the counts of the document's validation (made an object when it is
// not one) and gives it as read leniently: a member of the wrong type
// leaves its field at zero.
SessionDocumentValidation updateProjectSessionDocumentValidation(Json& doc, int64_t captureCount,
                                                                 int64_t activeBufferCount) {
  // Indexing adds a null member when there is none, and the next line makes it an object. Other
  // members of an existing validation object are kept.
  Json& validation = doc["validation"];
  if (!validation.is_object()) validation = Json::object();
  validation["captureCount"] = captureCount;
  validation["activeBufferCount"] = activeBufferCount;
  SessionDocumentValidation out;
  (void)FromJson(validation, out);  // fields that fit are set; the rest stay zero
  return out;
}

// The order matters: index 0 is the captures and index 1 the active buffer, and the counts in
// recount and deleteCapture are matched to the lists by these positions.
constexpr const char* kListKeys[] = {"captures", "activeCaptureBuffer"};

// Both lists checked and written back into the document (a missing one
// becomes []), and updatedAt stamped. The lists are looked up by key
// afterwards: adding a member may move the others.
Status takeCaptureLists(Json& doc, const std::string& stamp) {
  // Both lists are checked before the first assignment, so a wrong type in either one leaves the
  // document unchanged.
  TAVREL_ASSIGN_OR_RETURN(Json captures, projectSessionCaptureArray(doc, kListKeys[0]));
  TAVREL_ASSIGN_OR_RETURN(Json buffer, projectSessionCaptureArray(doc, kListKeys[1]));
  doc[kListKeys[0]] = std::move(captures);
  doc[kListKeys[1]] = std::move(buffer);
  doc["updatedAt"] = stamp;
  return OK();
}

// Needs takeCaptureLists to have run, so that both keys hold lists. It strips previews from every
// element, not just the edited one, so one edit cleans the whole document.
SessionDocumentValidation recount(Json& doc) {
  int64_t captures = static_cast<int64_t>(doc[kListKeys[0]].size());
  int64_t buffer = static_cast<int64_t>(doc[kListKeys[1]].size());
  SessionDocumentValidation v = updateProjectSessionDocumentValidation(doc, captures, buffer);
  for (const char* key : kListKeys) {
    for (Json& e : doc[key]) stripPreview(e);
  }
  return v;
}

}  // namespace

// Sorted keys, a fixed indent and a final newline make equal documents give equal bytes, whatever
// order their members were added in.
std::string encodeProjectSessionDocument(const Json& doc) { return DumpJson(SortedKeys(doc), 2) + "\n"; }

// Changes the document in memory only; the caller writes it after success. An error may leave it
// stamped or partly edited, so it must then be dropped.
Result<SessionCaptureMetadataResult> editCaptureMetadata(Json& doc, std::string_view captureID,
                                                         const SessionCaptureMetadataUpdate& update,
                                                         const std::string& stamp) {
  TAVREL_TRY(takeCaptureLists(doc, stamp));
  SessionCaptureMetadataResult result;
  bool matched = false;
  for (const char* key : kListKeys) {
    // There is no stop at the first match: each element with the id is updated in both lists. The
    // returned Capture is the last one found, so the one in the active buffer wins when both lists
    // have it.
    for (Json& e : doc[key]) {
      if (!matchesCapture(e, captureID)) continue;
      e["title"] = update.Title;
      e["notes"] = update.Notes;
      e["visible"] = update.Visible;
      e["order"] = update.Order;
      e["metadataUpdatedAt"] = stamp;
      stripPreview(e);
      TAVREL_ASSIGN_OR_RETURN(result.Capture, sessionCaptureFromJSON(e));
      matched = true;
    }
  }
  if (!matched) return Errorf("unknown captured state: {}", captureID);
  result.Validation = recount(doc);
  result.OK = true;
  result.DocumentPath = std::string(kPlainSessionDocument);
  return result;
}

// Removes each element with the id from both lists and keeps the order of the rest. With captures
// a, b, a and a buffer of a, deleting a leaves b and an empty buffer, with counts 2 and 1. Blob
// files are not touched here.
Result<SessionCaptureDeleteResult> deleteCapture(Json& doc, std::string_view captureID, const std::string& stamp) {
  TAVREL_TRY(takeCaptureLists(doc, stamp));
  int64_t removed[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    Json kept = Json::array();
    for (Json& e : doc[kListKeys[i]]) {
      if (matchesCapture(e, captureID)) {
        ++removed[i];
      } else {
        // Elements are moved out of the old list, which is replaced right after the loop and not
        // read again.
        kept.push_back(std::move(e));
      }
    }
    doc[kListKeys[i]] = std::move(kept);
  }
  // Checked before the recount, so an unknown id is an error and the caller writes nothing.
  if (removed[0] + removed[1] == 0) return Errorf("unknown captured state: {}", captureID);
  SessionCaptureDeleteResult result;
  result.Validation = recount(doc);
  result.OK = true;
  result.DocumentPath = std::string(kPlainSessionDocument);
  result.DeletedCaptureID = std::string(captureID);
  result.DeletedVisibleCount = removed[0];
  result.DeletedActiveBufferCount = removed[1];
  result.CaptureCount = static_cast<int64_t>(doc[kListKeys[0]].size());
  result.ActiveBufferCount = static_cast<int64_t>(doc[kListKeys[1]].size());
  return result;
}

namespace {

Status writeProjectSessionDocumentJSON(const std::string& workingArea, Json& doc) {
  // Looks the path up again so that the write goes to the hidden document when there is one. If no
  // document is left by now, the plain one is created.
  Result<std::string> found = ProjectSessionDocumentPath(workingArea);
  std::string target;
  if (found.ok()) {
    target = std::move(*found);
  } else if (IsErrno(found.error(), ENOENT)) {
    target = JoinPath(workingArea, kPlainSessionDocument);
  } else {
    return found.error();
  }
  auto it = doc.find("documentPath");
  // A member that is missing, not a string or only spaces counts as blank. It is filled in only
  // for the plain document; for a hidden one it stays as it was.
  bool blank = it == doc.end() || !it->is_string() || TrimSpace(it->get_ref<const std::string&>()).empty();
  if (blank && BaseName(target) == kPlainSessionDocument) doc["documentPath"] = std::string(kPlainSessionDocument);
  return recordfile::Write(target, encodeProjectSessionDocument(doc), 0600);
}

// Steps shared by both local edits: the trimmed id and the document.
Result<SessionDocumentJSON> readForEdit(std::string_view workingArea, std::string_view captureID, std::string& area,
                                        std::string& id) {
  // The trimmed area and id go back through the out parameters, because the caller needs them
  // after the read, for the match and for the write.
  area = TrimSpace(workingArea);
  if (area.empty()) return projectDirRequired();
  id = TrimSpace(captureID);
  if (id.empty()) return Error("capture id is required");
  Result<SessionDocumentJSON> doc = readProjectSessionDocumentJSON(area);
  // Unlike a plain read, an edit can't treat a missing document as empty: there is no captured
  // state to change. The user gets the short text without the path.
  if (!doc.ok() && IsErrno(doc.error(), ENOENT)) return Error(std::string(kUserUnavailable));
  return doc;
}

std::string nowStamp() { return FormatRFC3339Nano(Time::Now()); }

}  // namespace

Result<SessionCaptureMetadataResult> UpdateProjectSessionCaptureMetadata(const Context& ctx,
                                                                         std::string_view workingArea,
                                                                         std::string_view captureID,
                                                                         const SessionCaptureMetadataUpdate& update) {
  std::string area, id;
  TAVREL_ASSIGN_OR_RETURN(SessionDocumentJSON doc, readForEdit(workingArea, captureID, area, id));
  TAVREL_ASSIGN_OR_RETURN(SessionCaptureMetadataResult result, editCaptureMetadata(doc.Doc, id, update, nowStamp()));
  // The last point at which a cancelled call can stop with the file unchanged; the context is not
  // consulted once the write has begun.
  if (ctx.Done()) return ctx.Err();
  TAVREL_TRY(writeProjectSessionDocumentJSON(area, doc.Doc));
  return result;
}

Result<SessionCaptureDeleteResult> DeleteProjectSessionCapture(const Context& ctx, std::string_view workingArea,
                                                               std::string_view captureID) {
  std::string area, id;
  TAVREL_ASSIGN_OR_RETURN(SessionDocumentJSON doc, readForEdit(workingArea, captureID, area, id));
  // Asked before the edit and again before the write, so a cancelled delete leaves the stored
  // document as it was.
  if (ctx.Done()) return ctx.Err();
  TAVREL_ASSIGN_OR_RETURN(SessionCaptureDeleteResult result, deleteCapture(doc.Doc, id, nowStamp()));
  if (ctx.Done()) return ctx.Err();
  TAVREL_TRY(writeProjectSessionDocumentJSON(area, doc.Doc));
  return result;
}

// ---- blobs ----

Result<ProjectBlobPath> resolveProjectBlobPath(std::string_view workingArea, std::string_view blobPath) {
  // Works on the text alone and doesn't look at the disk: the blob need not exist, and links are
  // dealt with when it is opened.
  std::string blob = TrimSpace(blobPath);
  if (blob.empty()) return Error("blob path is required");
  // System calls end a path at the first NUL, so the path opened would differ from the one checked
  // here.
  if (blob.find('\0') != std::string::npos) return Error("blob path must be project-relative");
  // Documents written on either system may use "\" between elements.
  blob = ReplaceAll(blob, "\\", "/");
  // Tested after the separators are unified, so a path that starts with "\" counts as absolute
  // too.
  if (path::IsAbs(blob)) return Error("blob path must be project-relative");
  std::string rel = path::Clean(blob);
  // Cleaning folds inner steps first: "a/../b.png" is accepted as "b.png", while "a/../../b.png"
  // becomes "../b.png" and "a/.." becomes ".", and both are refused.
  if (rel == "." || path::EscapesUp(rel)) return Error("blob path escapes project");
  ProjectBlobPath out;
  TAVREL_ASSIGN_OR_RETURN(out.Area, absolutePath(workingArea));
  out.Abs = path::Join(out.Area, rel);
  // Works the relative path out again from the joined one and repeats the check. This result is
  // what openProjectBlob opens below the area, so Abs and Rel name the same place.
  std::optional<std::string> back = path::Rel(out.Area, out.Abs);
  if (!back || *back == "." || path::EscapesUp(*back)) return Error("blob path escapes project");
  out.Rel = std::move(*back);
  return out;
}

// For callers that need just the path. The rules are those of resolveProjectBlobPath, so a link on
// the way is not noticed here.
Result<std::string> safeProjectBlobPath(std::string_view workingArea, std::string_view blobPath) {
  TAVREL_ASSIGN_OR_RETURN(ProjectBlobPath blob, resolveProjectBlobPath(workingArea, blobPath));
  return blob.Abs;
}

// Succeeds for a folder or a pipe as well, so the caller must check the type in St before reading.
// The returned descriptor is owned by the OpenBlob.
Result<OpenBlob> openProjectBlob(const ProjectBlobPath& blob) {
  OpenBlob out;
  // O_NONBLOCK: a named pipe planted in the working area must not hang the
  // open; it is refused by its type afterwards.
  TAVREL_ASSIGN_OR_RETURN(out.Fd, OpenBeneath(blob.Area, blob.Rel, O_RDONLY | O_NONBLOCK));
  // Asks the open descriptor and not the path, so type and size belong to the very file that will
  // be read, even if the name is replaced meanwhile.
  if (::fstat(out.Fd.get(), &out.St) != 0) return Wrapf(ErrnoError(), "stat {}", blob.Abs);
  if (S_ISREG(out.St.st_mode)) {
    // The flag was needed only for the open. Clearing it is best effort: if reading the flags
    // fails they are left alone, and a failure to set them is ignored.
    int flags = ::fcntl(out.Fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(out.Fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return out;
}

Result<std::string> readProjectBlobDataURL(std::string_view workingArea, const SessionCaptureScreenshot& screenshot) {
  Result<ProjectBlobPath> blob = resolveProjectBlobPath(workingArea, screenshot.Blob);
  if (!blob.ok()) return Wrap(blob.error(), "preview");
  TAVREL_ASSIGN_OR_RETURN(OpenBlob file, openProjectBlob(*blob));
  if (S_ISDIR(file.St.st_mode)) return Error("preview blob is a directory");
  if (!S_ISREG(file.St.st_mode)) return Error("preview blob is not a regular file");
  // Refuses a large file before anything is read. The same limit is applied in the loop because
  // the file can grow after its size was taken.
  if (file.St.st_size > kMaxPreviewBytes) return Error("preview is too large");
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.Fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return Wrapf(ErrnoError(), "read {}", blob->Abs);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(bytes.size()) > kMaxPreviewBytes) return Error("preview is too large");
  }
  // A screenshot without a recorded digest is accepted unchecked. Otherwise the digest of the
  // bytes just read is compared, ignoring letter case, before they are put into a URL.
  if (!screenshot.SHA256.empty() && !EqualFold(Sha256Hex(bytes), screenshot.SHA256)) {
    return Error("preview hash does not match session document");
  }
  return dataURL(previewMediaType(screenshot.MediaType, DetectContentType(bytes)), bytes);
}

// Fills in the captures only; the active buffer gets no previews here. The lambda holds
// workingArea by reference, so it must not be kept beyond this call.
void populateProjectCapturePreviews(const Context& ctx, std::string_view workingArea, SessionDocument& doc) {
  attachPreviews(&ctx, doc.Captures,
                 [&](const SessionCaptureScreenshot& s) { return readProjectBlobDataURL(workingArea, s); });
}

}  // namespace tavrel::session
