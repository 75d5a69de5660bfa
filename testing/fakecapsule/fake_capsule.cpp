/*
 * Runs an HTTP server inside a test, answers with scripted replies and keeps a record of what was
 * asked. A test registers routes by method and path and gives each one steps or a handler. For a
 * request, serve() finds the route, reads the whole body through BodyRecorder, appends the record
 * to the log, and then asks the route for a reply, which writeReply() sends. The object's mutex
 * guards the route table and the log, while each route has its own for its script. Where both are
 * needed, the object's is taken first.
 */
#include "testing/fakecapsule/fake_capsule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/text.h"
#include "base/url.h"
#include "testing/fakecapsule/multipart.h"

namespace tavrel::fakecapsule {

// ---- Reply ----

Reply Reply::Json(int status, const tavrel::Json& body) {
  Reply r;
  r.status = status;
  r.body = DumpJson(body);
  r.headers.Set("Content-Type", "application/json");
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  return r;
}

// Only the path is kept here. The file is opened anew for each response, so it must exist when the
// request arrives; if opening fails, serve() answers 500.
Reply Reply::File(std::string path, int status) {
  Reply r;
  r.status = status;
  r.bodyFile = std::move(path);
  r.headers.Set("Content-Type", "application/octet-stream");
  return r;
}

// The wait happens in writeReply() before the head goes out, when the request is already in the
// log.
Reply& Reply::After(Duration d) {
  delay = d;
  return *this;
}

Reply& Reply::Header(std::string name, std::string value) {
  headers.Set(std::move(name), std::move(value));
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::SessionCookie() const {
  for (const std::string& piece : Split(cookie, ";")) {
    std::string p = TrimSpace(piece);
    // 14 is the length of "session_token=", so "a=1; session_token=abc" gives "abc". The first
    // match wins.
    if (HasPrefix(p, "session_token=")) return p.substr(14);
  }
  return "";
}

// A malformed query, a missing key and an empty value all give "", and a repeated key gives its
// first value.
std::string RecordedRequest::QueryValue(const std::string& key) const {
  auto values = url::ParseQuery(query);
  if (!values.ok()) return "";
  auto it = values->find(key);
  return it == values->end() || it->second.empty() ? "" : it->second.front();
}

// Parses only the kept start of the body, so JSON longer than kKeptBodyBytes is cut and may give
// the null value returned for a parse failure.
tavrel::Json RecordedRequest::BodyJson() const {
  auto j = ParseJson(body);
  return j.ok() ? *j : tavrel::Json();
}

// ---- Route ----

Route& Route::Always(Reply r) {
  // Replaces the whole script and restarts it, but leaves the call count and any handler in place.
  // A count of -1 marks a step that never gives way to the next.
  std::lock_guard lock(mu_);
  steps_.clear();
  steps_.push_back({std::move(r), -1});
  stepIndex_ = 0;
  usedInStep_ = 0;
  return *this;
}

Route& Route::Then(Reply r, int times) {
  std::lock_guard lock(mu_);
  steps_.push_back({std::move(r), times});
  return *this;
}

Route& Route::ReadyAfter(int n, Reply notReady, Reply ready) {
  // Always() takes and releases the lock itself, so it must run before the lock below.
  Always(std::move(notReady));
  std::lock_guard lock(mu_);
  steps_.front().times = n;
  // A step is served at least once even with a count of 0, so the not-ready step has to be removed
  // for the first call to get the ready reply.
  if (n <= 0) steps_.clear();
  steps_.push_back({std::move(ready), -1});
  return *this;
}

// Once set, a handler takes precedence over the steps, which then neither answer nor advance.
Route& Route::Handle(RouteHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  return *this;
}

Route& Route::SpoolUploads(std::string dir) {
  std::lock_guard lock(mu_);
  spoolDir_ = std::move(dir);
  return *this;
}

int Route::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

Reply Route::next(const RecordedRequest& req) {
  RouteHandler handler;
  {
    std::lock_guard lock(mu_);
    ++calls_;
    handler = handler_;
    if (!handler) {
      if (steps_.empty()) return Reply::Empty(200);
      if (stepIndex_ >= steps_.size()) stepIndex_ = steps_.size() - 1;
      Step& s = steps_[stepIndex_];
      Reply r = s.reply;
      // The reply is copied before the step advances. After ReadyAfter(2, a, b), calls one and two
      // return a, the second moves the index on, and call three returns b. The last step repeats
      // whatever its count.
      if (s.times >= 0 && ++usedInStep_ >= s.times && stepIndex_ + 1 < steps_.size()) {
        ++stepIndex_;
        usedInStep_ = 0;
      }
      return r;
    }
  }
  // Runs outside the lock, so a handler may use this route's own methods, such as Calls(), without
  // deadlock.
  return handler(req);
}

// ---- FakeCapsule ----

Result<std::unique_ptr<FakeCapsule>> FakeCapsule::Start() {
  // The server's callback captures the raw pointer, which stays valid when the unique_ptr is moved
  // to the caller because the object itself does not move.
  std::unique_ptr<FakeCapsule> cap(new FakeCapsule());
  FakeCapsule* self = cap.get();
  TAVREL_ASSIGN_OR_RETURN(
      cap->server_,
      HttpServer::Start([self](HttpServerRequest& req, HttpResponseWriter& w) { self->serve(req, w); }));
  return cap;
}

FakeCapsule::~FakeCapsule() {
  // server_ is null when Start() failed. Otherwise it is closed while the routes and log its
  // callback uses still exist.
  if (server_) server_->Close();
}

std::string FakeCapsule::URL() const { return server_->URL(); }

Route& FakeCapsule::On(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  auto& slot = routes_[ToUpperASCII(method) + " " + path];
  // Each route is held by pointer, so a reference returned earlier stays good as more routes are
  // added.
  if (!slot) slot = std::make_unique<Route>();
  return *slot;
}

std::vector<RecordedRequest> FakeCapsule::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<RecordedRequest> FakeCapsule::RequestsTo(const std::string& method,
                                                     const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    // A HEAD request answered by a GET route is still logged as HEAD, so it is not found under
    // "GET".
    if (r.method == ToUpperASCII(method) && r.path == path) out.push_back(r);
  }
  return out;
}

void FakeCapsule::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

namespace {

// Reads the request body as it streams in: its size, its first bytes, and
// each multipart part's size and digest (spooled to disk when asked).
struct BodyRecorder {
  RecordedRequest& rec;
  std::string spoolDir;
  std::atomic<int>& counter;

