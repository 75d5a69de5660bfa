/*
 * Checks the log endpoint code at two levels. validateTarget, Scrub and CrashRecord are called
 * directly on fixed inputs, while FetchTarget and Send go through kRavekClient to a FakeWorker
 * that plays both the bootstrap and the log endpoint. Failures are told apart by message text, and
 * by Is where the kind of error matters. The server tests script a route's replies first, then
 * make the calls, then look at the requests the server recorded.
 */
#include "raveklog/raveklog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::raveklog {
namespace {

using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// Ravek's client: a 15-second limit, no redirects followed.
const HttpDoer kRavekClient = [](const Context& ctx, const HttpRequest& req) {
  // The request arrives const, so the limits go on a copy. Without follow_redirects = false the
  // 302 case below would go on to /elsewhere, and FetchTarget would not see the 302 it has to
  // report.
  HttpRequest own = req;
  own.timeout = std::chrono::seconds(15);
  own.follow_redirects = false;
  return HttpDo(ctx, own);
};

// Success becomes "", which lets one `want` column hold both accepted and refused cases.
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
  // and what follows in the text.
  const std::string home = "C:\\Users\\Ana Lima";
  struct Case {
    std::string in, want;
  };
  // A path runs on over blanks, commas and closing brackets, so "(/opt/tavrel/lib.so) badly" loses
  // its tail as well. What ends it here is a double quote, the line's end, or a colon with a blank
  // after it: in "key=/etc/x:12: bad" the first colon is followed by a digit and is swallowed, the
  // second stops the path. In "userC:\\..." the letter before the drive keeps it from counting as
  // a path start, so only the later home replacement touches it.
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
  // The path pass runs before the home pass and takes all from "/home/ana/x" to the end of the
  // text, so the second mention of the home folder vanishes into the same "<path>".
  EXPECT_EQ(Scrub("at /home/ana/x and /home/ana", "/home/ana/"), "at <path>");
  // Replacing a home of "/" would turn each slash in the text into "~".
  EXPECT_EQ(scrubHome("x/ y", "/"), "x/ y");  // a home of one character does nothing
}

TEST(CrashRecord, BodyMetaTimestampAndCut) {
  Time at = Time::FromUnix(1767225600, 123456789);  // 2026-01-01T00:00:00.123456789Z
  // The details are given with "source" first, yet the expected meta has "arch" first, as the map
  // orders its keys. The blanks after "/home/ana/x" belong to the path and go with it, while the
  // leading blank lines stay in stack_trace and are skipped only for the body.
  auto r = CrashRecord("tavrel-app", "\n  \n  boom in /home/ana/x  \nmore\n", at, {{"source", "window"}, {"arch", "amd64"}},
                       "/home/ana");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "boom in <path>");
  // Meta is expected as a string that holds JSON, not as a nested object.
  EXPECT_EQ(ToJson(*r), (Json{{"severityText", "critical"},
                              {"body", "boom in <path>"},
                              {"attributes",
                               {{"service", "tavrel-app"},
                                {"timestamp", "2026-01-01T00:00:00.123Z"},
                                {"meta", R"({"arch":"amd64","source":"window"})"},
                                {"stack_trace", "\n  \n  boom in <path>\nmore\n"}}}}));

  // A text of nothing but blanks still yields a record, and empty details leave the "meta" key out
  // altogether.
  auto empty = CrashRecord("s", " \n\t\n", at, {}, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "Tavrel crashed without output");
  EXPECT_FALSE(ToJson(*empty)["attributes"].contains("meta"));

  // 70,000 bytes of two-byte characters: cut on a whole character.
  std::string big;
  while (big.size() < 70000) big += "é";
  // Each character takes two bytes, so 65,536 bytes hold exactly 32,768 of them. The size checks
  // would let 65,535 through, but that length ends in half a character and fails ValidUTF8. The
  // body's limit counts characters, so its 300 take 600 bytes.
  auto cut = CrashRecord("s", big, at, {}, "");
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->attributes.stack_trace.size(), kMaxStackTraceBytes);
  EXPECT_GE(cut->attributes.stack_trace.size(), kMaxStackTraceBytes - 1);
  EXPECT_TRUE(ValidUTF8(cut->attributes.stack_trace));
  EXPECT_EQ(RuneCount(cut->body), kMaxBodyRunes);
}

