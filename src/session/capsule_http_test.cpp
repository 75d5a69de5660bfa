/*
 * Runs the capsule client against a fake capsule server that plays scripted replies and logs the
 * requests it gets. The readiness waits take a clock whose sleeps pass at once, so poll counts and
 * deadlines can be checked exactly. The route tests are tables: each row sets a reply, makes one
 * call and compares the value or the error, and the request log then shows the cookie and body
 * sent. The last tests cover redirects, the size limit and keeping the session token out of errors
 * and logs.
 */
#include "session/capsule_http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/test_support.h"
#include "session/model.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::session {
namespace {

using namespace std::chrono_literals;
using fakecapsule::FakeCapsule;
using fakecapsule::Reply;

// One token for the whole file, so the tests can look for the same text in the cookie, in the
// prediction body and, where it must not be, in errors and logs.
constexpr const char* kToken = "tv_0123456789abcdef0123456789abcdef";

std::unique_ptr<FakeCapsule> startCapsule() {
  auto cap = FakeCapsule::Start();
  EXPECT_TRUE(cap.ok()) << cap.error().message();
  return std::move(*cap);
}

// A clock in which every sleep passes at once and moves time on by its
// length, so fixed waits are deterministic and take no real time.
class SteppingClock : public Clock {
 public:
  // Time moves only in Sleep, so requests take none of it and the schedule of polls comes out the
  // same on each run.
  Time Now() override {
    std::lock_guard lock(mu_);
    return Time::FromUnix(1767225600, 0).Add(offset_);
  }
  SteadyTime Steady() override {
    std::lock_guard lock(mu_);
    return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(offset_));
  }
  bool Sleep(const Context& ctx, Duration d) override {
    // A finished context refuses the sleep and leaves the time alone; the waits take the false as
    // their sign to stop.
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    offset_ += d;
    return true;
  }

 private:
  std::mutex mu_;
  // Both readings add this one offset, so wall time and steady time advance together.
  Duration offset_{0};
};

const RuntimeError& runtimeError(const tavrel::Error& e) {
  // Static because a reference to it is returned. When the error has another type the check fails
  // the test, and the caller still gets an object to read instead of a null pointer.
  static const RuntimeError none{"<not a RuntimeError>", "", {}};
  const RuntimeError* re = e.As<RuntimeError>();
  EXPECT_NE(re, nullptr) << e.message();
  return re != nullptr ? *re : none;
}

// Limits a single request, while the length of a whole wait is passed to it separately.
const Client kClient{5s};

TEST(WaitHTTPReadyTest, ReadyOn204NotOn503) {
  auto cap = startCapsule();
  // Two 503 answers and then a 204 make three requests. The 204 has no body, which shows that the
  // wait looks at the status alone.
  cap->On("GET", "/health-check").ReadyAfter(2, Reply::Text(503, "starting"), Reply::Empty(204));
  SteppingClock clock;
  Status st = WaitHTTPReady(Background(), kClient, cap->URL() + "/health-check", 90s, clock);
  EXPECT_TRUE(st.ok()) << st.error().message();
  auto log = cap->RequestsTo("GET", "/health-check");
  ASSERT_EQ(log.size(), 3u);
  // The wait passes an empty token, so the health route must see no cookie.
  for (const auto& r : log) EXPECT_FALSE(r.hasCookie);
}

