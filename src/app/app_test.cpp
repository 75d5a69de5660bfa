#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/single_instance.h"
#include "app/version.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/thread.h"
#include "runner/test_runner.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"


namespace tavrel::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// ---- Product version ----

TEST(ProductVersion, OnlyCanonicalVersionsPass) {
  struct Case {
    std::string version;
    bool ok;
  };
  // Of everything that may follow the three numbers, only a pre-release suffix passes. Build
  // metadata after a plus is refused although semantic versioning allows it, as are a leading v
  // and a two-part number.
  for (const Case& c : std::vector<Case>{{"0.1.8", true},
                                         {"0.1.8-rc.1", true},
                                         {"0.1", false},
                                         {"v0.1.8", false},
                                         {"0.1.8+build5", false},
                                         {"0.1.8+1", false},
                                         {"", false}}) {
    // The version is spliced in unescaped, which works because no case holds a quote or a
    // backslash.
    std::string doc = R"({"info": {"productName": "Brannoc Tavrel", "productVersion": ")" + c.version + R"("}})";
    auto v = productVersion(doc);
    EXPECT_EQ(v.ok(), c.ok) << c.version;
    if (c.ok) {
      EXPECT_EQ(*v, c.version);
    } else {
      // The message quotes the refused value back, so the empty case has to end in
      // info.productVersion "" is not a semantic version.
      EXPECT_EQ(v.error().message(), "the project document tavrel-project.json: its info.productVersion \"" +
                                         c.version + "\" is not a semantic version");
    }
  }
  // Truncated JSON fails in the parser, before there is a version to judge, so the message has
  // another prefix. Only the prefix is compared, as the rest depends on the parser's wording.
  auto broken = productVersion("{\"info\": ");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("read the project document tavrel-project.json: "));
  // An info that is a string instead of an object has to come back as an error value, not as an
  // exception from the lookup inside it.
  EXPECT_FALSE(productVersion(R"({"info": "0.1.8"})"));
}

TEST(ProductVersion, TheEmbeddedDocument) {
  // A release that raises the version has to change this literal, and with it the 0.1.8 that the
  // Program tests expect in the log and in the bridge's AppVersion answer.
  EXPECT_EQ(ProductVersion(), "0.1.8");
  auto doc = ParseJson(ProjectDocument());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["info"]["productName"], "Brannoc Tavrel");
  // The count belongs to the table in the next test, which has one row for each association.
  EXPECT_EQ((*doc)["info"]["fileAssociations"].size(), 15u);
}

// ---- The desktop entry ----

std::string sourceFile(const std::string& rel) {
  // Falls back to the working directory when the variable is unset. An unreadable file gives an
  // empty string, so a wrong root shows up as a failed content check in the caller and not as an
  // error here.
  const char* root = ::getenv("TAVREL_SOURCE_DIR");
  return ReadFile(std::string(root != nullptr ? root : ".") + "/" + rel).value_or("");
}

TEST(DesktopEntry, OpensEveryFileAssociation) {
  // The MIME type of each extension that the project document associates.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"brannoc-3d", "application/x-brannoc-3d"},
      {"blend", "application/x-blender"},
      {"brannoc-image", "application/x-brannoc-image"},
      {"xcf", "image/x-xcf"},
      {"svg", "image/svg+xml"},
      {"brannoc-paint", "application/x-brannoc-paint"},
      {"kra", "application/x-krita"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"odg", "application/vnd.oasis.opendocument.graphics"},
      {"pdf", "application/pdf"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  auto doc = ParseJson(ProjectDocument());
  ASSERT_TRUE(doc);
  const Json& associations = (*doc)["info"]["fileAssociations"];
  ASSERT_EQ(associations.size(), types.size());
  const std::string entry = sourceFile("packaging/linux/brannoc-tavrel.desktop");
  const std::string mimeInfo = sourceFile("packaging/linux/brannoc-tavrel-mime.xml");
  // %F is the desktop entry code for a list of files, so several files picked together can reach a
  // single launch.
  ASSERT_THAT(entry, HasSubstr("Exec=tavrel %F\n"));
  // Row i is compared with association i, so a new association has to go in the same place in the
  // table and in the project document.
  for (size_t i = 0; i < types.size(); ++i) {
    const auto& [ext, mime] = types[i];
    EXPECT_EQ(associations[i]["ext"], ext);
    // The semicolon ends an entry in the MIME list. Searching with it keeps a type from being
    // found inside a longer one that merely starts the same way, and also demands it after the
    // last entry.
    EXPECT_NE(entry.find(mime + ";"), std::string::npos) << ext;
    // Five rows have this prefix: brannoc-3d, blend, brannoc-image, brannoc-paint and kra. For
    // these the MIME package has to define the type and tie the extension to it; image/x-xcf does
    // not match the prefix and is not looked up there.
    if (mime.starts_with("application/x-")) {
      EXPECT_THAT(mimeInfo, HasSubstr("<mime-type type=\"" + mime + "\">")) << ext;
      EXPECT_THAT(mimeInfo, HasSubstr("<glob pattern=\"*." + ext + "\"/>")) << ext;
    }
  }
}

TEST(DesktopEntry, TheInstallCommandQuotesTheProgramsPath) {
  TempDir dir;
  // The folder name combines a space, a dollar sign, double quotes and a percent sign, each of
  // which means something in an Exec line unless it is quoted or escaped.
  const std::string program = dir / "odd $dir \"100%\"/tavrel";
  ASSERT_TRUE(MakeDirs(path::Dir(program), 0700));
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\n", 0700));
  // Sends the installed entry and MIME package into the temporary folder, so the developer's own
  // application menu stays as it is.
  ScopedEnv data("XDG_DATA_HOME", dir / "share");
  const char* root = ::getenv("TAVREL_SOURCE_DIR");
  // A std::string cannot be built from a null pointer, so an unset variable has to end the test
  // here; there is no fallback as in sourceFile.
  ASSERT_NE(root, nullptr);
  Command c;
  c.program = "bash";
  c.args = {std::string(root) + "/scripts/install-desktop-entry", program};
  RunOutput r = RunCommand(Background(), c);
  ASSERT_FALSE(r.error) << r.stdErr;
  const std::string entry = ReadFile(dir / "share/applications/brannoc-tavrel.desktop").value_or("");
  // Two layers of escaping add up. Inside the quoted argument a dollar sign or a quote takes a
  // backslash, and a string value in a desktop file doubles that backslash, so $dir stands in the
  // file as \\$dir. The percent sign is doubled for another reason: a single one would begin a
  // field code, so 100% becomes 100%%.
  EXPECT_THAT(entry, HasSubstr("\nExec=\"" + (dir / "odd \\\\$dir \\\\\"100%%\\\\\"/tavrel") + "\" %F\n"));
  EXPECT_TRUE(PathExists(dir / "share/mime/packages/brannoc-tavrel.xml"));

  // The removal is not told the program's path, so it has to find the entry from the data folder
  // alone.
  c.args = {std::string(root) + "/scripts/install-desktop-entry", "--remove"};
  r = RunCommand(Background(), c);
  ASSERT_FALSE(r.error) << r.stdErr;
  EXPECT_FALSE(PathExists(dir / "share/applications/brannoc-tavrel.desktop"));
}

// ---- Arguments ----

TEST(Modes, OnlyAnExactFirstArgumentSelectsAMode) {
  std::ostringstream out;
  // The cases are no argument, a value glued to the flag, the flag in second place and other
  // letter case. A looser match would remove the runtime when the user only meant to open files.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--remove-runtime=1"}, {"/tmp/x.odt", "--remove-runtime"}, {"--Remove-Runtime"}}) {
    EXPECT_FALSE(runRemoveRuntimeIfRequested(args, out).handled);
  }
  // The mode's name needs both dashes, although the flags after it are accepted with one, as
  // -capsule is in the last test.
  EXPECT_FALSE(runHeadlessIfRequested({"-headless-managed-smoke"}, out).handled);
  EXPECT_EQ(out.str(), "");
}

