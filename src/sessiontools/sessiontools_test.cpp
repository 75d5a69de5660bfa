/*
 * Drives a session-tools Manager against a fake worker and checks what it sends, what it keeps in
 * its lease file and what it logs. The fixture joins the three: a temporary folder for the file, a
 * fake clock for lease times and an HTTP client that leads to the worker. A test first scripts the
 * replies, then opens or closes sessions, then reads back the requests and leases. Route
 * validation and the reading of media units are tested at the end without a Manager.
 */
#include "sessiontools/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::sessiontools {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;

const std::string kRavek = "https://ravek.test";

// The launch value is JSON text held in a JSON string, so it is dumped before it is wrapped: the
// answer is an object whose value member is a string, and a test must parse what Open returns once
// more to see the leaseToken.
Json launchValue(const std::string& token) { return Json{{"value", DumpJson(Json{{"leaseToken", token}, {"mcp", "x"}})}}; }

// Members are destroyed in reverse order of declaration, so the clock, which manager holds by
// address, outlives manager, and the folder goes last.
class SessionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = FakeWorker::Start().value();
    route = {kRavek + "/tools", "open-session-tools", "close-session-tools"};
    manager.Client.HTTP = worker->ClientFor(kRavek);
    // Neither the data folder nor the lease file exists yet. Recording a first lease has to make
    // both, while tests that write the file themselves call MakeDirs first.
    manager.Leases = std::make_shared<Leases>(dir / "data/session-tools-leases.json");
    manager.Now = &clock;
  }
  fakeworker::Route& open() { return worker->On("POST", "/tools"); }
  // Opens and closes share one address; the envelope's path tells them apart.
  void serveTools(Reply openReply, Reply closeReply) {
    // The replies are captured by value because the handler runs after serveTools has returned.
    // Calling serveTools again replaces the handler.
    open().Handle([openReply, closeReply](const fakeworker::RecordedRequest& r) {
      return r.BodyJson()["data"]["path"] == "open-session-tools" ? openReply : closeReply;
    });
  }
  // Gives the inner requests, each with its headers and body, sent so far for one callable path.
  // The worker's record grows through a test, so a count includes calls from earlier steps.
  std::vector<Json> calls(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : worker->RequestsTo("POST", "/tools")) {
      if (r.BodyJson()["data"]["path"] == path) out.push_back(r.BodyJson()["data"]["request"]);
    }
    return out;
  }
  std::vector<Lease> recorded() { return manager.Leases->All().value(); }

  tavrel::testing::TempDir dir;
  std::unique_ptr<FakeWorker> worker;
  Route route;
  FakeClock clock;
  Manager manager;
};

TEST_F(SessionToolsTest, OpenRecordsTheLeaseAndCloseForgetsIt) {
  serveTools(FakeWorker::CallableResult(200, launchValue("lease-1")), FakeWorker::CallableResult(200, Json::object()));
  std::string value = manager.Open(Background(), route, "id-token", "sess-1");
  EXPECT_EQ(ParseJson(value).value()["leaseToken"], "lease-1");
  auto opens = calls("open-session-tools");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["headers"]["authorization"], "id-token");
  EXPECT_EQ(opens[0]["body"], Json({{"sessionId", "sess-1"}}));

  std::vector<Lease> leases = recorded();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].leaseToken, "lease-1");
  EXPECT_EQ(leases[0].route, route);
  // The time has been through the lease file, so its stored form must keep the clock's full
  // precision for this to hold.
  EXPECT_EQ(leases[0].openedAt, clock.Now());
  struct stat st {};
  ASSERT_EQ(::stat(manager.Leases->Path.c_str(), &st), 0);
  // The file holds lease tokens, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = ReadFile(manager.Leases->Path).value();
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"leases\": [", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  // A second lease for the same session replaces the first.
  serveTools(FakeWorker::CallableResult(200, launchValue("lease-2")), FakeWorker::CallableResult(200, Json::object()));
  manager.Open(Background(), route, "id-token", "sess-1");
  ASSERT_EQ(recorded().size(), 1u);
  EXPECT_EQ(recorded()[0].leaseToken, "lease-2");

  manager.Close(Background(), "sess-1");
  auto closes = calls("close-session-tools");
  ASSERT_EQ(closes.size(), 1u);
  // Closing sends no account token: the lease token in the body is enough. That lets leases from
  // an earlier run be closed with nothing but the file.
  EXPECT_EQ(closes[0]["headers"], Json::object());
  EXPECT_EQ(closes[0]["body"], Json({{"leaseToken", "lease-2"}}));
  EXPECT_TRUE(recorded().empty());

  manager.Close(Background(), "sess-unknown");  // nothing recorded: no call
  EXPECT_EQ(calls("close-session-tools").size(), 1u);
}

