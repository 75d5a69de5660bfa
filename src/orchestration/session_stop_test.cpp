#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/thread.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "service/session_launch_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A runner with the saving stop: scripted answers, every call recorded,
// and a gate that holds stops until it opens.
class SavingRunner : public runner::TestRunner,
                     public runner::SavingStopRunner,
                     public runner::RuntimeShutdownRunner {
 public:
  std::atomic<bool> hold{false};
  std::set<std::string> failing;  // session ids whose stop fails
  Error runtimeError;

  runner::SavingStop StopSessionSaving(const Context&, const std::string& id, const std::string& mode) override {
    note(id + " " + mode);
    ++entered;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (failing.contains(id)) {
      return {.Result = {.Outcome = "save-failed", .Saved = false}, .Err = Errorf("the app of {} did not answer", id)};
    }
    return {.Result = {.Outcome = "saved", .Saved = true, .Ended = true}, .Err = Error()};
  }
  Status ShutdownRuntime(const Context&) override {
    note("runtime");
    if (runtimeError) return runtimeError;
    return OK();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::atomic<int> entered{0};

 private:
  void note(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

session::Handle handle(const std::string& id, const std::string& provider, const std::string& projectID = "",
                       int64_t startedAt = 1'800'000'000) {
  session::Handle h;
  h.SessionID = id;
  h.ProjectID = projectID;
  h.CapsuleID = "document-tavrel";
  h.Provider = provider;
  h.StartedAt = Time::FromUnix(startedAt, 0);
  return h;
}

struct StopFixture : LaunchFixture {
  std::shared_ptr<SavingRunner> saving = std::make_shared<SavingRunner>();
  StopFixture() { ServicePeer::setRunners(*svc, {{"managed", saving}, {"test", testRunner}}); }
  // A session recorded as running in the project and registered.
  void running(const std::string& id, const std::string& provider = "managed", int64_t startedAt = 1'800'000'000) {
    ASSERT_TRUE(svc->projects().RecordSessionStart(projectID, id, "document-tavrel", std::nullopt));
    ServicePeer::registerSession(*svc, handle(id, provider, projectID, startedAt));
  }
  std::string projectStatus(const std::string& id) { return projectStatusOf(projectID, id); }
  std::string projectStatusOf(const std::string& project, const std::string& id) {
    auto p = svc->GetProject(project);
    if (!p) return "";
    for (const auto& s : p->Sessions) {
      if (s.SessionID == id) return s.Status;
    }
    return "";
  }
};

TEST_F(StopFixture, StopModesReachTheRunnerAndTheProject) {
  running("a");
  running("b");
  auto reopen = svc->StopSessionToReopen(Background(), "a");
  ASSERT_FALSE(reopen.Err);
  EXPECT_EQ(reopen.Result.Outcome, "saved");
  EXPECT_TRUE(svc->StopSession(Background(), "b"));
  EXPECT_THAT(saving->calls(), ElementsAre("a restart", "b close"));
  EXPECT_EQ(projectStatus("a"), "stopped");
  EXPECT_EQ(projectStatus("b"), "stopped");
  EXPECT_TRUE(svc->ListSessions().empty());
}

TEST_F(StopFixture, UnknownSessionsAndMissingRunnersAreNoError) {
  auto none = svc->StopSessionSaving(Background(), "never");
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Result.Outcome, "");
  EXPECT_TRUE(saving->calls().empty());

  running("orphan", "gone-provider");
  auto orphan = svc->StopSessionSaving(Background(), "orphan");
  EXPECT_FALSE(orphan.Err);
  EXPECT_FALSE(orphan.Result.Saved);
  EXPECT_FALSE(svc->GetSession("orphan"));
  EXPECT_EQ(projectStatus("orphan"), "running");  // nothing is recorded
}

TEST_F(StopFixture, AFailedSavingStopStillUnregisters) {
  running("a");
  saving->failing = {"a"};
  auto failed = svc->StopSessionSaving(Background(), "a");
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err.message(), "the app of a did not answer");
  EXPECT_EQ(failed.Result.Outcome, "save-failed");
  EXPECT_TRUE(svc->ListSessions().empty());
  // The project no longer calls it running; what the runner could not
  // remove is its to remove later.
  EXPECT_EQ(projectStatus("a"), "stopped");
}

TEST_F(StopFixture, TwoStopsAtOnceReachTheRunnerOnce) {
  running("a");
  saving->hold = true;
  runner::SavingStop first, second;
  std::thread t1([&] { first = svc->StopSessionSaving(Background(), "a"); });
  waitUntil([&] { return saving->entered.load() == 1; });
  std::thread t2([&] { second = svc->StopSessionSaving(Background(), "a"); });
  t2.join();  // the session has left the registry: nothing to do
  saving->hold = false;
  t1.join();
  EXPECT_EQ(saving->calls().size(), 1u);
  EXPECT_FALSE(first.Err);
  EXPECT_EQ(first.Result.Outcome, "saved");
  EXPECT_FALSE(second.Err);
  EXPECT_EQ(second.Result.Outcome, "");
}

TEST_F(StopFixture, ListsNewestFirstAndLinksAllOrNothing) {
  running("old", "managed", 100);
  running("mid", "managed", 200);
  running("new", "managed", 300);
  std::vector<std::string> order;
  for (const auto& h : svc->ListSessions()) order.push_back(h.SessionID);
  EXPECT_THAT(order, ElementsAre("new", "mid", "old"));

  struct Refusal {
    std::vector<std::string> ids;
    std::string message;
  };
  for (const Refusal& r : std::vector<Refusal>{{{" old ", "old", ""}, "at least two sessions are required"},
                                               {{"old", "ghost", "mid"}, "unknown session: ghost"}}) {
    auto got = svc->LinkSessions(Background(), r.ids);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.message);
  }
  EXPECT_EQ(svc->GetSession("old")->LinkGroupID, "");

  auto first = svc->LinkSessions(Background(), {"old", "mid"});
  ASSERT_TRUE(first);
  EXPECT_THAT(first->front().LinkGroupID, ::testing::MatchesRegex("link_[0-9a-f]{16}"));
  auto second = svc->LinkSessions(Background(), {"mid", "new"});
  ASSERT_TRUE(second);
  EXPECT_EQ(svc->GetSession("old")->LinkGroupID, first->front().LinkGroupID);
  EXPECT_EQ(svc->GetSession("mid")->LinkGroupID, second->front().LinkGroupID);
  EXPECT_NE(second->front().LinkGroupID, first->front().LinkGroupID);

  EXPECT_TRUE(svc->UnlinkSessions(Background(), {})->empty());
  EXPECT_EQ(svc->UnlinkSessions(Background(), {"ghost", "new"}).error().message(), "unknown session: ghost");
  auto unlinked = svc->UnlinkSessions(Background(), {"new", "mid"});
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->size(), 2u);
  EXPECT_EQ(svc->GetSession("new")->LinkGroupID, "");

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(svc->LinkSessions(ended, {"old", "mid"}));
}

