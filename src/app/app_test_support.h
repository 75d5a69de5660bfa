// What the App's tests share: an App over a service whose whole
// environment sits in one temporary folder, and calls over a bridge.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app.h"
#include "app/bridge.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/test_support.h"
#include "base/thread.h"

namespace tavrel::app {

class AppEnv {
 public:
  AppEnv() { EXPECT_TRUE(MakeDirs(dir_ / "data", 0700)); }
  const testing::TempDir& dir() const { return dir_; }
  std::string data(const std::string& rel = "") const { return rel.empty() ? dir_ / "data" : dir_ / ("data/" + rel); }

  // A new App with this folder as its data folder.
  std::unique_ptr<App> newApp(std::optional<std::string> previewToken = std::nullopt) const {
    return std::make_unique<App>(service::New(), data(), std::move(previewToken));
  }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv settings_{"TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"};
  testing::ScopedEnv projects_{"TAVREL_PROJECT_ROOT", dir_ / "projects"};
  testing::ScopedEnv runtime_{"TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"};
  // A Podman machine without a client: the managed runtime stays
  // unavailable and never reaches the computer's podman.
  testing::ScopedEnv machine_{"TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine"};
  testing::ScopedEnv dev_{"TAVREL_ENABLE_DEV_PROVIDERS", "1"};
  testing::ScopedEnv catalogCache_{"TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"};
  testing::ScopedEnv worker_{"TAVREL_WORKER_URL", "http://127.0.0.1:9/"};
  testing::ScopedEnv kovaro_{"TAVREL_KOVARO_BOOTSTRAP_URL", "http://127.0.0.1:9/"};
  testing::ScopedEnv bridge_{"TAVREL_UI_BRIDGE", std::nullopt};
  // The start-up reads (and clears) the updates folder in the cache.
  testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
};

// Set on a thread while the "Spawn" operation below starts its thread.
inline bool& spawningHere() {
  thread_local bool set = false;
  return set;
}

// A call of the bridge: the answer's status and its body read as JSON
// (null when it is not JSON).
struct BridgeAnswer {
  int status = 0;
  Json body;
  HttpHeaders headers;
  std::string text;
};

inline BridgeAnswer bridgeRequest(const std::string& method, const std::string& url, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.use_environment_proxy = false;
  req.timeout = std::chrono::seconds(60);
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  auto resp = HttpDo(Background(), req);
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return {};
  BridgeAnswer a{resp->status, Json(), resp->headers, resp->body};
  if (auto j = ParseJson(resp->body)) a.body = *j;
  return a;
}

// Calls `op` with `args` and the right token.
inline BridgeAnswer callBridge(const BrowserBridge& b, const std::string& op, const Json& args) {
  return bridgeRequest("POST", b.URL() + "__tavrel/call/" + op, DumpJson(args),
                       {{"Authorization", "Bearer " + b.Token()}});
}

// Adds "Spawn": an operation whose work starts a thread, as a launch does;
// a thread-start refusal that answers spawningHere() refuses that thread
// alone.
inline void addSpawnOperation(Operations& ops) {
  ops.Add("Spawn", [](const Context&, const Json&) -> Result<Json> {
    struct mark {
      mark() { spawningHere() = true; }
      ~mark() { spawningHere() = false; }
    } during;
    StartThread([] {}).join();
    return Json("started");
  });
}

}  // namespace tavrel::app
