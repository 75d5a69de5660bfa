/*
 * Serves the program's page and its operations over HTTP on a loopback port, in place of a native
 * window. The server's threads enter State::handle, which checks whom a request is addressed to
 * and then picks a route; the page itself needs no token here, while calls, events, dialogs, drops
 * and project files do. Events travel the other way: each reader has an EventStream whose queue
 * the App fills and the reader's connection thread empties. Start must finish the dialogs before
 * it opens the server, and Shutdown must end the event streams before it waits for requests in
 * flight.
 */
#include "app/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>

#include "app/bridge_files.h"
#include "app/page_assets.h"
#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrel::app {

namespace {

constexpr std::string_view kCallPrefix = "/__tavrel/call/";
constexpr std::string_view kEventsPath = "/__tavrel/events";
constexpr std::string_view kTestDialogPath = "/__tavrel/test/dialog";
constexpr std::string_view kTestOpenedPath = "/__tavrel/test/opened";
constexpr std::string_view kTestDropPath = "/__tavrel/test/drop";
constexpr std::string_view kDialogPath = "/__tavrel/dialog";
constexpr std::string_view kFilesPrefix = "/__tavrel/files/";
constexpr std::string_view kDropPath = "/__tavrel/drop";
constexpr std::string_view kProjectFilePath = "/__tavrel/project-file";
// 64 << 20 is 67,108,864 bytes, 64 MiB. It applies to operation calls; the smaller JSON routes
// read at most 1 << 20 bytes, 1 MiB.
constexpr int64_t kMaxCallBody = 64 << 20;
// Events a slow reader may fall behind by before its stream is ended.
constexpr size_t kMaxQueuedEvents = 4096;
// Bounds how long Next sleeps on a quiet stream, and so how soon the loop in events looks again
// whether its request has ended.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// An unset variable and an empty one both give "", so callers cannot tell them apart. The null
// check is needed because a std::string cannot be built from a null pointer.
std::string envValue(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// One reader of /__tavrel/events: events wait here until its connection's
// thread writes them.
class EventStream final : public EventSink {
 public:
  // Builds one server-sent event, for example "event: x", then "data: {}", then the blank line
  // that ends it. The text is put together before the lock is taken, so a large payload does not
  // hold up the connection's thread.
  void Emit(std::string_view name, const Json& payload) override {
    std::string frame = "event: ";
    frame += name;
    frame += "\ndata: ";
    frame += DumpJson(payload);
    frame += "\n\n";
    std::lock_guard lock(mu_);
    if (closed_) return;
    // With 4096 frames waiting, the next one is not queued but closes the stream. The frames still
    // waiting are never sent, because Next looks at closed_ before it looks at the queue.
    if (queue_.size() >= kMaxQueuedEvents) {
      closed_ = true;  // the reader reconnects and reads the state afresh
    } else {
      queue_.push_back(std::move(frame));
    }
    cv_.notify_one();
  }

  // Wakes a reader asleep in Next at once instead of after the keep-alive time. A second call
  // changes nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }

  // The waiting frames; a keep-alive comment after a quiet while; nothing
  // once the stream is closed.
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping and after each wake-up, so a frame queued before
    // the wait is not missed and a spurious wake-up does not end it. After 15 seconds with neither
    // a frame nor a close, the wait gives up and the keep-alive is sent.
    cv_.wait_for(lock, kKeepAlive, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    if (queue_.empty()) return std::string(": keep-alive\n\n");
    // Everything that waits goes out as one string, so a burst of events costs one write. The
    // frames stay in the order of Emit, and each already ends with its own blank line.
    std::string out;
    while (!queue_.empty()) {
      out += queue_.front();
      queue_.pop_front();
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// The browser of a test run: addresses are kept, not opened.
class RecordingOpener final : public platform::Opener {
 public:
  Status OpenURL(const std::string& address) override {
    // An address that fails the check is returned as an error and not recorded, so Opened lists
    // just those that passed.
    TAVREL_TRY(platform::CheckWebAddress(address));
    std::lock_guard lock(mu_);
    opened_.push_back(address);
    return OK();
  }
  // Returns a copy made under the lock, since another thread may add an address while the caller
  // walks the list.
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
};

// Every JSON answer of the bridge goes through here, so none is kept in a browser cache and none
// is guessed to be another content type.
void replyJson(HttpResponseWriter& w, int status, const Json& body) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  HttpReply(w, status, DumpJson(body), "application/json");
}

// The counterpart of {"ok": true, "result": ...}: the page can read "ok" first, whatever the HTTP
// status.
Json failure(std::string_view message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(message);
  return j;
}

// The IPv4 loopback address the bridge may listen on.
Result<std::string> loopbackListenHost(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("the browser bridge address {:?} has no port", address);
  const std::string host = address.substr(0, colon);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) != 1 || (ntohl(v4.s_addr) >> 24) != 127) {
    return Errorf("the browser bridge listens on a loopback address (127.0.0.0/8) only, not {:?}", host);
  }
  return host;
}

}  // namespace

// What the server's threads share. The members marked mu change while requests run and are touched
// under that mutex; most others are filled in by Start. scripted and opened stay null outside test
// mode.
struct BrowserBridge::State {
  App* app = nullptr;
  BridgeOptions options;
  std::string token;
  std::string host;  // the listening address
  int port = 0;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<platform::ScriptedDialogs> scripted;
  std::shared_ptr<RecordingOpener> opened;
  std::shared_ptr<PageDialogs> dialogs;
  DropStore drops;
  std::mutex mu;
  bool closing = false;                               // mu
  // Weak, so that a stream ends with its connection and not with this list. Expired entries stay
  // until the next reader arrives and events sweeps them out.
  std::vector<std::weak_ptr<EventStream>> streams;    // mu
  bool shutDown = false;                              // mu

