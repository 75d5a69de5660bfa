/*
 * Runs the health watch against a fake capsule whose health route gives scripted answers, and
 * collects what the listener hears. The first tests make single polls; the next drive watches at a
 * 20 ms interval; the last two go through the service, one of them with a real podman container.
 * News arrives on the watch tasks, so the tests wait for a count of news or calls before they read
 * what was collected.
 */
#include "orchestration/health_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "service/service_test_support.h"
#include "service/session_launch_test_support.h"
#include "service/engine_test_support.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::service {
namespace {

using namespace std::chrono_literals;
using fakecapsule::Reply;

// The news a listener got.
class Heard {
 public:
  SessionHealthListener listener() {
    return [this](const SessionHealth& h) {
      std::lock_guard lock(mu_);
      news_.push_back(h);
    };
  }
  std::vector<SessionHealth> news() {
    std::lock_guard lock(mu_);
    // A copy, so a test can look through the news without the lock while a watch adds more.
    return news_;
  }
  size_t size() { return news().size(); }

 private:
  std::mutex mu_;
  std::vector<SessionHealth> news_;
};

// The .9 shows the cut to whole milliseconds, the null endReason decodes to no value, and
// attachContractVersion is a key the reader does not look at.
Json answer(const std::string& state, const std::vector<std::string>& actions, const std::string& phase = "running") {
  return {{"appState", {{"state", state}, {"sinceMs", 1767225600123.9}, {"softOffer", true}}},
          {"sessionPhase", phase},
          {"endReason", nullptr},
          {"host", {{"actions", actions}}},
          {"attachContractVersion", 2}};
}

struct HealthTest : ::testing::Test {
  std::unique_ptr<fakecapsule::FakeCapsule> cap = fakecapsule::FakeCapsule::Start().value();
  fakecapsule::Route& route = cap->On("GET", "/agent/health");
  Heard heard;
  // Declared after the capsule and `heard`, so it is destroyed before them: its destructor ends
  // the watch tasks while the route and the listener's target still exist.
  sessionHealthWatches watches;

  HealthTest() {
    watches.setListener(heard.listener());
    watches.setTiming(20ms, 60s);
  }
  session::Handle handle() const {
    session::Handle h;
    h.SessionID = "tavrel-s1";
    h.AgentHealthURL = cap->URL() + "/agent/health";
    return h;
  }
  // True when the route gets no more calls for a while.
  bool pollsStopped() {
    const int calls = route.Calls();
    // About seven intervals of 20 ms, so a watch still running would show up as further calls.
    std::this_thread::sleep_for(150ms);
    return route.Calls() == calls;
  }
};

TEST_F(HealthTest, OnePollReadsTheAnswer) {
  route.Always(Reply::Json(200, answer("busy", {"restart", "save_file"})));
  auto h = readSessionHealth(Background(), "tavrel-s1", handle().AgentHealthURL);
  ASSERT_TRUE(h) << h.error().message();
  // The whole string is compared, so the order of keys and the missing ones count: the null
  // endReason leaves no key behind.
  EXPECT_EQ(ToJson(*h).dump(),
            R"({"sessionId":"tavrel-s1","appState":"busy","sinceMs":1767225600123,"softOffer":true,)"
            R"("sessionPhase":"running","hostActions":["restart","save_file"]})");

  route.Always(Reply::Json(200, {{"appState", nullptr}, {"sessionPhase", "ended"}, {"endReason", "idle"}, {"host", nullptr}}));
  h = readSessionHealth(Background(), "tavrel-s1", handle().AgentHealthURL);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(ToJson(*h).dump(), R"({"sessionId":"tavrel-s1","sessionPhase":"ended","endReason":"idle"})");
}

TEST_F(HealthTest, APollFailsOnAnythingButAGoodAnswer) {
  route.Always(Reply::Empty(503));
  auto h = readSessionHealth(Background(), "tavrel-s1", handle().AgentHealthURL);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "health answered HTTP 503");
  ASSERT_NE(h.error().As<healthStatus>(), nullptr);
  EXPECT_EQ(h.error().As<healthStatus>()->status, 503);

