/*
 * Tests the welcome dialog against a fake site that answers the country question, with a delay or
 * a failure where a test needs one. Settings are written before the service is created, and the
 * number of requests at the site shows whether the question was asked and shared. The cases cover
 * a finished welcome, concurrent calls, a wait that ends early, failed questions and the saving of
 * the user's answer.
 */
#include "service/welcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// A service whose Kovaro bootstrap lies on a fake site that classifies the
// viewer's country.
class Welcome : public ::testing::Test {
 protected:
  void SetUp() override { site_ = FakeWorker::Start().value(); }
  void writeSettings(const std::string& kovaro, bool welcomeDone = false) {
    env_.writeSettings({{"schemaVersion", 1}, {"kovaroBootstrapUrl", kovaro}, {"welcomeDone", welcomeDone}});
  }
  // The country is asked at this address's own origin, so naming the bootstrap file here leads the
  // question to the route in `country()`.
  std::string kovaro() const { return site_->Origin() + "/kovaro/bootstrap.json"; }
  auto& country() { return site_->On("GET", "/api/viewer-country"); }
  size_t countryAsks() const { return site_->RequestsTo("GET", "/api/viewer-country").size(); }
  Json savedSettings() const { return ParseJson(ReadFile(env_.settingsFile()).value()).value(); }

  ServiceEnv env_;
  std::unique_ptr<FakeWorker> site_;
};

TEST_F(Welcome, DoneMeansNoQuestionAndAnEmptyRecord) {
  writeSettings(kovaro(), /*welcomeDone=*/true);
  country().Always(Reply::Json(200, {{"country", "US"}, {"consentFor", "none"}}));
  auto svc = New();
  svc->PrepareWelcomeDialog();
  // With the welcome done, the dialog returns before it looks at setup needs, disk space or
  // country, so every field keeps its default.
  EXPECT_EQ(svc->WelcomeDialog(Background()), service::WelcomeDialog{});
  EXPECT_EQ(ToJson(svc->WelcomeDialog(Background())),
            (Json{{"show", false}, {"askToShare", false}, {"setupDownloadBytes", 0}, {"setupDiskBytes", 0},
                  {"freeDiskBytes", 0}}));
  EXPECT_EQ(countryAsks(), 0u);
}

TEST_F(Welcome, TheQuitWaitsForAQuestionUnderWayAndForNoOther) {
  writeSettings(kovaro(), /*welcomeDone=*/true);
  auto done = New();
  done->PrepareWelcomeDialog();
  done->waitForWelcomeQuestion(Background());  // nothing asked: returns at once
  EXPECT_EQ(countryAsks(), 0u);

  writeSettings(kovaro());
  // The delay keeps the question under way when the quit starts to wait for it.
  country().Always(Reply::Json(200, {{"country", "US"}, {"consentFor", "none"}}).After(std::chrono::milliseconds(300)));
  auto svc = New();
  svc->PrepareWelcomeDialog();
  svc->waitForWelcomeQuestion(Background());
  // A context that has already ended leaves no time to wait. The false below can therefore only be
  // the stored answer, as an unknown one would give true.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(svc->state().analyticsNeedConsent(ended));  // the answer is already in
  EXPECT_EQ(countryAsks(), 1u);
}

TEST_F(Welcome, ShowsTheSetupNeedsAndTheCountryAnswerAskedOnce) {
  writeSettings(kovaro());
  country().Always(Reply::Json(200, {{"country", "US"}, {"consentFor", "none"}}));
  auto svc = New();
  svc->PrepareWelcomeDialog();
  // Dialog calls racing the preparation share its one question.
  std::vector<std::future<service::WelcomeDialog>> calls;
  // Four threads may reach the once flag together with the preparation's question; all wait for
  // the same answer. `svc` is captured by reference, and each future is collected before it goes
  // away.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return svc->WelcomeDialog(Background()); }));
  }
  for (auto& c : calls) {
    service::WelcomeDialog d = c.get();
    EXPECT_TRUE(d.show);
    EXPECT_FALSE(d.askToShare);
    // 4 shifted left by 30 is 4294967296 bytes, 4 GiB.
    EXPECT_EQ(d.setupDiskBytes, int64_t{4} << 30);  // no runtime set up yet
    EXPECT_GT(d.setupDownloadBytes, 0);
    EXPECT_GT(d.freeDiskBytes, 0u);
  }
  EXPECT_EQ(countryAsks(), 1u);
}

