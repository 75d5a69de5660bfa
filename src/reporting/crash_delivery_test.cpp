/*
 * Drives crash-sending steps through a real service and checks three things after them: the
 * requests the fake Ravek received, the files still pending and the log text. The fixture writes
 * settings that point at the fake's bootstrap, which in turn names the fake's log endpoint. A test
 * then records reports, chooses the replies to posts and runs one or two steps. Running a second
 * step shows what is remembered between steps: the target, the skipped paths and the last error.
 */
#include "reporting/crash_delivery.h"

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

namespace tavrel::service {
namespace {

using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// A service over a temporary data folder, an open usage client in it and a
// fake Ravek serving the bootstrap and the log endpoint.
class CrashSending : public ::testing::Test {
 protected:
  // The fake starts first because its origin goes into both the bootstrap reply and the settings.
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
  // Tests also call this after the service exists; the sender asks for the settings at every step,
  // so the new values take effect in the next one.
  void useKovaro(const std::string& address, bool usageOff = false) {
    env_.writeSettings({{"schemaVersion", 1}, {"kovaroBootstrapUrl", address}, {"usageReportsOff", usageOff}});
  }
  std::string dataDir() const { return env_.dir() / "data"; }
  // The client pointer is borrowed from the fixture, so the inputs must not outlive it.
  CrashSendInputs inputs() const {
    return {client_.get(), dataDir(), "1.4.2", [](const Context& ctx, const HttpRequest& req) {
              // The request arrives as const, so a copy takes the time limit.
              HttpRequest own = req;
              own.timeout = std::chrono::seconds(15);
              return HttpDo(ctx, own);
            }};
  }
  // `second` is added to 2026-01-01T00:00:00Z, which gives reports made in one test distinct times
  // and a known order.
  std::string record(const std::string& text, int second = 0) {
    auto p = crashreport::Record(dataDir(), "window", text, Time::FromUnix(1767225600 + second, 0));
    EXPECT_TRUE(p);
    return p.value_or("");
  }
  size_t pendingCount() const { return crashreport::Pending(dataDir()).value().size(); }
  size_t posts() const { return ravek_->RequestsTo("POST", "/v1/logs").size(); }
  size_t bootstrapReads() const { return ravek_->RequestsTo("GET", "/bootstrap.json").size(); }

