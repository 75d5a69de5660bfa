// One app opened and closed through the service on the host-podman runner,
// with the test capsule image under the machine's real podman.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/test_support.h"
#include "runner/container_runner.h"
#include "runner/project_mirror.h"
#include "service/service.h"
#include "service/engine_test_support.h"

namespace tavrel::service {
namespace {

// Looks the session up in the project's own record, not in the service's registry. A session the
// project does not list gives an empty string, which fails a comparison with "running" or
// "stopped".
std::string recordedStatus(const project::Project& p, const std::string& sessionID) {
  for (const project::SessionSummary& s : p.Sessions) {
    if (s.SessionID == sessionID) return s.Status;
  }
  return "";
}

// With -a the listing includes containers that have exited, so one that was stopped but not
// removed still shows. Callers search the text for a session ID, which also finds names that only
// begin with it, such as the ID followed by "-gate".
std::string podmanContainers() {
  Command ps;
  ps.program = "podman";
  ps.args = {"ps", "-a", "--format", "{{.Names}}"};
  return RunCommand(Background(), ps).stdOut;
}

// Networks have their own listing because ps names containers only.
std::string podmanNetworks() {
  Command ls;
  ls.program = "podman";
  ls.args = {"network", "ls", "--format", "{{.Name}}"};
  return RunCommand(Background(), ls).stdOut;
}

// Clears by name what a failed test may have left: the session's container, its gate, then the
// network that shares the gate's name. Containers go first so that they no longer use the network.
// Results are dropped, since after a passing test there is nothing to remove.
void removeContainersOf(const std::string& sessionID) {
  // The braced list takes its element type from the first entry, so that one is spelled out as a
  // vector.
  for (std::vector<std::string> args : {std::vector<std::string>{"rm", "-f", sessionID},
                                        {"rm", "-f", sessionID + "-gate"},
                                        {"network", "rm", "-f", sessionID + "-gate"}}) {
    Command c;
    c.program = "podman";
    c.args = std::move(args);
    (void)RunCommand(Background(), c);
  }
}

// host-podman whose launches, once their app is up, wait to return until
// they are let go: a launch held under way.
class HeldPodman : public runner::ContainerRunner {
 public:
  HeldPodman() : ContainerRunner("host-podman", "podman", std::make_shared<runner::ExecCommandExecutor>()) {}
  // Set by the test's thread and read by the launching one; holding goes the other way. Both are
  // atomic because the threads share them without a lock.
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  Result<session::Handle> RunSession(const Context& ctx, const runner::RunOptions& options) override {
    // The real launch finishes first, so only its return is delayed. With hold false the loop is
    // skipped and holding never turns true.
    Result<session::Handle> out = ContainerRunner::RunSession(ctx, options);
    while (hold) {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holding = false;
    return out;
  }
};

// Open A; while B launches, stop A and save a runner setting (in either
// order); once B is open, stop it: no container of either is left.
TEST(HostPodmanLaunch, NoContainerOutlivesItsStopWhateverTheOrder) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  // Each order gets its own environment, service and runner, so the second round starts with no
  // state from the first.
  for (const bool saveFirst : {false, true}) {
    SCOPED_TRACE(saveFirst ? "save, then stop" : "stop, then save");
    ServiceEnv env;
    auto svc = New();
    auto images = capsuleimage::EnsureImages();
    ASSERT_TRUE(images) << images.error().message();
    catalog::Catalog c;
    // Two capsules make A and B different apps, so that B's launch holds no lock that A's stop
    // needs.
    c.Capsules = {capsuleimage::TestCapsule(images->ready, "testcapsule"),
                  capsuleimage::TestCapsule(images->ready, "testcapsule-b")};
    ServicePeer::setCatalog(*svc, c);
    auto held = std::make_shared<HeldPodman>();
    ServicePeer::setRunners(*svc, {{"host-podman", held}});
    auto pa = svc->CreateProject(Background(), {.Name = "A", .CapsuleID = "testcapsule"});
    auto pb = svc->CreateProject(Background(), {.Name = "B", .CapsuleID = "testcapsule-b"});
    ASSERT_TRUE(pa && pb);

    StartSessionRequest req;
    req.ProjectID = pa->ID;
    req.Provider = "host-podman";
    auto a = svc->StartSession(Background(), req);
    ASSERT_TRUE(a) << a.error().message();

    // Set only once A is open: A launches on this same thread, which would otherwise wait in the
    // runner with nobody left to release it.
    held->hold = true;
    req.ProjectID = pb->ID;
    Result<session::Handle> b = Error("not started");
    // The thread uses req and b by reference, so neither may be touched here until the join.
    std::thread launch([&] { b = svc->StartSession(Background(), req); });
    // Waits at most 24000 times 5 ms, about two minutes, so a launch that never reaches the hold
    // fails the test instead of hanging it.
    for (int i = 0; i < 24000 && !held->holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read before the release, because the runner sets holding back to false on its way out.
    const bool reachedHold = held->holding;

    settings::Settings changed = svc->Settings();
    changed.RuntimeBinaryPath = "/opt/elsewhere/podman";
    if (saveFirst) EXPECT_TRUE(svc->SaveSettings(changed));
    Status stoppedA = svc->StopSession(Background(), a->SessionID);
    if (!saveFirst) EXPECT_TRUE(svc->SaveSettings(changed));
    // Up to the join the checks are EXPECT, not ASSERT: an early return would destroy a joinable
    // thread, which ends the process.
    held->hold = false;
    launch.join();
    EXPECT_TRUE(reachedHold);
    EXPECT_TRUE(stoppedA) << stoppedA.error().message();
    ASSERT_TRUE(b) << b.error().message();

    // The runner setting has changed since B began to launch, yet this stop must still reach the
    // engine B runs on.
    Status stoppedB = svc->StopSession(Background(), b->SessionID);
    EXPECT_TRUE(stoppedB) << stoppedB.error().message();
    const std::string left = podmanContainers();
    EXPECT_EQ(left.find(a->SessionID), std::string::npos) << left;
    EXPECT_EQ(left.find(b->SessionID), std::string::npos) << left;
    removeContainersOf(a->SessionID);
    removeContainersOf(b->SessionID);
  }
}

// What a quit could not remove (the engine refused the gate's removal) is
// removed by the next run at its start, before any launch.
TEST(HostPodmanLaunch, TheNextRunRemovesWhatAStopLeftAtItsStart) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  ServiceEnv env;
  capsuleimage::CuedPodman cued(env.dir() / "engine");
  // The cued directory comes first, so a search for podman finds its program before the machine's
  // own.
  testing::ScopedEnv path("PATH", cued.binDir() + ":" + std::string(::getenv("PATH")));
  std::string id;
  {
    auto svc = New();
    auto p = engineProject(*svc, "Left");
    ASSERT_TRUE(p) << p.error().message();
    auto h = startOnHostPodman(*svc, p->ID);
    ASSERT_TRUE(h) << h.error().message();
    id = h->SessionID;
    // Cued only after the launch, which therefore runs undisturbed. The match is the gate's full
    // name, which the app's own container does not contain.
    cued.cue("rm.match", id + "-gate");
    cued.cue("rm.refuse", "Error: cannot remove container: the engine is busy");
    cued.cue("network-rm.refuse", "Error: cannot remove network: the engine is busy");
    EXPECT_FALSE(svc->Shutdown(Background()));
  }
  // Lifted before the next run, whose removals would otherwise be refused too.
  cued.clear("rm.refuse");
  cued.clear("network-rm.refuse");
  const std::string record = env.dir() / "data/leftover-sessions.json";
  // These three checks show that the record, the network and the gate really are left over;
  // without them, finding nothing later would prove nothing.
  EXPECT_THAT(ReadFile(record).value_or(""), ::testing::HasSubstr(id + "-gate"));
  EXPECT_NE(podmanNetworks().find(id), std::string::npos);
  EXPECT_NE(podmanContainers().find(id + "-gate"), std::string::npos);