TEST(DesktopOpens, OnlyAbsolutePathsOfExistingFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a.odt", "x", 0600));
  ASSERT_TRUE(MakeDirs(dir / "folder", 0700));
  DesktopOpens opens;
  // There is no working directory to resolve against, so the relative a.odt is dropped even though
  // a file of that name exists in the folder. The flags are not absolute paths, folder is a
  // directory and missing.odt does not exist, which leaves one of the six arguments.
  openFilesFromArgs(opens, {"--remove-runtime=1", dir / "a.odt", "a.odt", dir / "folder", dir / "missing.odt",
                            "--remove-runtime"});
  EXPECT_THAT(opens.pending(), ElementsAre(dir / "a.odt"));
}

// ---- The App ----

class AppTest : public ::testing::Test {
 protected:
  // Declared first because the members below build their values from it. Members are destroyed in
  // reverse order, so the folder outlives the variables that name it.
  TempDir dir_;
  ScopedEnv settings_{"TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"};
  ScopedEnv projects_{"TAVREL_PROJECT_ROOT", dir_ / "projects"};
  ScopedEnv runtime_{"TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"};
  ScopedEnv dev_{"TAVREL_ENABLE_DEV_PROVIDERS", "1"};
  ScopedEnv catalogCache_{"TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"};
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  ScopedEnv kovaro_{"TAVREL_KOVARO_BOOTSTRAP_URL", ""};
};

TEST_F(AppTest, SecondLaunchQueuesItsFilesAndShowsTheWindowOnceStarted) {
  ASSERT_TRUE(WriteFileAtomic(dir_ / "doc.odt", "x", 0600));
  auto app = NewApp();
  int shown = 0;
  const auto show = [&shown] { ++shown; };

  // A launch may arrive while the first instance is still being built. Its files have to be kept
  // until startup, while show must not be called, since there is nothing to bring forward yet.
  app->onSecondInstanceLaunch({dir_ / "doc.odt"}, "/", show);
  EXPECT_EQ(shown, 0);  // no window yet
  EXPECT_FALSE(app->desktop().isReady());

  auto [shellCtx, cancel] = WithCancel(Background());
  app->startup(shellCtx);
  EXPECT_TRUE(app->desktop().isReady());
  // The relative name resolves against the second launch's directory to the file queued before,
  // and the folder is skipped, so the queue still holds one entry. This time show runs, which
  // makes the count 1.
  app->onSecondInstanceLaunch({"doc.odt", dir_.path()}, dir_.path(), show);
  EXPECT_EQ(shown, 1);
  EXPECT_THAT(app->desktop().pending(), ElementsAre(dir_ / "doc.odt"));
  cancel();
  // The App's context derives from the one given to startup, so cancelling the shell's context has
  // to end it too.
  EXPECT_TRUE(app->context().Done());
  // The welcome's country question started in the background; it has no
  // address to ask here, so the user would be asked.
  EXPECT_TRUE(app->service().state().analyticsNeedConsent(Background()));
}