  ServiceEnv env_;
  std::unique_ptr<FakeWorker> ravek_;
  std::shared_ptr<Service> svc_;
  std::unique_ptr<telemetry::Client> client_;
};

// With 25 reports the first step posts 20 and leaves 5, and the second posts those 5, for 25 posts
// in all.
TEST_F(CrashSending, DeliversTwentyAStepOldestFirstAndDeletesThem) {
  ravek_->On("POST", "/v1/logs").Always(Reply::Empty(202));
  for (int i = 0; i < 25; ++i) record(fmt::format("crash {}\nat /home/ana/x", i), i);
  // Set before the steps, since the sender reads HOME anew in each one; the path under it must
  // arrive as `<path>`.
  testing::ScopedEnv home("HOME", "/home/ana");

  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(posts(), 20u);
  EXPECT_EQ(pendingCount(), 5u);
  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(posts(), 25u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_EQ(bootstrapReads(), 1u);  // the target is kept between steps

  // The body is the report's first line, while the whole text goes into the stack trace.
  Json first = ravek_->RequestsTo("POST", "/v1/logs")[0].BodyJson()["data"][0];
  EXPECT_EQ(first["body"], "crash 0");
  EXPECT_EQ(first["attributes"]["service"], "tavrel-app");
  EXPECT_EQ(first["attributes"]["timestamp"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(first["attributes"]["stack_trace"], "crash 0\nat <path>");
  EXPECT_EQ(ParseJson(first["attributes"]["meta"].get<std::string>()).value(),
            (Json{{"arch", "amd64"},
                  {"installId", client_->InstallID()},
                  {"os", "windows"},
                  {"sentByVersion", "1.4.2"},
                  {"source", "window"}}));
}

// The 400 deletes "a" and the step goes on; the 500 keeps "b" and ends the step before "c" is
// tried, hence two posts. The second step reads the bootstrap again and delivers both.
TEST_F(CrashSending, MalformedIsDeletedOtherFailuresKeepTheReportAndTheBootstrapIsReadAgain) {
  record("a", 1);
  std::string kept = record("b", 2);
  std::string later = record("c", 3);
  ravek_->On("POST", "/v1/logs").Then(Reply::Text(400, "no")).Then(Reply::Text(500, "down")).Then(Reply::Empty(200), -1);
  LogCapture logs;

  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(crashreport::Pending(dataDir()).value(), (std::vector<std::string>{kept, later}));
  EXPECT_THAT(logs.Text(), HasSubstr("Ravek refused crash report "));
  EXPECT_THAT(logs.Text(), HasSubstr("so it is deleted: Ravek's telemetry endpoint refused the record as malformed: no"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("usage reports: crash reports not sent yet, kept for later: Ravek's telemetry endpoint answered 500"));

  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_EQ(bootstrapReads(), 2u);
  // Logged because the remembered error text changed from the 500 answer to empty.
  EXPECT_THAT(logs.Text(), HasSubstr("usage reports: crash reports sending again"));
}

// The link and the FIFO are named for seconds 2 and 3, between the readable reports at 1 and 4.
// "last" can thus arrive only if the step passes over both.
TEST_F(CrashSending, ALinkOrASpecialFileIsSkippedOnceLoggedAndNeverSent) {
  ravek_->On("POST", "/v1/logs").Always(Reply::Empty(202));
  const std::string secret = env_.dir() / "secret.txt";
  ASSERT_TRUE(WriteFileAtomic(secret, "the user's private notes", 0600));
  record("first", 1);
  const std::string dir = crashreport::Dir(dataDir());
  const std::string link = dir + "/crash-20260101T000002Z-window.txt";
  const std::string fifo = dir + "/crash-20260101T000003Z-window.txt";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // Nothing opens the FIFO for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  record("last", 4);
  LogCapture logs;

  svc_->state().reports_.sendCrashReports(Background(), inputs());
  svc_->state().reports_.sendCrashReports(Background(), inputs());
  ASSERT_EQ(posts(), 2u);
  for (const auto& req : ravek_->RequestsTo("POST", "/v1/logs")) {
    EXPECT_THAT(req.body, ::testing::Not(HasSubstr("private notes")));
  }
  EXPECT_EQ(crashreport::Pending(dataDir()).value(), (std::vector<std::string>{link, fifo}));
  std::string text = logs.Text();
  for (const std::string& path : {link, fifo}) {
    const std::string line = "usage reports: crash report " + path + " is skipped";
    ASSERT_THAT(text, HasSubstr(line));
    // Equal first and last positions mean the line occurs once, although two steps met the file.
    EXPECT_EQ(text.find(line), text.rfind(line));
  }
  // A skipped file is no failed step, so the step's own outcome stays a success.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("not sent yet")));
}

TEST_F(CrashSending, WithoutAKovaroAddressReportsWaitAndTheReasonIsLoggedOnce) {
  // A single space checks that the address is trimmed before it is tested for being empty.
  useKovaro(" ");
  record("a");
  LogCapture logs;
  svc_->state().reports_.sendCrashReports(Background(), inputs());
  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 1u);
  const std::string line =
      "usage reports: crash reports not sent yet, kept for later: no Kovaro bootstrap is configured, so crash reports wait";
  std::string text = logs.Text();
  ASSERT_THAT(text, HasSubstr(line));
  EXPECT_EQ(text.find(line), text.rfind(line));
}

// Covers both early returns: first no client with reports on, then an open client with reports
// off.
TEST_F(CrashSending, NothingHappensWhileUsageReportsAreClosedOrOff) {
  record("a");
  CrashSendInputs closed = inputs();
  closed.client = nullptr;
  svc_->state().reports_.sendCrashReports(Background(), closed);
  useKovaro(ravek_->Origin() + "/bootstrap.json", /*usageOff=*/true);
  svc_->state().reports_.sendCrashReports(Background(), inputs());
  EXPECT_EQ(pendingCount(), 1u);
  // No request at all, so the bootstrap was not read either.
  EXPECT_TRUE(ravek_->Requests().empty());
}

}  // namespace
}  // namespace tavrel::service
