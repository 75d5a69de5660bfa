/*
 * Checks crash delivery at two levels against a local fake server. The first half calls the
 * raveklog functions directly: target checks, path scrubbing, record building, the bootstrap read
 * and the post. The second half records real crash files in a temporary data folder and runs the
 * service's sending step over them, then looks at what was posted, what is still pending and what
 * was logged. The fake server's replies are scripted per route, and its request list is the
 * evidence for how often the bootstrap and the log endpoint were used.
 */
#include "service/crash_delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "crashreport/crashreport.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "telemetry/client.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::raveklog {
namespace {

using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// Ravek's client: a 15-second limit, no redirects followed.
const HttpDoer kRavekClient = [](const Context& ctx, const HttpRequest& req) {
  // The request comes in const, so the limits go on a copy. With redirects off, a 302 comes back
  // as the answer itself, and FetchTarget can report it as "answered 302".
  HttpRequest own = req;
  own.timeout = std::chrono::seconds(15);
  own.follow_redirects = false;
  return HttpDo(ctx, own);
};

// Success maps to "", so a table row can state acceptance and refusal in the same `want` field.
std::string errorText(const Status& st) { return st ? "" : st.error().message(); }

TEST(ValidateTarget, AddressHeadersAndService) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string service;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {"https://logs.example.test/v1/logs", {{"X-Api-Key", "k"}}, "tavrel-app", ""},
      {"http://localhost:8080/logs", {}, "s", ""},
      {"http://LOCALHOST/logs", {}, "s", ""},
      {"http://127.0.0.1/logs", {}, "s", ""},
      {"http://127.8.9.10:99/logs", {}, "s", ""},
      {"http://[::1]:4318/logs", {}, "s", ""},
      {"http://logs.example.test/v1", {}, "s", "Ravek's telemetry address must be HTTPS: \"http://logs.example.test/v1\""},
      {"http://128.0.0.1/v1", {}, "s", "Ravek's telemetry address must be HTTPS: \"http://128.0.0.1/v1\""},
      {"ftp://127.0.0.1/v1", {}, "s", "Ravek's telemetry address must be HTTPS: \"ftp://127.0.0.1/v1\""},
      {"logs", {}, "s", "Ravek's telemetry address is not a URL: \"logs\""},
      {"https:///nohost", {}, "s", "Ravek's telemetry address is not a URL: \"https:///nohost\""},
      {"https://h.test", {{"X Key", "v"}}, "s", "Ravek's telemetry headers name an invalid header \"X Key\""},
      {"https://h.test", {{"X:Key", "v"}}, "s", "Ravek's telemetry headers name an invalid header \"X:Key\""},
      {"https://h.test", {{"", "v"}}, "s", "Ravek's telemetry headers name an invalid header \"\""},
      {"https://h.test", {}, "", "Ravek's bootstrap names no service for Tavrel's app"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorText(validateTarget({c.url, c.headers, c.service})), c.want) << c.url;
  }
}

