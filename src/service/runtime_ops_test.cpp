/*
 * Tests the stoppable downloads, the progress JSON and the runtime operations, with fake runners
 * put into a real Service. RuntimeFixture wires a managed and a test runner and collects progress
 * news, and its tests then call the service operations and read back the fakes' logs and counters.
 * The setup tests rely on the order inside the service: refusals come before a runner is called,
 * and a setup is registered before it waits for its lock. The threaded test polls with waitFor
 * until both setups are in place, since stopping earlier would miss one.
 */
#include "service/runtime_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "service/package_ops_test_support.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "session/model.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Polls every 5 ms, at most 2000 times, so it gives up after roughly ten seconds. A failed
// ASSERT_TRUE returns from this helper only; the calling test goes on with the failure recorded.
void waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cond());
}

// Numbers run across all capsules, so the entries here are a:1, a:2 and b:3. That is what lets two
// downloads of one capsule be finished separately.
TEST(StoppableDownloads, StopEndsEveryEntryOfTheCapsuleOnly) {
  stoppableDownloads d;
  auto [a1, finishA1] = d.begin(Background(), "a");
  auto [a2, finishA2] = d.begin(Background(), "a");
  auto [b, finishB] = d.begin(Background(), "b");
  EXPECT_EQ(d.registered("a"), 2u);

  d.stop("nothing-here");  // no entries: nothing happens
  d.stop("a");
  EXPECT_TRUE(a1.Done());
  EXPECT_TRUE(a2.Done());
  EXPECT_FALSE(b.Done());
  // Entries go only with their own finish.
  EXPECT_EQ(d.registered("a"), 2u);
  // Erases number 1 alone; number 2 keeps the capsule's inner map from being empty, so the count
  // drops to 1 rather than 0.
  finishA1();
  EXPECT_EQ(d.registered("a"), 1u);
  finishA2();
  EXPECT_EQ(d.registered("a"), 0u);
  // Nothing stopped "b", so its context ends here because finish cancels before it drops the
  // entry.
  finishB();
  EXPECT_TRUE(b.Done());
  EXPECT_EQ(d.registered("b"), 0u);
}

TEST(AppDownloadProgressJson, SetupOnlyWhenTrue) {
  EXPECT_EQ(ToJson(AppDownloadProgress{.CapsuleID = "x", .Setup = false, .DoneBytes = 1, .TotalBytes = 2}).dump(),
            R"({"capsuleId":"x","doneBytes":1,"totalBytes":2})");
  EXPECT_EQ(ToJson(AppDownloadProgress{.CapsuleID = "x", .Setup = true, .DoneBytes = 1, .TotalBytes = 2}).dump(),
            R"({"capsuleId":"x","setup":true,"doneBytes":1,"totalBytes":2})");
}

std::vector<std::string> providersOf(const std::vector<runner::RuntimeStatus>& st) {
  std::vector<std::string> out;
  for (const auto& s : st) out.push_back(s.Provider);
  return out;
}

// The four known names come in rank order and "zeta", which has no rank, comes last. Plain name
// order would have put "docker-dev" first.
TEST(RuntimeStatusOp, EveryRunnerInOrderOrOneTavrelStatus) {
  ServiceEnv env;
  auto svc = New();
  ServicePeer::setRunners(*svc, {{"test", std::make_shared<FakePackageRunner>("test")},
                                 {"zeta", std::make_shared<FakePackageRunner>("zeta")},
                                 {"managed", std::make_shared<FakePackageRunner>("managed")},
                                 {"docker-dev", std::make_shared<FakePackageRunner>("docker-dev")},
                                 {"host-podman", std::make_shared<FakePackageRunner>("host-podman")}});
  EXPECT_THAT(providersOf(svc->RuntimeStatus(Background(), "")),
              ElementsAre("managed", "host-podman", "docker-dev", "test", "zeta"));

  // The operation returns a plain vector and has no error to give, so an unknown capsule shows up
  // as one status that is not ready.
  auto unknown = svc->RuntimeStatus(Background(), "no-such-app");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Provider, "tavrel");
  EXPECT_EQ(unknown[0].State, "unavailable");
  EXPECT_FALSE(unknown[0].Ready);
  EXPECT_THAT(unknown[0].Message, HasSubstr("unknown capsule"));
  EXPECT_EQ(unknown[0].UserMessage, "Tavrel does not know this workspace");
}

// Members are built in the order declared, so env exists before New() runs and is destroyed after
// this fixture's svc pointer.
struct RuntimeFixture : ::testing::Test {
  ServiceEnv env;
  std::shared_ptr<Service> svc = New();
  std::shared_ptr<FakeManagedRunner> managed = std::make_shared<FakeManagedRunner>();
  std::shared_ptr<FakePackageRunner> test = std::make_shared<FakePackageRunner>("test");
  std::mutex newsMu;
  std::vector<AppDownloadProgress> news;

  RuntimeFixture() {
    ServicePeer::setRunners(*svc, {{"managed", managed}, {"test", test}});
    svc->SetAppDownloadProgressListener([this](const AppDownloadProgress& p) {
      // Setups may run on other threads, as in the stop test, so news is guarded by its own mutex.
      std::lock_guard lock(newsMu);
      news.push_back(p);
    });
  }
};