TEST(WaitHTTPReadyTest, GivesUpWithLastStatus) {
  auto cap = startCapsule();
  cap->On("GET", "/health-check").Always(Reply::Empty(503));
  SteppingClock clock;
  std::string address = cap->URL() + "/health-check";
  Status st = WaitHTTPReady(Background(), kClient, address, 3s, clock);
  ASSERT_FALSE(st.ok());
  const RuntimeError& re = runtimeError(st.error());
  EXPECT_EQ(re.Message, "startup health did not become reachable");
  EXPECT_EQ(re.UserMessage, "workspace runtime is still starting");
  EXPECT_EQ(re.Details.at("url"), address);
  // Holds the last poll's outcome as text, here the status because an answer did come.
  EXPECT_EQ(re.Details.at("lastError"), "last status 503") << DumpJson(ToJson(re));
  // The first poll at once, 13 fast ones from 10 ms on (gaps a quarter
  // longer each time: 10, 22.5, 38, 58 ms ... 688 ms), then at 0.75, 1.5
  // and 2.25 s; at 3 s the limit has come.
  EXPECT_EQ(cap->RequestsTo("GET", "/health-check").size(), 17u);

  // A transport failure is remembered as the last error.
  st = WaitHTTPReady(Background(), kClient, "http://127.0.0.1:1/health-check", 1s, clock);
  // The clock already stands at 3 s from the first wait, but the limit of 1 s counts from the
  // start of this one.
  ASSERT_FALSE(st.ok());
  EXPECT_NE(runtimeError(st.error()).Details.at("lastError").get<std::string>().find("127.0.0.1:1"),
            std::string::npos);

  // The address is parsed before the first poll, and the parser's error comes back unwrapped, so
  // it is not a RuntimeError.
  st = WaitHTTPReady(Background(), kClient, "not a url", 1s, clock);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().As<RuntimeError>(), nullptr);
}

TEST(AgentReadyDeadlineTest, BootstrapExtension) {
  // Wraps a report in the three nested objects that Observe walks through, so the rows below only
  // state the report itself.
  auto bootstrap = [](Json report) { return Json{{"probe", {{"liveness", {{"bootstrap", report}}}}}}; };
  const Json starting300 = bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 300}});
  struct Observation {
    Json payload;
    int atSeconds;
  };
  // A row lists the reports in the order they are seen, with their times, and the deadline wanted
  // at the end. 120 s means that nothing moved it, and 600 s that the cap cut it off.
  struct Case {
    const char* name;
    std::vector<Observation> seen;
    int wantSeconds;
  } cases[] = {
      {"nothing", {}, 120},
      {"300 at 10 s", {{starting300, 10}}, 340},
      {"fractions kept", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 300.5}}), 10}}, 340},
      {"past the cap", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 1000}}), 10}}, 600},
      {"huge", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 1e300}}), 10}}, 600},
      {"with an error", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 300}, {"error", "x"}}), 10}}, 120},
      {"null error", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 300}, {"error", nullptr}}), 10}}, 340},
      {"time as text", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", "300"}}), 10}}, 120},
      {"not starting", {{bootstrap({{"status", "ready"}, {"readyTimeoutSeconds", 300}}), 10}}, 120},
      {"zero time", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 0}}), 10}}, 120},
      {"short time", {{bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 20}}), 10}}, 120},
      {"probe not an object", {{Json{{"probe", "x"}}, 10}}, 120},
      {"later longer report counts from the first",
       {{starting300, 10}, {bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 400}}), 50}},
       440},
      {"never earlier",
       {{starting300, 10}, {bootstrap({{"status", "starting"}, {"readyTimeoutSeconds", 100}}), 50}},
       340},
      {"repeated report does not creep", {{starting300, 10}, {starting300, 200}, {starting300, 330}}, 340},
  };
  const SteadyTime start{};
  for (const auto& c : cases) {
    // Ready time 120 s, grace 30 s, cap 600 s. A report of 300 s at 10 s gives 10 + 30 + 300 = 340
    // s, and 1000 s would give 1040 s and is cut to 600 s. With 20 s the sum is 60 s, earlier than
    // 120 s, so the deadline stays.
    AgentReadyDeadline d(start, 120s, 30s, 600s);
    // One object sees the whole row, because it must remember the first report: 400 s announced at
    // 50 s still counts from 10 s and gives 440 s, not 480 s.
    for (const auto& o : c.seen) d.Observe(o.payload, start + std::chrono::seconds(o.atSeconds));
    // The cast cuts to whole seconds, so the 340.5 s of the 300.5 row compare as 340.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d.Deadline() - start).count(), c.wantSeconds)
        << c.name;
  }
}