  auto next = New();
  // No session is started here, so the removal cannot be the work of a launch.
  next->WarmRuntime();
  EXPECT_EQ(podmanContainers().find(id), std::string::npos) << podmanContainers();
  EXPECT_EQ(podmanNetworks().find(id), std::string::npos) << podmanNetworks();
  EXPECT_FALSE(PathExists(record)) << ReadFile(record).value_or("");
  removeContainersOf(id);
}

TEST(HostPodmanLaunch, OpensAndClosesAnAppOnTheEngine) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  ServiceEnv env;
  auto svc = New();
  auto p = engineProject(*svc, "Engine");
  ASSERT_TRUE(p) << p.error().message();

  auto h = startOnHostPodman(*svc, p->ID);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Provider, "host-podman");
  EXPECT_EQ(recordedStatus(*svc->GetProject(p->ID), h->SessionID), "running");
  ASSERT_EQ(svc->ListSessions().size(), 1u);

  Status stopped = svc->StopSession(Background(), h->SessionID);
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(svc->ListSessions().empty());
  // A stopped session leaves the registry but stays in the project's record under its new status.
  EXPECT_EQ(recordedStatus(*svc->GetProject(p->ID), h->SessionID), "stopped");

  // Nothing of the session is left on the engine.
  Command ps;
  ps.program = "podman";
  ps.args = {"ps", "-a", "--format", "{{.Names}}"};
  RunOutput out = RunCommand(Background(), ps);
  EXPECT_EQ(out.stdOut.find(h->SessionID), std::string::npos) << out.stdOut;
}