TEST(Scrub, PathsAndHome) {
  // The blank in the folder name matters: a scrubber that ended paths at blanks would leave "Lima"
  // and the rest in the text.
  const std::string home = "C:\\Users\\Ana Lima";
  struct Case {
    std::string in, want;
  };
  // A path runs on over blanks, commas and closing brackets, so "failed (/opt/tavrel/lib.so)
  // badly" loses everything after the bracket. A double quote ends it, and so does a colon
  // followed by a blank: in "key=/etc/x:12: bad" the first colon has a digit after it and is
  // swallowed, the second stays. A slash between digits or standing alone starts no path. Neither
  // does a drive letter glued to a word, so "userC:" is left to the home step, which turns the
  // folder into "~".
  const Case cases[] = {
      // A drive path with spaces runs to the colon that a blank follows.
      {"open C:\\Program Files\\Brannoc Tavrel\\x.dll: access denied\n", "open <path>: access denied\n"},
      {"read \"/home/ana/My Files/a.txt\" failed", "read \"<path>\" failed"},
      {"ratio 3/4 done", "ratio 3/4 done"},
      {"failed (/opt/tavrel/lib.so) badly", "failed (<path>"},
      {"see ~/notes and file:///tmp/x", "see <path>"},
      {"share \\\\server\\share\\f, then", "share <path>"},
      {"a lone / here, and \\\\", "a lone / here, and \\\\"},
      {"key=/etc/x:12: bad", "key=<path>: bad"},
      {"C:/Users/Ana Lima/AppData", "<path>"},
      // The home folder alone, in either slash form, becomes "~".
      {"user C:\\Users\\Ana Lima\\x", "user <path>"},
      {"userC:\\Users\\Ana Lima\\x and C:/Users/Ana Lima/y", "user~\\x and <path>"},
      // A frame line of our own crash output keeps its form.
      {"\tmain.run C:\\Users\\Ana Lima\\src\\main.cpp:42 +0x1f\n", "\tmain.run ~\\src\\main.cpp:42 +0x1f\n"},
      {"\t/home/x/y.cc:7\r\n", "\t/home/x/y.cc:7\r\n"},
      {"C:\\Users\\Ana Lima\\bin\\tavrel(_ZN6tavrel3runEv+0x2c) [0x55d0c0ffee]\n",
       "~\\bin\\tavrel(_ZN6tavrel3runEv+0x2c) [0x55d0c0ffee]\n"},
      {"/opt/tavrel/tavrel(+0x1a2b) [0x7f00]", "/opt/tavrel/tavrel(+0x1a2b) [0x7f00]"},
      {"/opt/tavrel/tavrel(+0x1a2b) [0x7F00]", "<path>"},
      // Not a frame line (upper-case hex): its path goes.
      {"\t/home/x/y.cc:7 +0x1F\n", "\t<path>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(c.in, home), c.want) << c.in;
  // The first path runs to the end of the line and takes the second mention with it, so one
  // "<path>" remains and the home step finds nothing to replace.
  EXPECT_EQ(Scrub("at /home/ana/x and /home/ana", "/home/ana/"), "at <path>");
  EXPECT_EQ(scrubHome("x/ y", "/"), "x/ y");  // a home of one character does nothing
}

TEST(CrashRecord, BodyMetaTimestampAndCut) {
  Time at = Time::FromUnix(1767225600, 123456789);  // 2026-01-01T00:00:00.123456789Z
  // The blank lines in front and the blanks around the text show that the body is the first line
  // with content, trimmed.
  auto r = CrashRecord("tavrel-app", "\n  \n  boom in /home/ana/x  \nmore\n", at, {{"source", "window"}, {"arch", "amd64"}},
                       "/home/ana");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "boom in <path>");
  // The stack trace keeps its leading blank lines, unlike the body. The two blanks after the path
  // vanish because the path runs to the line's end. `meta` is a string holding JSON, not a nested
  // object.
  EXPECT_EQ(ToJson(*r), (Json{{"severityText", "critical"},
                              {"body", "boom in <path>"},
                              {"attributes",
                               {{"service", "tavrel-app"},
                                {"timestamp", "2026-01-01T00:00:00.123Z"},
                                {"meta", R"({"arch":"amd64","source":"window"})"},
                                {"stack_trace", "\n  \n  boom in <path>\nmore\n"}}}}));

  // Blanks, a tab and line breaks alone count as no output, so the body falls back to its fixed
  // sentence. With no details, `meta` is left out rather than sent empty.
  auto empty = CrashRecord("s", " \n\t\n", at, {}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "Tavrel crashed without output");
  EXPECT_FALSE(ToJson(*empty)["attributes"].contains("meta"));

  // 70,000 bytes of two-byte characters: cut on a whole character.
  std::string big;
  while (big.size() < 70000) big += "é";
  // The lower bound allows for one byte given up to avoid splitting a character. The body is
  // limited in characters, not bytes: 300 of these take 600 bytes.
  auto cut = CrashRecord("s", big, at, {}, "");
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->attributes.stack_trace.size(), kMaxStackTraceBytes);
  EXPECT_GE(cut->attributes.stack_trace.size(), kMaxStackTraceBytes - 1);
  EXPECT_TRUE(ValidUTF8(cut->attributes.stack_trace));
  EXPECT_EQ(RuneCount(cut->body), kMaxBodyRunes);
}

class RavekSite : public ::testing::Test {
 protected:
  void SetUp() override { site_ = FakeWorker::Start().value(); }
  std::string bootstrapURL() const { return site_->Origin() + "/bootstrap.json"; }
  // The service name has blanks around it on purpose, since FetchTarget is expected to trim it.
  // The firebase entry stands for neighbours in the document that must be ignored.
  Json bootstrap(const Json& headers = Json::object()) const {
    return {{"bootstrap",
             {{"firebase", {{"apiKey", "x"}}},
              {"telemetry",
               {{"log", {{"url", site_->Origin() + "/v1/logs"}, {"headers", headers}}},
                {"services", {{"app", " tavrel-app "}}}}}}}};
  }
  std::unique_ptr<FakeWorker> site_;
};