TEST(WaitAgentReadyTest, ReadyOnlyOnTrueAnd200AndCallbackOnce) {
  auto cap = startCapsule();
  // The first answer has ready as text, which does not count, but its active runs the callback.
  // The second has ready true under a 503, the third does not decode, and the fourth is active
  // again and must not call back twice. Only the fifth ends the wait.
  cap->On("GET", "/agent/health")
      .Then(Reply::Json(200, {{"ready", "true"}, {"active", true}}))
      .Then(Reply::Json(503, {{"ready", true}}))
      .Then(Reply::Text(200, "not json"))
      .Then(Reply::Json(200, {{"active", true}}))
      .Then(Reply::Json(200, {{"ready", true}, {"n", 5}}));
  SteppingClock clock;
  std::atomic<int> active{0};
  auto got = WaitAgentReady(Background(), kClient, cap->URL() + "/agent/health", 120s, 30s, 600s,
                          [&] { active++; }, clock);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // A member the wait does not know comes through, so the payload is handed over whole.
  EXPECT_EQ((*got)["n"], 5);
  EXPECT_EQ(active.load(), 1);
  auto log = cap->RequestsTo("GET", "/agent/health");
  // One request for each scripted answer: the undecodable one neither ended the wait nor was
  // counted as ready.
  ASSERT_EQ(log.size(), 5u);
  for (const auto& r : log) EXPECT_FALSE(r.hasCookie);

  // Ready at the first answer: the callback never runs.
  cap->On("GET", "/agent/health").Always(Reply::Json(200, {{"ready", true}, {"active", true}}));
  // Reset because the first wait left it at 1.
  active = 0;
  got = WaitAgentReady(Background(), kClient, cap->URL() + "/agent/health", 120s, 30s, 600s,
                       [&] { active++; }, clock);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(active.load(), 0);
}

TEST(WaitAgentReadyTest, TimesOutAtTheExtendedDeadline) {
  auto cap = startCapsule();
  Json starting = {{"probe", {{"liveness", {{"bootstrap", {{"status", "starting"}, {"readyTimeoutSeconds", 5}}}}}}}};
  // The report comes with a 503, so this also shows that the deadline moves on answers other than
  // 200.
  cap->On("GET", "/agent/health").Always(Reply::Json(503, starting));
  SteppingClock clock;
  std::string address = cap->URL() + "/agent/health";
  // Ready time 2 s, grace 1 s: the report at 0 s moves the deadline to 6 s.
  auto got = WaitAgentReady(Background(), kClient, address, 2s, 1s, 10s, nullptr, clock);
  ASSERT_FALSE(got.ok());
  const RuntimeError& re = runtimeError(got.error());
  EXPECT_EQ(re.Error(), "agent health did not report ready=true: workspace did not become ready");
  EXPECT_EQ(re.Details.at("url"), address);
  EXPECT_EQ(re.Details.at("lastStatus"), 503);
  EXPECT_EQ(re.Details.at("lastPayload"), starting);
  // The deadline is 0 + 1 + 5 = 6 s, below the cap of 10 s. Without the report the wait would have
  // ended at 2 s.
  EXPECT_EQ(re.Details.at("waitedSeconds"), 6);
  // Polls at once, 14 fast ones from 10 ms to 870 ms, then at 1 to 5 s;
  // at 6 s the deadline has come.
  EXPECT_EQ(cap->RequestsTo("GET", "/agent/health").size(), 20u);

  // Cancelled by the caller: the same error, lastPayload null when nothing
  // decoded.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the wait begins: its single poll fails, and the check after it ends the loop
  // without a sleep.
  cancel();
  got = WaitAgentReady(ctx, kClient, "http://127.0.0.1:1/agent/health", 120s, 30s, 600s, nullptr, clock);
  ASSERT_FALSE(got.ok());
  const RuntimeError& cancelled = runtimeError(got.error());
  EXPECT_EQ(cancelled.Message, "agent health did not report ready=true");
  // Still the initial value, since no answer ever came.
  EXPECT_EQ(cancelled.Details.at("lastStatus"), 0);
  EXPECT_TRUE(cancelled.Details.at("lastPayload").is_null());
}

