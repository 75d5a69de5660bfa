// The fake Worker as a program of its own, for tests that are not C++ (the
// page's browser tests): `tavrel_fake_worker <info file>` listens on
// 127.0.0.1, writes {"url": ...} to the info file (mode 0600) and serves
// until SIGTERM or SIGINT. The test scripts it over two control routes:
//
//   POST /__fake/routes    [{"method", "path", "status", "json" | "text",
//                            "headers": {...}, "cors": true}, ...]
//                          each entry makes its route always give that
//                          answer; "cors" also answers the browser's
//                          preflight and lets any page origin read it
//   GET  /__fake/requests  every other request so far:
//                          [{"method", "path", "query", "headers", "body"}]
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::fakeworker {
namespace {

constexpr std::string_view kControl = "/__fake/";
constexpr const char* kCorsHeaders =
    "Authorization, Content-Type, Accept, X-Tavrel-Bootstrap, X-Tavrel-Access-Grant";

Reply corsReply(Reply r) {
  r.Header("Access-Control-Allow-Origin", "*");
  r.Header("Access-Control-Allow-Headers", kCorsHeaders);
  r.Header("Access-Control-Allow-Methods", "GET, POST");
  return r;
}

Status script(FakeWorker& worker, const Json& routes) {
  if (!routes.is_array()) return Error("the routes must be a list");
  for (const Json& entry : routes) {
    if (!entry.is_object()) return Error("each route must be an object");
    const std::string method = entry.value("method", "GET");
    const std::string path = entry.value("path", "");
    if (path.empty() || path.starts_with(kControl)) return Error("a route needs a path of its own");
    const int status = entry.value("status", 200);
    Reply r = entry.contains("json") ? Reply::Json(status, entry["json"])
                                     : Reply::Text(status, entry.value("text", ""));
    if (const Json* headers = FindMember(entry, "headers"); headers != nullptr && headers->is_object()) {
      for (const auto& [name, value] : headers->items()) {
        if (value.is_string()) r.Header(name, value.get<std::string>());
      }
    }
    if (entry.value("cors", false)) {
      r = corsReply(std::move(r));
      worker.On("OPTIONS", path).Always(corsReply(Reply::Empty(204)));
    }
    worker.On(method, path).Always(std::move(r));
  }
  return OK();
}

Json requestLog(const FakeWorker& worker) {
  Json out = Json::array();
  for (const RecordedRequest& req : worker.Requests()) {
    if (req.path.starts_with(kControl)) continue;
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) headers[ToLowerASCII(name)] = value;
    out.push_back(Json{{"method", req.method},
                       {"path", req.path},
                       {"query", req.query},
                       {"headers", headers},
                       {"body", req.body}});
  }
  return out;
}

int run(const std::string& infoFile) {
  // Blocked before any thread starts, so that only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto started = FakeWorker::Start();
  if (!started) {
    std::fprintf(stderr, "fake worker: %s\n", started.error().message().c_str());
    return 1;
  }
  FakeWorker& worker = **started;
  worker.On("POST", "/__fake/routes").Handle([&worker](const RecordedRequest& req) {
    Result<Json> routes = ParseJson(req.body);
    Status done = routes ? script(worker, *routes) : Status(routes.error());
    return done ? Reply::Empty(204) : Reply::Text(400, done.error().message());
  });
  worker.On("GET", "/__fake/requests").Handle([&worker](const RecordedRequest&) {
    return Reply::Json(200, requestLog(worker));
  });
  if (Status written = WriteFileAtomic(infoFile, DumpJson(Json{{"url", worker.URL()}}), 0600); !written) {
    std::fprintf(stderr, "fake worker: %s\n", written.error().message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace
}  // namespace tavrel::fakeworker

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrel_fake_worker <info file>\n");
    return 2;
  }
  return tavrel::fakeworker::run(argv[1]);
}
