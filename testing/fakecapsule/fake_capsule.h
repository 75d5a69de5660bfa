// A fake capsule for tests: an HTTP server on 127.0.0.1 whose routes are
// scripted (status, body, headers, delay, a sequence such as "not ready
// for N calls, then ready"), and which logs every request it gets so that
// tests can assert what the program sent.
//
//   auto cap = fakecapsule::FakeCapsule::Start().value();
//   cap->On("GET", "/health-check").ReadyAfter(2, Reply::Empty(503), Reply::Empty(204));
//   cap->On("GET", "/agent/health").Always(Reply::Json(200, {{"ready", true}}));
//   ... cap->URL() ...
//   EXPECT_EQ(cap->RequestsTo("GET", "/agent/health")[0].SessionCookie(), "");
//
// Request bodies are streamed: the log keeps their size, the first bytes,
// and for multipart bodies each part's name, file name, size and SHA-256, so
// gigabyte uploads pass without being held in memory. A route may spool
// uploaded files to disk (SpoolUploads) for handlers that keep them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/json.h"

namespace tavrel {
class HttpServer;
class HttpServerRequest;
class HttpResponseWriter;
}

namespace tavrel::fakecapsule {

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string bodyFile;  // streamed from this file instead of `body` (a device: without end)
  HttpHeaders headers;
  Duration delay{0};     // waited before answering (ends early when the server closes)

  static Reply Json(int status, const tavrel::Json& body);
  static Reply Text(int status, std::string body);
  static Reply Empty(int status);
  static Reply File(std::string path, int status = 200);

  Reply& After(Duration d);
  Reply& Header(std::string name, std::string value);
};

// One part of a multipart body as it arrived.
struct PartInfo {
  std::string name;
  std::string filename;
  std::string contentType;
  int64_t size = 0;
  std::string sha256;     // hex digest of the part's bytes
  std::string value;      // a field's value (the first bytes of a file part)
  std::string spoolPath;  // where the bytes were kept, when the route spools
};

// What the server received.
struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, not unescaped
  std::string query;  // raw, after "?"
  std::string cookie; // the Cookie header as sent ("" when none)
  bool hasCookie = false;
  std::string contentType;
  HttpHeaders headers;
  int64_t bodySize = 0;
  std::string body;   // the first kKeptBodyBytes bytes
  std::vector<PartInfo> parts;

  static constexpr size_t kKeptBodyBytes = 1 << 20;

  // The value of the cookie `session_token`, or "" when not sent.
  std::string SessionCookie() const;
  // A decoded query value ("" when absent).
  std::string QueryValue(const std::string& key) const;
  // The body parsed as JSON (null when it is not JSON).
  tavrel::Json BodyJson() const;
};

using RouteHandler = std::function<Reply(const RecordedRequest&)>;

// The script of one route. Safe to change while the server runs.
class Route {
 public:
  // Every call gets this reply (the script starts over with it).
  Route& Always(Reply r);
  // Appends a step: `r` for the next `times` calls (-1: for ever). When the
  // steps run out the last one repeats.
  Route& Then(Reply r, int times = 1);
  // `notReady` for the first `n` calls, then `ready` for ever.
  Route& ReadyAfter(int n, Reply notReady, Reply ready);
  // Answers computed from the request (takes precedence over steps).
  Route& Handle(RouteHandler handler);
  // Keeps uploaded file parts in files under `dir` (PartInfo::spoolPath).
  Route& SpoolUploads(std::string dir);

  int Calls() const;

 private:
  friend class FakeCapsule;
  struct Step {
    Reply reply;
    int times;
  };
  Reply next(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t stepIndex_ = 0;
  int usedInStep_ = 0;
  RouteHandler handler_;
  std::string spoolDir_;
  int calls_ = 0;
};

class FakeCapsule {
 public:
  static Result<std::unique_ptr<FakeCapsule>> Start();
  ~FakeCapsule();
  FakeCapsule(const FakeCapsule&) = delete;
  FakeCapsule& operator=(const FakeCapsule&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // The route for exactly this method and path (made on first use). GET
  // routes also answer HEAD. Requests no route takes are answered 404 and
  // logged too.
  Route& On(const std::string& method, const std::string& path);

  // The built-in contract's routes with answers of a healthy, ready capsule:
  // startup health 200, prediction 200, agent health {"ready": true}.
  void ServeReadyContract();
  // The workspace file routes under `filesRoute` backed by the folder
  // `dir`: listing, upload (409 with nameTaken unless "existing" says
  // replace or keep-both), download and delete.
  void ServeWorkspace(const std::string& dir, const std::string& filesRoute = "/agent/files");

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearLog();

 private:
  FakeCapsule() = default;
  void serve(HttpServerRequest& req, HttpResponseWriter& w);

  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Route>> routes_;
  std::vector<RecordedRequest> log_;
  std::atomic<int> spoolCounter_{0};
  std::unique_ptr<HttpServer> server_;
};

}  // namespace tavrel::fakecapsule
