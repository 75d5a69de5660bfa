// The service against an engine client that stops or hangs: the state
// reads on the machine's real podman, through a client in front of it that
// fails every command while "the engine is down"; a launch whose client
// hangs, cancelled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"
#include "runner/container_runner.h"
#include "service/engine_test_support.h"

namespace tavrel::service {
namespace {

class StoppingEngine {
 public:
  explicit StoppingEngine(const std::string& dir) : flag_(dir + "/engine-down"), client_(dir + "/podman") {
    EXPECT_TRUE(MakeDirs(dir, 0700));
    EXPECT_TRUE(WriteFileAtomic(client_,
                                "#!/bin/sh\n"
                                "if [ -e '" + flag_ + "' ]; then\n"
                                "  echo 'Error: Cannot connect to Podman: the engine is not running' >&2\n"
                                "  exit 125\n"
                                "fi\n"
                                "exec podman \"$@\"\n",
                                0700));
  }
  const std::string& client() const { return client_; }
  void stop() { EXPECT_TRUE(WriteFileAtomic(flag_, "", 0600)); }
  void start() { ::unlink(flag_.c_str()); }

 private:
  std::string flag_, client_;
};

struct shown {
  bool ready = false;
  bool available = false;
};

shown appState(Service& svc) {
  shown out;
  const AppState state = svc.AppState(Background());
  for (const runner::RuntimeStatus& r : state.RuntimeStatus) {
    if (r.Provider == "host-podman") out.ready = r.Ready;
  }
  for (const runner::CapsuleStatus& c : state.CapsuleStatus) {
    if (c.Provider == "host-podman") out.available = c.Available;
  }
  return out;
}

bool runtimeReady(Service& svc, const std::string& capsuleID) {
  for (const runner::RuntimeStatus& r : svc.RuntimeStatus(Background(), capsuleID)) {
    if (r.Provider == "host-podman") return r.Ready;
  }
  return false;
}

// The engine stops: within a few seconds, the few background reads of the
// state, neither GetAppState nor GetRuntimeStatus says it is ready, and
// once it is back they say so again; a failed engine command drops what
// they kept at once. The background reads end with the service.
TEST(EngineStateReads, AStoppedEngineShowsWithinSecondsAndAFailedCommandAtOnce) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  ServiceEnv env;
  StoppingEngine engine(env.dir() / "engine");
  FakeClock clock;
  {
    Options o;
    o.clock = &clock;
    auto svc = New(o);
    auto p = engineProject(*svc, "Engine");
    ASSERT_TRUE(p) << p.error().message();
    auto podman = std::make_shared<runner::ContainerRunner>("host-podman", engine.client(),
                                                            std::make_shared<runner::ExecCommandExecutor>());
    ServicePeer::setRunners(*svc, {{"host-podman", podman}});
    const std::string capsuleID = p->CapsuleID;

    // Two seconds of the clock at a time, each followed by a read, until
    // the state shows `want` (at most 10 such steps).
    auto stepUntil = [&](bool want) {
      for (int i = 0; i < 10; ++i) {
        const shown now = appState(*svc);
        if (now.ready == want && now.available == want && runtimeReady(*svc, capsuleID) == want) return i;
        clock.Advance(std::chrono::seconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the background read on real podman
      }
      return -1;
    };

    shown up = appState(*svc);
    ASSERT_TRUE(up.ready && up.available);
    ASSERT_TRUE(runtimeReady(*svc, capsuleID));

    engine.stop();
    const int stepsDown = stepUntil(false);
    EXPECT_GE(stepsDown, 0) << "the state still says ready with the engine down";
    EXPECT_LE(stepsDown, 2);
    engine.start();
    EXPECT_GE(stepUntil(true), 0) << "the state does not say ready with the engine back";

    // A failed command of the engine (a session's probe, here) drops what
    // the reads kept: the next read asks, with no time passed.
    ASSERT_TRUE(appState(*svc).ready);
    engine.stop();
    EXPECT_FALSE(podman->SessionRunning(Background(), "tavrel-no-such-session").ok());
    const shown down = appState(*svc);
    EXPECT_FALSE(down.ready);
    EXPECT_FALSE(down.available);
    EXPECT_FALSE(runtimeReady(*svc, capsuleID));
    engine.start();
  }
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// The managed runtime's client hangs (a slow machine), and the user cancels
// the launch while its package step asks it: the launch says it was
// cancelled, not that the client is missing.
TEST(EngineClient, ALaunchCancelledInItsPackageStepSaysItWasCancelled) {
  ServiceEnv env;
  const std::string client = env.dir() / "podman";
  ASSERT_TRUE(WriteFileAtomic(client, "#!/bin/sh\nexec sleep 60\n", 0700));
  testing::ScopedEnv machine("TAVREL_MANAGED_RUNTIME_MACHINE", "computer");
  testing::ScopedEnv bin("TAVREL_MANAGED_PODMAN_BIN", client);
  auto svc = New();
  auto p = svc->CreateProject(Background(), {.Name = "Cancelled", .CapsuleID = "document-tavrel"});
  ASSERT_TRUE(p) << p.error().message();
  StartSessionRequest req;
  req.ProjectID = p->ID;
  req.Provider = "managed";
  auto [ctx, cancel] = WithCancel(Background());
  std::thread user([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  Result<session::Handle> h = svc->StartSession(ctx, req);
  user.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(h);
  const auto* re = h.error().As<session::RuntimeError>();
  ASSERT_NE(re, nullptr) << h.error().message();
  EXPECT_EQ(re->UserMessage, "The launch was cancelled.");
  EXPECT_EQ(h.error().message().find("not installed"), std::string::npos) << h.error().message();
  // The runtime's own answer to a cancelled check names no requirement.
  auto [gone, cancelled] = WithCancel(Background());
  cancelled();
  for (const runner::RuntimeStatus& r : svc->RuntimeStatus(gone, "document-tavrel")) {
    if (r.Provider != "managed") continue;
    EXPECT_EQ(r.UserMessage, "Local runtime setup could not finish");
    EXPECT_EQ(r.Diagnostics.count("requirement"), 0u);
  }
}

}  // namespace
}  // namespace tavrel::service