// A copy kept by a session whose stop failed holds a 3,000-deep chain of
// folders besides its unsaved work: the next launch of the project opens,
// brings back what it can, keeps the session's version beside a newer one
// of the project, leaves the chain in the copy and tells the user all of it.
TEST(HostPodmanLaunch, AKeptCopyWithADeepChainOpensAndTellsWhatCameBack) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  // The kept file's name carries a time of day, so the zone is fixed; tzset makes the C library
  // take it up.
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  ServiceEnv env;
  auto svc = New();
  auto p = engineProject(*svc, "Kept");
  ASSERT_TRUE(p) << p.error().message();
  const std::string working = p->WorkingDir;
  ASSERT_TRUE(WriteFileAtomic(working + "/notes.txt", "the project's, saved later", 0600));
  const std::string copy = runner::sessionCopyDir(working, "tavrel-testcapsule-kept");
  ASSERT_TRUE(MakeDirs(copy, 0700));
  // notes.txt exists on both sides and so conflicts, while made.txt exists only in the copy and
  // can come back under its own name.
  ASSERT_TRUE(WriteFileAtomic(copy + "/notes.txt", "the session's", 0600));
  ASSERT_TRUE(WriteFileAtomic(copy + "/made.txt", "made in the session", 0600));
  const struct timespec at[2] = {{1798821660, 0}, {1798821660, 0}};  // 2027-01-01 16:41
  // Set after the write, which would itself renew the time. 1798821660 is 16:41:00 UTC, which the
  // file name shows as "16-41".
  ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/notes.txt").c_str(), at, 0), 0);
  // At two bytes a level ("/d"), 3,000 levels make a path of over 6,000 bytes, beyond Linux's
  // PATH_MAX of 4,096, so the chain's end cannot be reached by one full path.
  ASSERT_TRUE(testing::MakeFolderChain(copy + "/deep", 3000));

  auto h = startOnHostPodman(*svc, p->ID);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(ReadFile(working + "/made.txt").value_or(""), "made in the session");
  EXPECT_EQ(ReadFile(working + "/notes.txt").value_or(""), "the project's, saved later");
  EXPECT_EQ(ReadFile(working + "/notes (from an unsaved session 2027-01-01 16-41).txt").value_or(""),
            "the session's");
  EXPECT_TRUE(IsDirectory(copy + "/deep/d/d"));
  // The count is 1 because only made.txt came back in place; notes.txt has its own notice, and the
  // chain causes the last. The comparison also fixes their order.
  const std::vector<std::string> told = {
      "Tavrel brought back 1 file that an earlier session of this project changed and did not save.",
      "Tavrel kept an earlier unsaved session's version of notes.txt beside it as \"notes (from an unsaved session "
      "2027-01-01 16-41).txt\".",
      "Tavrel could not bring back everything an earlier session of this project did not save; the rest stays in \"" +
          copy + "\"."};
  EXPECT_EQ(h->Notices, told);
  // The page reads them from the launch's answer.
  const Json answer = session::ToJson(*h);
  ASSERT_TRUE(answer.contains("notices"));
  EXPECT_EQ(answer["notices"].size(), told.size());

  Status stopped = svc->StopSession(Background(), h->SessionID);
  EXPECT_TRUE(stopped) << stopped.error().message();
  // A successful stop of the new session must not clear away the earlier session's copy.
  EXPECT_TRUE(IsDirectory(copy + "/deep/d/d"));
  removeContainersOf(h->SessionID);
}

}  // namespace
}  // namespace tavrel::service