TEST(PostPredictionTest, PostsTheBodyWithoutCookie) {
  auto cap = startCapsule();
  cap->On("POST", "/predictions").Always(Reply::Json(201, {{"status", "starting"}}));
  Request r;
  r.ProjectDir = "/p";
  r.CapsuleID = "c";
  r.SessionToken = kToken;
  auto n = Normalize(r);
  ASSERT_TRUE(n.ok());
  // The default client sets no limit of its own, so nothing but the context bounds this request.
  auto res = PostPrediction(Background(), Client{}, cap->URL() + "/predictions", PredictionPayload(*n));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  auto log = cap->RequestsTo("POST", "/predictions");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].hasCookie);
  EXPECT_EQ(log[0].contentType, "application/json");
  // The token travels in the body under input, which is why the request needs no cookie.
  EXPECT_EQ(log[0].BodyJson()["input"]["session_token"], kToken);
}

TEST(AgentRoutesTest, TelemetryAndContext) {
  auto cap = startCapsule();
  // A row wants either a payload or an error message, and a null errMsg chooses the first. The
  // deeply nested body must end in the same error as HTML or an array.
  struct Case {
    const char* name;
    Reply reply;
    Json want;           // the payload when no error
    const char* errMsg;  // the RuntimeError's message when one
  } cases[] = {
      {"empty 200", Reply::Empty(200), {{"ok", true}}, nullptr},
      {"null 200", Reply::Text(200, "null"), {{"ok", true}}, nullptr},
      {"ok false kept", Reply::Json(200, {{"ok", false}, {"x", 1}}), {{"ok", false}, {"x", 1}}, nullptr},
      {"ok added", Reply::Json(200, {{"x", 1}}), {{"x", 1}, {"ok", true}}, nullptr},
      {"404", Reply::Text(404, "nope"), {{"ok", false}, {"error", "telemetry is not available"}, {"status", 404}},
       nullptr},
      {"501", Reply::Empty(501), {{"ok", false}, {"error", "telemetry is not available"}, {"status", 501}}, nullptr},
      {"not json", Reply::Text(200, "<html>"), nullptr, "telemetry route did not return JSON"},
      {"array", Reply::Text(200, "[1]"), nullptr, "telemetry route did not return JSON"},
      {"nested too deeply",
       Reply::Text(200, R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"), nullptr,
       "telemetry route did not return JSON"},
      {"500", Reply::Json(500, {{"error", "busy"}}), nullptr, "telemetry route returned a non-OK status"},
  };
  for (const auto& c : cases) {
    cap->On("GET", "/agent/telemetry").Always(c.reply);
    // The base ends in two slashes on purpose: they must be stripped for the request to reach the
    // scripted path.
    auto got = FetchTelemetry(Background(), kClient, cap->URL() + "//", kToken);
    if (c.errMsg == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      // Compares the whole payload, so a member added besides ok would fail the row.
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      const RuntimeError& re = runtimeError(got.error());
      EXPECT_EQ(re.Message, c.errMsg) << c.name;
      EXPECT_EQ(re.UserMessage, "workspace telemetry is not available");
      // Both kinds of failure, an undecodable body and a non-OK status, must carry the status in
      // their details.
      EXPECT_EQ(re.Details.count("status"), 1u);
    }
  }
  cap->On("GET", "/agent/telemetry").Always(Reply::Json(500, {{"error", "busy"}}));
  // A decoded body is kept as JSON under payload, whereas an undecodable one is kept as text under
  // body.
  EXPECT_EQ(runtimeError(FetchTelemetry(Background(), kClient, cap->URL(), kToken).error()).Details.at("payload"),
            (Json{{"error", "busy"}}));

  cap->On("GET", "/agent/context").Always(Reply::Empty(404));
  auto ctxPayload = FetchContext(Background(), kClient, cap->URL(), "");
  // A 404 is an ordinary value here; the words under error tell the caller that the route is
  // absent.
  ASSERT_TRUE(ctxPayload.ok());
  EXPECT_EQ((*ctxPayload)["error"], "workspace context is not available");
  cap->On("GET", "/agent/context").Always(Reply::Text(200, "x"));
  // Error() joins the message and the user message with a colon, so one comparison checks both
  // texts of the route.
  EXPECT_EQ(runtimeError(FetchContext(Background(), kClient, cap->URL(), kToken).error()).Error(),
            "context route did not return JSON: workspace context is not available");

  for (const auto& r : cap->RequestsTo("GET", "/agent/telemetry")) EXPECT_EQ(r.SessionCookie(), kToken);
  auto contextLog = cap->RequestsTo("GET", "/agent/context");
  // The first entry is the call with an empty token, the second the one with kToken; the checks
  // below rely on that order.
  ASSERT_EQ(contextLog.size(), 2u);
  EXPECT_FALSE(contextLog[0].hasCookie);  // an empty token sends no cookie at all
  EXPECT_EQ(contextLog[1].cookie, std::string("session_token=") + kToken);
}

TEST(AgentRoutesTest, StopAgentTurn) {
  auto cap = startCapsule();
  // A row states both halves of the returned pair, since the result can carry the capsule's own
  // text while the error says something else: a 500 with "busy" keeps that word in the result and
  // gives the general RuntimeError.
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    std::string error;   // the result's Error
    int64_t pending;
    const char* errText; // the returned error's text, "" for none
    bool runtime;        // the returned error is a RuntimeError
  } cases[] = {
      {"ok with snake count", Reply::Json(200, {{"ok", true}, {"pending_turn_count", 2}}), true, "", 2, "", false},
      {"camel count first", Reply::Json(200, {{"ok", true}, {"pendingTurnCount", 3}, {"pending_turn_count", 2}}),
       true, "", 3, "", false},
      {"empty 200", Reply::Empty(200), true, "", 0, "", false},
      {"no ok", Reply::Json(200, Json::object()), false, "copilot stop did not report ok", 0,
       "copilot stop did not report ok", false},
      {"capsule's error", Reply::Json(200, {{"ok", false}, {"error", "nothing to stop"}}), false, "nothing to stop",
       0, "nothing to stop", false},
      {"500", Reply::Json(500, {{"error", "busy"}}), false, "busy", 0,
       "agent stop route returned a non-OK status: copilot stop could not reach the workspace", true},
      {"wrong type", Reply::Json(200, {{"ok", "yes"}}), false, "", 0, "decode the agent stop answer: ", false},
      {"not json", Reply::Text(200, "<html>"), false, "", 0,
       "route did not return JSON: workspace request returned an invalid response", true},
  };
  for (const auto& c : cases) {
    cap->On("POST", "/agent/turn/stop").Always(c.reply);
    auto [result, err] = StopAgentTurn(Background(), kClient, cap->URL() + "/", kToken);
    // In the wrong type row the lenient reading takes "yes" as false, and the strict one then
    // raises the error, so the result comes back empty.
    EXPECT_EQ(result.OK, c.ok) << c.name;
    EXPECT_EQ(result.Error, c.error) << c.name;
    // The snake-case count of 2 survives the strict reading, which knows only the camel-case name.
    EXPECT_EQ(result.PendingTurnCount, c.pending) << c.name;
    if (std::string(c.errText).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      // Only the beginning is compared, because the decoder's own words follow the prefix in the
      // wrong type row.
      EXPECT_EQ(err.message().substr(0, std::string(c.errText).size()), c.errText) << c.name;
      // Tells the plain errors of a 200 without ok from the RuntimeErrors given for other statuses
      // and undecodable bodies.
      EXPECT_EQ(err.As<RuntimeError>() != nullptr, c.runtime) << c.name;
    }
  }
  auto log = cap->RequestsTo("POST", "/agent/turn/stop");
  ASSERT_FALSE(log.empty());
  // The first entry is enough, as the rows differ in the reply and not in the request.
  EXPECT_EQ(log[0].body, "{}");
  EXPECT_EQ(log[0].SessionCookie(), kToken);
  EXPECT_EQ(log[0].contentType, "application/json");
}

