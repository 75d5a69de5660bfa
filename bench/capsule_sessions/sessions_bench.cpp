// Starts and stops sessions of the test capsule on the host-podman runner
// and on the managed runner (the computer's podman in a runtime root of its
// own, under a temporary folder): gate, proxy, mirror, prediction, the
// warned stop, one after the other; then the same image with a plain
// "podman run -d" / "podman rm -f". Prints the time to ready and the stop
// time of each, with the medians.
//
//   bench_capsule_sessions [count]   (default 10)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "runner/container_runner.h"
#include "runner/managed_runtime.h"
#include "runner/ports.h"
#include "runtime/commands.h"
#include "bench/engine_bench.h"
#include "testing/capsuleimage/capsule_image.h"

using namespace tavrel;
using bench::median;
using bench::millisSince;
using bench::Steady;

namespace {

CommandResult podman(const std::vector<std::string>& args) {
  return runtime::ExecCommandExecutor().Run(Background(), "podman", args);
}

struct Timings {
  std::vector<double> ready, stop;
};

// `count` sessions of the capsule on `r`, one after the other; false when
// one does not start.
bool measure(runner::CapsuleRunner& r, const char* name, const catalog::Capsule& capsule, const std::string& project,
             int count, Timings& t) {
  for (int i = 0; i < count; ++i) {
    session::Request req;
    req.ProjectDir = project;
    req.CapsuleID = capsule.ID;
    req.SessionToken = "tv_" + RandomHex(16);
    auto start = Steady::now();
    auto handle = r.RunSession(Background(), runner::RunOptions{capsule, req, {}});
    if (!handle.ok()) {
      std::fprintf(stderr, "%s session %d: %s\n", name, i + 1, handle.error().message().c_str());
      return false;
    }
    t.ready.push_back(millisSince(start));
    start = Steady::now();
    auto* saving = dynamic_cast<runner::SavingStopRunner*>(&r);
    runner::SavingStop stop = saving->StopSessionSaving(Background(), handle->SessionID, "close");
    t.stop.push_back(millisSince(start));
    if (stop.Err) std::fprintf(stderr, "%s session %d stop: %s\n", name, i + 1, stop.Err.message().c_str());
    std::printf("%-11s session %2d: ready %8.1f ms, stop %8.1f ms (kept work: %s)\n", name, i + 1, t.ready.back(),
                t.stop.back(), stop.Result.KeptWork ? "yes" : "no");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10;
  capsuleimage::Images built;
  if (int code = 0; !bench::testImages(built, code)) return code;
  const capsuleimage::Images* images = &built;
  char tmpl[] = "/tmp/tavrel-bench-sessions-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string project = root + "/proj/working";
  (void)MakeDirs(project, 0755);
  (void)WriteFileAtomic(project + "/notes.txt", "notes", 0644);

  auto runner = runner::NewPodmanRunner();
  const catalog::Capsule capsule = capsuleimage::TestCapsule(images->ready);
  std::vector<double> plainReady, plainStop;
  Timings host, managed;
  if (!measure(*runner, "host-podman", capsule, project, count, host)) return 1;

  // The managed runner's store is its own: the image goes in from an archive.
  ::setenv("TAVREL_MANAGED_RUNTIME_ROOT", (root + "/runtime").c_str(), 1);
  auto managedRunner = runner::NewManagedRuntimeRunner();
  runtime::RuntimeSetupResult setup = managedRunner->SetupRuntime(Background(), capsule);
  if (!setup.Success) {
    std::fprintf(stderr, "managed runtime setup: %s\n", setup.Message.c_str());
    return 1;
  }
  const std::string archive = root + "/capsule.tar";
  CommandResult saved = podman({"save", "-o", archive, images->ready});
  CommandResult loaded = managedRunner->run(Background(), {"load", "-i", archive});
  if (saved.ExitCode != 0 || loaded.ExitCode != 0) {
    std::fprintf(stderr, "load the image into the managed runtime: %s%s\n", saved.Stderr.c_str(), loaded.Stderr.c_str());
    return 1;
  }
  const bool managedRan = measure(*managedRunner, "managed", capsule, project, count, managed);
  if (Status st = managedRunner->RemoveRuntime(Background()); !st) {
    std::fprintf(stderr, "remove the managed runtime: %s\n", st.error().message().c_str());
  }
  if (!managedRan) return 1;

  for (int i = 0; i < count; ++i) {
    const std::string name = "tavrel-bench-plain-" + RandomHex(6);
    const int port = *runner::sessionPorts().reserve();
    auto start = Steady::now();
    CommandResult run = podman({"run", "-d", "--rm", "--name", name, "-p",
                                "127.0.0.1:" + std::to_string(port) + ":8080", images->ready});
    if (run.ExitCode != 0) {
      std::fprintf(stderr, "podman run: %s\n", run.Stderr.c_str());
      return 1;
    }
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health-check";
    for (;;) {
      auto res = HttpGet(Background(), health, std::chrono::seconds(2));
      if (res.ok() && res->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plainReady.push_back(millisSince(start));
    start = Steady::now();
    (void)podman({"rm", "-f", name});
    plainStop.push_back(millisSince(start));
    std::printf("podman run/rm   %2d: ready %8.1f ms, stop %8.1f ms\n", i + 1, plainReady.back(),
                plainStop.back());
  }
  std::printf("median host-podman session: ready %.1f ms, stop %.1f ms\n", median(host.ready), median(host.stop));
  std::printf("median managed session:     ready %.1f ms, stop %.1f ms\n", median(managed.ready),
              median(managed.stop));
  std::printf("median podman run/rm:       ready %.1f ms, stop %.1f ms\n", median(plainReady), median(plainStop));
  for (const auto& [name, m] : {std::pair<const char*, const Timings*>{"host-podman", &host}, {"managed", &managed}}) {
    std::printf("%s / podman: ready %.2f (goal: at most 2.00, and at most 1,000 ms), stop %.2f (goal: at most 1.20)\n",
                name, median(m->ready) / median(plainReady), median(m->stop) / median(plainStop));
  }
  (void)RemoveAll(root);
  return 0;
}