TEST_F(RavekSite, FetchTargetReadsAndChecksTheEndpoint) {
  site_->On("GET", "/bootstrap.json").Always(Reply::Json(200, bootstrap({{"x-api-key", "k1"}})));
  auto t = FetchTarget(Background(), kRavekClient, bootstrapURL());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->URL, site_->Origin() + "/v1/logs");
  EXPECT_EQ(t->Headers, (std::map<std::string, std::string>{{"x-api-key", "k1"}}));
  EXPECT_EQ(t->Service, "tavrel-app");
  EXPECT_EQ(site_->RequestsTo("GET", "/bootstrap.json")[0].headers.Get("Accept"), "application/json");

  struct Case {
    Reply reply;
    std::string want;
  };
  // Each row breaks one stage: a missing telemetry entry, a status other than 200, text that does
  // not parse, a body over the size limit, a url of the wrong type, and an address that fails the
  // target check. The last row names no service either, yet the address error is the one reported,
  // because the address is checked first.
  const Case cases[] = {
      {Reply::Json(200, {{"bootstrap", {{"firebase", 1}}}}), "Ravek's bootstrap names no telemetry endpoint yet"},
      {Reply::Json(503, bootstrap()), "Ravek's bootstrap answered 503"},
      {Reply::Empty(302).Header("Location", "/elsewhere"), "Ravek's bootstrap answered 302"},
      {Reply::Text(200, "{not json"), "read Ravek's bootstrap: "},
      {Reply::Text(200, std::string(kMaxBootstrapBytes + 10, ' ')), "read Ravek's bootstrap: "},
      {Reply::Json(200, {{"bootstrap", {{"telemetry", {{"log", {{"url", 5}}}}}}}}), "read Ravek's bootstrap: "},
      {Reply::Json(200, {{"bootstrap", {{"telemetry", {{"log", {{"url", "http://logs.example.test"}}}}}}}}),
       "Ravek's telemetry address must be HTTPS: \"http://logs.example.test\""},
  };
  for (const Case& c : cases) {
    site_->On("GET", "/bootstrap.json").Always(c.reply);
    auto bad = FetchTarget(Background(), kRavekClient, bootstrapURL());
    ASSERT_FALSE(bad) << c.want;
    // Just the start is compared, because the rows ending in a colon go on with the reader's own
    // error text.
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith(c.want));
  }
  // A null telemetry entry counts the same as a missing one. Is() tests the kind of error, which
  // callers can rely on more than on its wording.
  site_->On("GET", "/bootstrap.json").Always(Reply::Json(200, {{"bootstrap", {{"telemetry", nullptr}}}}));
  EXPECT_TRUE(Is(FetchTarget(Background(), kRavekClient, bootstrapURL()).error(), ErrNoTelemetryEndpoint()));
}

TEST_F(RavekSite, SendPostsTheRecordsWithTheTargetsHeaders) {
  Target target{site_->Origin() + "/v1/logs", {{"x-api-key", "k1"}, {"x_odd", "v"}}, "tavrel-app"};
  Record r;
  r.body = "boom";
  // The empty `meta` and `stack_trace` are the values that ToJson leaves out.
  r.attributes = {"tavrel-app", "2026-01-01T00:00:00.000Z", "", ""};
  auto& route = site_->On("POST", "/v1/logs");
  // The replies are used up in this order, one for each Send below: 204, then 400, then 500.
  route.Then(Reply::Empty(204)).Then(Reply::Text(400, "  bad record \n")).Then(Reply::Text(500, "down"));

  ASSERT_TRUE(Send(Background(), kRavekClient, target, {r}));
  auto req = site_->RequestsTo("POST", "/v1/logs").at(0);
  EXPECT_EQ(req.headers.Get("X-Api-Key"), "k1");
  EXPECT_EQ(req.headers.Get("X_odd"), "v");
  EXPECT_EQ(req.contentType, "application/json");
  EXPECT_EQ(req.BodyJson(), (Json{{"data", Json::array({ToJson(r)})}}));

  Status refused = Send(Background(), kRavekClient, target, {r});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMalformedRecord()));
  // The answer's text is trimmed before it is added, so "  bad record \n" becomes "bad record".
  EXPECT_EQ(refused.error().message(), "Ravek's telemetry endpoint refused the record as malformed: bad record");

  Status failed = Send(Background(), kRavekClient, target, {r});
  EXPECT_EQ(errorText(failed), "Ravek's telemetry endpoint answered 500");
  // The two failures must stay apart: the sending step deletes a report refused as malformed but
  // keeps one that met a 500.
  EXPECT_FALSE(Is(failed.error(), ErrMalformedRecord()));
}

}  // namespace
}  // namespace tavrel::raveklog

