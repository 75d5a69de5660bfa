/*
 * Checks the event field builders directly on plain values, then runs a whole Service against a
 * fake Worker and reads back what was sent. The fixture writes a settings file, opens reports
 * through start(), and leaves the send loop asleep on a fake clock between passes. Events recorded
 * after a pass therefore stay queued until a test advances the clock or calls quit(), which sends
 * the rest. Most end-to-end tests call quit() before they read the Worker's requests. Sends run on
 * a real thread, so waits for a request to arrive poll in real time.
 */
#include "reporting/usage_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "crashreport/crashreport.h"
#include "service/package_ops_test_support.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "telemetry/client.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// std::get throws when the value holds another type, so a field recorded with the wrong type fails
// the test instead of being converted.
std::string text(const telemetry::Value& v) { return std::get<std::string>(v); }

TEST(RuntimeSetupUsage, OutcomeAndStage) {
  auto result = [](bool ok, std::string requirement, runner::Diagnostics d) {
    runner::RuntimeSetupResult r;
    r.Success = ok;
    r.Requirement = std::move(requirement);
    r.Diagnostics = std::move(d);
    return r;
  };
  struct Case {
    runner::RuntimeSetupResult r;
    bool ended;
    std::string outcome, stage;  // "" outcome: nothing recorded
  };
  // With a requirement, the outcome is restart_needed for restart-pending and needs_user for the
  // others, even for an unknown one, whose stage falls back to "other". Without one, the stage
  // comes from the diagnostics. An ended context turns "failed" into "cancelled" but keeps the
  // stage, so disk-space still gives disk_short.
  const Case cases[] = {
      {result(true, "", {}), false, "", ""},  // the runtime was already running
      {result(true, "", {{"machineStart", "12ms"}}), false, "ready", "none"},
      {result(false, "restart-pending", {}), false, "restart_needed", "wsl_off"},
      {result(false, "virtualization-disabled", {}), false, "needs_user", "virtualization_off"},
      {result(false, "windows-on-arm", {}), false, "needs_user", "windows_on_arm"},
      {result(false, "something-new", {}), false, "needs_user", "other"},
      {result(false, "", {{"stage", "machine-image"}}), false, "failed", "disk_download"},
      {result(false, "", {{"stage", "disk-space"}}), true, "cancelled", "disk_short"},
      {result(false, "", {}), false, "failed", "other"},
  };
  for (const Case& c : cases) {
    // 61900 ms is 61.9 s and must be recorded as 61: the duration is cut to whole seconds, not
    // rounded.
    auto fields = runtimeSetupUsage(c.r, c.ended, std::chrono::milliseconds(61900));
    if (c.outcome.empty()) {
      EXPECT_FALSE(fields);
      continue;
    }
    ASSERT_TRUE(fields) << c.outcome;
    EXPECT_EQ(text(fields->at("outcome")), c.outcome);
    EXPECT_EQ(text(fields->at("stage")), c.stage) << c.outcome;
    EXPECT_EQ(std::get<int64_t>(fields->at("duration_s")), 61);
  }
}

// The same two statistics are changed step by step, so each check depends on the values left by
// the one before it. Equal statistics give no event at all.
TEST(AIRequestUsage, SuccessThenRefusalThenFailure) {
  agentbridge::ModelRequestStats before, after;
  EXPECT_FALSE(aiRequestUsage(before, after));
  // Both counters rise from 0 to 1 between the two snapshots, and the success decides the outcome.
  after.succeeded = 1;
  after.refused = 1;
  EXPECT_EQ(text(aiRequestUsage(before, after)->at("outcome")), "ok");
  // Back at the value in `before`, the success count no longer shows a change, which leaves the
  // refusal as the only difference.
  after.succeeded = 0;
  after.lastRefusal = agentbridge::ModelRefusal{.status = 402, .code = "quota_exceeded"};
  auto refused = aiRequestUsage(before, after);
  EXPECT_EQ(text(refused->at("outcome")), "refused");
  EXPECT_EQ(text(refused->at("reason")), "quota_exceeded");
  // A refusal code that is not a usage code drops the "reason" field altogether; it is not
  // replaced by "other" as codeOrOther would do.
  after.lastRefusal->code = "Not A Code";
  EXPECT_FALSE(aiRequestUsage(before, after)->contains("reason"));
  // With refusals level again and failures up from 0 to 2, one "error" event results, although
  // lastRefusal is still set.
  after.refused = 0;
  after.failed = 2;
  EXPECT_EQ(text(aiRequestUsage(before, after)->at("outcome")), "error");
}