  Sha256 hash;
  UniqueFd spool;
  bool filePart = false;

  Status begin(const HttpHeaders& h) {
    PartInfo p;
    std::string disposition = h.Get("Content-Disposition");
    p.name = HeaderParam(disposition, "name");
    p.filename = HeaderParam(disposition, "filename");
    p.contentType = h.Get("Content-Type");
    // Tests for the parameter itself, so a file part with an empty filename still counts as a
    // file.
    filePart = disposition.find("filename=") != std::string::npos;
    if (filePart && !spoolDir.empty()) {
      TAVREL_TRY(MakeDirs(spoolDir, 0700));
      // The counter names the file, not the client's filename, so parts with equal names within
      // one run do not overwrite each other.
      p.spoolPath = JoinPath(spoolDir, fmt::format("upload-{}", counter.fetch_add(1)));
      TAVREL_ASSIGN_OR_RETURN(spool, OpenNoFollow(p.spoolPath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    rec.parts.push_back(std::move(p));
    return OK();
  }

  Status data(std::string_view d) {
    PartInfo& p = rec.parts.back();
    // Size, digest and kept value must be taken before the write loop, which shortens d as it
    // goes. With 4000 bytes kept, a 500-byte chunk adds 96 to the value.
    p.size += static_cast<int64_t>(d.size());
    hash.Update(d);
    if (p.value.size() < 4096) p.value.append(d.substr(0, 4096 - p.value.size()));
    while (spool.valid() && !d.empty()) {
      ssize_t n = ::write(spool.get(), d.data(), d.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wrapf(ErrnoError(), "write {}", p.spoolPath);
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return OK();
  }

  Status end() {
    rec.parts.back().sha256 = hash.HexSum();
    spool.reset();
    return OK();
  }
};

Status writeReply(HttpServerRequest& req, HttpResponseWriter& w, const Reply& r) {
  // A true result means the request's context ended during the delay, so nothing is sent.
  if (r.delay > Duration::zero() && req.context().Wait(r.delay)) return req.context().Err();
  for (const auto& [k, v] : r.headers) w.Header().Add(k, v);
  const bool noBody = r.status == 204 || r.status == 304 || req.method == "HEAD";
  if (!r.bodyFile.empty()) {
    TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(r.bodyFile, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return ErrnoError();
    // A device such as /dev/zero streams without end, chunked.
    if (S_ISREG(st.st_mode)) w.Header().Set("Content-Length", std::to_string(st.st_size));
    TAVREL_TRY(w.WriteHeader(r.status));
    if (noBody) return OK();
    std::string buf(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ErrnoError();
      if (n == 0) return OK();
      TAVREL_TRY(w.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  }
  // A scripted Content-Length is kept, so a test can cut a body short.
  if (r.status != 204 && r.status != 304 && !r.headers.Has("Content-Length")) {
    // HEAD also gets the length of the body it leaves out; 204 and 304 get none.
    w.Header().Set("Content-Length", std::to_string(r.body.size()));
  }
  TAVREL_TRY(w.WriteHeader(r.status));
  if (!noBody && !r.body.empty()) TAVREL_TRY(w.Write(r.body));
  return OK();
}

}  // namespace

void FakeCapsule::serve(HttpServerRequest& req, HttpResponseWriter& w) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.query;
  rec.headers = req.headers;
  rec.hasCookie = req.headers.Has("Cookie");
  rec.cookie = req.headers.Get("Cookie");
  rec.contentType = req.headers.Get("Content-Type");

  Route* route = nullptr;
  std::string spoolDir;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find(req.method + " " + req.path);
    // A HEAD without its own route uses the GET route, and so counts as a call and uses up a step
    // there.
    if (it == routes_.end() && req.method == "HEAD") it = routes_.find("GET " + req.path);
    if (it != routes_.end()) {
      route = it->second.get();
      std::lock_guard routeLock(route->mu_);
      spoolDir = route->spoolDir_;
    }
  }

  // The initialisers follow BodyRecorder's member order; keep the two in step.
  BodyRecorder recorder{rec, spoolDir, spoolCounter_, {}, {}, false};
  std::optional<MultipartReader> multipart;
  if (std::string boundary = MultipartBoundary(rec.contentType); !boundary.empty()) {
    multipart.emplace(boundary, MultipartReader::Callbacks{
                                    [&](const HttpHeaders& h) { return recorder.begin(h); },
                                    [&](std::string_view d) { return recorder.data(d); },
                                    [&]() { return recorder.end(); },
                                });
  }
  Status bodyStatus;
  std::string buf(256 << 10, '\0');
  for (;;) {
    Result<size_t> n = req.ReadBody(buf.data(), buf.size());
    if (!n.ok()) {
      bodyStatus = n.error();
      break;
    }
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    rec.bodySize += static_cast<int64_t>(*n);
    if (rec.body.size() < RecordedRequest::kKeptBodyBytes) {
      rec.body.append(chunk.substr(0, RecordedRequest::kKeptBodyBytes - rec.body.size()));
    }
    // After a multipart error, feeding stops but reading goes on, so bodySize still covers the
    // whole upload.
    if (multipart && bodyStatus.ok()) bodyStatus = multipart->Feed(chunk);
  }
  if (multipart && bodyStatus.ok()) bodyStatus = multipart->Finish();

  {
    std::lock_guard lock(mu_);
    // Logged before any response, so a test that has its answer finds the request in the log, even
    // one that ends in 400 or 404.
    log_.push_back(rec);
  }
  if (!bodyStatus.ok()) {
    HttpError(w, "fake capsule could not read the body: " + bodyStatus.error().message(), 400);
    return;
  }
  if (route == nullptr) {
    HttpReply(w, 404, "404 page not found\n");
    return;
  }
  Reply reply = route->next(rec);
  Status st = writeReply(req, w, reply);
  // An error status can be sent only while the head is unsent; later failures leave the response
  // cut short.
  if (!st.ok() && !w.HeadSent()) HttpError(w, st.error().message(), 500);
}

// Replaces any steps already scripted for these three routes, so a test's own variations belong
// after this call.
void FakeCapsule::ServeReadyContract() {
  On("GET", "/health-check").Always(Reply::Empty(200));
  On("POST", "/predictions").Always(Reply::Json(200, {{"status", "starting"}}));
  On("GET", "/agent/health").Always(Reply::Json(200, {{"ready", true}, {"active", true}}));
}

}  // namespace tavrel::fakecapsule