namespace tavrel::service {
namespace {

using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// A service over a temporary data folder, an open usage client in it and a
// fake Ravek serving the bootstrap and the log endpoint.
class CrashSending : public ::testing::Test {
 protected:
  // The fake server has to start first, since its address goes into both its own bootstrap
  // document and the settings. A failed ASSERT here makes gtest skip the test body, so no test
  // runs with a null client.
  void SetUp() override {
    ravek_ = FakeWorker::Start().value();
    ravek_->On("GET", "/bootstrap.json")
        .Always(Reply::Json(200, {{"bootstrap",
                                   {{"telemetry",
                                     {{"log", {{"url", ravek_->Origin() + "/v1/logs"}}},
                                      {"services", {{"app", "tavrel-app"}}}}}}}}));
    useKovaro(ravek_->Origin() + "/bootstrap.json");
    svc_ = New();
    auto c = telemetry::Open(dataDir(), "", {});
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  // Some tests call this again after the service exists and expect the next step to follow the new
  // settings, so the step must not hold on to values read at start.
  void useKovaro(const std::string& address, bool usageOff = false) {
    env_.writeSettings({{"schemaVersion", 1}, {"kovaroBootstrapUrl", address}, {"usageReportsOff", usageOff}});
  }
  std::string dataDir() const { return env_.dir() / "data"; }
  // The inputs carry a bare pointer; the fixture keeps ownership of the client and must outlive
  // their use.
  CrashSendInputs inputs() const {
    return {client_.get(), dataDir(), "1.4.2", [](const Context& ctx, const HttpRequest& req) {
              HttpRequest own = req;
              own.timeout = std::chrono::seconds(15);
              return HttpDo(ctx, own);
            }};
  }
  // `second` is added to 2026-01-01T00:00:00Z and so sets the sending order. EXPECT is used
  // because ASSERT cannot return from a function with a result; on failure the path is "".
  std::string record(const std::string& text, int second = 0) {
    auto p = crashreport::Record(dataDir(), "window", text, Time::FromUnix(1767225600 + second, 0));
    EXPECT_TRUE(p);
    return p.value_or("");
  }
  size_t pendingCount() const { return crashreport::Pending(dataDir()).value().size(); }
  size_t posts() const { return ravek_->RequestsTo("POST", "/v1/logs").size(); }
  size_t bootstrapReads() const { return ravek_->RequestsTo("GET", "/bootstrap.json").size(); }

  // Members are destroyed from the bottom up: the client closes first, then the service and the
  // fake server, and the environment goes last.
  ServiceEnv env_;
  std::unique_ptr<FakeWorker> ravek_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<telemetry::Client> client_;
};

TEST_F(CrashSending, DeliversTwentyAStepOldestFirstAndDeletesThem) {
  ravek_->On("POST", "/v1/logs").Always(Reply::Empty(202));
  // One second apart, so that age alone decides the order: "crash 0" is the oldest and must be the
  // first one posted.
  for (int i = 0; i < 25; ++i) record(fmt::format("crash {}\nat /home/ana/x", i), i);
  testing::ScopedEnv home("HOME", "/home/ana");

  svc_->sendCrashReports(Background(), inputs());
  // One step sends at most 20 of the 25 reports; the remaining 5 wait for the next step.
  EXPECT_EQ(posts(), 20u);
  EXPECT_EQ(pendingCount(), 5u);
  svc_->sendCrashReports(Background(), inputs());
  EXPECT_EQ(posts(), 25u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_EQ(bootstrapReads(), 1u);  // the target is kept between steps

  Json first = ravek_->RequestsTo("POST", "/v1/logs")[0].BodyJson()["data"][0];
  EXPECT_EQ(first["body"], "crash 0");
  EXPECT_EQ(first["attributes"]["service"], "tavrel-app");
  EXPECT_EQ(first["attributes"]["timestamp"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(first["attributes"]["stack_trace"], "crash 0\nat <path>");
  // `meta` is parsed before the comparison because it travels as text. The source comes from the
  // recorded report, the install id from the open client and the version from the inputs.
  EXPECT_EQ(ParseJson(first["attributes"]["meta"].get<std::string>()).value(),
            (Json{{"arch", "amd64"},
                  {"installId", client_->InstallID()},
                  {"os", "windows"},
                  {"sentByVersion", "1.4.2"},
                  {"source", "window"}}));
}

TEST_F(CrashSending, MalformedIsDeletedOtherFailuresKeepTheReportAndTheBootstrapIsReadAgain) {
  record("a", 1);
  std::string kept = record("b", 2);
  std::string later = record("c", 3);
  // The count of -1 lets the last reply serve every later post. Report "a" gets the 400, "b" the
  // 500, and the second step gets 200 for whatever is left.
  ravek_->On("POST", "/v1/logs").Then(Reply::Text(400, "no")).Then(Reply::Text(500, "down")).Then(Reply::Empty(200), -1);
  LogCapture logs;

  svc_->sendCrashReports(Background(), inputs());
  // Two posts for three reports: the 400 removes "a" and the step goes on, while the 500 ends the
  // step, so "c" is not tried and stays behind "b".
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(crashreport::Pending(dataDir()).value(), (std::vector<std::string>{kept, later}));
  EXPECT_THAT(logs.Text(), HasSubstr("Ravek refused crash report "));
  EXPECT_THAT(logs.Text(), HasSubstr("so it is deleted: Ravek's telemetry endpoint refused the record as malformed: no"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("usage reports: crash reports not sent yet, kept for later: Ravek's telemetry endpoint answered 500"));

  svc_->sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 0u);
  // The failed post made the sender forget its target, so the second step reads the bootstrap
  // afresh. The reads come to two, so the 400 caused none of its own.
  EXPECT_EQ(bootstrapReads(), 2u);
  EXPECT_THAT(logs.Text(), HasSubstr("usage reports: crash reports sending again"));
}

TEST_F(CrashSending, ALinkOrASpecialFileIsSkippedOnceLoggedAndNeverSent) {
  ravek_->On("POST", "/v1/logs").Always(Reply::Empty(202));
  const std::string secret = env_.dir() / "secret.txt";
  ASSERT_TRUE(WriteFileAtomic(secret, "the user's private notes", 0600));
  record("first", 1);
  const std::string dir = crashreport::Dir(dataDir());
  // The names follow the pattern of recorded reports, with seconds 2 and 3, which puts both
  // between "first" and "last". That "last" is still posted shows that a skipped entry does not
  // end the step.
  const std::string link = dir + "/crash-20260101T000002Z-window.txt";
  const std::string fifo = dir + "/crash-20260101T000003Z-window.txt";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here, so
  // a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  record("last", 4);
  LogCapture logs;

  svc_->sendCrashReports(Background(), inputs());
  // The second run meets the same two entries again and must not log them a second time.
  svc_->sendCrashReports(Background(), inputs());
  ASSERT_EQ(posts(), 2u);
  for (const auto& req : ravek_->RequestsTo("POST", "/v1/logs")) {
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("private notes")));
  }
  // Skipped entries are neither sent nor deleted, so both remain pending, still in time order.
  EXPECT_EQ(crashreport::Pending(dataDir()).value(), (std::vector<std::string>{link, fifo}));
  std::string text = logs.Text();
  for (const std::string& path : {link, fifo}) {
    const std::string line = "usage reports: crash report " + path + " is skipped";
    ASSERT_THAT(text, HasSubstr(line));
    // The first and the last match being at the same place means that the line occurs exactly
    // once.
    EXPECT_EQ(text.find(line), text.rfind(line));
  }
  // A skipped entry is not a sending failure, so the "kept for later" notice must not appear.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("not sent yet")));
}

TEST_F(CrashSending, WithoutAKovaroAddressReportsWaitAndTheReasonIsLoggedOnce) {
  // An address of blanks counts as no address.
  useKovaro(" ");
  record("a");
  LogCapture logs;
  svc_->sendCrashReports(Background(), inputs());
  // The repeated step fails for the same reason; an unchanged reason is not logged again.
  svc_->sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 1u);
  const std::string line =
      "usage reports: crash reports not sent yet, kept for later: no Kovaro bootstrap is configured, so crash reports wait";
  std::string text = logs.Text();
  ASSERT_THAT(text, HasSubstr(line));
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Tries the two stops one at a time: first no open client while the settings allow sending, then
// an open client while the settings turn usage reports off.
TEST_F(CrashSending, NothingHappensWhileUsageReportsAreClosedOrOff) {
  record("a");
  CrashSendInputs closed = inputs();
  closed.client = nullptr;
  svc_->sendCrashReports(Background(), closed);
  // The address stays valid, so the switch alone can be what stops the step.
  useKovaro(ravek_->Origin() + "/bootstrap.json", /*usageOff=*/true);
  svc_->sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 1u);
  // Looks at all requests, not just posts: a stopped step must not even read the bootstrap.
  EXPECT_TRUE(ravek_->Requests().empty());
}

}  // namespace
}  // namespace tavrel::service
