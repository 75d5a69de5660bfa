/*
 * Serves a project's preview objects over HTTP to callers that present the run's token. access
 * gives the page the route, the header name, the token and the object list. A request then goes
 * through answer, which checks method, token and path in that order and opens the file, and serve,
 * which writes the headers and streams the bytes.
 */
#include "app/preview_objects.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrel::app {

TAVREL_JSON_WRITER(ProjectPreviewAccess,
    f(JsonAlways)("projectId", r.ProjectID)("objects", r.Objects)("route", r.Route)
     ("accessHeader", r.AccessHeader)("accessToken", r.AccessToken))

PreviewObjects::PreviewObjects(std::shared_ptr<PreviewObjectSource> source, std::optional<std::string> token)
    : source_(std::move(source)), token_(token ? std::move(*token) : RandomHex(32)) {}

Result<ProjectPreviewAccess> PreviewObjects::access(const std::string& projectID) const {
  if (token_.empty()) return Error("project previews are unavailable in this run");
  auto objects = source_->ProjectPreviewObjects(projectID);
  if (!objects) return Wrap(objects.error(), "list the project's preview objects");
  return ProjectPreviewAccess{
      .ProjectID = projectID,
      .Objects = std::move(*objects),
      .Route = std::string(kPreviewRoute) + url::PathEscape(projectID) + "/",
      .AccessHeader = std::string(kPreviewAccessHeader),
      .AccessToken = token_,
  };
}

// The trailing slash is part of the match, so "/tavrel-preview-objects" alone is not the route's.
bool PreviewObjects::Handles(std::string_view path) { return path.starts_with(kPreviewRoute); }

namespace {

PreviewAnswer refusal(int status, std::string text) {
  PreviewAnswer a;
  a.Status = status;
  a.Text = std::move(text);
  return a;
}

PreviewAnswer notFound() { return refusal(404, "not a preview object"); }

// The cause goes to the log only; the caller gets a fixed text.
PreviewAnswer unreadable(const std::string& projectID, const std::string& object, const Error& err) {
  Logf("Tavrel could not read a preview object of project {} ({}): {}", projectID, object, err.message());
  return refusal(500, "the preview object could not be read");
}

}  // namespace

PreviewAnswer PreviewObjects::answer(std::string_view method, std::string_view decodedPath,
                                     std::string_view accessHeader) const {
  if (method != "GET") return refusal(405, "preview objects are read with GET");
  // An empty token is refused by itself, because an empty header would equal it. Checking before
  // the path gives a caller without the token the same 403 whether or not the object exists.
  if (token_.empty() || !ConstantTimeEqual(accessHeader, token_)) return refusal(403, "not allowed");
  if (!decodedPath.starts_with(kPreviewRoute)) return notFound();
  const std::string_view rest = decodedPath.substr(kPreviewRoute.size());
  // The first slash ends the project id and later ones belong to the object:
  // "proj_1/.session-objects/ab" gives "proj_1" and ".session-objects/ab".
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return notFound();
  auto projectID = url::PathUnescape(rest.substr(0, slash));
  // An id that cannot name a project folder is refused like any other
  // path outside the project's preview files.
  if (!projectID || projectID->empty() || *projectID == "." || *projectID == ".." ||
      projectID->find_first_of("/\\") != std::string::npos) {
    return notFound();
  }
  const std::string object(rest.substr(slash + 1));

  auto file = source_->OpenProjectPreviewObject(*projectID, object);
  if (!file) {
    // A name the source refuses and a missing file get the same 404; other failures are logged and
    // become a 500.
    if (Is(file.error(), session::ErrNotPreviewObject()) || IsErrno(file.error(), ENOENT)) return notFound();
    return unreadable(*projectID, object, file.error());
  }
  struct stat st {};
  // Taken from the open descriptor, so the size is that of the file serve will read, even if its
  // name is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return unreadable(*projectID, object, ErrnoError());
  PreviewAnswer a;
  a.File = std::move(*file);
  a.Size = static_cast<int64_t>(st.st_size);
  a.ProjectID = *projectID;
  a.Object = object;
  return a;
}

void PreviewObjects::serve(HttpServerRequest& req, HttpResponseWriter& w) const {
  auto decoded = url::PathUnescape(req.path);
  // A path that does not decode becomes empty, which gives a 404 once method and token have
  // passed.
  PreviewAnswer a = answer(req.method, decoded ? *decoded : std::string_view(), req.headers.Get(kPreviewAccessHeader));
  if (a.Status != 200) {
    HttpError(w, a.Text, a.Status);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Length", std::to_string(a.Size));
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)w.WriteHeader(200);
  char buf[64 * 1024];
  int64_t left = a.Size;
  // Counts down from the announced length, so bytes added to the file after fstat are not sent.
  while (left > 0) {
    ssize_t n = ::read(a.File.get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    Error failure;
    if (n < 0) failure = ErrnoError();
    if (n == 0) failure = Error("the file ended early");
    if (!failure) {
      if (Status st = w.Write(std::string_view(buf, static_cast<size_t>(n))); !st) failure = st.error();
    }
    // The 200 and its length were written before the loop, so a failure here can only be logged
    // and the body left short.
    if (failure) {
      Logf("Tavrel stopped sending a preview object of project {} ({}): {}", a.ProjectID, a.Object,
           failure.message());
      return;
    }
    left -= n;
  }
}

}  // namespace tavrel::app