// The events the page would get.
class RecordedEvents : public EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    // The health watch emits in the background while the test thread keeps asking first(), so both
    // take the lock.
    std::lock_guard lock(mu_);
    // The name arrives as a view that need not outlive the call, so it is stored as a string of
    // its own.
    events_.emplace_back(std::string(name), payload);
  }
  // Gives the earliest event of that name as a copy, which stays valid when events_ grows after
  // the lock is released. An empty result means that none has come yet, so a waiting loop can use
  // it as its condition.
  std::optional<Json> first(const std::string& name) {
    std::lock_guard lock(mu_);
    for (const auto& [n, payload] : events_) {
      if (n == name) return payload;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(AppTest, SessionNewsReachesThePageAsEvents) {
  auto capsule = fakeworker::FakeWorker::Start().value();
  // The same answer is given to every poll, so it does not matter how many polls happen before the
  // watch is stopped.
  capsule->On("GET", "/agent/health")
      .Always(fakeworker::Reply::Json(200, {{"appState", {{"state", "idle"}}}, {"sessionPhase", "running"}}));
  auto app = NewApp();
  auto events = std::make_shared<RecordedEvents>();
  auto attached = app->events().Attach(events);
  auto [shellCtx, cancel] = WithCancel(Background());
  app->startup(shellCtx);

  session::Handle h;
  h.SessionID = "tavrel-s1";
  h.SessionToken = "tv_0123456789abcdef0123456789abcdef";
  h.AgentHealthURL = capsule->URL() + "/agent/health";
  app->service().state().announceSessionPageOpen("proj_1", "document-tavrel", h);
  // Read without waiting: the announcement has to have reached the sink by the time the call
  // returns, unlike the health event further down.
  std::optional<Json> opened = events->first("tavrel:session-page-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["projectId"], "proj_1");
  EXPECT_EQ((*opened)["capsuleId"], "document-tavrel");
  EXPECT_EQ((*opened)["handle"]["sessionId"], "tavrel-s1");
  // The handle given to the announcement carries a session token that must not reach the page.
  // Searching the whole serialised payload for the token's prefix finds it under whatever key it
  // might stand.
  EXPECT_EQ(opened->dump().find("tv_"), std::string::npos);

  // The first poll comes one interval (3 s) after the watch of the
  // registered session starts.
  service::ServicePeer::registerSession(app->service(), h);
  app->service().state().startHealthWatch({}, h);
  std::optional<Json> health;
  // At most 1000 rounds of 10 ms, about 10 s, which leaves room for the 3 s interval and a slow
  // machine. The assignment in the condition keeps the event that ends the loop.
  for (int i = 0; i < 1000 && !(health = events->first("tavrel:session-health")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(health);
  // Comparing the text fixes the order of the keys as well as their values. The worker's nested
  // appState.state arrives flattened as appState, and the session's id is added so that the page
  // knows whom it concerns.
  EXPECT_EQ(health->dump(), R"({"sessionId":"tavrel-s1","appState":"idle","sessionPhase":"running"})");
  // Undone in the reverse order of the set-up: the watch stops before the session it polls for is
  // forgotten.
  app->service().state().stopHealthWatch("tavrel-s1");
  service::ServicePeer::forgetSession(app->service(), "tavrel-s1");
  cancel();
}

TEST_F(AppTest, ShutdownSucceedsQuietly) {
  auto app = NewApp();
  std::ostringstream err;
  // The App was not started, so shutdown has to work without a startup before it.
  app->shutdown(Background(), err);
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(app->shutdownOverran());
}

// A runtime whose shutdown ignores its deadline.
class StuckRuntime : public runner::TestRunner, public runner::RuntimeShutdownRunner {
 public:
  // The context is left unnamed and is not looked at, so neither a cancel nor an expired deadline
  // ends the loop; release alone does.
  Status ShutdownRuntime(const Context&) override {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Returned long after the caller has given up, which is why the test expects the deadline's
    // message and not this one.
    return Error("gave up");
  }
  // Atomic because the test sets it while the shutdown loop reads it on another thread.
  std::atomic<bool> release{false};
};

TEST_F(AppTest, ShutdownThatOverrunsItsBudgetIsReportedAndLeftBehind) {
  auto app = NewApp();
  // Held through a shared pointer that the runners hold as well, since the shutdown left behind
  // may still be inside the runtime when this test's own pointer goes.
  auto stuck = std::make_shared<StuckRuntime>();
  service::ServicePeer::setRunners(app->service(), {{"managed", stuck}});
  std::ostringstream err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app->shutdownWithin(std::chrono::milliseconds(100), err));
  EXPECT_TRUE(app->shutdownOverran());
  // The budget is 100 ms; the wide limit of 5 s shows that the call did not wait for the runtime,
  // without failing on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(err.str(), "Tavrel shutdown cleanup failed: context deadline exceeded\n");
  stuck->release = true;
}

// A runtime whose shutdown fails at once.
class FailingRuntime : public runner::TestRunner, public runner::RuntimeShutdownRunner {
 public:
  Status ShutdownRuntime(const Context&) override { return Error("the engine did not answer"); }
};

// A shutdown that did not finish its work ends the program with a failure;
// one that did, with success.
TEST_F(AppTest, TheProgramFailsWhenItsShutdownDidNotFinish) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "clean");
    std::ostringstream err;
    // The callback gets the App that Main built and returns OK in both rounds, so the exit code 1
    // in the failing round can come only from what the shutdown left unfinished.
    const int code = Main({}, [&](App& app) -> Status {
      if (fails) service::ServicePeer::setRunners(app.service(), {{"managed", std::make_shared<FailingRuntime>()}});
      app.shutdown(Background(), err);
      return OK();
    });
    EXPECT_EQ(code, fails ? 1 : 0) << err.str();
    EXPECT_EQ(err.str().empty(), !fails) << err.str();
  }
}

// A runtime that records its shutdown.
class RecordingRuntime : public runner::TestRunner, public runner::RuntimeShutdownRunner {
 public:
  Status ShutdownRuntime(const Context&) override {
    ++shutdowns;
    return OK();
  }
  // Atomic because a shutdown normally runs on a thread of its own, not on the one that reads the
  // count.
  std::atomic<int> shutdowns{0};
};

// With no thread to be had, the quit runs on the caller's own: the runtime
// is still shut down and nothing is thrown.
TEST_F(AppTest, AShutdownWhoseTaskCannotStartRunsInPlace) {
  auto app = NewApp();
  auto runtime = std::make_shared<RecordingRuntime>();
  service::ServicePeer::setRunners(app->service(), {{"managed", runtime}});
  // A scope guard: thread starts are refused while it lives. The destructor clears the hook, which
  // is global to the process; left in place, it would refuse threads to the tests that run
  // afterwards.
  struct refusal {
    refusal() { threadstart::SetRefusal([] { return true; }); }
    ~refusal() { threadstart::SetRefusal(nullptr); }
  };
  // The deadlines' own timer runs from the program's start.
  (void)WithTimeout(Background(), std::chrono::seconds(1));
  std::ostringstream err;
  bool finished = false;
  {
    // The surrounding block lifts the refusal as soon as the shutdown returns, before the checks
    // and before the App is destroyed.
    refusal noThreads;
    finished = app->shutdownWithin(std::chrono::seconds(20), err);
  }
  EXPECT_TRUE(finished) << err.str();
  EXPECT_EQ(err.str(), "");
  // Exactly one: the refused thread must not lose the shutdown, and running it in place must not
  // repeat it.
  EXPECT_EQ(runtime->shutdowns.load(), 1);
}

// A warm-up that ends a little after it is cancelled.
class SlowWarmer : public runner::TestRunner, public runner::RuntimeWarmingRunner {
 public:
  runner::WarmedRuntime WarmRuntime(const Context& ctx, const catalog::Capsule&) override {
    began = true;
    // Waits for the cancel, at most 2000 rounds of 5 ms, about 10 s, so a cancel that does not
    // come lets the warm-up end by itself.
    for (int i = 0; i < 2000 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The 300 ms after the cancel are what the test measures: a shutdown that cancelled without
    // waiting would return while ended is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ended = true;
    return {};
  }
  std::atomic<bool> began{false}, ended{false};
};

// The quit cancels the warm-up started with the window and waits for its
// end: nothing of it runs on (or holds the service) past the shutdown.
TEST_F(AppTest, ShutdownWaitsForTheWarmUpItCancels) {
  auto svc = service::New();
  auto warmer = std::make_shared<SlowWarmer>();
  // The runner has to be in place before startup, because startup begins the warm-up with the
  // runners it finds.
  service::ServicePeer::setRunners(*svc, {{"managed", warmer}});
  auto app = std::make_unique<App>(svc);
  app->startup(Background());
  // The shutdown may come only once the warm-up is under way; otherwise there might be nothing to
  // cancel and the test would prove nothing.
  for (int i = 0; i < 2000 && !warmer->began; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(warmer->began);
  std::ostringstream err;
  EXPECT_TRUE(app->shutdownWithin(std::chrono::seconds(20), err)) << err.str();
  EXPECT_TRUE(warmer->ended);
  app.reset();
  // With the App gone, svc is the one owner that may remain. A higher count means that some
  // background task still holds the service.
  EXPECT_EQ(svc.use_count(), 1);
}

// ---- One Tavrel per data folder ----

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  TempDir dir;
  auto first = ClaimInstance(dir / "data", {"--ignored"}, "/");
  ASSERT_TRUE(first) << first.error().message();
  // Success has two forms: a set pointer means that this launch now holds the folder, an empty one
  // that its arguments went to the launch that holds it.
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/tavrel.sock").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Mode 0600 keeps the machine's
  // other users from handing files to this Tavrel.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second launch waits until the first answers, even when it starts
  // answering only later (its service is still being built).
  std::vector<std::string> gotArgs;
  std::string gotDir;
  // Serving starts 200 ms late and on another thread because the claim below blocks this one until
  // it is answered.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*first)->Serve([&](const std::vector<std::string>& args, const std::string& workDir) {
      gotArgs = args;
      gotDir = workDir;
    });
  });
  // The arguments hold a space, a flag and letters outside ASCII: they have to arrive with their
  // borders and bytes unchanged, with nothing filtered out on the way.
  auto second = ClaimInstance(dir / "data", {"/tmp/a b.odt", "--x", "ünïcode.kra"}, "/home/someone");
  // Joined before the first ASSERT that could leave the test, since destroying a thread that is
  // still joinable ends the process. The thread also uses first, which is reset further down.
  later.join();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_THAT(gotArgs, ElementsAre("/tmp/a b.odt", "--x", "ünïcode.kra"));
  EXPECT_EQ(gotDir, "/home/someone");

  // Once the first has gone, the next launch is the first again.
  first->reset();
  auto next = ClaimInstance(dir / "data", {}, "/");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(*next);
}