TEST_F(SessionToolsTest, OpeningNeverFailsTheLaunch) {
  struct Case {
    const char* name;
    std::string idToken;
    Reply reply;
    std::string log;  // "" when nothing is logged
  };
  // An empty value is a normal answer and logs nothing; a missing one is logged. In the last case
  // the reply would succeed, so the empty result shows that the blank token is turned down on its
  // own account.
  std::vector<Case> cases = {
      {"empty value", "id", FakeWorker::CallableResult(200, Json{{"value", ""}}), ""},
      {"no value", "id", FakeWorker::CallableResult(200, Json{{"other", 1}}),
       "session tools: session s starts with tools off: Ravek's session tools answer has no launch value"},
      {"blank lease token", "id", FakeWorker::CallableResult(200, launchValue("  ")),
       "session tools: session s starts with tools off: Ravek's session tools launch value has no lease token"},
      {"refused", "id", FakeWorker::CallableError(403, "PERMISSION_DENIED", Json::object()),
       "session tools: session s starts with tools off: Ravek didn't open the session's tools (HTTP 403 "
       "PERMISSION_DENIED)"},
      {"no token", " ", FakeWorker::CallableResult(200, launchValue("l")),
       "session tools: session s starts with tools off: no Brannoc account token for session tools"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    open().Always(c.reply);
    LogCapture logs;
    EXPECT_EQ(manager.Open(Background(), route, c.idToken, "s"), "");
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << logs.Text();
    } else {
      EXPECT_EQ(logs.Text(), c.log + "\n");
    }
    EXPECT_TRUE(recorded().empty());
  }
}

TEST_F(SessionToolsTest, UnreadableLeaseFileClosesTheNewLeaseAndIsLeftAsItIs) {
  ASSERT_TRUE(MakeDirs(dir / "data", 0700).ok());
  // Well-formed JSON whose version is the one thing wrong, so the refusal can't come from the
  // parser.
  const std::string future = R"({"schemaVersion": 2, "leases": []})";
  ASSERT_TRUE(WriteFileAtomic(manager.Leases->Path, future, 0600).ok());
  serveTools(FakeWorker::CallableResult(200, launchValue("lease-1")), FakeWorker::CallableResult(200, Json::object()));

  LogCapture logs;
  EXPECT_EQ(manager.Open(Background(), route, "id", "s"), "");
  EXPECT_NE(logs.Text().find("session tools: session s starts with tools off: its lease couldn't be recorded: "
                             "session tools leases " + manager.Leases->Path + " have schema version 2, want 1"),
            std::string::npos)
      << logs.Text();
  // Ravek had opened lease-1 before the recording failed. Unless it is closed at once, it would
  // stay open with no record to close it by later.
  ASSERT_EQ(calls("close-session-tools").size(), 1u);
  EXPECT_EQ(calls("close-session-tools")[0]["body"]["leaseToken"], "lease-1");

  manager.CloseLeftovers(Background());
  EXPECT_NE(logs.Text().find("session tools: leftover leases can't be read: "), std::string::npos);
  // Neither Open nor CloseLeftovers may rewrite a file they can't read, or the leases in it would
  // be lost.
  EXPECT_EQ(ReadFile(manager.Leases->Path).value(), future);

  ASSERT_TRUE(WriteFileAtomic(manager.Leases->Path, "{", 0600).ok());
  Result<std::vector<Lease>> bad = manager.Leases->All();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("read session tools leases " + manager.Leases->Path + ": ", 0), 0u);
}