  // Text that is not JSON, a state of the wrong type, and a body over the size limit, since its
  // padding alone is kHealthAnswerLimit characters long.
  for (const std::string& body : {std::string("not json"), std::string(R"({"appState":{"state":7}})"),
                                  R"({"host":"x","pad":")" + std::string(kHealthAnswerLimit, 'a') + "\"}"}) {
    route.Always(Reply::Text(200, body));
    EXPECT_FALSE(readSessionHealth(Background(), "tavrel-s1", handle().AgentHealthURL)) << body.substr(0, 40);
  }
}

TEST_F(HealthTest, OnlyChangesAreHandedOnAndAnEndedPhaseEndsTheWatch) {
  // Six polls make three pieces of news: polls 1 to 3 are alike, polls 4 and 5 differ only in the
  // order of the actions, and poll 6 ends the phase.
  route.Then(Reply::Json(200, answer("idle", {"restart", "save_file"})), 3)
      .Then(Reply::Json(200, answer("idle", {"save_file", "restart"})), 2)
      .Then(Reply::Json(200, answer("idle", {"save_file", "restart"}, "ended")));
  watches.start({}, handle());
  waitUntil([&] { return heard.size() == 3; });
  ASSERT_TRUE(pollsStopped());
  const std::vector<SessionHealth> news = heard.news();
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0].HostActions, (std::vector<std::string>{"restart", "save_file"}));
  EXPECT_EQ(news[1].HostActions, (std::vector<std::string>{"save_file", "restart"}));
  EXPECT_EQ(news[2].SessionPhase, "ended");
}

TEST_F(HealthTest, ALostCapsuleIsReportedUnreachableOnce) {
  LogCapture logs;
  // Has to come before start, because a watch takes its timing over when it starts.
  watches.setTiming(20ms, 300ms);
  const int64_t before = Time::Now().UnixMilli();
  // Forty failed polls at 20 ms last some 800 ms, well past the 300 ms wait, so the outage is
  // reported before the good answers return.
  route.Then(Reply::Json(200, answer("busy", {})), 2).Then(Reply::Empty(503), 40).Then(Reply::Json(200, answer("busy", {})));
  watches.start({}, handle());
  waitUntil([&] { return heard.size() == 3; });
  const std::vector<SessionHealth> news = heard.news();
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0].AppState, "busy");
  EXPECT_EQ(news[1].AppState, "unreachable");
  EXPECT_FALSE(news[1].SoftOffer);
  EXPECT_EQ(news[1].SessionPhase, "running");
  // Since the last good answer, some 300 ms before the news.
  EXPECT_GE(news[1].SinceMs, before);
  // The last good answer is the second poll, some 40 ms in. The bound stays below the 300 ms wait,
  // so a SinceMs taken when the loss was noticed would fail here.
  EXPECT_LE(news[1].SinceMs, before + 250);
  // The good answer after the outage is news again.
  EXPECT_EQ(news[2].AppState, "busy");
  EXPECT_EQ(news[2].SinceMs, 1767225600123);
  int unanswered = 0;
  for (const std::string& line : logs.Lines()) unanswered += line.starts_with("session tavrel-s1: health unanswered for ");
  EXPECT_EQ(unanswered, 1) << logs.Text();
  watches.stop("tavrel-s1");
  EXPECT_TRUE(pollsStopped());

  // A capsule that never answers is unreachable since the watch began.
  Heard again;
  watches.setListener(again.listener());
  route.Always(Reply::Empty(503));
  const int64_t began = Time::Now().UnixMilli();
  watches.start({}, handle());
  waitUntil([&] { return again.size() == 1; });
  EXPECT_EQ(again.news()[0].AppState, "unreachable");
  EXPECT_GE(again.news()[0].SinceMs, began);
  EXPECT_LE(again.news()[0].SinceMs, began + 250);
  // Longer than the lost-answer wait, so a second report of the same outage would have come by
  // now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(again.size(), 1u);
}