TEST(UsageFields, AppIdsVersionsAndTheDataLossText) {
  telemetry::Values fields;
  // Neither a capital letter nor 41 characters passes as a usage code, and putApp then leaves the
  // map untouched, so both calls can share one map with the accepted id below.
  putApp(fields, "Writer");
  putApp(fields, std::string(41, 'a'));
  EXPECT_TRUE(fields.empty());
  putApp(fields, "document-tavrel");
  EXPECT_EQ(text(fields.at("app")), "document-tavrel");

  EXPECT_EQ(text(updateStepUsage("offered", Error(), "1.2.3").at("to_version")), "1.2.3");
  // A version with a leading "v" is left out, and the rest of the event is still built.
  EXPECT_FALSE(updateStepUsage("offered", Error(), "v1.2.3").contains("to_version"));
  EXPECT_EQ(text(updateStepUsage("downloaded", Error("x"), "1.2.3").at("outcome")), "failed");

  runner::WarnedStopResult r;
  // Free text must not reach the report: "Timed Out" and "disk full!" are not usage codes and come
  // out as "other", and the two error texts appear only as the count 2. The capsule id and the way
  // of closing are passed as codes and stay readable.
  r.Outcome = "Timed Out";
  r.Ended = true;
  r.Errors = {"a", "b"};
  r.LiveDocument = runner::LiveDocumentSave{"failed", "disk full!"};
  EXPECT_EQ(dataLossReport("writer", "closed", r),
            "Tavrel's close did not keep the unsaved work in writer (closed)\noutcome: other\nsaved: false\n"
            "ended: true\nopen document: failed/other\nerrors: 2\n");
}

// A setup that starts the machine, so it is counted.
class StartingRunner : public FakePackageRunner {
 public:
  // The machineStart entry is what makes this setup countable. A success with empty diagnostics
  // reads as a runtime that was already running, and runtimeSetupUsage would return nothing for
  // it.
  runner::RuntimeSetupResult SetupRuntime(const Context&, const catalog::Capsule&) override {
    return runner::SuccessfulSetup("managed", "ready", {{"machineStart", "3s"}});
  }
};

