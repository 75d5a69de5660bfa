#include "session/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  for (const auto& [k, v] : set) q[k] = {v};
  size_t hash = address.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : address.substr(hash);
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
  if (projectPath.empty()) return base;
  auto out = withQueryValues(base, {{"path", std::string(projectPath)}});
  if (!out) return Errorf("invalid files address {}", Quote(filesAddress));
  return *out;
}

}  // namespace

std::string filesRouteURL(std::string_view filesAddress, std::string_view suffix, std::string_view projectPath) {
  auto out = checkedFilesRoute(filesAddress, suffix, projectPath);
  return out.ok() ? *out : TrimTrailingSlashes(filesAddress) + std::string(suffix);
}

std::string uploadRouteURL(std::string_view filesAddress, std::string_view folder, std::string_view choice) {
  std::string u = filesRouteURL(filesAddress, "/upload", folder);
  if (choice.empty()) return u;
  auto out = withQueryValues(u, {{"existing", std::string(choice)}});
  return out ? *out : u;
}

// ---- listing ----

Result<std::vector<FileEntry>> ValidateFilesPayload(const Json& payload) {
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
    e.Name = name != nullptr && name->is_string() ? name->get<std::string>() : path::Base(e.Path);
    if (const Json* size = member(item, "size"); size != nullptr && size->is_number()) {
      e.Size = wholeNumber(*size);
    }
    e.IsDirectory = isTrue(item, "isDirectory");
    e.DownloadURL = textMember(item, "downloadUrl");

    std::string slashed = ReplaceAll(e.Path, "\\", "/");
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    std::string last = slashed.substr(slashed.find_last_of('/') == std::string::npos
                                          ? 0
                                          : slashed.find_last_of('/') + 1);
    if (!e.IsDirectory && IsEditorLockFile(last)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<FileEntry>> FetchFiles(const Context& ctx, const Client& client,
                                          const std::string& filesAddress, std::string_view token) {
  JSONAnswer ans = getJSONWithCookie(ctx, client, filesAddress, token);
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
  if (!choice.empty() && choice != "replace" && choice != "keep-both") {
    return Errorf("unknown choice {} for a name the project already holds", Quote(choice));
  }
  struct stat st {};
  if (::stat(sourcePath.c_str(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", sourcePath);
  if (S_ISDIR(st.st_mode)) return Errorf("source file is a directory: {}", sourcePath);
  TAVREL_ASSIGN_OR_RETURN(std::string folder, normalizeProjectDir(targetFolder));
  {
    // Checked here so that an unreadable source fails before any request.
    int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Wrapf(ErrnoError(), "open {}", sourcePath);
    ::close(fd);
  }
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "/upload", folder));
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
  if (rj.Err) return rj.Err;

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
  t.Size = size != nullptr && size->is_number() ? wholeNumber(*size) : static_cast<int64_t>(st.st_size);
  if (const Json* pending = member(rj.Payload, "pendingUpload"); pending != nullptr && pending->is_object()) {
    t.PendingUpload = *pending;
  }
  return t;
}

// ---- download ----

Result<FileTransfer> DownloadFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                                  std::string_view token, std::string_view projectPath,
                                  const std::string& localTarget) {
  TAVREL_ASSIGN_OR_RETURN(std::string pp, NormalizeProjectPath(projectPath));
  std::string dest = TrimSpace(localTarget).empty() ? path::Base(pp) : localTarget;
  if (IsDirectory(dest)) dest = JoinPath(dest, path::Base(pp));
  TAVREL_TRY(MakeDirs(DirName(dest), 0700));
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "/download", pp));

  // The body streams, without a limit, into a file beside the target that
  // replaces it only once whole; a failed download leaves the target as it
  // was. Other answers are read (cut at the client's limit) for the error.
  HttpRequest req = capsuleRequest(client, "GET", address, token);
  req.max_body_bytes.reset();
  req.allow_truncated_body = true;
  req.download_file = dest;
  req.download_mode = 0600;
  int refused = 0;  // a success status other than 200: nothing is written
  req.on_head = [&refused](const HttpResponse& head) -> Status {
    if (head.status == 200 || head.status < 200 || head.status > 299) return OK();
    refused = head.status;
    return Error("not a 200 answer");
  };
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok() && refused == 0) return res.error();
  if (refused != 0 || res->status != 200) {
    return NewRuntimeError("file download returned a non-OK status", "workspace file could not be downloaded",
                           {{"status", refused != 0 ? refused : res->status},
                            {"body", refused != 0 ? std::string() : res->body}});
  }
  FileTransfer t;
  t.OK = true;
  t.Path = pp;
  t.TargetPath = dest;
  t.Size = res->body_bytes;
  return t;
}

// ---- delete ----

Status DeleteFile(const Context& ctx, const Client& client, const std::string& filesAddress,
                  std::string_view token, std::string_view projectPath) {
  TAVREL_ASSIGN_OR_RETURN(std::string pp, NormalizeProjectPath(projectPath));
  TAVREL_ASSIGN_OR_RETURN(std::string address, checkedFilesRoute(filesAddress, "", pp));
  HttpRequest req = capsuleRequest(client, "DELETE", address, token);
  TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
  if (res.status != 200) {
    return NewRuntimeError("file delete returned a non-OK status", "workspace file could not be deleted",
                           {{"status", res.status}, {"body", res.body}});
  }
  return OK();
}

}  // namespace tavrel::session