TEST_F(HealthTest, TheRunnerIsAskedAfterEveryFailedPoll) {
  LogCapture logs;
  route.Then(Reply::Json(200, answer("busy", {})), 1).Then(Reply::Empty(503));
  std::atomic<int> asked{0};
  // Unsure twice (logged once), then gone: the watch ends at once, long
  // before the lost-answer wait.
  watches.start(
      [&](const Context&) -> Result<bool> {
        // Poll 1 succeeds and asks nothing; polls 2 and 3 fail and get an error; poll 4 fails and
        // gets false, which makes `asked` 3.
        if (++asked <= 2) return Error("engine busy");
        return false;
      },
      handle());
  waitUntil([&] { return heard.size() == 2; });
  ASSERT_TRUE(pollsStopped());
  const std::vector<SessionHealth> news = heard.news();
  EXPECT_EQ(news[1].SessionPhase, "ended");
  // The closing news is a copy of the last one with only the phase changed, so the app's state is
  // still the one from poll 1.
  EXPECT_EQ(news[1].AppState, "busy");
  EXPECT_EQ(asked, 3);
  int unsure = 0;
  for (const std::string& line : logs.Lines()) {
    unsure += line == "session tavrel-s1: could not tell whether it still runs: engine busy";
  }
  EXPECT_EQ(unsure, 1) << logs.Text();
}

TEST_F(HealthTest, ANewListenerHearsTheLaterNews) {
  route.Then(Reply::Json(200, answer("idle", {})), 5).Then(Reply::Json(200, answer("busy", {})));
  watches.setListener({});
  watches.start({}, handle());
  waitUntil([&] { return route.Calls() >= 2; });
  // The "idle" news went by with no listener set, yet the watch remembers it. Polls that still say
  // "idle" are no news, so the first thing heard is "busy".
  watches.setListener(heard.listener());
  waitUntil([&] { return heard.size() == 1; });
  EXPECT_EQ(heard.news()[0].AppState, "busy");
  // Stopping a session that has no watch does nothing.
  watches.stop("tavrel-other");
  std::this_thread::sleep_for(100ms);
  // Five "idle" answers and the first "busy" make six calls; a seventh shows that stopping another
  // ID left this watch running.
  EXPECT_GT(route.Calls(), 6);
}

// ---- Through the service, on the real engine ----

// A session stopped before its watch started gets no news: the page would
// hear of an end it did not ask for.
TEST_F(HealthTest, AWatchOfASessionAlreadyStoppedEndsAtOnce) {
  ServiceEnv env;
  auto svc = New();
  ServicePeer::setHealthTiming(*svc, 20ms, 60s);
  svc->SetSessionHealthListener(heard.listener());
  route.Always(Reply::Json(200, answer("idle", {}, "ended")));

  svc->state().startHealthWatch({}, handle());
  EXPECT_TRUE(pollsStopped());
  EXPECT_EQ(heard.size(), 0u);

  // Once the session is registered, the same call does bring news, and the "ended" phase then
  // closes the watch.
  ServicePeer::registerSession(*svc, handle());
  svc->state().startHealthWatch({}, handle());
  waitUntil([&] { return heard.size() == 1; });
  EXPECT_EQ(heard.news()[0].SessionPhase, "ended");
}

TEST(HostPodmanHealth, ACapsuleGoingDownIsReported) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  ServiceEnv env;
  auto svc = New();
  auto p = engineProject(*svc, "Engine");
  ASSERT_TRUE(p) << p.error().message();
  // The lost-answer wait stays at 60 s, so the end expected below does not depend on it running
  // out.
  ServicePeer::setHealthTiming(*svc, 100ms, 60s);
  Heard heard;
  svc->SetSessionHealthListener(heard.listener());

  StartSessionRequest req;
  req.ProjectID = p->ID;
  req.Provider = "host-podman";
  auto h = svc->StartSession(Background(), req);
  ASSERT_TRUE(h) << h.error().message();
  waitUntil([&] { return heard.size() >= 1; });
  EXPECT_EQ(heard.news()[0].SessionID, h->SessionID);
  EXPECT_EQ(heard.news()[0].SessionPhase, "running");

  // The container goes away under the session: the engine says so.
  Command rm;
  rm.program = "podman";
  rm.args = {"rm", "-f", "-t", "0", h->ContainerID.empty() ? h->SessionID : h->ContainerID};
  RunOutput out = RunCommand(Background(), rm);
  ASSERT_FALSE(out.error) << out.error.message() << out.stdErr;
  waitUntil([&] { return heard.size() >= 2; });
  EXPECT_EQ(heard.news().back().SessionID, h->SessionID);
  EXPECT_EQ(heard.news().back().SessionPhase, "ended");
  // The session stays registered until the page stops it.
  EXPECT_EQ(svc->ListSessions().size(), 1u);
  (void)svc->StopSession(Background(), h->SessionID);
}

}  // namespace
}  // namespace tavrel::service