TEST_F(StopFixture, ShutdownStopsEverySessionThenTheRuntimes) {
  running("a");
  running("b");
  running("c", "test");
  EXPECT_TRUE(svc->Shutdown(Background()));
  auto calls = saving->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2), UnorderedElementsAre("a close", "b close"));
  EXPECT_EQ(calls.back(), "runtime");
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_EQ(projectStatus("c"), "stopped");
}

TEST_F(StopFixture, ShutdownJoinsEveryFailure) {
  running("stuck");
  running("frozen");
  running("fine");
  running("lost", "gone-provider");
  saving->failing = {"stuck", "frozen"};
  saving->runtimeError = Error("the machine would not stop");
  Status st = svc->Shutdown(Background());
  ASSERT_FALSE(st);
  std::vector<std::string> lines = Split(st.error().message(), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 2),
              UnorderedElementsAre("stop session stuck: the app of stuck did not answer",
                                   "stop session frozen: the app of frozen did not answer"));
  EXPECT_EQ(lines[2], "shutdown managed runtime: the machine would not stop");
  // The failed stops have left the registry as well.
  EXPECT_TRUE(svc->ListSessions().empty());
}

// With no thread to be had (the system's limit reached), the quit stops
// every session on its own task instead of ending the process.
TEST_F(StopFixture, AQuitThatCannotStartATaskStillStopsEverySession) {
  running("a");
  running("b");
  struct refusal {
    refusal() { threadstart::SetRefusal([] { return true; }); }
    ~refusal() { threadstart::SetRefusal(nullptr); }
  };
  Status st;
  {
    refusal noThreads;
    st = svc->Shutdown(Background());
  }
  EXPECT_TRUE(st) << st.error().message();
  auto calls = saving->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2), UnorderedElementsAre("a close", "b close"));
  EXPECT_EQ(calls.back(), "runtime");
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_EQ(projectStatus("a"), "stopped");
  EXPECT_EQ(projectStatus("b"), "stopped");
}

