/*
 * Runs a real Service against a fake worker that answers the tools route and the billing status,
 * and follows a lease from its opening to its close. Opening asks the worker and records the lease
 * in a file under the test's directory; a close the worker accepts takes the record away, while
 * one it refuses leaves it. Closes run as background tasks, so the tests wait for them before they
 * look at the requests or the file. A second service built on the same directory plays the next
 * start and finds what the first one left. The last test covers the media units read from the
 * billing status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <system_error>

#include "base/log.h"
#include "runner/test_runner.h"
#include "service/service_test_support.h"
#include "sessiontools/leases.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;

const std::string kRavek = "https://ravek.test";

class SessionToolsOpsTest : public ::testing::Test {
 protected:
  // The worker's tools answer depends on the path in the request: an open gets a token made from
  // the session id, so session "s2" gets "lease-s2", and anything else gets closeReply. The lease
  // travels as JSON text inside "value", which is why the tests compare openSessionTools with a
  // string.
  void SetUp() override {
    worker = FakeWorker::Start().value();
    worker->On("POST", "/tools").Handle([this](const fakeworker::RecordedRequest& r) {
      Json data = r.BodyJson()["data"];
      if (data["path"] == "open-tools") {
        std::string id = data["request"]["body"]["sessionId"];
        return FakeWorker::CallableResult(200, Json{{"value", DumpJson(Json{{"leaseToken", "lease-" + id}})}});
      }
      // Closes may arrive from a background task while the test swaps the reply, so both sides
      // take mu.
      std::lock_guard lock(mu);
      return closeReply;
    });
    worker->On("POST", "/billing").Always(FakeWorker::CallableResult(200, Json{{"availableQuota", 12.9}}));
    svc = newService();
  }
  // Every service made here shares the fixture's worker and directory, so a later one sees the
  // leases an earlier one recorded.
  std::shared_ptr<Service> newService() {
    Options o;
    o.ravekClient = worker->ClientFor(kRavek);
    return New(std::move(o));
  }
  SessionToolsAccess access() {
    return {kRavek + "/billing", "billing-status", "id-token",
            sessiontools::Route{kRavek + "/tools", "open-tools", "close-tools"}};
  }
  static catalog::Capsule capsule(const std::string& version) {
    catalog::Capsule c;
    c.ID = "document-tavrel";
    c.Version = version;
    return c;
  }
  // Lists the tokens in the order the worker got the close requests. A close it answered with an
  // error is listed too, so this shows what was asked, not what succeeded.
  std::vector<std::string> closedTokens() {
    std::vector<std::string> out;
    for (const auto& r : worker->RequestsTo("POST", "/tools")) {
      Json data = r.BodyJson()["data"];
      if (data["path"] == "close-tools") out.push_back(data["request"]["body"]["leaseToken"]);
    }
    return out;
  }
  // Opens the lease file anew on each call, so the tests see what a next start would find rather
  // than what the service holds in memory.
  std::vector<sessiontools::Lease> recorded() {
    return sessiontools::Leases(env.dir() / ("data/" + std::string(sessiontools::kLeaseFileName))).All().value();
  }

  // Members are destroyed in reverse order: svc goes before the worker and the directory it uses.
  ServiceEnv env;
  std::unique_ptr<FakeWorker> worker;
  void setCloseReply(Reply r) {
    std::lock_guard lock(mu);
    closeReply = std::move(r);
  }
  std::mutex mu;
  Reply closeReply = FakeWorker::CallableResult(200, Json::object());  // mu
  std::shared_ptr<Service> svc;
};

TEST_F(SessionToolsOpsTest, OnlyCapsulesThatTakeToolsGetThemWhileARouteIsRemembered) {
  EXPECT_EQ(svc->state().openSessionTools(Background(), "s0", capsule("v1.37.1")), "") << "no remote access yet";
  svc->state().rememberSessionTools(access());
  EXPECT_EQ(svc->state().openSessionTools(Background(), "s1", capsule("v1.37.0")), "");
  // Neither refusal above reached the worker: the first had no route remembered, the second a
  // version that takes no tools.
  EXPECT_EQ(worker->RequestsTo("POST", "/tools").size(), 0u);

  std::string value = svc->state().openSessionTools(Background(), "s2", capsule("v1.37.1"));
  EXPECT_EQ(value, R"({"leaseToken":"lease-s2"})");
  auto sent = worker->RequestsTo("POST", "/tools").at(0).BodyJson()["data"]["request"];
  EXPECT_EQ(sent["headers"]["authorization"], "id-token");
  // The lease is on record by the time openSessionTools returns, so a process that ends right
  // after still leaves it to be found.
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].sessionId, "s2");

  svc->state().forgetSessionTools();
  EXPECT_EQ(svc->state().openSessionTools(Background(), "s3", capsule("v1.37.1")), "");
}

TEST_F(SessionToolsOpsTest, ALeaseOpenedForASessionIsClosedWhenTheShutdownStopsIt) {
  svc->state().rememberSessionTools(access());
  ASSERT_NE(svc->state().openSessionTools(Background(), "a", capsule("v1.37.1")), "");
  // The handle's Provider must name a runner in the map, so that Shutdown has something to stop
  // the session with.
  ServicePeer::setRunners(*svc, {{"test", std::make_shared<runner::TestRunner>()}});
  session::Handle h;
  h.SessionID = "a";
  h.Provider = "test";
  ServicePeer::registerSession(*svc, h);

  // No wait follows: when Shutdown returns, the close must have been both sent and struck from the
  // record.
  ASSERT_TRUE(svc->Shutdown(Background()).ok());
  EXPECT_THAT(closedTokens(), ::testing::ElementsAre("lease-a"));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SessionToolsOpsTest, ALeaseLeftByAKilledRunIsClosedAtTheNextStart) {
  svc->state().rememberSessionTools(access());
  ASSERT_NE(svc->state().openSessionTools(Background(), "left", capsule("v1.37.1")), "");
  // The process ends without stopping anything: the lease stays recorded.
  svc.reset();
  ASSERT_EQ(recorded().size(), 1u);

  // The next start closes it without remote access: the lease keeps its route.
  auto next = newService();
  next->CloseLeftoverSessionTools();
  // Background() sets no deadline, so this returns once the closes are done, and the checks below
  // need no sleep.
  next->waitForSessionToolsCloses(Background());
  EXPECT_THAT(closedTokens(), ::testing::ElementsAre("lease-left"));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(SessionToolsOpsTest, AFailedCloseStaysRecordedAndTheQuitDoesNotWaitForever) {
  svc->state().rememberSessionTools(access());
  ASSERT_NE(svc->state().openSessionTools(Background(), "slow", capsule("v1.37.1")), "");
  // The reply takes a second and the first wait allows 100 ms, so that wait gives up while the
  // close is still under way.
  setCloseReply(FakeWorker::CallableResult(200, Json::object()).After(std::chrono::seconds(1)));
  LogCapture logs;
  svc->state().closeSessionTools("slow");
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  svc->waitForSessionToolsCloses(ctx);
  cancel();
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains("session tools: Tavrel quit before every lease closed; they close at the next start"));
  EXPECT_EQ(recorded().size(), 1u);
  // The same close goes on after the wait that gave up; waiting again lets it finish and remove
  // the record.
  svc->waitForSessionToolsCloses(Background());
  EXPECT_TRUE(recorded().empty());

  // Here the wait ends normally, because the close has finished, yet the refusal keeps the lease
  // recorded for another try.
  setCloseReply(FakeWorker::CallableError(500, "INTERNAL", Json::object()));
  ASSERT_NE(svc->state().openSessionTools(Background(), "refused", capsule("v1.37.1")), "");
  svc->state().closeSessionTools("refused");
  svc->waitForSessionToolsCloses(Background());
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].sessionId, "refused");
}

// Closes are counted from the call on, before their task runs, so a quit
// right after waits for them; with no task to be had, a close runs on the
// caller's task (a stop's clean-up) and counts nothing left over.
TEST_F(SessionToolsOpsTest, ClosesAreCountedBeforeTheirTaskAndRunWithoutOne) {
  svc->state().rememberSessionTools(access());
  ASSERT_NE(svc->state().openSessionTools(Background(), "left", capsule("v1.37.1")), "");
  svc.reset();
  auto next = newService();
  std::vector<std::function<void()>> queued;
  // Holds the task back instead of running it, which freezes the moment between the call and the
  // start of its close.
  ServicePeer::setSessionToolsTasks(*next, [&](std::function<void()> task) { queued.push_back(std::move(task)); });
  next->CloseLeftoverSessionTools();
  ASSERT_EQ(queued.size(), 1u);
  {
    // The scope ends this capture before the later one begins.
    LogCapture logs;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    next->waitForSessionToolsCloses(ctx);
    cancel();
    EXPECT_THAT(logs.Lines(), ::testing::Contains(
                                  "session tools: Tavrel quit before every lease closed; they close at the next start"));
  }
  // Run by hand on the test's own thread; only now does the close leave the count.
  queued[0]();
  next->waitForSessionToolsCloses(Background());
  EXPECT_THAT(closedTokens(), ::testing::ElementsAre("lease-left"));

  next->state().rememberSessionTools(access());
  ASSERT_NE(next->state().openSessionTools(Background(), "b", capsule("v1.37.1")), "");
  // The error std::thread throws when the system has no thread to give.
  ServicePeer::setSessionToolsTasks(*next, [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  // The close has run on this thread by the time the call returns, so the token is checked without
  // a wait.
  next->state().closeSessionTools("b");
  EXPECT_THAT(closedTokens(), ::testing::ElementsAre("lease-left", "lease-b"));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  LogCapture logs;
  // A close still counted would use up the 50 ms and log the line that must be absent.
  next->waitForSessionToolsCloses(ctx);
  cancel();
  EXPECT_THAT(logs.Lines(), ::testing::Not(::testing::Contains(
                                "session tools: Tavrel quit before every lease closed; they close at the next start")));
}

TEST_F(SessionToolsOpsTest, MediaUnitsFromTheBillingStatus) {
  Result<sessiontools::MediaUnits> none = svc->MediaUnits(Background());
  ASSERT_TRUE(none.ok());
  // Without remembered access the answer is a success that says the balance is not known, not an
  // error.
  EXPECT_FALSE(none->known);

  svc->state().rememberSessionTools(access());
  Result<sessiontools::MediaUnits> m = svc->MediaUnits(Background());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->known);
  // The fraction is cut off, not rounded: 12.9 gives 12.
  EXPECT_EQ(m->units, 12);
  EXPECT_EQ(DumpJson(ToJson(*m)), R"({"known":true,"units":12})");
  auto sent = worker->RequestsTo("POST", "/billing").at(0).BodyJson()["data"];
  EXPECT_EQ(sent["path"], "billing-status");
  EXPECT_EQ(sent["request"]["headers"]["authorization"], "id-token");

  // From here on billing fails, and a failed ask comes back as an error, unlike the unknown
  // balance above.
  worker->On("POST", "/billing").Always(Reply::Text(503, "down"));
  Result<sessiontools::MediaUnits> failed = svc->MediaUnits(Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "ask Brannoc for your media units: Ravek's billing status didn't answer with media units (HTTP 503)");

  // A route on another host is ignored: tools off, balance not known.
  SessionToolsAccess foreign = access();
  foreign.route->url = "https://elsewhere.test/tools";
  LogCapture logs;
  svc->state().rememberSessionTools(foreign);
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr("session tools: Ravek's bootstrap route is ignored: ")));
  // Billing still answers 503, so asking it would give an error; a plain "not known" shows that
  // nothing was asked.
  EXPECT_FALSE(svc->MediaUnits(Background()).value().known);
  EXPECT_EQ(svc->state().openSessionTools(Background(), "x", capsule("v1.37.1")), "");
}

}  // namespace
}  // namespace tavrel::service