TEST(AgentTurnStopResultTest, LenientReading) {
  // Text for ok and a number for message are ignored and leave the defaults, while the snake-case
  // flag is accepted and 4.9 is cut to 4. The strict reading would reject the first two.
  auto r = agentTurnStopResultFromPayload({{"ok", "true"},
                                           {"cancelled", true},
                                           {"message", 5},
                                           {"generation_in_progress", true},
                                           {"pendingTurnCount", 4.9}});
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(r.Message, "");
  EXPECT_TRUE(r.GenerationInProgress);
  EXPECT_EQ(r.PendingTurnCount, 4);
  // ok is written although it is false; the empty error and message are left out.
  EXPECT_EQ(DumpJson(ToJson(r)), R"({"ok":false,"cancelled":true,"generationInProgress":true,"pendingTurnCount":4})");
}

TEST(CapsuleClientTest, NoRedirectsAndBoundedAnswers) {
  auto cap = startCapsule();
  // The target exists and would answer 200 with ok, so a client that followed the redirect would
  // return a payload and fail the next check.
  cap->On("GET", "/agent/telemetry").Always(Reply::Empty(302).Header("Location", cap->URL() + "/elsewhere"));
  cap->On("GET", "/elsewhere").Always(Reply::Json(200, {{"ok", true}}));
  auto got = FetchTelemetry(Background(), kClient, cap->URL(), kToken);
  ASSERT_FALSE(got.ok());
  // The empty body decodes to an empty object, so the 302 itself reaches the check for a non-OK
  // status.
  EXPECT_EQ(runtimeError(got.error()).Details.at("status"), 302);
  // No request may arrive at the target, for the session cookie could have gone with it.
  EXPECT_EQ(cap->On("GET", "/elsewhere").Calls(), 0);

  // An answer read whole stops at 64 MiB.
  testing::TempDir dir;
  std::string big = dir / "big.json";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to one byte over the limit without writing 64 MiB of data, the smallest size
  // that must be refused.
  ASSERT_EQ(::ftruncate(fd, kMaxAnswerBytes + 1), 0);
  ::close(fd);
  cap->On("GET", "/agent/context").Always(Reply::File(big));
  got = FetchContext(Background(), kClient, cap->URL(), kToken);
  ASSERT_FALSE(got.ok());
  // The transport's own error comes through unchanged, not turned into a complaint about JSON.
  EXPECT_TRUE(got.error().Is(ErrBodyTooLarge())) << got.error().message();
}