TEST_F(StopFixture, ShutdownWithoutSessionsStillEndsTheRuntimes) {
  EXPECT_TRUE(svc->Shutdown(Background()));
  EXPECT_THAT(saving->calls(), ElementsAre("runtime"));
}

// A launch under way when the runners would be rebuilt: the stop of the
// other project's last session and a runner setting saved meanwhile wait
// for it, and the launched session keeps the runner it ran on even when the
// runner map is replaced under it.
TEST_F(StopFixture, ALaunchUnderWayKeepsItsRunnerThroughStopsAndSaves) {
  // Another app, so that the launch holds no lock the stop needs.
  auto other = svc->CreateProject(Background(), {.Name = "Other", .CapsuleID = "data-tavrel"});
  ASSERT_TRUE(other);
  StartSessionRequest first = request();
  first.Provider = "test";
  auto a = svc->StartSession(Background(), first);
  ASSERT_TRUE(a) << a.error().message();

  testRunner->holdRuns = true;
  StartSessionRequest second;
  second.ProjectID = other->ID;
  second.Provider = "test";
  Result<session::Handle> b = Error("not started");
  std::thread launch([&] { b = svc->StartSession(Background(), second); });
  waitUntil([&] { return testRunner->inRun() == 1; });

  // While it launches: its project can be neither deleted nor restored,
  // the last registered session stops, and a runner setting is saved.
  Status deleted = svc->DeleteProject(Background(), other->ID);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "stop active workspaces before deleting this project");
  auto restored = svc->RestoreSnapshot(Background(), other->ID, "snap_none");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "stop active workspaces before restoring this project");
  ASSERT_TRUE(svc->StopSession(Background(), a->SessionID));
  settings::Settings changed = svc->Settings();
  changed.RuntimeBinaryPath = "/opt/elsewhere/podman";
  ASSERT_TRUE(svc->SaveSettings(changed));
  EXPECT_EQ(svc->runnerSnapshot().at("test"), testRunner);

  // Even a runner map replaced outright leaves the session its runner.
  auto replacement = std::make_shared<LaunchRunner>("test");
  ServicePeer::setRunners(*svc, {{"test", replacement}});
  testRunner->holdRuns = false;
  launch.join();
  ASSERT_TRUE(b) << b.error().message();

  ASSERT_TRUE(svc->StopSession(Background(), b->SessionID));
  EXPECT_EQ(testRunner->stops(), 2);
  EXPECT_EQ(replacement->stops(), 0);
  EXPECT_EQ(projectStatusOf(other->ID, b->SessionID), "stopped");
  // Nothing runs or launches any more: the saved setting is in force.
  EXPECT_NE(svc->runnerSnapshot().at("test"), replacement);
  EXPECT_TRUE(svc->DeleteProject(Background(), other->ID));
}

// At the quit, a runner replaced since its session launched still shuts
// down, after the current one of its name.
TEST_F(StopFixture, ShutdownEndsTheRuntimesOfReplacedRunnersToo) {
  StartSessionRequest req = request();
  req.Provider = "test";
  auto launched = std::make_shared<SavingRunner>();
  ServicePeer::setRunners(*svc, {{"test", launched}});
  auto h = svc->StartSession(Background(), req);
  ASSERT_TRUE(h) << h.error().message();
  ServicePeer::setRunners(*svc, {{"test", saving}});
  EXPECT_TRUE(svc->Shutdown(Background()));
  EXPECT_THAT(saving->calls(), ElementsAre("runtime"));
  EXPECT_THAT(launched->calls(), ElementsAre(h->SessionID + " close", "runtime"));
}

}  // namespace
}  // namespace tavrel::service