TEST(SingleInstance, AFirstThatDoesNotAnswerIsAnError) {
  TempDir dir;
  auto first = ClaimInstance(dir / "data", {}, "/");
  ASSERT_TRUE(first && *first);
  // The first holds the folder but does not call Serve, so no answer comes. The last argument cuts
  // the wait to 300 ms.
  auto second = ClaimInstance(dir / "data", {"/tmp/x.odt"}, "/", std::chrono::milliseconds(300));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "Tavrel is already running but did not answer: the other side sent nothing in time");
}

// The headless harness never works on a data folder a running Tavrel
// holds: it would settle that Tavrel's session records.
TEST(SingleInstance, TheHarnessRefusesAFolderARunningTavrelHolds) {
  TempDir dir;
  ScopedEnv settings("TAVREL_SETTINGS_PATH", dir / "data/settings.json");
  auto first = ClaimInstance(dir / "data", {}, "/");
  ASSERT_TRUE(first && *first);
  // Unlike ClaimInstance, this has no arguments to hand over, so a folder that is held is an error
  // and not an empty success.
  auto held = HoldInstanceLock(dir / "data");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "another Tavrel is running on " + (dir / "data"));
  // Flags it refuses are still refused as such, before the folder is looked at.
  ::testing::internal::CaptureStdout();
  // Exit code 2 stands for refused flags and leaves standard output empty. Code 1, further down,
  // stands for a run that was accepted and failed, and still prints its JSON result.
  EXPECT_EQ(Main({"--headless-managed-smoke", "--catalog-only"}), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // A run it would make ends at once with a failed result saying why.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Main({"--headless-managed-smoke", "-remote-access-smoke", "-catalog-only"}), 1);
  auto result = ParseJson(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_EQ((*result)["error"], "another Tavrel is running on " + (dir / "data"));

  first->reset();
  // The refusal has to end with its holder: once first is reset, the same call succeeds.
  EXPECT_TRUE(HoldInstanceLock(dir / "data"));
}

// ---- The program ----

// The program with the browser bridge, and the bridge's address and token
// once it serves.
struct BridgedProgram {
  Process process;
  // Both stay empty when the program did not start or left no readable bridge file, so a test
  // checks url before it makes a call.
  std::string url, token;

  // Calls a bound operation as the page does; the bridge's answer.
  Json call(const std::string& op, const Json& args) const {
    HttpRequest req;
    req.method = "POST";
    // The operation's path is appended as it stands, so the address in the bridge file has to end
    // in a slash.
    req.url = url + "__tavrel/call/" + op;
    // The arguments travel as a JSON array in the order the operation takes them; an operation
    // without arguments gets an empty array, not null.
    req.body = args.dump();
    // The fixture names a proxy in the environment, and calls to the bridge must not be sent
    // through it.
    req.use_environment_proxy = false;
    req.timeout = std::chrono::seconds(60);
    req.headers.Set("Authorization", "Bearer " + token);
    auto resp = HttpDo(Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    // A failed request or an unreadable answer becomes a JSON null, so the test goes on and fails
    // at its own check of the answer.
    return resp ? ParseJson(resp->body).value_or(Json()) : Json();
  }
};

class Program : public ::testing::Test {
 protected:
  // Made up front because several tests put files in it before the program has run.
  void SetUp() override { ASSERT_TRUE(MakeDirs(dir_ / "data", 0700)); }

  std::string data(const std::string& rel = "") const { return rel.empty() ? dir_ / "data" : dir_ / ("data/" + rel); }

  // Runs the program to its end, so it suits launches that quit by themselves. The child gets the
  // environment of this moment, so a variable that a test changes has to be set before the call.
  RunOutput run(std::vector<std::string> args) const {
    Command c;
    c.program = TAVREL_PROGRAM;
    c.args = std::move(args);
    return RunCommand(Background(), c);
  }

  // Starts the program, waits until it runs and returns it.
  Process start() const {
    Command c;
    c.program = TAVREL_PROGRAM;
    auto p = StartProcess(Background(), c, dir_ / "output.txt");
    EXPECT_TRUE(p) << p.error().message();
    // Waits up to 2000 rounds of 10 ms, about 20 s. Callers send a signal next, and without the
    // wait it could hit a program that is still starting and has not yet arranged to quit in
    // order.
    for (int i = 0; i < 2000 && output().find("runs without a window") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(output(), HasSubstr("runs without a window"));
    // A failed start gives an empty Process, which stopWith turns into an error, so callers need
    // no check of their own.
    return p ? *p : Process();
  }

  std::string output() const { return ReadFile(dir_ / "output.txt").value_or(""); }

  // Starts "tavrel --browser <args>" and waits until the bridge file
  // `info` names its address.
  BridgedProgram startBridged(const std::string& info, const std::vector<std::string>& args) const;

  // Sends the signal and gives the program's exit error once it has ended.
  static Error stopWith(const Process& p, int signal) {
    // A pid of 0 or below must not reach kill: 0 addresses the caller's whole process group and -1
    // every process it may signal, the test runner included.
    if (p.Pid() <= 0 || ::kill(p.Pid(), signal) != 0) return Error("the program is not running");
    // The limit of 60 s turns a program that ignores the signal into an error instead of a hanging
    // test. After an orderly end the exit error is empty, which is why callers expect it to be
    // false.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    ScopedCancel release(cancel);
    if (!p.Wait(ctx)) return Error("the program did not stop");
    return p.ExitError();
  }

  // A podman stand-in that records its arguments and answers as told.
  void podman(const std::string& body) const {
    ASSERT_TRUE(WriteFileAtomic(dir_ / "podman",
                                "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "podman-args.txt") + "'\n" + body + "\n",
                                0700));
  }

  TempDir dir_;
  ScopedEnv settings_{"TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"};
  ScopedEnv projects_{"TAVREL_PROJECT_ROOT", dir_ / "projects"};
  ScopedEnv runtime_{"TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"};
  ScopedEnv podmanBin_{"TAVREL_MANAGED_PODMAN_BIN", dir_ / "podman"};
  // The stand-in plays a Podman machine, as on Windows.
  ScopedEnv machineKind_{"TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine"};
  ScopedEnv catalogCache_{"TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"};
  ScopedEnv noProxy_{"HTTPS_PROXY", "http://127.0.0.1:9"};  // leaves the computer's setting alone
  // An empty optional unsets the variable, so a value in the developer's own environment does not
  // reach the program.
  ScopedEnv noHTTPProxy_{"HTTP_PROXY", std::nullopt};
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  ScopedEnv kovaro_{"TAVREL_KOVARO_BOOTSTRAP_URL", ""};
  // A loopback address, so what the program sends to its worker stays on this computer. A test
  // that wants to see the reports names a fake worker in settings.json.
  ScopedEnv worker_{"TAVREL_WORKER_URL", "http://127.0.0.1:9"};
  // The shell without a window (the window's own tests run under Xvfb).
  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv bridge_{"TAVREL_UI_BRIDGE", std::nullopt};
};

TEST_F(Program, RemoveRuntimeRemovesTheMachineAndTheRootAndLogsNothing) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime/runtime/bin", 0700));
  // This marker is what makes the folder removable: without it the removal is refused, as the
  // tests further down check.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/machine-image.json", "{}", 0600));
  podman("exit 0");
  RunOutput r = run({"--remove-runtime", "ignored"});
  EXPECT_FALSE(r.error) << r.stdErr;
  // Comparing the whole file also proves that podman was called once and for nothing else.
  EXPECT_EQ(ReadFile(dir_ / "podman-args.txt").value_or(""), "machine rm -f tavrel-runtime\n");
  EXPECT_FALSE(PathExists(dir_ / "runtime"));
  // Nothing of the log may appear in the data folder, so the mode has to be handled before logging
  // is set up.
  EXPECT_FALSE(PathExists(data("logs")));
}

TEST_F(Program, RemoveRuntimeOfAMachineAlreadyGoneSucceeds) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  // The message decides, not the code: RemoveRuntimeFailureExitsWithOne exits with the same 125
  // but complains of a busy machine, and there the removal fails.
  podman("echo 'Error: tavrel-runtime: VM does not exist' >&2; exit 125");
  RunOutput r = run({"--remove-runtime"});
  EXPECT_FALSE(r.error) << r.stdErr;
  EXPECT_FALSE(PathExists(dir_ / "runtime"));
}

TEST_F(Program, RemoveRuntimeRefusesAFolderThatIsNoRuntime) {
  // The marker is demanded for both kinds of machine. The second round finds the first round's
  // folder and letter still there, so MakeDirs has to accept a folder that exists.
  for (const char* machine : {"podman-machine", "computer"}) {
    ScopedEnv kind("TAVREL_MANAGED_RUNTIME_MACHINE", machine);
    ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
    ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/letter.txt", "mine", 0600));
    podman("exit 0");
    RunOutput r = run({"--remove-runtime"});
    EXPECT_EQ(ExitCodeOf(r.error), 1) << machine;
    EXPECT_EQ(r.stdErr, "remove Tavrel's runtime: " + (dir_ / "runtime") +
                            " is not Tavrel's runtime folder (it holds no .tavrel-runtime file), so nothing was removed\n");
    EXPECT_EQ(ReadFile(dir_ / "runtime/letter.txt").value_or(""), "mine");
    EXPECT_FALSE(PathExists(dir_ / "podman-args.txt")) << machine;  // podman was not even asked
  }
}

// A linked root would lose only the link, and a linked marker makes any
// folder look like the runtime's: both are refused before podman is asked.
TEST_F(Program, RemoveRuntimeRefusesALinkedRootOrMarker) {
  podman("exit 0");
  const std::string store = dir_ / "store";
  ASSERT_TRUE(MakeDirs(store + "/data", 0700));
  // The folder behind the link carries a real marker, so the link itself is the one reason left to
  // refuse.
  ASSERT_TRUE(WriteFileAtomic(store + "/.tavrel-runtime", "", 0600));
  ASSERT_EQ(::symlink(store.c_str(), (dir_ / "runtime").c_str()), 0);
  RunOutput linkedRoot = run({"--remove-runtime"});
  EXPECT_EQ(ExitCodeOf(linkedRoot.error), 1);
  EXPECT_EQ(linkedRoot.stdErr, "remove Tavrel's runtime: " + (dir_ / "runtime") +
                                   " is a symbolic link, not Tavrel's runtime folder, so nothing was removed\n");
  EXPECT_TRUE(IsDirectory(store + "/data"));
  // Lstat looks at the link and does not follow it, so this shows that the link was left in place
  // too.
  EXPECT_TRUE(Lstat(dir_ / "runtime").ok());
  ASSERT_EQ(::unlink((dir_ / "runtime").c_str()), 0);

  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/letter.txt", "mine", 0600));
  // The link leads to a regular file, so a check that followed links would accept it. The refusal
  // reads the same as for a marker that is missing.
  ASSERT_EQ(::symlink((dir_ / "runtime/letter.txt").c_str(), (dir_ / "runtime/.tavrel-runtime").c_str()), 0);
  RunOutput linkedMarker = run({"--remove-runtime"});
  EXPECT_EQ(ExitCodeOf(linkedMarker.error), 1);
  EXPECT_EQ(linkedMarker.stdErr,
            "remove Tavrel's runtime: " + (dir_ / "runtime") +
                " is not Tavrel's runtime folder (it holds no .tavrel-runtime file), so nothing was removed\n");
  EXPECT_EQ(ReadFile(dir_ / "runtime/letter.txt").value_or(""), "mine");
  EXPECT_FALSE(PathExists(dir_ / "podman-args.txt"));
}

// Removing the runtime under a running Tavrel would kill its open apps.
TEST_F(Program, RemoveRuntimeRefusesWhileAnotherTavrelRuns) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  podman("exit 0");
  Process first = start();
  RunOutput r = run({"--remove-runtime"});
  EXPECT_EQ(ExitCodeOf(r.error), 1);
  // Both launches share the data folder and the runtime root. The clash over the data folder is
  // the one reported; the next test, with a data folder of its own, gets the message about the
  // runtime root.
  EXPECT_EQ(r.stdErr, "remove Tavrel's runtime: another Tavrel is running on " + data() + "; quit it first\n");
  EXPECT_TRUE(IsRegularFile(dir_ / "runtime/.tavrel-runtime"));
  // The running Tavrel may ask podman things of its own; no removal was asked.
  EXPECT_THAT(ReadFile(dir_ / "podman-args.txt").value_or(""), ::testing::Not(HasSubstr("machine rm")));
  Error exit = stopWith(first, SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();

  // Once it has quit, the removal goes ahead.
  RunOutput after = run({"--remove-runtime"});
  EXPECT_FALSE(after.error) << after.stdErr;
  EXPECT_FALSE(PathExists(dir_ / "runtime"));
}

// The runtime root is shared by every data folder: a Tavrel running on
// another one has its apps in it as well.
TEST_F(Program, RemoveRuntimeRefusesWhileATavrelOnAnotherDataFolderRuns) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  podman("exit 0");
  Process first = start();
  {
    // The data folder is the one that holds settings.json, so naming another file there gives this
    // launch a free instance lock. Only the shared runtime root can then stop the removal.
    ScopedEnv otherData("TAVREL_SETTINGS_PATH", dir_ / "other-data/settings.json");
    RunOutput r = run({"--remove-runtime"});
    EXPECT_EQ(ExitCodeOf(r.error), 1);
    EXPECT_EQ(r.stdErr, "remove Tavrel's runtime: another Tavrel is running on the runtime in " + (dir_ / "runtime") +
                            "; quit it first, so nothing was removed\n");
    EXPECT_TRUE(IsRegularFile(dir_ / "runtime/.tavrel-runtime"));
    EXPECT_THAT(ReadFile(dir_ / "podman-args.txt").value_or(""), ::testing::Not(HasSubstr("machine rm")));
  }
  Error exit = stopWith(first, SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();

  ScopedEnv otherData("TAVREL_SETTINGS_PATH", dir_ / "other-data/settings.json");
  RunOutput after = run({"--remove-runtime"});
  EXPECT_FALSE(after.error) << after.stdErr;
  EXPECT_FALSE(PathExists(dir_ / "runtime"));
}

// A root named through "." or ".." is refused before anything is made in it.
TEST_F(Program, RemoveRuntimeRefusesARootThatEndsInADot) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  podman("exit 0");
  for (const char* machine : {"podman-machine", "computer"}) {
    // All three spellings lead to the runtime folder or its parent's view of it, yet their last
    // part names no folder. The message repeats the root as it was given.
    for (const std::string root : {dir_ / "runtime/.", dir_ / "runtime/./", dir_ / "runtime/sub/.."}) {
      SCOPED_TRACE(std::string(machine) + " " + root);
      ScopedEnv kind("TAVREL_MANAGED_RUNTIME_MACHINE", machine);
      ScopedEnv named("TAVREL_MANAGED_RUNTIME_ROOT", root);
      RunOutput r = run({"--remove-runtime"});
      EXPECT_EQ(ExitCodeOf(r.error), 1);
      EXPECT_EQ(r.stdErr, "remove Tavrel's runtime: " + root +
                              " names no folder of its own; give the runtime's folder itself, so nothing was removed\n");
      // The folder sub does not exist beforehand, so a program that created the root's path before
      // checking it would leave sub in this listing.
      EXPECT_EQ(ReadDirNames(dir_ / "runtime").value_or(std::vector<std::string>{}),
                std::vector<std::string>{".tavrel-runtime"});
      EXPECT_FALSE(PathExists(dir_ / "podman-args.txt"));
    }
  }
}