TEST_F(RuntimeFixture, SetupChoosesTheRunnerAndReportsDiskProgress) {
  // "auto", empty and unknown names set the managed runtime up, even while
  // a development runner is ready.
  for (const std::string provider : {"auto", "", "nonsense"}) {
    auto r = svc->SetupRuntime(Background(), "", provider);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Provider, "managed");
    EXPECT_TRUE(r->Success);
  }
  EXPECT_THAT(managed->log(), ElementsAre("setup document-tavrel", "setup document-tavrel", "setup document-tavrel"));
  // A name that is in the runner map is used as given; only the names tried above fall back to the
  // managed runner.
  auto onTest = svc->SetupRuntime(Background(), "document-tavrel", "test");
  ASSERT_TRUE(onTest);
  EXPECT_EQ(onTest->Provider, "test");

  std::lock_guard lock(newsMu);
  // Three managed setups and one on the test runner make four items, one for each setup.
  ASSERT_EQ(news.size(), 4u);
  EXPECT_EQ(news[0], (AppDownloadProgress{.CapsuleID = "document-tavrel", .Setup = true, .DoneBytes = 5,
                                          .TotalBytes = 10}));
}

TEST_F(RuntimeFixture, SetupRefusesUnknownAndUnusableCapsules) {
  auto unknown = svc->SetupRuntime(Background(), "no-such-app", "");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("unknown capsule"));

  // The snapshot is a copy, so the revocation takes effect only once setCatalog puts the changed
  // catalog back.
  catalog::Catalog c = svc->catalogSnapshot();
  c.Capsules[0].RevocationStatus = "revoked";
  c.Capsules[0].RevocationReason = "bad build";
  ServicePeer::setCatalog(*svc, c);
  auto revoked = svc->SetupRuntime(Background(), c.Capsules[0].ID, "");
  ASSERT_FALSE(revoked);
  const auto* re = revoked.error().As<session::RuntimeError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "workspace package is revoked");
  EXPECT_EQ(re->Details.at("reason"), "bad build");
  // Both refusals returned before any runner was asked to set up, so the log has no entry.
  EXPECT_TRUE(managed->log().empty());
}

TEST_F(RuntimeFixture, StopRuntimeSetupStopsEveryWaitingAndRunningSetup) {
  managed->blockUntilStopped = true;
  std::vector<std::thread> setups;
  // Sized up front so that each thread writes its own element and the vector never grows under
  // them. The error is a placeholder that fails the later checks if a thread leaves it there.
  std::vector<Result<runner::RuntimeSetupResult>> results(2, Error("not run"));
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    setups.emplace_back([&, i] { results[i] = svc->SetupRuntime(Background(), "document-tavrel", "managed"); });
  }
  // One runs, the other waits for the setup lock; both are registered.
  waitFor([&] { return managed->started.load() == 1; });
  // Registration comes before the setup lock, so the count reaches 2 while only one setup has
  // started.
  waitFor([&] { return ServicePeer::setupsRegistered(*svc, "document-tavrel") == 2; });
  svc->StopRuntimeSetup("some-other-app");  // nothing of it runs
  EXPECT_EQ(managed->started.load(), 1);
  // One stop ends both stop contexts. The setup still waiting finds its own already ended when it
  // gets the lock.
  svc->StopRuntimeSetup("document-tavrel");
  for (auto& t : setups) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Success);  // only the disk download stops; the setup goes on
    EXPECT_EQ(r->Message, "ready; disk download stopped");
  }
}

TEST_F(RuntimeFixture, HostPrerequisites) {
  // Enabled: the managed setup follows.
  auto enabled = svc->EnableRuntimePrerequisite(Background(), "");
  ASSERT_TRUE(enabled);
  EXPECT_THAT(managed->log(), ElementsAre("setup document-tavrel"));

  // Not successful: that result, no error, no setup.
  managed->enableResult = runner::BlockedSetup("managed", runner::kRequirementWSLDisabled, "WSL is off");
  auto blocked = svc->EnableRuntimePrerequisite(Background(), "");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->Success);
  EXPECT_EQ(blocked->Requirement, "wsl-disabled");
  // Still the single setup from the first call: an unsuccessful enable returns before
  // SetupRuntime.
  EXPECT_EQ(managed->log().size(), 1u);

  auto declined = svc->DeclineRuntimePrerequisite(Background(), "");
  ASSERT_TRUE(declined);
  EXPECT_EQ(managed->log().size(), 2u);
  managed->declineError = Error("Tavrel cannot continue without it");
  // A failed decline is an error with a prefix, unlike a failed enable, whose result is passed
  // back as a value.
  auto refused = svc->DeclineRuntimePrerequisite(Background(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "continue without the runtime prerequisite: Tavrel cannot continue without it");

  EXPECT_TRUE(svc->RestartForRuntimePrerequisite(Background()));
  managed->restartError = Error("shutdown exited 1");
  Status restart = svc->RestartForRuntimePrerequisite(Background());
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().message(), "restart to finish runtime setup: shutdown exited 1");
  // The failing restart counts too, so two calls give 2.
  EXPECT_EQ(managed->restarts.load(), 2);
}

TEST_F(RuntimeFixture, WithoutThePrerequisiteAbility) {
  // The "managed" key is filled, but by a runner without the ability, so this covers the null
  // ability and not a missing runner.
  ServicePeer::setRunners(*svc, {{"managed", test}});
  EXPECT_EQ(svc->EnableRuntimePrerequisite(Background(), "").error().message(),
            "the managed runtime cannot enable host prerequisites");
  EXPECT_EQ(svc->DeclineRuntimePrerequisite(Background(), "").error().message(),
            "the managed runtime cannot decline host prerequisites");
  EXPECT_EQ(svc->RestartForRuntimePrerequisite(Background()).error().message(),
            "the managed runtime cannot restart for host prerequisites");
  EXPECT_TRUE(test->log().empty());
}

}  // namespace
}  // namespace tavrel::service