// Gives each test a newly started server, so scripted replies and recorded requests do not carry
// over from one test to the next. The bootstrap it builds points the log address back at that same
// server, and its service name has blanks around it to show that FetchTarget trims them.
class RavekSite : public ::testing::Test {
 protected:
  void SetUp() override { site_ = FakeWorker::Start().value(); }
  std::string bootstrapURL() const { return site_->Origin() + "/bootstrap.json"; }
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
  // The 503 carries a well-formed document, so the status must be judged before the body. The
  // blank body is ten bytes over the reading limit, and the number 5 as "url" is a type error, not
  // a missing endpoint. The last document names no service either, yet the address error is the
  // one expected: the address is checked first.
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
    // The same route is scripted again on each pass, so the loop relies on the newest reply taking
    // the place of the one before.
    site_->On("GET", "/bootstrap.json").Always(c.reply);
    auto bad = FetchTarget(Background(), kRavekClient, bootstrapURL());
    ASSERT_FALSE(bad) << c.want;
    // Only the start is compared, because the "read Ravek's bootstrap: " cases go on with the text
    // of the underlying error.
    EXPECT_THAT(bad.error().message(), ::testing::StartsWith(c.want));
  }
  // A null "telemetry" counts the same as an absent one.
  site_->On("GET", "/bootstrap.json").Always(Reply::Json(200, {{"bootstrap", {{"telemetry", nullptr}}}}));
  EXPECT_TRUE(Is(FetchTarget(Background(), kRavekClient, bootstrapURL()).error(), ErrNoTelemetryEndpoint()));
}

TEST_F(RavekSite, SendPostsTheRecordsWithTheTargetsHeaders) {
  Target target{site_->Origin() + "/v1/logs", {{"x-api-key", "k1"}, {"x_odd", "v"}}, "tavrel-app"};
  Record r;
  r.body = "boom";
  // With meta and stack_trace empty, ToJson leaves both out. The expected body below is built with
  // ToJson too, so this test proves the {"data": [...]} wrapping and not the record's own form.
  r.attributes = {"tavrel-app", "2026-01-01T00:00:00.000Z", "", ""};
  auto& route = site_->On("POST", "/v1/logs");
  // The replies are used up in order, one for each Send below: 204, 400, 500. Moving or adding a
  // Send shifts which answer it gets.
  route.Then(Reply::Empty(204)).Then(Reply::Text(400, "  bad record \n")).Then(Reply::Text(500, "down"));

  ASSERT_TRUE(Send(Background(), kRavekClient, target, {r}));
  auto req = site_->RequestsTo("POST", "/v1/logs").at(0);
  EXPECT_EQ(req.headers.Get("X-Api-Key"), "k1");
  EXPECT_EQ(req.headers.Get("X_odd"), "v");
  EXPECT_EQ(req.contentType, "application/json");
  EXPECT_EQ(req.BodyJson(), (Json{{"data", Json::array({ToJson(r)})}}));

  // The answer's text is trimmed and put after the fixed message, and Is must still recognise the
  // error with that text added.
  Status refused = Send(Background(), kRavekClient, target, {r});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrMalformedRecord()));
  EXPECT_EQ(refused.error().message(), "Ravek's telemetry endpoint refused the record as malformed: bad record");

  // A 500 reports the status alone, without the body "down", and must not pass for a malformed
  // record.
  Status failed = Send(Background(), kRavekClient, target, {r});
  EXPECT_EQ(errorText(failed), "Ravek's telemetry endpoint answered 500");
  EXPECT_FALSE(Is(failed.error(), ErrMalformedRecord()));
}

}  // namespace
}  // namespace tavrel::raveklog