TEST_F(Program, RemoveRuntimeFailureExitsWithOne) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "runtime/.tavrel-runtime", "", 0600));
  podman("echo 'Error: machine is busy' >&2; exit 125");
  RunOutput r = run({"--remove-runtime"});
  EXPECT_EQ(ExitCodeOf(r.error), 1);
  EXPECT_EQ(r.stdErr, "remove Tavrel's runtime: failed to remove managed runtime machine: Error: machine is busy\n");
  EXPECT_TRUE(PathExists(dir_ / "runtime"));  // nothing of the root goes when the machine stays
}

TEST_F(Program, RunsUntilSIGTERMThenShutsDownBeforeTheLogCloses) {
  ASSERT_TRUE(MakeDirs(data("crashes"), 0700));
  // A report from an earlier run, which startup has to count and mention in the log along with its
  // folder.
  ASSERT_TRUE(WriteFileAtomic(data("crashes/crash-20260101T000000Z-window.txt"), "earlier", 0600));
  Error exit = stopWith(start(), SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();

  std::string log = ReadFile(data("logs/tavrel.log")).value_or("");
  EXPECT_THAT(log, HasSubstr("Tavrel has 1 crash reports from earlier runs in " + data("crashes")));
  const size_t running = log.find("Tavrel 0.1.8 runs without a window");
  const size_t stopping = log.find("Tavrel is stopping");
  const size_t down = log.find("Tavrel has shut down");
  ASSERT_NE(running, std::string::npos) << log;
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(down, std::string::npos) << log;
  // The order alone is not the whole point: since the last line is in the file as well, the log
  // was still open when the shutdown had finished.
  EXPECT_LT(running, stopping);
  EXPECT_LT(stopping, down);
  EXPECT_TRUE(PathExists(data("crashes/current.txt")));  // crash capture is on
  struct stat st {};
  ASSERT_EQ(::stat(data("logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Program, StartupLogsTheLastUpdateAndOpensUsageReportsThatSendAtQuit) {
  auto worker = fakeworker::FakeWorker::Start().value();
  worker->On("POST", "/events").Always(fakeworker::Reply::Empty(202));
  // The fixture's environment names another worker address, so the one stored here has to win for
  // the reports to arrive at the fake worker.
  ASSERT_TRUE(WriteFileAtomic(data("settings.json"),
                              Json{{"schemaVersion", 1}, {"tavrelWorkerUrl", worker->URL()}, {"welcomeDone", true}}.dump(),
                              0600));
  ASSERT_TRUE(MakeDirs(dir_ / "cache/brannoc-tavrel/updates/0.1.8", 0700));
  ASSERT_TRUE(WriteFileAtomic(dir_ / "cache/brannoc-tavrel/updates/0.1.8/install.log",
                              "2026-01-01T00:00:00Z Tavrel opened again\n", 0600));
  Error exit = stopWith(start(), SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();

  std::string log = ReadFile(data("logs/tavrel.log")).value_or("");
  EXPECT_THAT(log, HasSubstr("appupdate: the last update's helper: 0.1.8: 2026-01-01T00:00:00Z Tavrel opened again"));
  // Removed once it has been copied to the log, so the next start does not report the same update
  // again.
  EXPECT_FALSE(PathExists(dir_ / "cache/brannoc-tavrel/updates/0.1.8/install.log"));
  EXPECT_TRUE(PathExists(data("telemetry/install-id")));
  std::vector<std::string> names;
  // Names are gathered over all requests and all events in them, since one request may carry
  // several. The check below then allows a single event in total.
  for (const auto& req : worker->RequestsTo("POST", "/events")) {
    const Json body = req.BodyJson();
    for (const Json& e : body["events"]) names.push_back(e["name"].get<std::string>());
  }
  EXPECT_THAT(names, ElementsAre("app_launch")) << log;
}

TEST_F(Program, ALogFileThatCannotOpenStillLetsItRun) {
  // A regular file where the log's folder belongs makes opening the log fail whatever rights the
  // test runs with, unlike a folder without write permission, which root could still use.
  ASSERT_TRUE(WriteFileAtomic(data("logs"), "not a folder", 0600));
  Error exit = stopWith(start(), SIGINT);
  EXPECT_FALSE(exit) << exit.message() << output();
  EXPECT_THAT(output(), HasSubstr("Tavrel's log file is unavailable: "));
  EXPECT_THAT(output(), HasSubstr("Tavrel has shut down"));
}

TEST_F(Program, ASecondLaunchHandsOverItsFileAndLeavesTheFirstsSessionsAlone) {
  ASSERT_TRUE(WriteFileAtomic(dir_ / "doc.odt", "x", 0600));
  // The first instance, as Main builds it, holding a running session.
  auto instance = ClaimInstance(data(), {}, "/");
  // The test process itself is the first instance, so its App and store can be inspected directly
  // while the spawned program plays the second.
  ASSERT_TRUE(instance && *instance);
  auto app = NewApp();
  (*instance)->Serve([&app](const std::vector<std::string>& args, const std::string& workDir) {
    // Passing an empty function for show works because this App is not started, and show is not
    // called before startup.
    app->onSecondInstanceLaunch(args, workDir, {});
  });
  const project::Store& store = app->service().projects();
  auto made = store.Create(Background(), project::CreateRequest{.Name = "Running", .Origin = "blank",
                                                                 .CapsuleID = "document-tavrel"});
  ASSERT_TRUE(made) << made.error().message();
  // The second launch sees the same project root. If it went on to start in full, it could settle
  // this session as a leftover, and the status read back at the end would no longer be running.
  ASSERT_TRUE(store.RecordSessionStart(made->ID, "tavrel-live", "document-tavrel", std::nullopt));
  podman("exit 0");

  // The relative name resolves against the working directory, where no such file is expected, so
  // it is dropped and a single file is taken.
  RunOutput r = run({dir_ / "doc.odt", "relative.odt"});
  EXPECT_FALSE(r.error) << r.stdErr;
  EXPECT_THAT(r.stdErr, HasSubstr("Tavrel is already running; this launch's files went to it"));
  // The first instance holds the file, as the page takes it.
  auto taken = app->operations().Call(Background(), "TakeDesktopOpens", Json::array({Json::object()}));
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(taken->size(), 1u) << taken->dump();
  EXPECT_EQ((*taken)[0]["name"], "doc.odt");
  // ...and opens it: a new project linked to the file.
  EXPECT_EQ((*taken)[0]["open"]["document"], "doc.odt") << taken->dump();
  EXPECT_EQ((*taken)[0]["open"]["project"]["openedFrom"], dir_ / "doc.odt") << taken->dump();

  auto reread = store.Get(made->ID);
  ASSERT_TRUE(reread);
  ASSERT_EQ(reread->Sessions.size(), 1u);
  EXPECT_EQ(reread->Sessions[0].Status, "running");
  // Nothing of the machine was touched by the second launch.
  EXPECT_FALSE(PathExists(dir_ / "podman-args.txt"));
}

TEST_F(Program, ASecondLaunchWhoseFirstDoesNotAnswerFails) {
  // Another process holds the lock and never answers.
  auto instance = ClaimInstance(data(), {}, "/");
  ASSERT_TRUE(instance && *instance);
  // Takes away the socket but not the lock: the next launch finds the folder held and has nobody
  // to hand its arguments to.
  ASSERT_EQ(::unlink(data("tavrel.sock").c_str()), 0);
  // No shorter wait can be passed to the spawned program, so this outer limit keeps the test from
  // hanging should it wait too long.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(120));
  ScopedCancel release(cancel);
  Command c;
  c.program = TAVREL_PROGRAM;
  RunOutput r = RunCommand(ctx, c);
  EXPECT_EQ(ExitCodeOf(r.error), 1);
  EXPECT_THAT(r.stdErr, HasSubstr("Error: Tavrel is already running but did not answer: "));
}

TEST_F(Program, TheBrowserBridgeServesUntilSIGTERMAndKeepsItsTokenOutOfTheLog) {
  const std::string info = dir_ / "bridge.json";
  // Names the file in which the program writes its address and token; startBridged reads both from
  // there.
  ScopedEnv file("TAVREL_UI_BRIDGE_FILE", info);
  ScopedEnv worker("TAVREL_WORKER_URL", "http://127.0.0.1:9/");
  BridgedProgram p = startBridged(info, {});
  const std::string url = p.url, token = p.token;
  ASSERT_FALSE(url.empty()) << output();
  // The token stands behind the # because browsers do not send that part of an address to the
  // server.
  EXPECT_THAT(output(), HasSubstr(url + "#bridge=" + token));
  // An answer wraps the operation's result beside an ok flag. The exact text fixes this shape, on
  // which the other bridge tests rely.
  EXPECT_EQ(DumpJson(p.call("AppVersion", Json::array())), R"({"ok":true,"result":"0.1.8"})");

  Error exit = stopWith(p.process, SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();
  EXPECT_FALSE(PathExists(info));
  const std::string log = ReadFile(data("logs/tavrel.log")).value_or("");
  EXPECT_THAT(log, HasSubstr("Tavrel 0.1.8 serves its page at " + url));
  EXPECT_THAT(log, HasSubstr("Tavrel has shut down"));
  // The output does show the token, since the user needs the full address; the log, which stays on
  // disk, must not.
  EXPECT_EQ(log.find(token), std::string::npos);
}

BridgedProgram Program::startBridged(const std::string& info, const std::vector<std::string>& args) const {
  Command c;
  c.program = TAVREL_PROGRAM;
  c.args = {"--browser"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  BridgedProgram out;
  auto p = StartProcess(Background(), c, dir_ / "output.txt");
  EXPECT_TRUE(p) << p.error().message();
  // Leaves with url empty, which the callers' ASSERT on it catches.
  if (!p) return out;
  out.process = *p;
  for (int i = 0; i < 2000 && output().find("#bridge=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read once and without a loop, so the program has to write the file before it prints the
  // address awaited above. A missing file reads as empty text, which is not valid JSON and fails
  // the next check.
  auto written = ParseJson(ReadFile(info).value_or(""));
  EXPECT_TRUE(written) << output();
  if (written) {
    out.url = (*written)["url"];
    out.token = (*written)["token"];
  }
  return out;
}

// What stands in a record's place (a pipe, a link to a device that never
// ends) is refused at once: the program starts on its default settings and
// says why, leaves such a project out and answers every call.
TEST_F(Program, APipeOrADeviceInPlaceOfARecordNeitherBlocksNorReadsWithoutEnd) {
  const std::string info = dir_ / "bridge.json";
  ScopedEnv file("TAVREL_UI_BRIDGE_FILE", info);
  ASSERT_TRUE(MakeDirs(dir_ / "projects/proj_fifo", 0700));
  // A plain open of a pipe for reading waits for a writer, and none comes here, so code that
  // opened the record before looking at its kind would hang.
  ASSERT_EQ(::mkfifo((dir_ / "projects/proj_fifo/project.json").c_str(), 0600), 0);
  ASSERT_TRUE(MakeDirs(dir_ / "projects/proj_zero", 0700));
  ASSERT_EQ(::symlink("/dev/zero", (dir_ / "projects/proj_zero/project.json").c_str()), 0);
  // The records the program keeps beside the settings.
  ASSERT_TRUE(MakeDirs(data("telemetry"), 0700));
  // Each of these is read or written on a path of its own, so each could block the start, a call
  // or the quit by itself.
  for (const char* record : {"chosen-apps.json", "session-tools-leases.json", "telemetry/install-id",
                             "telemetry/last-version", "telemetry/queue.jsonl"}) {
    ASSERT_EQ(::mkfifo(data(record).c_str(), 0600), 0) << record;
  }
  for (const bool fifo : {true, false}) {
    // The removals below clear what the previous round left; in the first round they find nothing,
    // and their result is ignored. An old output.txt could show the address marker at once and end
    // the wait in startBridged before the new program is up.
    SCOPED_TRACE(fifo ? "settings.json is a pipe" : "settings.json links to /dev/zero");
    ::unlink(data("settings.json").c_str());
    ::unlink(info.c_str());
    ::unlink((dir_ / "output.txt").c_str());
    if (fifo) {
      ASSERT_EQ(::mkfifo(data("settings.json").c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink("/dev/zero", data("settings.json").c_str()), 0);
    }
    BridgedProgram p = startBridged(info, {});
    ASSERT_FALSE(p.url.empty()) << output();
    EXPECT_THAT(output(), HasSubstr("settings: " + data("settings.json") + " could not be read, so Tavrel uses its defaults: "));
    Json made = p.call("CreateProject", Json::array({{{"name", "Real"}, {"origin", "blank"}, {"capsuleId", "document-tavrel"}}}));
    ASSERT_EQ(made["ok"], true) << made.dump();
    const std::string id = made["result"]["id"];
    // Placed after the project is made, since its working folder and id do not exist earlier.
    // GetProjectSessionDocument has to name the problem instead of waiting on the pipe.
    ASSERT_EQ(::mkfifo((dir_ / ("projects/" + id + "/working/.session-document.json")).c_str(), 0600), 0);

    Json listed = p.call("ListProjects", Json::array());
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    ASSERT_EQ(listed["result"].size(), fifo ? 1u : 2u) << listed.dump();  // the record made each round
    // Compared as a part of the name, which leaves room for an addition that tells the second
    // project from the first. proj_fifo and proj_zero must not show up in either round.
    for (const Json& project : listed["result"]) EXPECT_THAT(project["name"], HasSubstr("Real")) << listed.dump();
    EXPECT_EQ(p.call("GetProject", Json::array({"proj_zero"}))["ok"], false);
    EXPECT_EQ(p.call("GetAppState", Json::array())["ok"], true);
    Json document = p.call("GetProjectSessionDocument", Json::array({id}));
    EXPECT_THAT(document.dump(), HasSubstr("is not a regular file")) << document.dump();
    Error exit = stopWith(p.process, SIGTERM);
    EXPECT_FALSE(exit) << exit.message() << output();
    // No read held the quit past its budget.
    EXPECT_THAT(output(), ::testing::Not(HasSubstr("shutdown cleanup failed"))) << output();
    EXPECT_THAT(output(), HasSubstr("Tavrel has shut down"));
  }
}

// A runtime folder others may write to is refused, and the page says which
// folder and what to do.
TEST_F(Program, ARuntimeFolderOthersMayWriteToIsNamedWithItsFix) {
  ASSERT_TRUE(MakeDirs(dir_ / "runtime", 0700));
  // A separate chmod, because the mode given when a folder is made passes through the umask, which
  // commonly clears the group's write bit.
  ASSERT_EQ(::chmod((dir_ / "runtime").c_str(), 0775), 0);
  podman("exit 0");
  const std::string info = dir_ / "bridge.json";
  ScopedEnv file("TAVREL_UI_BRIDGE_FILE", info);
  BridgedProgram p = startBridged(info, {});
  ASSERT_FALSE(p.url.empty()) << output();
  Json status = p.call("GetRuntimeStatus", Json::array({""}));
  // The advice has to fit the mode it names: go-w takes the write bit from group and others, which
  // turns 0775 into 0755.
  EXPECT_THAT(status.dump(), HasSubstr("Local runtime storage is not available. Tavrel does not use " +
                                       (dir_ / "runtime") + ", since others may write to it (mode 0775): run chmod "
                                       "go-w " + (dir_ / "runtime") + ", then try again."))
      << status.dump();
  Error exit = stopWith(p.process, SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();
}

// The road of a file opened with Tavrel: named on the command line, taken
// by the page, opened as a project linked to the file.
TEST_F(Program, AFileOnTheCommandLineOpensAsALinkedProject) {
  ASSERT_TRUE(WriteFileAtomic(dir_ / "report.odt", "v1", 0600));
  const std::string info = dir_ / "bridge.json";
  ScopedEnv file("TAVREL_UI_BRIDGE_FILE", info);
  BridgedProgram p = startBridged(info, {dir_ / "report.odt"});
  ASSERT_FALSE(p.url.empty()) << output();

  Json taken = p.call("TakeDesktopOpens", Json::array({Json::object()}));
  ASSERT_EQ(taken["result"].size(), 1u) << taken.dump();
  const Json& r = taken["result"][0];
  EXPECT_EQ(r["name"], "report.odt");
  EXPECT_EQ(r["open"]["document"], "report.odt") << taken.dump();
  const std::string projectID = r["open"]["project"]["id"];
  // Read from the project's folder and not from the answer, to see that the link was stored on
  // disk and holds the full path of the file.
  auto link = ParseJson(ReadFile(dir_ / ("projects/" + projectID + "/desktop-link.json")).value_or(""));
  ASSERT_TRUE(link) << taken.dump();
  EXPECT_EQ((*link)["path"], dir_ / "report.odt");

  Error exit = stopWith(p.process, SIGTERM);
  EXPECT_FALSE(exit) << exit.message() << output();
}

TEST_F(Program, HeadlessModeRunsAfterTheProcessIsPrepared) {
  RunOutput r = run({"--headless-managed-smoke", "-capsule", "document-tavrel"});
  EXPECT_EQ(ExitCodeOf(r.error), 1);
  auto result = ParseJson(r.stdOut);
  ASSERT_TRUE(result) << r.stdOut;
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_FALSE((*result)["error"].get<std::string>().empty());
  EXPECT_TRUE(PathExists(data("logs/tavrel.log")));

  // Zero lies just below the accepted range of 1 to 10. Such a refusal goes to standard error with
  // code 2 and prints no result, as opposed to the failed run above.
  r = run({"--headless-managed-smoke", "-launch-repetitions=0"});
  EXPECT_EQ(ExitCodeOf(r.error), 2);
  EXPECT_EQ(r.stdOut, "");
  EXPECT_THAT(r.stdErr, HasSubstr("launch repetitions must be between 1 and 10, got 0"));
}

}  // namespace
}  // namespace tavrel::app
