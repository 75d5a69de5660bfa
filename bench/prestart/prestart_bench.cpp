// Opens the test capsule's project through the service on host-podman,
// alternately cold (StartSession launches the app) and on an app started
// ahead (PrestartSession, then StartSession takes it over), and prints the
// time from StartSession to the ready handle of each, side by side, with
// the medians. The background launch of each start ahead is printed too.
//
//   bench_prestart [count]   (default 5 of each)
//
// The managed runtime is not what is measured: its runner is replaced by
// one whose warm-up reports the runtime up at once, so that the start
// ahead (which waits for the warm-up) goes on to host-podman.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "runner/test_runner.h"
#include "service/service_state.h"
#include "bench/engine_bench.h"
#include "testing/capsuleimage/capsule_image.h"

namespace tavrel::service {
struct ServicePeer {
  // What the last stop of a session rebuilds from the settings is put
  // back: the test capsule's catalog and the runners.
  static void set(Service& s, catalog::Catalog c, RunnerMap runners) {
    Service::State& st = s.state();
    std::lock_guard lock(st.mu_);
    st.catalog_ = std::move(c);
    st.runners_ = std::move(runners);
  }
};
}  // namespace tavrel::service

using namespace tavrel;
using bench::median;
using bench::millisSince;
using bench::Steady;

namespace {

class WarmManaged : public runner::TestRunner, public runner::RuntimeWarmingRunner {
 public:
  runner::WarmedRuntime WarmRuntime(const Context&, const catalog::Capsule&) override {
    return {runner::SuccessfulSetup("managed", "ready"), true};
  }
};


int linesWith(const LogCapture& logs, const std::string& text) {
  int n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  capsuleimage::Images built;
  if (int code = 0; !bench::testImages(built, code)) return code;
  const capsuleimage::Images* images = &built;

  // Everything the service reads lives in one temporary folder; the Worker
  // address goes nowhere.
  char tmpl[] = "/tmp/tavrel-bench-prestart-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  (void)MakeDirs(root + "/data", 0700);
  const std::vector<std::pair<const char*, std::string>> env = {
      {"TAVREL_SETTINGS_PATH", root + "/data/settings.json"},
      {"TAVREL_PROJECT_ROOT", root + "/projects"},
      {"TAVREL_MANAGED_RUNTIME_ROOT", root + "/runtime"},
      {"TAVREL_CATALOG_CACHE_DIR", root + "/catalog-cache"},
      {"TAVREL_ENABLE_DEV_PROVIDERS", "1"},
      {"TAVREL_WORKER_URL", "http://127.0.0.1:9/"},
      {"TAVREL_KOVARO_BOOTSTRAP_URL", "http://127.0.0.1:9/"},
      {"TAVREL_TURN_CONFIG_FILE", ""},
      {"XDG_CACHE_HOME", root + "/cache"},
  };
  for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  ::unsetenv("TAVREL_CAPSULE_REGISTRY");
  ::unsetenv("TAVREL_CATALOG_FILE");
  // The warm-up looks for the document app; the project opens the test
  // capsule.
  catalog::Catalog c;
  c.Capsules = {capsuleimage::TestCapsule(images->ready), *catalog::DefaultCatalog().Require("document-tavrel")};

  LogCapture logs;
  auto svc = service::New();
  service::RunnerMap runners = svc->runnerSnapshot();
  runners["managed"] = std::make_shared<WarmManaged>();
  service::ServicePeer::set(*svc, c, runners);
  auto project = svc->CreateProject(Background(), {.Name = "Bench", .CapsuleID = c.Capsules[0].ID});
  if (!project.ok()) {
    std::fprintf(stderr, "create the project: %s\n", project.error().message().c_str());
    return 1;
  }
  svc->WarmRuntime();

  service::StartSessionRequest req;
  req.ProjectID = project->ID;
  req.Provider = "host-podman";
  const std::string waiting = "'s app is running, waiting up to";
  const std::string taken = "opened on its app started ahead";

  std::vector<double> cold, ahead, background;
  const auto open = [&](std::vector<double>& into) -> bool {
    const auto start = Steady::now();
    auto h = svc->StartSession(Background(), req);
    if (!h.ok()) {
      std::fprintf(stderr, "open: %s\n", h.error().message().c_str());
      return false;
    }
    into.push_back(millisSince(start));
    (void)svc->StopSession(Background(), h->SessionID);
    service::ServicePeer::set(*svc, c, runners);
    return true;
  };
  for (int i = 0; i < count; ++i) {
    if (!open(cold)) return 1;

    const int running = linesWith(logs, waiting), opened = linesWith(logs, taken);
    const auto asked = Steady::now();
    service::PrestartResult r = svc->PrestartSession(req);
    if (!r.Starting) {
      std::fprintf(stderr, "start ahead refused: %s\n", r.Reason.c_str());
      return 1;
    }
    while (linesWith(logs, waiting) == running) {
      if (millisSince(asked) > 120000) {
        std::fprintf(stderr, "the start ahead did not finish:\n%s\n", logs.Text().c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    background.push_back(millisSince(asked));
    if (!open(ahead)) return 1;
    if (linesWith(logs, taken) != opened + 1) {
      std::fprintf(stderr, "the open did not take the app started ahead:\n%s\n", logs.Text().c_str());
      return 1;
    }
    std::printf("open %d: cold %8.1f ms | started ahead %8.1f ms (its launch in the background: %8.1f ms)\n", i + 1,
                cold.back(), ahead.back(), background.back());
    std::fflush(stdout);
  }
  std::printf("median StartSession to ready on host-podman: cold %.1f ms, started ahead %.1f ms "
              "(background launch %.1f ms)\n",
              median(cold), median(ahead), median(background));
  std::printf("started ahead / cold: %.3f (goal: the open of an app started ahead under 20 ms)\n",
              median(ahead) / median(cold));
  svc.reset();
  (void)RemoveAll(root);
  return 0;
}