TEST_F(SessionToolsTest, LeftoversAreClosedOrForgottenByAge) {
  Time now = clock.Now();
  auto lease = [&](const std::string& id, Duration age) { return Lease{id, "tok-" + id, route, now.Add(-age)}; };
  // The age limit itself counts as too old: at exactly kLeftoverAge the lease is forgotten without
  // a call, one second less and it is still closed.
  ASSERT_TRUE(manager.Leases->Add(lease("old", kLeftoverAge)).ok());
  ASSERT_TRUE(manager.Leases->Add(lease("young", kLeftoverAge - std::chrono::seconds(1))).ok());
  ASSERT_TRUE(manager.Leases->Add(lease("failing", std::chrono::minutes(1))).ok());
  open().Handle([](const fakeworker::RecordedRequest& r) {
    return r.BodyJson()["data"]["request"]["body"]["leaseToken"] == "tok-failing"
               ? FakeWorker::CallableError(503, "UNAVAILABLE", Json::object())
               : FakeWorker::CallableResult(200, Json::object());
  });

  LogCapture logs;
  manager.CloseLeftovers(Background());
  auto closes = calls("close-session-tools");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0]["body"]["leaseToken"], "tok-young");
  EXPECT_EQ(closes[1]["body"]["leaseToken"], "tok-failing");
  std::vector<Lease> left = recorded();
  // The old lease was dropped, the young one removed after its close, and the failing one stays
  // for another try.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].sessionId, "failing");
  EXPECT_EQ(logs.Text(),
            "session tools: session failing's lease stays open until the next start: Ravek didn't close the "
            "session's tools (HTTP 503 UNAVAILABLE)\n");
}

TEST_F(SessionToolsTest, LeaseFileReading) {
  EXPECT_TRUE(manager.Leases->All().value().empty()) << "a missing file is an empty list";
  ASSERT_TRUE(MakeDirs(dir / "data", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(manager.Leases->Path, R"({"schemaVersion": 1, "leases": null})", 0600).ok());
  EXPECT_TRUE(manager.Leases->All().value().empty());
  // Removing an unknown session succeeds and still writes the file, which turns the null list into
  // an empty array.
  ASSERT_TRUE(manager.Leases->Remove("nobody").ok());
  EXPECT_EQ(ReadFile(manager.Leases->Path).value(), "{\n  \"schemaVersion\": 1,\n  \"leases\": []\n}\n");
}

TEST(Route, Validate) {
  const std::string billing = "https://ravek.test/billing";
  struct Case {
    Route route;
    std::string want;
  };
  // An empty want means the route is valid. A capital letter and a trailing hyphen each make a
  // path invalid.
  std::vector<Case> cases = {
      {{"https://ravek.test/tools", "open", "close"}, ""},
      {{"https://other.test/tools", "open", "close"},
       "the session tools URL from Ravek's bootstrap must be HTTPS on billing status's origin: "
       "\"https://other.test/tools\""},
      {{"https://ravek.test/tools", "Open", "close"}, "a session tools path from Ravek's bootstrap is invalid: \"Open\""},
      {{"https://ravek.test/tools", "open", "close-"}, "a session tools path from Ravek's bootstrap is invalid: \"close-\""},
  };
  for (const auto& c : cases) {
    Status s = c.route.Validate(billing);
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want);
  }
}

TEST(Client, MediaUnits) {
  auto worker = FakeWorker::Start().value();
  Client client;
  struct Case {
    Reply reply;
    bool known;
    int64_t units;
  };
  // Fractions are cut off and negatives raised to zero: 12.9 gives 12, -3 gives a known 0. A null
  // quota or an answer that isn't an object gives an unknown balance, not an error.
  std::vector<Case> cases = {
      {FakeWorker::CallableResult(200, Json{{"availableQuota", 12.9}}), true, 12},
      {FakeWorker::CallableResult(200, Json{{"availableQuota", -3}}), true, 0},
      {FakeWorker::CallableResult(200, Json{{"availableQuota", 40}}), true, 40},
      {FakeWorker::CallableResult(200, Json{{"availableQuota", nullptr}}), false, 0},
      {FakeWorker::CallableResult(200, "not an object"), false, 0},
  };
  for (const auto& c : cases) {
    worker->On("POST", "/billing").Always(c.reply);
    Result<mediaUnitsAnswer> m = client.MediaUnits(Background(), worker->URL() + "/billing", "billing-status", "id");
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->known, c.known);
    EXPECT_EQ(m->units, c.units);
  }
  auto sent = worker->RequestsTo("POST", "/billing").back().BodyJson()["data"];
  EXPECT_EQ(sent["path"], "billing-status");
  EXPECT_EQ(sent["request"]["headers"]["authorization"], "id");
  EXPECT_EQ(sent["request"]["body"], Json({{"availableQuotaKey", "Quota Media Processing"}}));

  worker->On("POST", "/billing").Always(Reply::Text(502, "bad gateway"));
  Result<mediaUnitsAnswer> failed = client.MediaUnits(Background(), worker->URL() + "/billing", "billing-status", "id");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Ravek's billing status didn't answer with media units (HTTP 502)");
}

}  // namespace
}  // namespace tavrel::sessiontools