// A service whose usage reports go to a fake Worker, with a fake clock for
// the send loop.
class UsageReportsTest : public ::testing::Test {
 protected:
  // The Worker has to run before the settings are written, because they contain its URL. The
  // welcome starts out unanswered, so a test that wants reports open from the start rewrites the
  // settings before it calls start().
  void SetUp() override {
    worker_ = FakeWorker::Start().value();
    worker_->On("POST", "/events").Always(Reply::Empty(202));
    writeSettings(false, false);
    svc_ = std::make_shared<Service>(options());
    ServicePeer::setRunners(*svc_, {{"managed", runner_}});
  }
  Options options() {
    Options o;
    o.clock = &clock_;
    return o;
  }
  void writeSettings(bool welcomeDone, bool off) {
    Json j = {{"schemaVersion", 1}, {"tavrelWorkerUrl", worker_->URL()}, {"usageReportsOff", off}};
    // The key is left out rather than written as false, so the unanswered welcome looks like a
    // settings file that never had it.
    if (welcomeDone) j["welcomeDone"] = true;
    env_.writeSettings(j);
  }
  void start() { svc_->StartUsageReports({dataDir(), "1.4.2", ""}); }
  std::string dataDir() const { return env_.dir() / "data"; }
  std::string usageDir() const { return dataDir() + "/telemetry"; }
  // Every event the Worker got, batch by batch.
  std::vector<std::vector<std::string>> batches() const {
    // Every request received counts, also one the Worker answered with an error, so a batch that
    // was refused and sent again appears once per attempt.
    std::vector<std::vector<std::string>> out;
    for (const auto& req : worker_->RequestsTo("POST", "/events")) {
      std::vector<std::string> names;
      const Json body = req.BodyJson();
      for (const Json& e : body["events"]) names.push_back(e["name"].get<std::string>());
      out.push_back(std::move(names));
    }
    return out;
  }
  // The fields of all events with this name, in order of arrival and across batches. An event that
  // was sent again is listed again.
  std::vector<Json> events(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& req : worker_->RequestsTo("POST", "/events")) {
      const Json body = req.BodyJson();
      for (const Json& e : body["events"]) {
        if (e["name"] == name) out.push_back(e["fields"]);
      }
    }
    return out;
  }
  // Background() sets no deadline of its own here, so only the built-in limit on the quit's wait
  // applies. The stop also sends what was recorded since the last pass.
  void quit() { svc_->state().reports_.stopUsageReports(Background()); }
  // Reports open, their first send under way and never answered.
  void startWithAStuckSend() {
    // Thirty seconds is well beyond kUsageQuitWait, so the send is still open when a test stops
    // the reports.
    worker_->On("POST", "/events").Always(Reply::Empty(202).After(std::chrono::seconds(30)));
    writeSettings(true, false);
    start();
    // Waits up to 2000 times 5 ms, about ten seconds, for the first request. Without this a test
    // could stop the loop before its send had begun.
    for (int i = 0; i < 2000 && worker_->Requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The order of these members matters. They are destroyed in reverse, so svc_ goes first and
  // joins its send loops while the runner, the Worker, the clock and the environment they use
  // still exist.
  ServiceEnv env_;
  FakeClock clock_;
  std::unique_ptr<FakeWorker> worker_;
  std::shared_ptr<StartingRunner> runner_ = std::make_shared<StartingRunner>();
  std::shared_ptr<Service> svc_;
};

TEST_F(UsageReportsTest, NothingBeforeTheWelcomeThenEveryRecorderReachesTheWorkerInBatches) {
  LogCapture logs;
  start();
  start();
  EXPECT_THAT(logs.Text(), HasSubstr("usage reports: already started for this run"));
  // Made while the client is closed, this event must be lost, not held back for later. The single
  // app_launch in the first batch below comes from the opening itself.
  svc_->state().reports_.recordUsage("app_launch", {{"first", true}});
  ASSERT_TRUE(svc_->SetupRuntime(Background(), "", "managed"));
  EXPECT_FALSE(PathExists(usageDir()));
  EXPECT_FALSE(svc_->state().reports_.usageClient());

  ASSERT_TRUE(svc_->AnswerWelcome(true));
  ASSERT_TRUE(svc_->state().reports_.usageClient());
  ServicePeer::setRunners(*svc_, {{"managed", runner_}});  // the save rebuilt them
  clock_.WaitForSleepers(1);  // the first pass has sent what was there
  EXPECT_EQ(batches(), (std::vector<std::vector<std::string>>{{"app_launch"}}));

  // The first pass is over and the clock stands still from here on, so the five events recorded
  // below wait together and go out as one batch at quit().
  ASSERT_TRUE(svc_->SetupRuntime(Background(), "", "managed"));
  ASSERT_TRUE(svc_->PullCapsule(Background(), "", "managed"));
  session::Handle h;
  h.CapsuleID = "document-tavrel";
  // Seven minutes before the fake clock's present time, which becomes duration_min 7 in the
  // session_end event.
  h.StartedAt = clock_.Now().Add(-std::chrono::minutes(7));
  h.SavesOnClose = true;
  svc_->state().reports_.reportSessionStart(Background(), Error(), std::chrono::seconds(4), "", &h);
  // Without a handle there is no app to name, so this event carries neither "app" nor "first",
  // only the duration and the outcome.
  svc_->state().reports_.reportSessionStart(Background(), ErrCanceled(), std::chrono::seconds(1), "", nullptr);
  runner::WarnedStopResult kept;
  kept.KeptWork = true;
  svc_->state().reports_.reportSessionEnd("closed", true, h, kept);
  quit();

  EXPECT_THAT(batches(), ElementsAre(ElementsAre("app_launch"),
                                     ElementsAre("runtime_setup", "app_download", "session_start",
                                                 "session_start", "session_end")));
  EXPECT_EQ(events("app_launch")[0], (Json{{"first", true}}));
  EXPECT_EQ(events("runtime_setup")[0], (Json{{"duration_s", 0}, {"outcome", "ready"}, {"stage", "none"}}));
  EXPECT_EQ(events("app_download")[0],
            (Json{{"app", "document-tavrel"}, {"duration_s", 0}, {"outcome", "done"}, {"update", false}}));
  EXPECT_EQ(events("session_start")[0],
            (Json{{"app", "document-tavrel"}, {"duration_s", 4}, {"first", true}, {"outcome", "open"}}));
  EXPECT_EQ(events("session_start")[1], (Json{{"duration_s", 1}, {"outcome", "cancelled"}}));
  EXPECT_EQ(events("session_end")[0],
            (Json{{"app", "document-tavrel"}, {"duration_min", 7}, {"how", "closed"}, {"kept_work", true}}));
  // Kept work is no data loss.
  EXPECT_TRUE(crashreport::Pending(dataDir()).value().empty());
}

TEST_F(UsageReportsTest, DontShareErasesTheUsageFolderAndTheWaitingCrashReports) {
  writeSettings(true, false);
  start();
  // Held until the test ends, so the switch-off has to close reports and erase the folder even
  // while someone still has a reference to the old client.
  auto first = svc_->state().reports_.usageClient();
  ASSERT_TRUE(first);
  const std::string installID = first->InstallID();
  ASSERT_TRUE(crashreport::Record(dataDir(), "window", "boom", clock_.Now()));
  // A close that lost the work leaves a data-loss report.
  session::Handle h;
  h.CapsuleID = "writer";
  h.SavesOnClose = true;
  // KeptWork is not set here, unlike in the test above, and the session was one that saves on
  // close. Together these make the close a data loss and leave a crash report.
  runner::WarnedStopResult lost;
  lost.Outcome = "timeout";
  svc_->state().reports_.reportSessionEnd("tavrel_quit", true, h, lost);
  std::vector<std::string> sources;
  const std::vector<std::string> pending = crashreport::Pending(dataDir()).value();
  for (const std::string& p : pending) sources.push_back(crashreport::Source(p));
  EXPECT_THAT(sources, ::testing::UnorderedElementsAre("window", "data_loss"));
  ASSERT_TRUE(PathExists(usageDir()));

  settings::Settings s = svc_->Settings();
  s.UsageReportsOff = true;
  // The checks that follow do not wait: by the time SaveSettings returns, the client must be
  // closed and both the folder and the reports erased.
  ASSERT_TRUE(svc_->SaveSettings(s));
  EXPECT_FALSE(svc_->state().reports_.usageClient());
  EXPECT_FALSE(PathExists(usageDir()));
  EXPECT_TRUE(crashreport::Pending(dataDir()).value().empty());
  svc_->state().reports_.recordUsage("app_launch", {{"first", true}});  // closed: nothing happens
  EXPECT_FALSE(PathExists(usageDir()));

  // On again in the same run: a new usage folder, a new install id, and the
  // next app opened is the first again.
  s.UsageReportsOff = false;
  ASSERT_TRUE(svc_->SaveSettings(s));
  ASSERT_TRUE(svc_->state().reports_.usageClient());
  EXPECT_NE(svc_->state().reports_.usageClient()->InstallID(), installID);
  EXPECT_TRUE(svc_->state().reports_.markFirstUsage("session_open"));
  EXPECT_FALSE(svc_->state().reports_.markFirstUsage("session_open"));
  quit();
  // The erased folder took the memory of earlier launches with it, so a launch after the switch-on
  // is a first one too. The number of launches is not checked.
  for (const Json& launch : events("app_launch")) EXPECT_EQ(launch["first"], true);
}

TEST_F(UsageReportsTest, AnsweringTheWelcomeWithDontShareDeletesWhatEarlierRunsLeft) {
  ASSERT_TRUE(crashreport::Record(dataDir(), "native", "earlier crash", clock_.Now()));
  // The folder is made by hand because no client has been open in this run. The refusal must erase
  // it all the same.
  ASSERT_TRUE(MakeDirs(usageDir(), 0700));
  ASSERT_TRUE(WriteFileAtomic(usageDir() + "/queue.jsonl", "", 0600));
  start();
  ASSERT_TRUE(svc_->AnswerWelcome(false));
  EXPECT_FALSE(svc_->state().reports_.usageClient());
  EXPECT_FALSE(PathExists(usageDir()));
  EXPECT_TRUE(crashreport::Pending(dataDir()).value().empty());
  EXPECT_TRUE(worker_->Requests().empty());
}

TEST_F(UsageReportsTest, AVersionChangeIsAFirstLaunchAndTheLoopDeliversCrashReports) {
  // A second fake server stands in for Ravek: its bootstrap names the log address and the service
  // name, and crash reports are then posted to that address, apart from the usage events.
  auto ravek = FakeWorker::Start().value();
  ravek->On("GET", "/bootstrap.json")
      .Always(Reply::Json(200, {{"bootstrap",
                                 {{"telemetry",
                                   {{"log", {{"url", ravek->Origin() + "/v1/logs"}}},
                                    {"services", {{"app", "tavrel-app"}}}}}}}}));
  ravek->On("POST", "/v1/logs").Always(Reply::Empty(202));
  env_.writeSettings({{"schemaVersion", 1},
                      {"tavrelWorkerUrl", worker_->URL()},
                      {"kovaroBootstrapUrl", ravek->Origin() + "/bootstrap.json"},
                      {"welcomeDone", true}});
  {
    // Opening and closing a client creates the usage folder as an earlier run would. The block
    // ends that client before start() opens the same folder, and the stored 1.4.1 differs from the
    // 1.4.2 that start() passes, which yields the first_launch step.
    auto earlier = telemetry::Open(dataDir(), "", {});  // a run of 1.4.1
    ASSERT_TRUE(earlier);
    ASSERT_TRUE(WriteFileAtomic(usageDir() + "/last-version", "1.4.1", 0600));
  }
  ASSERT_TRUE(crashreport::Record(dataDir(), "window", "render failed", clock_.Now()));
  start();
  clock_.WaitForSleepers(1);
  // One pass both delivers the crash report and removes it from the waiting ones, so the next pass
  // would not send it twice.
  EXPECT_EQ(ravek->RequestsTo("POST", "/v1/logs").size(), 1u);
  EXPECT_TRUE(crashreport::Pending(dataDir()).value().empty());
  quit();
  ASSERT_EQ(events("update_step").size(), 1u);
  EXPECT_EQ(events("update_step")[0], (Json{{"outcome", "ok"}, {"step", "first_launch"}, {"to_version", "1.4.2"}}));
  // The version is new but the usage folder is not, so this launch is not a first one.
  EXPECT_EQ(events("app_launch")[0], (Json{{"first", false}}));
}

TEST_F(UsageReportsTest, AFailedDownloadIsLoggedAStoppedOneOnlyCounted) {
  writeSettings(true, false);
  start();
  LogCapture logs;
  runner_->pullFails = true;
  auto failed = svc_->PullCapsule(Background(), "", "managed");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->Success);
  EXPECT_THAT(logs.Text(), HasSubstr("app download failed: document-tavrel: " + failed->Reason));

  runner_->pullFails = false;
  runner_->blockUntilStopped = true;
  // The pull blocks until it is stopped, so it needs its own thread. It must be joined before
  // quit(), or its "cancelled" event could miss the last send.
  std::thread pull([&] { (void)svc_->PullCapsule(Background(), "", "managed"); });
  for (int i = 0; i < 2000 && runner_->started.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(svc_->StopDownload("document-tavrel"));
  pull.join();
  quit();
  auto downloads = events("app_download");
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["outcome"], "failed");
  EXPECT_EQ(downloads[1]["outcome"], "cancelled");
  const std::string line = "app download failed: ";
  // Equal first and last positions mean the line occurs once; the earlier HasSubstr check already
  // ruled out that it is missing altogether.
  EXPECT_EQ(logs.Text().find(line), logs.Text().rfind(line));  // the stopped one logs nothing
}