TEST_F(Welcome, AFailedQuestionAsksTheUserAndIsLogged) {
  struct Case {
    std::string name;
    std::string kovaro;
    std::string logged;
  };
  // The client does not follow redirects, so the 302 itself is the answer and counts as a failure.
  country().Always(Reply::Empty(302).Header("Location", "https://elsewhere.example.test/"));
  const Case cases[] = {
      {"no address", "", "welcome: asking before sharing analytics, since "},
      {"redirect", kovaro(), "welcome: asking before sharing analytics, since "},
  };
  for (const Case& c : cases) {
    writeSettings(c.kovaro);
    LogCapture logs;
    auto svc = New();
    EXPECT_TRUE(svc->WelcomeDialog(Background()).askToShare) << c.name;
    EXPECT_THAT(logs.Text(), HasSubstr(c.logged)) << c.name;
    // Later calls do not ask again, also after a failure.
    EXPECT_TRUE(svc->WelcomeDialog(Background()).askToShare) << c.name;
  }
  // Each case has its own service, but without an address no request reaches the site. The one
  // request is from the redirect case, whose second dialog call reuses the failed result.
  EXPECT_EQ(countryAsks(), 1u);
}

TEST_F(Welcome, ACallThatEndsBeforeTheAnswerAsksTheUserALaterOneGetsTheAnswer) {
  writeSettings(kovaro());
  country().Always(Reply::Json(200, {{"country", "US"}, {"consentFor", "none"}}).After(std::chrono::milliseconds(600)));
  auto svc = New();
  // The call gives up after 50 ms while the answer takes 600 ms. Only this caller's wait ends: the
  // question runs on a context of its own, so the later call still gets its answer.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  service::WelcomeDialog early = svc->WelcomeDialog(ctx);
  cancel();
  EXPECT_TRUE(early.show);
  EXPECT_TRUE(early.askToShare);
  EXPECT_FALSE(svc->WelcomeDialog(Background()).askToShare);
  EXPECT_EQ(countryAsks(), 1u);
}

TEST_F(Welcome, TheAnswerIsSavedAndEndsTheWelcome) {
  writeSettings("");
  auto svc = New();
  // Declining sets `UsageReportsOff` to true, the opposite of `share`, and still marks the welcome
  // as done.
  auto declined = svc->AnswerWelcome(false);
  ASSERT_TRUE(declined) << declined.error().message();
  EXPECT_TRUE(declined->WelcomeDone);
  EXPECT_TRUE(declined->UsageReportsOff);
  EXPECT_EQ(savedSettings()["welcomeDone"], true);
  EXPECT_EQ(savedSettings()["usageReportsOff"], true);
  EXPECT_FALSE(svc->WelcomeDialog(Background()).show);

  // A second answer is accepted and replaces the sharing choice of the first.
  auto shared = svc->AnswerWelcome(true);
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->UsageReportsOff);
  EXPECT_FALSE(savedSettings().value("usageReportsOff", false));  // false is left out
  EXPECT_EQ(savedSettings()["welcomeDone"], true);
}

TEST_F(Welcome, AFailedSaveLeavesTheWelcomeToShowAgain) {
  // A settings file from a newer Tavrel cannot be replaced.
  env_.writeSettings({{"schemaVersion", 99}});
  auto svc = New();
  // The failed save is returned before the settings are read again, and the file keeps its version
  // 99 without a `welcomeDone` entry.
  EXPECT_FALSE(svc->AnswerWelcome(true));
  EXPECT_EQ(savedSettings()["schemaVersion"], 99);
  EXPECT_FALSE(savedSettings().contains("welcomeDone"));
}

}  // namespace
}  // namespace tavrel::service
