/*
 * Tests starting a project's app ahead of its open and handing it to the matching open. A scripted
 * managed runner plays the warm-up, and a fake "test" runner counts runs, stops and launches under
 * way. A start ahead goes on in the background, so the tests follow it through log lines and these
 * counters. The usual order is WarmRuntime, PrestartSession, then StartSession or something that
 * stops the app: a differing open, a change to the project, the unused time or a quit. Other tests
 * check when the warm-up acts, what it logs, and how a setup or a quit meets it.
 */
#include "service/prestart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/log.h"
#include "service/service_test_support.h"
#include "service/session_launch_test_support.h"

namespace tavrel::service {
namespace {

using namespace std::chrono_literals;

// The managed runner with a scripted warm-up, which can be held until its
// context ends or it is let go.
class WarmingRunner : public LaunchRunner, public runner::RuntimeWarmingRunner {
 public:
  WarmingRunner() : LaunchRunner("managed") {}
  // With `acts` false the warm-up returns an empty result, with `succeeds` false a failed setup,
  // and with both true a ready one. They are atomic because tests change them while a warm-up may
  // be running on another thread.
  std::atomic<bool> acts{true};
  std::atomic<bool> succeeds{true};
  std::atomic<bool> hold{false};
  std::atomic<int> warmups{0};

  runner::WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule&) override {
    // Counted before the hold, so a test can wait for this number to know that a warm-up is under
    // way.
    ++warmups;
    while (hold && !ctx.Done()) std::this_thread::sleep_for(2ms);
    // A warm-up whose context ended while it was held reports the same empty result as one that
    // did not act.
    if (!acts || ctx.Done()) return {};
    if (!succeeds) {
      return {runner::FailedSetup("managed", "the machine did not boot", "The runtime did not start."), true};
    }
    return {runner::SuccessfulSetup("managed", "ready"), true};
  }
};

// A project of the built-in writer app whose package the "test" runner
// has; the page's plain Open of it goes to that runner.
struct PrestartTest : LaunchFixture {
  LogCapture logs;
  std::shared_ptr<WarmingRunner> managed = std::make_shared<WarmingRunner>();

  PrestartTest() {
    ServicePeer::setRunners(*svc, {{"managed", managed}, {"test", testRunner}});
    auto c = svc->catalogSnapshot().Require("document-tavrel");
    EXPECT_TRUE(c);
    // EXPECT_TRUE does not leave the constructor on failure, and googletest's ASSERT macros can't
    // be used in one, so the value is checked again before it is read.
    if (c) testRunner->install(*c);
  }