TEST_F(UsageReportsTest, AQuitThatRunsOutOfTimeLeavesTheSendingLoopBehind) {
  startWithAStuckSend();
  LogCapture logs;
  // The stop gets 100 ms while the answer takes 30 s, so it must give up and return with the loop
  // still running.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  svc_->state().reports_.stopUsageReports(ctx);
  cancel();
  EXPECT_THAT(logs.Text(), HasSubstr("usage reports: still sending at quit; the rest goes next run"));
  svc_.reset();  // ends the stuck send; the event stays queued for the next run
  EXPECT_NE(ReadFile(usageDir() + "/queue.jsonl").value_or("").find("app_launch"), std::string::npos);
}

// A launch the caller cancelled is reported as cancelled whatever its
// error; the quit's wait for the sending loop keeps to the quit's time.
TEST_F(UsageReportsTest, ACancelledLaunchAndAShortQuitAreReportedAsSuch) {
  writeSettings(true, false);
  start();
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  StartSessionRequest req;
  // Both calls ask for the same project, so the cancelled context is the only thing that separates
  // the "cancelled" event from the "failed" one.
  req.ProjectID = "proj_missing";
  EXPECT_FALSE(svc_->StartSession(cancelled, req));
  EXPECT_FALSE(svc_->StartSession(Background(), req));
  quit();
  const std::vector<Json> starts = events("session_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["outcome"], "cancelled");
  EXPECT_EQ(starts[1]["outcome"], "failed");
}

TEST_F(UsageReportsTest, TheQuitsWaitForTheLoopKeepsToTheQuitsTime) {
  startWithAStuckSend();
  LogCapture logs;
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  // Measured on the real clock, as the fake one does not move. Finishing in under three seconds
  // shows that the caller's 100 ms deadline cuts the wait short of kUsageQuitWait.
  const auto began = std::chrono::steady_clock::now();
  (void)svc_->Shutdown(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kUsageQuitWait);
  cancel();
  EXPECT_THAT(logs.Text(), HasSubstr("usage reports: still sending at quit; the rest goes next run"));
  svc_.reset();
}

TEST_F(UsageReportsTest, AFailedSendIsLoggedOnceAndKeptForTheNextPass) {
  // Atomic because the handler runs on the Worker's side, and shared so that the counter lives as
  // long as the handler that captured it.
  auto answered = std::make_shared<std::atomic<int>>(0);
  worker_->On("POST", "/events").Handle([answered](const fakeworker::RecordedRequest&) {
    return Reply::Empty(++*answered <= 2 ? 503 : 202);  // two failures, then every batch taken
  });
  writeSettings(true, false);
  LogCapture logs;
  start();
  // The loop must be asleep before the clock is advanced; otherwise the step could pass before the
  // loop starts its wait, and the second pass would not come due.
  clock_.WaitForSleepers(1);
  svc_->state().reports_.recordUsage("update_step", {{"step", std::string("offered")}, {"outcome", std::string("ok")}});
  clock_.Advance(kUsageSendEvery);
  // Holds the quit back until the second, also refused, request has arrived, so that the third one
  // is the send made at quit.
  for (int i = 0; i < 2000 && worker_->RequestsTo("POST", "/events").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  quit();  // the loop ends and one more send goes through

  const std::string line = "usage reports: not sent yet, kept for later: the Worker answered a usage batch with 503";
  std::string text = logs.Text();
  ASSERT_THAT(text, HasSubstr(line));
  // Two passes failed in the same way, yet the line may appear only once; the recovery is then
  // logged by its own line.
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_THAT(text, HasSubstr("usage reports: sending again"));
  auto all = batches();
  // The three requests carry app_launch alone, then app_launch with update_step, then the same
  // pair again. A refused batch keeps its events, and the order of recording is preserved.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_THAT(all.back(), ElementsAre("app_launch", "update_step"));
}

}  // namespace
}  // namespace tavrel::service
