/*
 * Lists, uploads, downloads and deletes project files through a capsule's files routes and turns
 * the answers into records. Upload, download and delete first normalize the project path, then
 * build an address with checkedFilesRoute and send one request made by capsuleRequest. Listings
 * and upload answers are read as JSON, while a download streams through reservedWriter into a file
 * that replaces the target only once complete. A status other than 200 becomes a RuntimeError with
 * the status in its details, except for an upload's name conflict, which is returned as a value.
 */
#include "session/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "session/capsule_json.h"
#include "session/model.h"
#include "session/project_path.h"

namespace tavrel::session {

// ---- records ----

TAVREL_JSON_RECORD(FileEntry,
    f("path", r.Path, JsonAlways)("name", r.Name)("size", r.Size)("isDirectory", r.IsDirectory)
     ("downloadUrl", r.DownloadURL))

TAVREL_JSON_RECORD(NameTaken, f("name", r.Name, JsonAlways)("keepBothName", r.KeepBothName))

Json ToJson(const FileTransfer& t) {
  // `ok`, `path` and `size` are written whatever they hold. `pendingUpload` appears only as an
  // object with members and `nameTaken` only when set, so the presence of either key carries
  // meaning.
  Json j = Json::object();
  j["ok"] = t.OK;
  j["path"] = t.Path;
  j["size"] = t.Size;
  PutText(j, "sourcePath", t.SourcePath);
  PutText(j, "targetPath", t.TargetPath);
  PutText(j, "message", t.Message);
  if (t.PendingUpload.is_object() && !t.PendingUpload.empty()) j["pendingUpload"] = t.PendingUpload;
  if (t.NameTaken) j["nameTaken"] = ToJson(*t.NameTaken);
  return j;
}

Status FromJson(const Json& j, FileTransfer& t) {
  JsonFields f(j);
  f("ok", t.OK)("path", t.Path)("size", t.Size)("sourcePath", t.SourcePath)("targetPath", t.TargetPath)(
      "message", t.Message)("pendingUpload", t.PendingUpload)("nameTaken", t.NameTaken);
  return f.status();
}

// ---- addresses ----

namespace {

// `address` with the given query values set (the query re-encoded in key
// order), or nullopt when the address does not parse.
std::optional<std::string> withQueryValues(std::string_view address,
                                           const std::map<std::string, std::string>& set) {
  auto u = url::ParseReference(address);
  if (!u.ok()) return std::nullopt;
  url::Values q = u->Query();
  // Replaces all earlier values of the key, so setting it twice does not send it twice.
  for (const auto& [k, v] : set) q[k] = {v};
  size_t hash = address.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : address.substr(hash);
  // The fragment is cut off before the question mark is looked for, because one inside the
  // fragment does not start a query. Without a hash, substr takes the whole address.
  std::string_view head = address.substr(0, hash);
  head = head.substr(0, head.find('?'));
  return std::string(head) + "?" + url::EncodeQuery(q) + std::string(fragment);
}

// filesRouteURL for a request that must carry its path: an address that
// cannot take the query is refused, so no request ever goes out without
// the path it was meant for (a DELETE on the bare files route above all).
Result<std::string> checkedFilesRoute(std::string_view filesAddress, std::string_view suffix,
                                      std::string_view projectPath) {
  std::string base = TrimTrailingSlashes(filesAddress) + std::string(suffix);
  // An empty path adds no query, as for an upload whose folder normalizes to nothing.
  if (projectPath.empty()) return base;
  auto out = withQueryValues(base, {{"path", std::string(projectPath)}});
  if (!out) return Errorf("invalid files address {}", Quote(filesAddress));
  return *out;
}

}  // namespace

// Cannot fail: an address that does not parse comes back without the path. The requests below that
// carry a path therefore use checkedFilesRoute and not this.
std::string filesRouteURL(std::string_view filesAddress, std::string_view suffix, std::string_view projectPath) {
  auto out = checkedFilesRoute(filesAddress, suffix, projectPath);
  return out.ok() ? *out : TrimTrailingSlashes(filesAddress) + std::string(suffix);
}

// Like filesRouteURL it drops what it cannot add, so an unparsable address comes back without the
// choice. UploadFile builds its own address and fails instead.
std::string uploadRouteURL(std::string_view filesAddress, std::string_view folder, std::string_view choice) {
  std::string u = filesRouteURL(filesAddress, "/upload", folder);
  if (choice.empty()) return u;
  auto out = withQueryValues(u, {{"existing", std::string(choice)}});
  return out ? *out : u;
}

// ---- listing ----

Result<std::vector<FileEntry>> ValidateFilesPayload(const Json& payload) {
  // One malformed entry fails the whole listing, with its index in the details, so a caller never
  // takes a partial list for a complete one. Editor lock files are the only entries left out
  // silently.
  const char* user = "workspace files are not available";
  const Json* files = member(payload, "files");
  if (files == nullptr || !files->is_array()) {
    return NewRuntimeError("files payload does not contain a files list", user, {{"payload", payload}});
  }
  std::vector<FileEntry> out;
  for (size_t i = 0; i < files->size(); ++i) {
    const Json& item = (*files)[i];
    if (!item.is_object()) {
      return NewRuntimeError("files entry is not an object", user, {{"index", static_cast<int64_t>(i)}});
    }
    FileEntry e;
    e.Path = textMember(item, "path");
    if (e.Path.empty()) {
      return NewRuntimeError("files entry is missing path", user, {{"index", static_cast<int64_t>(i)}});
    }
    const Json* name = member(item, "name");
    // A missing name, or one that is not text, is replaced by the last part of the path; an empty
    // text is kept as sent.
    e.Name = name != nullptr && name->is_string() ? name->get<std::string>() : path::Base(e.Path);
    if (const Json* size = member(item, "size"); size != nullptr && size->is_number()) {
      e.Size = wholeNumber(*size);
    }
    e.IsDirectory = isTrue(item, "isDirectory");
    e.DownloadURL = textMember(item, "downloadUrl");

    // Used only to find the last segment; the entry keeps its path as sent. Backslashes count as
    // separators, so "docs\a.txt" is judged by "a.txt".
    std::string slashed = ReplaceAll(e.Path, "\\", "/");
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    std::string last = slashed.substr(slashed.find_last_of('/') == std::string::npos
                                          ? 0
                                          : slashed.find_last_of('/') + 1);
    // Folders are kept even when their name looks like that of a lock file.
    if (!e.IsDirectory && IsEditorLockFile(last)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<FileEntry>> FetchFiles(const Context& ctx, const Client& client,
                                          const std::string& filesAddress, std::string_view token) {
  JSONAnswer ans = getJSONWithCookie(ctx, client, filesAddress, token);
  // The request's own error comes first, since without an answer the status says nothing.
  if (ans.Err) return ans.Err;
  if (ans.Status != 200) {
    return NewRuntimeError("files route returned a non-OK status", "workspace files are not available",
                           {{"status", ans.Status}});
  }
  return ValidateFilesPayload(ans.Payload);
}

// ---- upload ----

Result<FileTransfer> UploadFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                                std::string_view token, const std::string& sourcePath,
                                std::string_view targetFolder, std::string_view choice) {
  // Checked before the disk or the network is touched. An empty choice is allowed and leaves a
  // name conflict to be reported by the capsule.
  if (!choice.empty() && choice != "replace" && choice != "keep-both") {
    return Errorf("unknown choice {} for a name the project already holds", Quote(choice));
  }
  struct stat st {};
  if (::stat(sourcePath.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", sourcePath);
  // Only folders are refused. The test uses stat, which follows links, so a link to a folder is
  // refused as well.
  if (S_ISDIR(st.st_mode)) return Errorf("source file is a directory: {}", sourcePath);
  TAVREL_ASSIGN_OR_RETURN(std::string folder, normalizeProjectDir(targetFolder));
  {
    // Checked here so that an unreadable source fails before any request.
    int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Wrapf(ErrnoError(), "open {}", sourcePath);
    ::close(fd);
  }
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "/upload", folder));
  // The choice is added to an address that may already have a query: folder "docs" with "replace"
  // ends in "/upload?existing=replace&path=docs".
  if (!choice.empty()) {
    auto withChoice = withQueryValues(address, {{"existing", std::string(choice)}});
    if (!withChoice) return Errorf("invalid files address {}", Quote(filesAddress));
    address = *withChoice;
  }

  // The file part streams from disk while the request goes out.
  HttpRequest req = capsuleRequest(client, "POST", address, token);
  req.multipart = {MultipartPart::File("file", sourcePath, BaseName(sourcePath))};
  TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
  ReadJSON rj = readJSONResponse(res);
  // Comes before the status check, so an answer that could not be read as JSON is reported as that
  // even when its status is not 200.
  if (rj.Err) return rj.Err;

  // A 409 that names the taken file is a question for the caller, not a failure: the transfer
  // comes back with both names, and the upload can be repeated with a choice. A 409 without that
  // object falls through to the error below.
  if (const Json* taken = member(rj.Payload, "nameTaken"); res.status == 409 && taken != nullptr &&
                                                           taken->is_object()) {
    FileTransfer t;
    t.SourcePath = sourcePath;
    t.NameTaken = session::NameTaken{textMember(*taken, "name"), textMember(*taken, "keepBothName")};
    return t;
  }
  if (res.status != 200) {
    return NewRuntimeError("file upload returned a non-OK status", "file could not be uploaded to the workspace",
                           {{"status", res.status}, {"body", rj.Raw}});
  }
  FileTransfer t;
  t.OK = isTrue(rj.Payload, "ok");
  t.SourcePath = sourcePath;
  t.Path = textMember(rj.Payload, "path");
  const Json* size = member(rj.Payload, "size");
  // Falls back to the size seen before the upload when the answer gives none.
  t.Size = size != nullptr && size->is_number() ? wholeNumber(*size) : static_cast<int64_t>(st.st_size);
  if (const Json* pending = member(rj.Payload, "pendingUpload"); pending != nullptr && pending->is_object()) {
    t.PendingUpload = *pending;
  }
  return t;
}

// ---- download ----

uint64_t FreeSpaceReserve::For(uint64_t fileSystemBytes) const {
  // The larger of the two limits wins. With a Fraction of 0.05 and MinBytes of 1 GiB, a 100 GiB
  // disk keeps 5 GiB free and a 10 GiB disk keeps 1 GiB.
  const auto share = static_cast<uint64_t>(static_cast<long double>(fileSystemBytes) * Fraction);
  return std::max(MinBytes, share);
}

// For "docs/a.txt", a blank target gives "a.txt" in the current folder, an existing folder "/tmp"
// gives "/tmp/a.txt", and any other target is taken as the file itself. The folder test also runs
// on the name derived from a blank target.
std::string DownloadTargetPath(std::string_view projectPath, const std::string& localTarget) {
  std::string dest = TrimSpace(localTarget).empty() ? path::Base(projectPath) : localTarget;
  if (IsDirectory(dest)) dest = JoinPath(dest, path::Base(projectPath));
  return dest;
}

namespace {

// The free space seen is checked again once this much has been written.
constexpr uint64_t kRecheckBytes = 16 << 20;
// What is kept of an answer that is not the file, for the error.
constexpr size_t kKeptAnswerBytes = 64 << 10;

std::string sizeText(uint64_t bytes) {
  constexpr double kMiB = 1 << 20, kGiB = 1 << 30;
  // 1,536 MiB is shown as "1.5 GiB" and 512 MiB as "512.0 MiB".
  if (bytes >= (uint64_t{1} << 30)) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
}

// Writes a body to `fd` while the file system holding it keeps its reserve
// of free space: the room above the reserve is read from the file system
// whenever what was last seen is spent (and at least every kRecheckBytes).
class reservedWriter {
 public:
  reservedWriter(int fd, const FreeSpaceReserve& reserve) : fd_(fd), reserve_(reserve) {}

  Status Write(std::string_view data) {
    // room_ starts at 0, so the first chunk with any bytes makes the writer read the file system.
    if (data.size() > room_) {
      struct statvfs vfs {};
      if (::fstatvfs(fd_, &vfs) != 0) return Wrap(ErrnoError(), "read the free disk space");
      // f_bavail counts the blocks open to unprivileged users, and both counts are in units of
      // f_frsize. The reserve is worked out from the size of the whole file system, not from what
      // is free.
      const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      reserveBytes_ = reserve_.For(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
      // Compared before subtracting, because the values are unsigned and a disk already below its
      // reserve would otherwise appear to have enormous room.
      const uint64_t room = free > reserveBytes_ ? free - reserveBytes_ : 0;
      if (data.size() > room) {
        // Lets DownloadFile tell a reached reserve from other write errors, whose text it would
        // have to inspect otherwise.
        full_ = true;
        return Error("the disk's reserve of free space is reached");
      }
      room_ = std::min(room, kRecheckBytes);
    }
    if (!WriteAll(fd_, data)) return ErrnoError();
    room_ -= data.size();
    return OK();
  }

  bool Full() const { return full_; }
  uint64_t ReserveBytes() const { return reserveBytes_; }

 private:
  int fd_;
  FreeSpaceReserve reserve_;
  uint64_t room_ = 0;
  uint64_t reserveBytes_ = 0;
  bool full_ = false;
};

}  // namespace

Result<FileTransfer> DownloadFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                                  std::string_view token, std::string_view projectPath,
                                  const std::string& localTarget, const FreeSpaceReserve& reserve) {
  TAVREL_ASSIGN_OR_RETURN(std::string pp, NormalizeProjectPath(projectPath));
  const std::string dest = DownloadTargetPath(pp, localTarget);
  // Happens before the request, so the folder remains even when the download fails.
  TAVREL_TRY(MakeDirs(DirName(dest), 0700));
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "/download", pp));

  // The body of a 200 answer streams, without a size limit but within the
  // disk's reserve, into a file beside the target that replaces it only
  // once whole. Other answers are kept (cut) for the error and write
  // nothing.
  HttpRequest req = capsuleRequest(client, "GET", address, token);
  // Lifts the client's limit on body size, as the body goes to disk and not into memory.
  req.max_body_bytes.reset();
  // 0 means that no head has arrived, which the checks after the transfer use to tell a failed
  // connection from a refusing answer.
  int status = 0;
  std::string answer;
  int64_t received = 0;
  Error fetchErr;
  // Empty until the temporary file is open, since only the callback below knows the descriptor.
  std::optional<reservedWriter> out;
  // The status has to be known before the first chunk, because body_sink uses it to choose between
  // the file and the kept answer.
  req.on_head = [&status](const HttpResponse& head) -> Status {
    status = head.status;
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    if (status != 200) {
      // Takes just what still fits: with 65,000 bytes kept, a chunk of 1,000 adds 536 and reaches
      // 65,536. The error returned next then ends a transfer that has nothing more to offer.
      answer.append(chunk.substr(0, kKeptAnswerBytes - std::min(answer.size(), kKeptAnswerBytes)));
      return answer.size() >= kKeptAnswerBytes ? Error("not the file") : OK();
    }
    TAVREL_TRY(out->Write(chunk));
    received += static_cast<int64_t>(chunk.size());
    return OK();
  };
  Status written = WriteFileAtomicFrom(dest, 0600, [&](int fd) -> Status {
    out.emplace(fd, reserve);
    Result<HttpResponse> res = HttpDo(ctx, req);
    if (res.ok()) status = res->status;
    // Looked at before the transfer's own result, because cutting off a long refusal makes HttpDo
    // fail too. Returning an error here keeps the target from being replaced.
    if (status != 0 && status != 200) return Error("not the file");
    if (!res.ok()) {
      fetchErr = res.error();
      return res.error();
    }
    return OK();
  });
  // The order of these checks picks the most telling cause. A full disk also ends the transfer
  // with an error, so it is asked about first; a refusing status comes next, then the transfer's
  // error, and last a failure to write or replace the file.
  if (out && out->Full()) {
    return Errorf("the download of {} to {} stopped: its disk would keep less than {} free", pp, dest,
                  sizeText(out->ReserveBytes()));
  }
  if (status != 0 && status != 200) {
    return NewRuntimeError("file download returned a non-OK status", "workspace file could not be downloaded",
                           {{"status", status}, {"body", answer}});
  }
  if (fetchErr) return fetchErr;
  if (!written) return written.error();
  FileTransfer t;
  t.OK = true;
  t.Path = pp;
  t.TargetPath = dest;
  // Counts the bytes written, not a length announced by the capsule.
  t.Size = received;
  return t;
}

// ---- delete ----

Status DeleteFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                  std::string_view token, std::string_view projectPath) {
  TAVREL_ASSIGN_OR_RETURN(std::string pp, NormalizeProjectPath(projectPath));
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "", pp));
  HttpRequest req = capsuleRequest(client, "DELETE", address, token);
  TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
  // Only 200 counts as deleted, so a 204 is an error too. The body is passed on unparsed, as it
  // need not be JSON.
  if (res.status != 200) {
    return NewRuntimeError("file delete returned a non-OK status", "workspace file could not be deleted",
                           {{"status", res.status}, {"body", res.body}});
  }
  return OK();
}

}  // namespace tavrel::session