  StartSessionRequest request() const {
    StartSessionRequest r = LaunchFixture::request();
    r.Provider = "test";
    return r;
  }
  // How many log lines hold the text.
  int logged(const std::string& text) const {
    int n = 0;
    for (const std::string& line : logs.Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Until one more line than `before` holds the text.
  void waitLogged(const std::string& text, int before = 0) {
    // `before` matters where a test starts ahead more than once: the line from an earlier round is
    // still in the log and would otherwise end the wait at once.
    waitUntil([&] { return logged(text) > before; });
    ASSERT_GT(logged(text), before) << logs.Text();
  }
  // The plain Open started ahead on a warm runtime, running unregistered.
  void startAhead() {
    const std::string running = "start ahead: project " + projectID + "'s app is running, waiting up to 10m0s to be opened";
    const int before = logged(running);
    // The warm-up comes first because the start ahead waits for its outcome before it launches
    // anything.
    svc->WarmRuntime();
    PrestartResult r = svc->PrestartSession(request());
    ASSERT_TRUE(r.Starting) << r.Reason;
    // PrestartSession returns once the start is accepted, not when the app runs; the log line
    // marks that later moment.
    waitLogged(running, before);
  }
  bool recordedInProject(const std::string& sessionID) const {
    auto p = svc->GetProject(projectID);
    if (!p) return false;
    for (const project::SessionSummary& s : p->Sessions) {
      if (s.SessionID == sessionID) return true;
    }
    return false;
  }
};

TEST_F(PrestartTest, TheMatchingOpenTakesTheAppStartedAhead) {
  startAhead();
  // The app runs by now, but until an open takes it, neither the service's list nor the project's
  // record shows a session.
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_TRUE(svc->GetProject(projectID)->Sessions.empty());
  ASSERT_EQ(testRunner->runs(), 1);
  EXPECT_FALSE(testRunner->lastOptions().OnPageOpen);  // the page hears nothing of it

  auto h = svc->StartSession(Background(), request());
  ASSERT_TRUE(h) << h.error().message();
  // Still the one run from the start ahead: the open took that app over instead of launching a
  // second.
  EXPECT_EQ(testRunner->runs(), 1);
  EXPECT_EQ(testRunner->stops(), 0);
  ASSERT_EQ(svc->ListSessions().size(), 1u);
  EXPECT_EQ(svc->ListSessions()[0].SessionID, h->SessionID);
  EXPECT_TRUE(recordedInProject(h->SessionID));
  EXPECT_TRUE(logged("start ahead: project " + projectID + " opened on its app started ahead"));

  // Taken once: the next open launches as usual.
  ASSERT_TRUE(svc->StopSession(Background(), h->SessionID));
  ServicePeer::setRunners(*svc, {{"managed", managed}, {"test", testRunner}});
  auto again = svc->StartSession(Background(), request());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(testRunner->runs(), 2);
}

TEST_F(PrestartTest, AnOpenDuringTheStartAheadWaitsForItAndTakesIt) {
  // The start ahead waits for the warm-up, and the open for the start.
  managed->hold = true;
  // On its own thread, because WarmRuntime does not return while the warm-up is held.
  std::thread warm([&] { svc->WarmRuntime(); });
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  std::atomic<bool> opened{false};
  Result<session::Handle> h = Error("not opened");
  std::thread open([&] {
    h = svc->StartSession(Background(), request());
    opened = true;
  });
  std::this_thread::sleep_for(100ms);
  // Neither the start ahead nor the waiting open has launched anything while the warm-up is held.
  EXPECT_EQ(testRunner->runs(), 0);
  // Set before the warm-up is let go, so the launch stops inside its run and the test can see that
  // the open is still waiting for it.
  testRunner->holdRuns = true;
  managed->hold = false;
  warm.join();
  waitUntil([&] { return testRunner->inRun() == 1; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened);
  testRunner->holdRuns = false;
  open.join();
  ASSERT_TRUE(h) << h.error().message();
  // One run served both the start ahead and the open.
  EXPECT_EQ(testRunner->runs(), 1);
  EXPECT_EQ(svc->ListSessions().size(), 1u);
}

TEST_F(PrestartTest, RefusalsStartNothing) {
  svc->WarmRuntime();
  struct Case {
    std::string name;
    std::function<void(StartSessionRequest&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"restore point", [](StartSessionRequest& r) { r.RestoreSnapshotID = "snap_1"; },
       "only a project's plain Open is started ahead"},
      {"requested document", [](StartSessionRequest& r) { r.RequestedDocument = "notes/a.odt"; },
       "only a project's plain Open is started ahead"},
      {"starting files", [](StartSessionRequest& r) { r.StartingFiles = {"b.txt"}; },
       "only a project's plain Open is started ahead"},
  };
  for (const Case& c : cases) {
    StartSessionRequest r = request();
    c.change(r);
    PrestartResult got = svc->PrestartSession(r);
    EXPECT_FALSE(got.Starting) << c.name;
    EXPECT_EQ(got.Reason, c.reason) << c.name;
  }

  env.writeSettings({{"provider", "host-podman"}});
  // The saved provider decides here, although the request itself names "test". It is set back to
  // "auto" afterwards so that it does not hide the refusals that follow.
  EXPECT_EQ(svc->PrestartSession(request()).Reason, "only Tavrel's own runtime starts apps ahead");
  env.writeSettings({{"provider", "auto"}});

  session::Handle open;
  open.SessionID = "tavrel-open";
  open.ProjectID = projectID;
  // Put in by hand rather than launched, so the count of runs below stays 0.
  ServicePeer::registerSession(*svc, open);
  EXPECT_EQ(svc->PrestartSession(request()).Reason, "an app is open already");
  ServicePeer::forgetSession(*svc, open.SessionID);
  EXPECT_EQ(testRunner->runs(), 0);

  // One at a time.
  testRunner->holdRuns = true;
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  // The first start can't finish while runs are held, so this one is sure to find it there.
  PrestartResult second = svc->PrestartSession(request());
  EXPECT_FALSE(second.Starting);
  EXPECT_EQ(second.Reason, "an app is started ahead already");
  EXPECT_EQ(ToJson(second).dump(), R"({"starting":false,"reason":"an app is started ahead already"})");
  EXPECT_EQ(ToJson(PrestartResult{.Starting = true, .Reason = ""}).dump(), R"({"starting":true})");
  testRunner->holdRuns = false;
  // Waits for the first start to be through, so the count checked next is final.
  waitLogged("waiting up to 10m0s to be opened");
  EXPECT_EQ(testRunner->runs(), 1);
}

TEST_F(PrestartTest, AnOpenThatNoLongerFitsLaunchesAnewAndStopsTheAppStartedAhead) {
  struct Case {
    std::string name;
    std::function<void(StartSessionRequest&)> change;  // of the open's request
    std::function<void()> between;                     // between start ahead and open
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another request", [](StartSessionRequest& r) { r.DevicePixelRatio = 2; }, [] {}, "another app is opening"},
      {"a changed setting", [](StartSessionRequest&) {},
       [this] { env.writeSettings({{"appearance", "brannoc-light"}}); }, "its launch changed since it started"},
  };
  // Each round stops two apps: the one started ahead, when the open does not fit, and the opened
  // session, at the end of the round. With two runs a round as well, the two cases make four runs.
  int stops = 0;
  for (const Case& c : cases) {
    startAhead();
    c.between();
    StartSessionRequest r = request();
    c.change(r);
    auto h = svc->StartSession(Background(), r);
    ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    // The unfit app may be stopped after StartSession has returned, so its log line is waited for
    // before the stops are counted.
    waitLogged("start ahead: stopped project " + projectID + "'s app: " + c.reason);
    EXPECT_EQ(testRunner->stops(), ++stops) << c.name;
    ASSERT_EQ(svc->ListSessions().size(), 1u) << c.name;
    EXPECT_EQ(svc->ListSessions()[0].SessionID, h->SessionID) << c.name;
    ASSERT_TRUE(svc->StopSession(Background(), h->SessionID));
    ++stops;
    ServicePeer::setRunners(*svc, {{"managed", managed}, {"test", testRunner}});
  }
  EXPECT_EQ(testRunner->runs(), 4);
}

TEST_F(PrestartTest, WithoutAWarmRuntimeOrAnInstalledAppNothingStartsAhead) {
  struct Case {
    std::string name;
    std::function<void(Service&)> prepare;
    std::string reason;
  };
  // Taking the app off the shared test runner lasts beyond its own round, since the loop resets
  // only the managed runner's flags; that case therefore has to stay last.
  const std::vector<Case> cases = {
      {"the warm-up did not act",
       [this](Service& s) {
         managed->acts = false;
         managed->ready = false;
         s.WarmRuntime();
       },
       "the runtime isn't running"},
      {"the warm-up failed",
       [this](Service& s) {
         managed->succeeds = false;
         managed->ready = false;
         s.WarmRuntime();
       },
       "the runtime isn't running"},
      {"no warm-up in time", [](Service& s) { ServicePeer::setPrestartTiming(s, 100ms, kPrestartUnusedFor); },
       "the runtime didn't start within 100ms of Tavrel opening"},
      {"the app is not installed",
       [this](Service& s) {
         (void)testRunner->RemoveCapsule(Background(), *s.catalogSnapshot().Require("document-tavrel"));
         s.WarmRuntime();
       },
       "Document Tavrel isn't on this computer yet, and a start ahead never downloads"},
  };
  for (const Case& c : cases) {
    managed->acts = true;
    managed->succeeds = true;
    managed->ready = true;
    // A fresh service for each case, so the outcome of an earlier warm-up does not carry over.
    std::shared_ptr<Service> s = New();
    ServicePeer::setRunners(*s, {{"managed", managed}, {"test", testRunner}});
    const std::string notStarted = "start ahead: project " + projectID + " not started: " + c.reason;
    const int before = logged(notStarted);
    c.prepare(*s);
    // Accepted even though nothing will start: these reasons come up later, in the background, so
    // they reach the log and not the result.
    ASSERT_TRUE(s->PrestartSession(request()).Starting) << c.name;
    waitLogged(notStarted, before);
    EXPECT_EQ(testRunner->runs(), 0) << c.name;
    // Nothing is left started ahead: the next one is taken.
    EXPECT_NE(s->PrestartSession(request()).Reason, "an app is started ahead already") << c.name;
    // Ends the start that the check above may just have begun, before the next round counts runs
    // and log lines.
    s->state().stopAnyPrestart("test over");
  }
}

// A run begun on a fresh runtime root: the warm-up finds no machine to
// start, and the first launch sets the runtime up. From then on, apps are
// started ahead as on any other run.
TEST_F(PrestartTest, ARuntimeSetUpAfterAWarmUpThatDidNotActStartsAhead) {
  managed->acts = false;
  managed->ready = false;
  svc->WarmRuntime();
  const std::string notStarted = "start ahead: project " + projectID + " not started: the runtime isn't running";
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  waitLogged(notStarted);
  EXPECT_EQ(testRunner->runs(), 0);

  managed->ready = true;  // set up by the user's first launch
  const std::string running =
      "start ahead: project " + projectID + "'s app is running, waiting up to 10m0s to be opened";
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  waitLogged(running);
  EXPECT_EQ(testRunner->runs(), 1);
  // Still the one line from the first try, so the second try was not turned down on its way to
  // running.
  EXPECT_EQ(logged(notStarted), 1);
  auto h = svc->StartSession(Background(), request());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(testRunner->runs(), 1);  // the app started ahead
}

TEST_F(PrestartTest, AnUnusedAppIsStoppedAfterItsTime) {
  ServicePeer::setPrestartTiming(*svc, kPrestartWarmWait, 200ms);
  svc->WarmRuntime();
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  // The unused time of 200 ms stands in the reason, and no open or change is needed to set off the
  // stop.
  waitLogged("start ahead: stopped project " + projectID + "'s app: unused for 200ms");
  EXPECT_EQ(testRunner->stops(), 1);
  auto h = svc->StartSession(Background(), request());
  ASSERT_TRUE(h) << h.error().message();
  // The start ahead was the first run; with its app stopped, the open has to launch its own.
  EXPECT_EQ(testRunner->runs(), 2);
}

TEST_F(PrestartTest, ChangesToTheProjectStopTheAppFirst) {
  // Taken before the first start ahead, so that the restore case has something to go back to and
  // making it does not meet a running app.
  auto snap = svc->CreateSnapshot(Background(), projectID, "before");
  ASSERT_TRUE(snap) << snap.error().message();
  const std::string extra = env.dir() / "extra.txt";
  ASSERT_TRUE(WriteFileAtomic(extra, "x", 0600));
  struct Case {
    std::string reason;
    std::function<Status()> change;
  };
  // Each case needs the project the one before it left, so the deletion comes last.
  const std::vector<Case> cases = {
      {"a file is being added to its project",
       [&] {
         auto p = svc->ImportProjectFile(Background(), projectID, extra);
         return p ? OK() : Status(p.error());
       }},
      {"a restore point is being restored",
       [&] {
         auto p = svc->RestoreSnapshot(Background(), projectID, snap->ID);
         return p ? OK() : Status(p.error());
       }},
      {"its project is being deleted", [&] { return svc->DeleteProject(Background(), projectID); }},
  };
  int stops = 0;
  for (const Case& c : cases) {
    startAhead();
    Status st = c.change();
    ASSERT_TRUE(st) << c.reason << ": " << st.error().message();
    // Stopped before the change returned.
    EXPECT_EQ(testRunner->stops(), ++stops) << c.reason;
    EXPECT_TRUE(logged("start ahead: stopped project " + projectID + "'s app: " + c.reason)) << c.reason;
  }
  EXPECT_FALSE(svc->GetProject(projectID));
}

// A restore while the app started ahead is still launching: the start
// ahead is dropped first (its launch ends, its app is stopped), so its
// launch does not refuse the restore.
TEST_F(PrestartTest, ARestoreDuringTheStartAheadStopsItAndRestores) {
  auto snap = svc->CreateSnapshot(Background(), projectID, "before");
  ASSERT_TRUE(snap) << snap.error().message();
  svc->WarmRuntime();
  testRunner->holdRuns = true;
  ASSERT_TRUE(svc->PrestartSession(request()).Starting);
  // The restore has to meet a launch that is really under way, not one still waiting to begin.
  waitUntil([&] { return testRunner->inRun() == 1; });
  auto restoring = std::async(std::launch::async, [&] { return svc->RestoreSnapshot(Background(), projectID, snap->ID); });
  // Gives the restore time to come up against the held launch before that launch is let go.
  std::this_thread::sleep_for(50ms);
  testRunner->holdRuns = false;
  auto restored = restoring.get();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(testRunner->stops(), 1);
  EXPECT_TRUE(logged("start ahead: stopped project " + projectID + "'s app: a restore point is being restored"))
      << logs.Text();
}

// The home screen reads the runtime again once the warm-up started it.
TEST_F(PrestartTest, TheStatusReadRightAfterTheWarmUpSaysReady) {
  struct ColdRunner : WarmingRunner {
    std::atomic<bool> up{false};
    // Follows `up`, which only the warm-up sets, so the runtime counts as stopped until
    // WarmRuntime has been called.
    runner::RuntimeStatus EnsureReady(const Context&, const catalog::Capsule&) override {
      return up ? runner::Ready("managed", "ready") : runner::NotRunning("managed", "machine stopped");
    }
    runner::WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule& c) override {
      up = true;
      return WarmingRunner::WarmRuntime(ctx, c);
    }
  };
  auto cold = std::make_shared<ColdRunner>();
  ServicePeer::setRunners(*svc, {{"managed", cold}});
  auto managedReady = [&] { return svc->AppState(Background()).RuntimeStatus.at(0).Ready; };
  // This first read matters: if its answer were kept and used again, the read after the warm-up
  // would still say not ready.
  ASSERT_FALSE(managedReady());
  svc->WarmRuntime();
  ASSERT_TRUE(cold->up);
  EXPECT_TRUE(managedReady());
}

TEST_F(PrestartTest, QuittingStopsTheWarmUpAndTheAppStartedAhead) {
  startAhead();
  ASSERT_TRUE(svc->Shutdown(Background()));
  EXPECT_EQ(testRunner->stops(), 1);
  EXPECT_TRUE(logged("start ahead: stopped project " + projectID + "'s app: Tavrel is quitting"));

  // A warm-up under way is cancelled by the quit.
  std::shared_ptr<Service> s = New();
  ServicePeer::setRunners(*s, {{"managed", managed}});
  managed->hold = true;
  std::thread warm([&] { s->WarmRuntime(); });
  // startAhead made the first warm-up on this same runner, so the second is the one held here.
  waitUntil([&] { return managed->warmups == 2; });
  ASSERT_TRUE(s->Shutdown(Background()));
  // `hold` is still true, so the thread can end only because the quit cancelled the warm-up's
  // context.
  warm.join();
}

TEST_F(PrestartTest, TheWarmUpStartsOnlyTavrelsOwnExistingRuntime) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    int warmups;
    std::string log;  // "" : nothing logged
  };
  catalog::Catalog withoutDocument;
  withoutDocument.Capsules = {writerRelease('a', "v1.0.0")};
  // A copy of the catalog, kept so that a later case can put the document app back.
  const catalog::Catalog inUse = svc->catalogSnapshot();
  // The cases build on one another: each prepares only what differs from the state the one before
  // left, so their order can't change freely.
  const std::vector<Case> cases = {
      {"another runner chosen", [&] { env.writeSettings({{"provider", "host-podman"}}); }, 0, ""},
      {"no document app",
       [&] {
         env.writeSettings({{"provider", "managed"}});
         ServicePeer::setCatalog(*svc, withoutDocument);
       },
       0, "runtime: not started as Tavrel opened: "},
      {"no machine yet",
       [&] {
         ServicePeer::setCatalog(*svc, inUse);
         managed->acts = false;
       },
       1, ""},
      {"the machine did not start",
       [&] {
         managed->acts = true;
         managed->succeeds = false;
       },
       1, "runtime: start as Tavrel opened did not finish (unavailable): the machine did not boot"},
      {"started", [&] { managed->succeeds = true; }, 1, "runtime: started as Tavrel opened, in 0s"},
  };
  for (const Case& c : cases) {
    c.prepare();
    const int before = managed->warmups;
    // Only lines added after this point are searched, and `said` ends up with the last one that
    // starts with "runtime: ".
    const size_t lines = logs.Lines().size();
    svc->WarmRuntime();
    EXPECT_EQ(managed->warmups - before, c.warmups) << c.name;
    std::string said;
    const std::vector<std::string> all = logs.Lines();
    for (size_t i = lines; i < all.size(); ++i) {
      if (all[i].starts_with("runtime: ")) said = all[i];
    }
    if (c.log.empty()) {
      EXPECT_EQ(said, "") << c.name;
    } else {
      EXPECT_TRUE(said.starts_with(c.log)) << c.name << ": " << said;
    }
  }
}

TEST_F(PrestartTest, ASetupOfTheRuntimeWaitsForTheWarmUp) {
  managed->hold = true;
  std::thread warm([&] { svc->WarmRuntime(); });
  // Setup must not start before the warm-up is under way, or there would be nothing for it to wait
  // for.
  waitUntil([&] { return managed->warmups == 1; });
  std::atomic<bool> setUp{false};
  std::thread setup([&] {
    (void)svc->SetupRuntime(Background(), "document-tavrel", "managed");
    setUp = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(setUp);
  managed->hold = false;
  warm.join();
  // The join returns only if the setup goes on once the warm-up is over, so it tests the end of
  // the wait as well.
  setup.join();
  EXPECT_TRUE(setUp);
}

// A quit while an app is being started ahead ends that start within the
// quit's time: the start is cancelled, and one that does not give up is
// left behind once the time is over.
TEST_F(PrestartTest, AQuitDuringTheStartAheadEndsItWithinTheQuitsTime) {
  for (const bool givesUp : {true, false}) {
    SCOPED_TRACE(givesUp ? "the launch gives up when cancelled" : "the launch holds on");
    ServiceEnv env;
    auto svc = New();
    auto managed = std::make_shared<WarmingRunner>();
    auto runner = std::make_shared<LaunchRunner>("test");
    ServicePeer::setRunners(*svc, {{"managed", managed}, {"test", runner}});
    auto p = svc->CreateProject(Background(), {.Name = "Q", .CapsuleID = "document-tavrel"});
    ASSERT_TRUE(p);
    runner->install(*svc->catalogSnapshot().Require("document-tavrel"));
    (givesUp ? runner->holdUntilCancelled : runner->holdRuns) = true;
    svc->WarmRuntime();
    StartSessionRequest req;
    req.ProjectID = p->ID;
    req.Provider = "test";
    ASSERT_TRUE(svc->PrestartSession(req).Starting);
    waitUntil([&] { return runner->inRun() == 1; });

    // 60 s is more than a launch that gives up needs, so that quit should end well before its
    // limit; the launch that holds on makes the quit use up its 1 s.
    auto [ctx, cancel] = WithTimeout(Background(), givesUp ? 60s : 1s);
    auto quit = std::async(std::launch::async, [&, ctx = ctx] { return svc->Shutdown(ctx); });
    // 30 s lies below the 60 s limit, so in the first case a quit that merely ran out its time
    // would fail here.
    const bool ended = quit.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (givesUp) {
      // The quit's own time was not used up, so the launch ended by being cancelled.
      EXPECT_FALSE(ctx.Done());
      EXPECT_EQ(runner->inRun(), 0);
    }
    // Lets the launch that was left behind finish, so it is not held while the service and runners
    // are torn down.
    runner->holdRuns = false;
    quit.wait();
    cancel();
  }
}

// A quit that comes before the warm-up began keeps it from beginning.
TEST_F(PrestartTest, AWarmUpAfterTheQuitDoesNothing) {
  ASSERT_TRUE(svc->Shutdown(Background()));
  svc->WarmRuntime();
  EXPECT_EQ(managed->warmups, 0);
}

}  // namespace
}  // namespace tavrel::service
