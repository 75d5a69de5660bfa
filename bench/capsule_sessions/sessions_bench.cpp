// Starts and stops sessions of the test capsule on the host-podman runner
// and on the managed runner (the computer's podman in a runtime root of its
// own, under a temporary folder): gate, proxy, mirror, prediction, the
// warned stop, one after the other. Beside each runner, in the same store,
// its peer: what the engine itself takes for the same containers, by hand:
//
//   ready: "network create", "podman run -d" of the gate (the same image
//          and gate program, its port published) and "podman run -d" of
//          the app joining it, until the app's health answers through the
//          gate's port;
//   stop:  the save's own round trip ("podman exec" of the same in-container
//          stop request), then "podman rm -f" of the app and of the gate
//          and "network rm".
//
// Prints every launch and stop, then per runner the medians, its peer's,
// the ratios and the goals.
//
//   bench_capsule_sessions [count]   (default 10)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "images/image_refs.h"
#include "runner/container_runner.h"
#include "runner/container_sessions.h"
#include "runner/gate_container.h"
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

using Engine = std::function<CommandResult(const std::vector<std::string>&)>;

struct Timings {
  std::vector<double> ready, stop;
};

struct PeerTimings {
  std::vector<double> ready, stop, save;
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

// The peer of `count` sessions, by hand through `engine`; false when a
// command fails.
bool measurePeer(const Engine& engine, const char* name, const catalog::Capsule& capsule, int count,
                 PeerTimings& t) {
  auto programFile = runner::sessionGateProgramFile(runner::embeddedSessionGateProgram());
  if (!programFile.ok()) {
    std::fprintf(stderr, "%s\n", programFile.error().message().c_str());
    return false;
  }
  const std::string image = images::capsuleImageRef(capsule);
  const int appPort = static_cast<int>(capsule.Contract.ContainerPort);
  auto must = [&](const std::vector<std::string>& args) {
    CommandResult r = engine(args);
    if (r.ExitCode != 0) std::fprintf(stderr, "podman %s: %s\n", args[0].c_str(), runtime::combinedOutput(r).c_str());
    return r.ExitCode == 0;
  };
  for (int i = 0; i < count; ++i) {
    const std::string app = "tavrel-bench-peer-" + RandomHex(6);
    const std::string gate = app + "-gate";
    const int port = *runner::sessionPorts().reserve();
    auto start = Steady::now();
    if (!must({"network", "create", "--disable-dns", gate}) ||
        !must({"run", "-d", "--name", gate, "--network", gate, "-p",
               "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(runner::kSessionGatePort), "-v",
               *programFile + ":" + std::string(runner::kSessionGateProgramPath) + ":ro", "--entrypoint",
               std::string(runner::kSessionGateProgramPath), image, "-listen",
               ":" + std::to_string(runner::kSessionGatePort), "-upstream",
               "http://127.0.0.1:" + std::to_string(appPort)}) ||
        !must({"run", "-d", "--name", app, "--network", "container:" + gate, image})) {
      return false;
    }
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + capsule.Contract.StartupHealthRoute;
    for (;;) {
      auto res = HttpGet(Background(), health, std::chrono::seconds(2));
      if (res.ok() && res->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.ready.push_back(millisSince(start));
    start = Steady::now();
    CommandResult saved = engine({"exec", app, "python3", "-c", runner::warnedStopScript(appPort, "close")});
    t.save.push_back(millisSince(start));
    if (saved.ExitCode != 0) std::fprintf(stderr, "%s peer save: %s\n", name, runtime::combinedOutput(saved).c_str());
    bool removed = must({"rm", "-f", app}) && must({"rm", "-f", gate}) && must({"network", "rm", gate});
    t.stop.push_back(millisSince(start));
    if (!removed) return false;
    std::printf("%-11s peer    %2d: ready %8.1f ms, stop %8.1f ms (its save %6.1f ms)\n", name, i + 1,
                t.ready.back(), t.stop.back(), t.save.back());
  }
  return true;
}

void report(const char* name, const Timings& m, const PeerTimings& peer) {
  const double ready = median(m.ready), stop = median(m.stop);
  const double peerReady = median(peer.ready), peerStop = median(peer.stop);
  std::printf("%s: ready %.1f ms (peer %.1f ms), stop %.1f ms (peer %.1f ms, of which its save %.1f ms)\n", name,
              ready, peerReady, stop, peerStop, median(peer.save));
  std::printf("%s / peer: ready %.2f (goal: at most 2.00, and at most 1,000 ms: %s), stop %.2f (goal: at most 1.20)\n",
              name, ready / peerReady, ready <= 1000 ? "met" : "not met", stop / peerStop);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10;
  if (argc > 2 || count < 1) {
    std::fprintf(stderr, "usage: %s [sessions per runner, 10 unless given]\n", argv[0]);
    return 2;
  }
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
  Timings host, managed;
  PeerTimings hostPeer, managedPeer;
  const Engine computerPodman = [](const std::vector<std::string>& args) {
    return runtime::ExecCommandExecutor().Run(Background(), "podman", args);
  };
  if (!measure(*runner, "host-podman", capsule, project, count, host)) return 1;
  if (!measurePeer(computerPodman, "host-podman", capsule, count, hostPeer)) return 1;

  // The managed runner's store is its own: the image goes in from an archive.
  ::setenv("TAVREL_MANAGED_RUNTIME_ROOT", (root + "/runtime").c_str(), 1);
  auto managedRunner = runner::NewManagedRuntimeRunner();
  runtime::RuntimeSetupResult setup = managedRunner->SetupRuntime(Background(), capsule);
  if (!setup.Success) {
    std::fprintf(stderr, "managed runtime setup: %s\n", setup.Message.c_str());
    return 1;
  }
  const std::string archive = root + "/capsule.tar";
  CommandResult saved = computerPodman({"save", "-o", archive, images->ready});
  CommandResult loaded = managedRunner->run(Background(), {"load", "-i", archive});
  if (saved.ExitCode != 0 || loaded.ExitCode != 0) {
    std::fprintf(stderr, "load the image into the managed runtime: %s%s\n", saved.Stderr.c_str(), loaded.Stderr.c_str());
    return 1;
  }
  const Engine managedPodman = [&managedRunner](const std::vector<std::string>& args) {
    return managedRunner->run(Background(), args);
  };
  const bool managedRan = measure(*managedRunner, "managed", capsule, project, count, managed) &&
                          measurePeer(managedPodman, "managed", capsule, count, managedPeer);
  if (Status st = managedRunner->RemoveRuntime(Background()); !st) {
    std::fprintf(stderr, "remove the managed runtime: %s\n", st.error().message().c_str());
  }
  if (!managedRan) return 1;

  report("host-podman", host, hostPeer);
  report("managed", managed, managedPeer);
  (void)RemoveAll(root);
  return 0;
}