  // The scheme's name may be in any letter case, the token must match exactly. A header shorter
  // than "Bearer " is refused first, which also keeps the later substr within range.
  bool authorized(const HttpServerRequest& req) const {
    const std::string auth = req.headers.Get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() < kBearer.size() || !EqualFold(auth.substr(0, kBearer.size()), kBearer)) return false;
    return ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), token);
  }

  void handle(HttpServerRequest& req, HttpResponseWriter& w) {
    // Stands before all routing, so it also covers the preview objects and the page, for which no
    // token is asked here.
    if (!AddressedToLoopbackServer(req, host, port)) {
      HttpError(w, "this address is only for Tavrel's own page", 403);
      return;
    }
    if (PreviewObjects::Handles(req.path)) {
      app->previews().serve(req, w);
      return;
    }
    if (req.path.starts_with(kCallPrefix)) {
      call(req, w);
      return;
    }
    if (req.path == kEventsPath) {
      events(req, w);
      return;
    }
    if (req.path == kDialogPath || req.path.starts_with(kFilesPrefix) || req.path == kDropPath ||
        req.path.starts_with(std::string(kDropPath) + "/") || req.path == kProjectFilePath) {
      if (!authorized(req)) {
        HttpError(w, "the bridge's token is missing or wrong", 401);
        return;
      }
      pageFiles(req, w);
      return;
    }
    // Outside test mode these paths fall through to the 404 below. That is also what keeps test
    // from using scripted and opened while they are null.
    if (options.testMode &&
        (req.path == kTestDialogPath || req.path == kTestOpenedPath || req.path == kTestDropPath)) {
      test(req, w);
      return;
    }
    // Keeps the whole reserved prefix away from the page's files: a mistyped bridge path is a 404
    // here and never reaches the asset lookup.
    if (req.path.starts_with("/__tavrel/")) {
      HttpError(w, "404 page not found", 404);
      return;
    }
    page(req, w);
  }

  // Tells two kinds of failure apart: a request that cannot be carried out gets a 4xx status,
  // while an operation that ran and failed gets 200 with "ok" false and the text from FailureText.
  void call(HttpServerRequest& req, HttpResponseWriter& w) {
    if (req.method != "POST") {
      w.Header().Set("Allow", "POST");
      HttpError(w, "operations are called with POST", 405);
      return;
    }
    if (!authorized(req)) {
      HttpError(w, "the bridge's token is missing or wrong", 401);
      return;
    }
    const std::string name = req.path.substr(kCallPrefix.size());
    // Looked up before the body is read, so an unknown name does not cost up to 64 MiB of reading.
    if (!app->operations().Has(name)) {
      replyJson(w, 404, failure("unknown operation " + name));
      return;
    }
    auto body = req.ReadBodyLimited(kMaxCallBody);
    if (!body) {
      const bool tooLarge = Is(body.error(), ErrBodyTooLarge());
      replyJson(w, tooLarge ? 413 : 400, failure(Wrap(body.error(), "read the call's arguments").message()));
      return;
    }
    Json args = Json::array();
    // An empty or blank body counts as no arguments, the same as "[]". Any other JSON than an
    // array, such as {"a": 1}, is refused with 400.
    if (!TrimSpace(*body).empty()) {
      auto parsed = ParseJson(*body);
      if (!parsed) {
        replyJson(w, 400, failure(Wrap(parsed.error(), "the call's arguments are not JSON").message()));
        return;
      }
      if (!parsed->is_array()) {
        replyJson(w, 400, failure("the call's arguments are a JSON array"));
        return;
      }
      args = std::move(*parsed);
    }
    Result<Json> result = app->operations().Call(app->context(), name, args);
    if (!result) {
      replyJson(w, 200, failure(app->operations().FailureText(result.error())));
      return;
    }
    Json ok = Json::object();
    ok["ok"] = true;
    ok["result"] = std::move(*result);
    replyJson(w, 200, ok);
  }

  // Holds its connection's thread for as long as the page listens. It ends when the request's
  // context is done, a write fails or the stream is closed.
  void events(HttpServerRequest& req, HttpResponseWriter& w) {
    if (req.method != "GET") {
      w.Header().Set("Allow", "GET");
      HttpError(w, "the event stream is read with GET", 405);
      return;
    }
    if (!authorized(req)) {
      HttpError(w, "the bridge's token is missing or wrong", 401);
      return;
    }
    auto stream = std::make_shared<EventStream>();
    {
      // The check of closing and the push happen under one lock, and Shutdown sets closing and
      // collects the streams under the same one. A new stream is therefore either refused or
      // closed by Shutdown; one that slipped between would keep the server waiting.
      std::lock_guard lock(mu);
      if (closing) {
        HttpError(w, "Tavrel is stopping", 503);
        return;
      }
      std::erase_if(streams, [](const std::weak_ptr<EventStream>& s) { return s.expired(); });
      streams.push_back(stream);
    }
    // Nothing reads this handle, but it must live as long as the loop below: it is released when
    // the handler returns. Attaching comes before the waiting dialogs are asked for, so one that
    // appears in between is not lost.
    std::shared_ptr<void> attached = app->events().Attach(stream);
    // A page that comes (back) while a dialog waits shows it too.
    for (const Json& waiting : dialogs->Waiting()) stream->Emit(kDialogEvent, waiting);
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    (void)w.WriteHeader(200);
    // The first bytes tell the reader that it is attached.
    if (!w.Write(": connected\n\n")) return;
    // Next returns nothing once the stream is closed, which ends the response; the page then has
    // to connect again.
    while (!req.context().Done()) {
      std::optional<std::string> next = stream->Next();
      if (!next || !w.Write(*next)) break;
    }
  }

  // Reached in test mode alone, through handle. Each route needs the token, as the ordinary calls
  // do.
  void test(HttpServerRequest& req, HttpResponseWriter& w) {
    if (!authorized(req)) {
      HttpError(w, "the bridge's token is missing or wrong", 401);
      return;
    }
    if (req.path == kTestDropPath) {
      drop(req, w);
      return;
    }
    if (req.path == kTestOpenedPath) {
      Json j = Json::object();
      j["opened"] = opened->Opened();
      replyJson(w, 200, j);
      return;
    }
    if (req.method == "GET") {
      Json shown = Json::array();
      for (const platform::DialogRequest& r : scripted->Shown()) shown.push_back(ToJson(r));
      Json j = Json::object();
      j["queued"] = scripted->Queued();
      j["shown"] = std::move(shown);
      replyJson(w, 200, j);
      return;
    }
    if (req.method != "POST") {
      w.Header().Set("Allow", "GET, POST");
      HttpError(w, "dialog answers are queued with POST", 405);
      return;
    }
    // Each step passes on the error of the one before, so an unreadable body, bad JSON and an
    // answer of the wrong shape all end in the one 400 below.
    auto body = req.ReadBodyLimited(1 << 20);
    Result<Json> parsed = body ? ParseJson(*body) : Result<Json>(body.error());
    Result<platform::ScriptedAnswer> answer =
        parsed ? platform::ParseScriptedAnswer(*parsed) : Result<platform::ScriptedAnswer>(parsed.error());
    if (!answer) {
      replyJson(w, 400, failure(answer.error().message()));
      return;
    }
    scripted->Push(std::move(*answer));
    Json j = Json::object();
    j["ok"] = true;
    j["queued"] = scripted->Queued();
    replyJson(w, 200, j);
  }

  // What the window does with a drop of local files: the page hears their
  // absolute paths. Anything but a list of absolute paths is refused.
  void drop(HttpServerRequest& req, HttpResponseWriter& w) {
    if (req.method != "POST") {
      w.Header().Set("Allow", "POST");
      HttpError(w, "drops are posted", 405);
      return;
    }
    auto body = req.ReadBodyLimited(1 << 20);
    Result<Json> parsed = body ? ParseJson(*body) : Result<Json>(body.error());
    // Points into parsed, which therefore has to outlive paths. It stays null when the body could
    // not be read, is not an object or has no "paths".
    const Json* paths = parsed && parsed->is_object() && parsed->contains("paths") ? &(*parsed)["paths"] : nullptr;
    bool valid = paths != nullptr && paths->is_array() && !paths->empty();
    // Stops at the first bad entry and refuses the whole drop: ["/a", "b"] fails at index 1, and
    // no event is sent for "/a" either.
    for (size_t i = 0; valid && i < paths->size(); ++i) {
      const Json& p = (*paths)[i];
      valid = p.is_string() && p.get<std::string>().starts_with('/');
    }
    if (!valid) {
      replyJson(w, 400, failure("a drop is {\"paths\": [absolute paths]}"));
      return;
    }
    Json payload = Json::object();
    payload["paths"] = *paths;
    app->events().Emit(kFileDropEvent, payload);
    Json j = Json::object();
    j["ok"] = true;
    replyJson(w, 200, j);
  }

  // Counts the readers still connected; PageDialogs gets this number through the callback made in
  // Start. Expired entries are skipped because the list is swept only when a new reader comes.
  size_t pagesListening() {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count_if(streams.begin(), streams.end(),
                                             [](const std::weak_ptr<EventStream>& s) { return !s.expired(); }));
  }

  // A failed action is still HTTP 200, with "ok" false and the message, as with operation calls.
  static void answer(HttpResponseWriter& w, const Result<Json>& result) {
    if (!result) {
      replyJson(w, 200, failure(result.error().message()));
      return;
    }
    Json ok = Json::object();
    ok["ok"] = true;
    ok["result"] = *result;
    replyJson(w, 200, ok);
  }

  // A blank body becomes an empty object, so a call without fields, such as files/places, may be
  // posted with no body at all.
  static Result<Json> jsonBody(HttpServerRequest& req) {
    auto body = req.ReadBodyLimited(1 << 20);
    if (!body) return body.error();
    if (TrimSpace(*body).empty()) return Json::object();
    auto parsed = ParseJson(*body);
    if (!parsed) return Wrap(parsed.error(), "the request is not JSON");
    if (!parsed->is_object()) return Error("the request is a JSON object");
    return parsed;
  }

  // A missing field and one that is not a string both read as "", which the caller then handles
  // like an empty value.
  static std::string textField(const Json& j, std::string_view key) {
    const Json* v = FindMember(j, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : "";
  }

  // The page's own file dialogs and drops: dialog answers, folder
  // listings and places, dropped files, and a project file read for the
  // page to hand the browser.
  void pageFiles(HttpServerRequest& req, HttpResponseWriter& w) {
    // Drops are split off before jsonBody, because a PUT carries a file's raw bytes and reading
    // them as JSON would use up the body.
    const bool drop = req.path == kDropPath || req.path.starts_with(std::string(kDropPath) + "/");
    if (drop) {
      dropFiles(req, w);
      return;
    }
    if (req.method != "POST") {
      w.Header().Set("Allow", "POST");
      HttpError(w, "this is called with POST", 405);
      return;
    }
    Result<Json> body = jsonBody(req);
    if (!body) {
      replyJson(w, 400, failure(body.error().message()));
      return;
    }
    if (req.path == kDialogPath) {
      Status st = dialogs->Answer(*body);
      answer(w, st ? Result<Json>(Json::object()) : Result<Json>(st.error()));
      return;
    }
    if (req.path == kProjectFilePath) {
      projectFile(*body, w);
      return;
    }
    const std::string what = req.path.substr(kFilesPrefix.size());
    if (what == "list") {
      const Json* hidden = FindMember(*body, "hidden");
      auto listed = ListFolder(textField(*body, "path"), hidden != nullptr && *hidden == true);
      answer(w, listed ? Result<Json>(ToJson(*listed)) : Result<Json>(listed.error()));
    } else if (what == "places") {
      const std::string home = HomeFolder();
      Json places = Json::array();
      for (const Place& p : FilePlaces(home, app->service().projects().Root())) {
        places.push_back(Json{{"name", p.name}, {"path", p.path}});
      }
      answer(w, Json{{"home", home}, {"places", std::move(places)}});
    } else if (what == "kind") {
      const std::string p = textField(*body, "path");
      // A relative or empty path gets the kind "" without a look at the disk, where it would
      // depend on the process's working directory.
      answer(w, Json{{"kind", path::IsAbs(p) ? PathKind(p) : ""}});
    } else {
      replyJson(w, 404, failure("no such file call"));
    }
  }

  // POST /__tavrel/drop starts a drop; PUT /__tavrel/drop/<id>?name=<name>
  // sends one file as the body; DELETE /__tavrel/drop/<id> ends it.
  void dropFiles(HttpServerRequest& req, HttpResponseWriter& w) {
    if (req.path == kDropPath) {
      if (req.method != "POST") {
        w.Header().Set("Allow", "POST");
        HttpError(w, "a drop is started with POST", 405);
        return;
      }
      auto id = drops.Begin();
      answer(w, id ? Result<Json>(Json{{"id", *id}}) : Result<Json>(id.error()));
      return;
    }
    // Skips the slash after the prefix: "/__tavrel/drop/ab12" gives "ab12". The routing let
    // through just the bare path, handled above, and paths with that slash, so the position is
    // never past the end; a path ending in the slash gives an empty id.
    const std::string id = req.path.substr(kDropPath.size() + 1);
    if (req.method == "DELETE") {
      Status st = drops.End(id);
      answer(w, st ? Result<Json>(Json::object()) : Result<Json>(st.error()));
      return;
    }
    if (req.method != "PUT") {
      w.Header().Set("Allow", "PUT, DELETE");
      HttpError(w, "a dropped file is sent with PUT", 405);
      return;
    }
    auto query = url::ParseQuery(req.query);
    std::string name;
    // If the name is given more than once, the first counts. Without one, or with a query that
    // does not parse, Add gets an empty name.
    if (query && query->contains("name") && !(*query)["name"].empty()) name = (*query)["name"].front();
    // Add pulls the body through this callback piece by piece, so a large file need not fit in
    // memory. The callback holds req by reference and is good only during this call.
    auto kept = drops.Add(id, name, [&req](char* buf, size_t n) { return req.ReadBody(buf, n); });
    if (!kept) {
      // What is left of the body is not read: the connection goes.
      w.Header().Set("Connection", "close");
      replyJson(w, 200, failure(kept.error().message()));
      return;
    }
    answer(w, Json{{"path", *kept}});
  }

  void projectFile(const Json& body, HttpResponseWriter& w) {
    auto local = app->service().projects().ResolveFile(textField(body, "projectId"), textField(body, "area"),
                                                       textField(body, "path"));
    if (!local) {
      replyJson(w, 404, failure(local.error().message()));
      return;
    }
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The type and
    // size are then taken from the open descriptor, not from the path, so they describe the very
    // file that is read below even if the path is replaced meanwhile.
    const int fd = ::open(local->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      // Reached both when the open failed and when it gave something that is not a regular file,
      // such as a folder; just the latter has a descriptor to close.
      if (fd >= 0) ::close(fd);
      replyJson(w, 404, failure(BaseName(*local) + " is not a file Tavrel can read"));
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    (void)w.WriteHeader(200);
    std::vector<char> buf(256 << 10);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal has failed with nothing read, so it is tried again instead
      // of being taken for the end of the file.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    ::close(fd);
  }

  // Asks for no token, since a browser loading the page cannot send one yet: it stands in the
  // address fragment, which browsers keep out of requests.
  void page(HttpServerRequest& req, HttpResponseWriter& w) const {
    if (req.method != "GET") {
      w.Header().Set("Allow", "GET");
      HttpError(w, "the page is read with GET", 405);
      return;
    }
    std::optional<PageAsset> asset = FindPageAsset(req.path);
    if (!asset) {
      HttpError(w, "404 page not found", 404);
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Set("X-Frame-Options", "DENY");
    w.Header().Set("Referrer-Policy", "no-referrer");
    // Built anew for each request from the current settings, so a changed worker address takes
    // effect when the page is next loaded.
    w.Header().Set("Content-Security-Policy",
                   RunPagePolicy(app != nullptr ? app->service().Settings().TavrelWorkerURL : ""));
    HttpReply(w, 200, asset->body, asset->contentType);
  }
};

// A blank TAVREL_UI_BRIDGE keeps the default address. Test mode needs exactly "1"; "true" or "yes"
// leaves it off.
BridgeOptions bridgeOptionsFromEnvironment() {
  BridgeOptions o;
  if (std::string a = TrimSpace(envValue("TAVREL_UI_BRIDGE")); !a.empty()) o.address = a;
  o.infoFile = envValue("TAVREL_UI_BRIDGE_FILE");
  o.testMode = envValue("TAVREL_UI_BRIDGE_TEST") == "1";
  return o;
}

Result<std::unique_ptr<BrowserBridge>> BrowserBridge::Start(App& app, BridgeOptions options) {
  auto st = std::make_shared<State>();
  st->app = &app;
  // Checked before anything is given to the App, so a refused address returns with the App
  // unchanged.
  TAVREL_ASSIGN_OR_RETURN(st->host, loopbackListenHost(options.address));
  // Must come before the options are moved on the next line.
  st->token = options.token.empty() ? RandomHex(32) : options.token;
  st->options = std::move(options);
  if (st->options.testMode) {
    st->scripted = std::make_shared<platform::ScriptedDialogs>();
    st->opened = std::make_shared<RecordingOpener>();
    app.setOpener(st->opened);
  }
  // The App keeps its dialogs past the bridge: they count no pages then.
  std::weak_ptr<State> weak = st;
  // A shared pointer here would make a cycle, as State owns the dialogs and the dialogs own this
  // callback; neither would ever be freed.
  auto pages = [weak]() -> size_t {
    auto s = weak.lock();
    return s ? s->pagesListening() : 0;
  };
  // Set before the server starts, because the handlers use dialogs without a null check.
  st->dialogs = std::make_shared<PageDialogs>(app.events(), pages, st->scripted);
  app.setDialogs(st->dialogs);
  HttpServerOptions serverOptions;
  serverOptions.address = st->options.address;
  // The handler gets a plain pointer, since State owns the server and a shared one would keep both
  // alive for good. State must therefore outlive every running handler, which Shutdown sees to.
  State* raw = st.get();
  auto server = HttpServer::Start([raw](HttpServerRequest& req, HttpResponseWriter& w) { raw->handle(req, w); },
                                  serverOptions);
  if (!server) return Wrap(server.error(), "start the browser bridge");
  st->server = std::move(*server);
  // The port really bound, which differs from the one in the options when that was 0. The address
  // check and URL need this one.
  st->port = st->server->Port();

  std::unique_ptr<BrowserBridge> bridge(new BrowserBridge());
  bridge->state_ = st;
  if (!st->options.infoFile.empty()) {
    Json info = Json::object();
    info["url"] = bridge->URL();
    info["port"] = st->port;
    info["token"] = st->token;
    // Written once the server listens, so whoever finds the file can connect at once. If writing
    // fails, the return destroys bridge, and its destructor stops the server again.
    if (Status written = WriteFileAtomic(st->options.infoFile, DumpJson(info) + "\n", 0600); !written) {
      return Wrap(written.error(), "write the browser bridge's address file");
    }
  }
  return bridge;
}

// For a bridge nobody has shut down, such as one dropped by a failing Start. After an earlier
// Shutdown the call returns at once; otherwise requests in flight get five seconds.
BrowserBridge::~BrowserBridge() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  ScopedCancel release(cancel);
  (void)Shutdown(ctx);
}

std::string BrowserBridge::URL() const { return "http://" + state_->host + ":" + std::to_string(state_->port) + "/"; }
int BrowserBridge::Port() const { return state_->port; }
const std::string& BrowserBridge::Token() const { return state_->token; }
std::string BrowserBridge::PageAddress() const { return URL() + "#bridge=" + state_->token; }

Status BrowserBridge::Shutdown(const Context& ctx) {
  std::vector<std::shared_ptr<EventStream>> open;
  {
    // Sets the flags and takes strong references under one lock, so a second call returns OK
    // straight away and no stream can join after the list is taken. The streams are closed after
    // the lock is released.
    std::lock_guard lock(state_->mu);
    if (state_->shutDown) return OK();
    state_->shutDown = true;
    state_->closing = true;
    for (const auto& s : state_->streams) {
      if (auto live = s.lock()) open.push_back(std::move(live));
    }
  }
  // An open event stream is a request in flight. Without this, its loop would go on sending
  // keep-alives and the server's Shutdown would wait until ctx ends.
  for (const auto& s : open) s->Close();
  state_->dialogs->Close();
  Status stopped = state_->server->Shutdown(ctx);
  if (stopped.ok()) {
    // Destroyed here, while the State its handlers point to is surely still alive.
    state_->server.reset();
  } else {
    // Calls that did not return in time (a handler blocked where no
    // cancellation reaches) are left running: destroying the server would
    // wait for them without end. They keep the server and the bridge's
    // state until the process ends, which then ends without unwinding.
    callsLeftRunning_ = true;
    (void)state_->server.release();
    (void)new std::shared_ptr<State>(state_);
    Logf("browser bridge: calls still running at quit are left behind: {}", stopped.error().message());
  }
  // Done on both outcomes, so no file keeps naming a bridge that has stopped serving.
  if (!state_->options.infoFile.empty()) ::unlink(state_->options.infoFile.c_str());
  return stopped;
}

// The order of the stop matters: the shell's context is cancelled, the bridge is shut down, and
// only then the App, so that few or no calls still run while it saves.
Status runWithBrowserBridge(App& app) {
  TAVREL_ASSIGN_OR_RETURN(std::unique_ptr<BrowserBridge> bridge,
                          BrowserBridge::Start(app, bridgeOptionsFromEnvironment()));
  StopSignals signals;
  // There is no native window, so setTitle stays empty and a quit asked for by the App goes to
  // requestStop.
  app.setWindow({.setTitle = {}, .quit = requestStop});
  auto [shellCtx, cancelShell] = WithCancel(Background());
  app.startup(shellCtx);
  Logf("Tavrel {} serves its page at {}; SIGINT or SIGTERM stops it", app.AppVersion(), bridge->URL());
  // The address with its token goes to the user, never to the log.
  std::cout << "Tavrel is running. Open this address in a browser:\n  " << bridge->PageAddress() << "\n"
            << std::flush;
  Status waited = signals.Wait();
  Logf("Tavrel is stopping");
  // Comes before the bridge's Shutdown, so that work watching this context can end within the
  // three seconds given to calls in flight.
  cancelShell();
  {
    // The bridge takes no more calls and gives those in flight a short
    // while; the sessions are stopped and saved whatever still runs.
    auto [ctx, cancel] = WithTimeout(Background(), kBridgeCallsWait);
    ScopedCancel release(cancel);
    (void)bridge->Shutdown(ctx);
  }
  // The App has to hear of calls left behind before its own shutdown begins.
  if (bridge->callsLeftRunning()) app.leaveCallsRunning();
  app.shutdown(shellCtx, std::cerr);
  return waited;
}

}  // namespace tavrel::app