TEST(CapsuleClientTest, TokenStaysOutOfErrorsAndLogs) {
  auto cap = startCapsule();
  cap->On("GET", "/agent/telemetry").Always(Reply::Text(500, "oops"));
  cap->On("POST", "/agent/turn/stop").Always(Reply::Text(502, "bad gateway"));
  // Must exist before the calls, so that what they log is captured.
  LogCapture logs;
  std::vector<tavrel::Error> errors;
  errors.push_back(FetchTelemetry(Background(), kClient, cap->URL(), kToken).error());
  errors.push_back(StopAgentTurn(Background(), kClient, cap->URL(), kToken).second);
  // Covers a failure of the request itself, where the two calls above get an answer that is not
  // JSON.
  errors.push_back(FetchContext(Background(), Client{1ms}, "http://127.0.0.1:1", kToken).error());
  for (const auto& e : errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().find(kToken), std::string::npos) << e.message();
    // The details are not part of message(), so the whole error is written out as JSON and
    // searched too. A transport error that is no RuntimeError is checked by its text alone.
    if (const RuntimeError* re = e.As<RuntimeError>()) {
      EXPECT_EQ(DumpJson(ToJson(*re)).find(kToken), std::string::npos);
    }
  }
  EXPECT_EQ(logs.Text().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace tavrel::session
