#include "runner/container_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/thread.h"
#include "runner/container_runner.h"
#include "runtime/engine_commands.h"
#include "runner/container_runner.h"
#include "runner/managed_runtime.h"
#include "runner/ports.h"
#include "runtime/machine_service_test_support.h"
#include "runtime/managed_test_support.h"
#include "runner/ports.h"
#include "runner/startup_diagnosis.h"
#include "testing/capsuleimage/capsule_image.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::runner {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- Command lines ----

TEST(SessionRunArgs, EachRunnerGivesItsOwnCommandLine) {
  catalog::Capsule c;
  c.ID = "office";
  c.Image = "registry.example/office:1";
  c.Digest = "sha256:abc";
  c.Contract.ContainerPort = 8080;
  c.Contract.ProjectMount = "/project";
  const sessionGate gate{"s-gate", "s-gate"};
  tavrel::testing::ScopedEnv env("TAVREL_CAPSULE_ENV", "GST_DEBUG=3");

  EXPECT_THAT(managedRunArgs("s", 61001, gate, "/copy", c),
              ElementsAreArray(std::vector<std::string>{
                  "run", "--rm", "--name", "s", "--platform", "linux/amd64", "--http-proxy=false",
                  "--pids-limit=0", "--network", "container:s-gate", "-v", "/copy:/project", "--label",
                  "tavrel.session=s", "--label", "tavrel.capsule=office", "--label", "tavrel.runtime=managed",
                  "--env", "SELKIES_VIDEO_ENCODER=vp8enc", "--env", "SELKIES_FALLBACK_VIDEO_ENCODER=vp8enc",
                  "--env", "GST_DEBUG=3", "registry.example/office:1@sha256:abc"}));

  const std::vector<std::string> podmanGated = {
      "run", "--rm", "--name", "s", "--platform", "linux/amd64", "--network", "container:s-gate", "-v",
      "/copy:/project", "--label", "tavrel.session=s", "--label", "tavrel.capsule=office", "--env", "GST_DEBUG=3",
      "registry.example/office:1@sha256:abc"};
  EXPECT_THAT(NewPodmanRunner()->runArgs("s", 61001, gate, "/copy", c), ElementsAreArray(podmanGated));
  // docker's app container gets the host alias only without a gate (the
  // gate gets it otherwise).
  EXPECT_THAT(NewDockerDevRunner()->runArgs("s", 61001, gate, "/copy", c), ElementsAreArray(podmanGated));
  EXPECT_THAT(NewDockerDevRunner()->runArgs("s", 61001, std::nullopt, "/copy", c),
              ElementsAreArray(std::vector<std::string>{
                  "run", "--rm", "--name", "s", "--platform", "linux/amd64", "-p", "127.0.0.1:61001:8080", "-v",
                  "/copy:/project", "--label", "tavrel.session=s", "--label", "tavrel.capsule=office",
                  "--add-host", "host.docker.internal:host-gateway", "--env", "GST_DEBUG=3",
                  "registry.example/office:1@sha256:abc"}));
}

TEST(SessionLogPath, LiesInTheLogsFolderBesideTheProject) {
  EXPECT_EQ(sessionLogPath("/p/proj/working", "tavrel-x-1", "managed"), "/p/proj/logs/tavrel-x-1-managed.log");
  EXPECT_EQ(sessionLogPath("/p/proj/working/", "s", "docker-dev"), "/p/proj/logs/s-docker-dev.log");
}

TEST(PrepareProjectMount, RemovesEditorLockFilesButNoFolders) {
  tavrel::testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "p/sub/.~lock.kept#", 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "p/sub/.~lock.report.odt#", "x", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "p/report.odt", "x", 0644).ok());
  ASSERT_TRUE(prepareProjectMount(dir / "p").ok());
  EXPECT_FALSE(PathExists(dir / "p/sub/.~lock.report.odt#"));
  EXPECT_TRUE(IsDirectory(dir / "p/sub/.~lock.kept#"));
  EXPECT_TRUE(PathExists(dir / "p/report.odt"));
  EXPECT_FALSE(prepareProjectMount(dir / "missing").ok());
}

// ---- The warned stop ----

TEST(WarnedStop, KeptWorkFollowsTheAppsAnswer) {
  struct keptCase {
    std::string what;
    WarnedStopResult r;
    bool want;
  };
  auto with = [](bool saved, bool ended, std::optional<bool> sessionSaved,
                 std::optional<LiveDocumentSave> live) {
    WarnedStopResult r;
    r.Saved = saved;
    r.Ended = ended;
    r.SessionSaved = sessionSaved;
    r.LiveDocument = live;
    return r;
  };
  const keptCase cases[] = {
      {"saved and ended", with(true, true, std::nullopt, std::nullopt), true},
      {"session not saved", with(true, true, false, std::nullopt), false},
      {"session saved wins over the document", with(true, true, true, LiveDocumentSave{"failed", ""}), true},
      {"already saved by completion", with(true, true, std::nullopt, LiveDocumentSave{"skipped", "already-saved-by-completion"}), true},
      {"skipped for another reason", with(true, true, std::nullopt, LiveDocumentSave{"skipped", "other"}), false},
      {"document saved", with(true, true, std::nullopt, LiveDocumentSave{"saved", ""}), true},
      {"never ended", with(true, false, true, std::nullopt), false},
      {"not saved", with(false, true, true, std::nullopt), false},
  };
  for (const auto& c : cases) EXPECT_EQ(keptWork(c.r), c.want) << c.what;
}

// A capsule whose agent health reports the phase it is given.
struct phaseCapsule {
  std::unique_ptr<fakecapsule::FakeCapsule> cap = fakecapsule::FakeCapsule::Start().value();
  explicit phaseCapsule(const std::string& phase) {
    cap->On("GET", "/agent/health").Always(fakecapsule::Reply::Json(200, {{"sessionPhase", phase}}));
    cap->On("POST", "/agent/turn/stop").Always(fakecapsule::Reply::Empty(500));
  }
  session::Handle handle() const {
    session::Handle h;
    h.ContainerID = "tavrel-c-1";
    h.BaseURL = cap->URL() + "/";
    h.AgentHealthURL = cap->URL() + "/agent/health";
    return h;
  }
};

TEST(WarnedStop, SendsTheReasonAndReadsTheAnswer) {
  phaseCapsule capsule("ended");
  struct reasonCase {
    std::string given, sent;
  };
  for (const auto& c : {reasonCase{"restart", "restart"}, {"Restart", "close"}, {"", "close"}, {"close", "close"}}) {
    std::vector<std::string> got;
    CommandFunc run = [&](const Context&, const std::vector<std::string>& args) {
      got = args;
      return CommandResult{R"({"outcome":"saved","saved":true,"ended":false,"other":1})", "", 0};
    };
    WarnedStopResult r;
    Status st = runWarnedStop(Background(), run, 8080, c.given, capsule.handle(), r);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "exec");
    EXPECT_EQ(got[1], "tavrel-c-1");
    EXPECT_EQ(got[2], "python3");
    EXPECT_THAT(got[4], HasSubstr("\"reason\": \"" + c.sent + "\""));
    EXPECT_THAT(got[4], HasSubstr("http://127.0.0.1:8080/platform/session/stop"));
    EXPECT_EQ(r.Outcome, "saved");
    EXPECT_TRUE(r.Ended);
    EXPECT_TRUE(r.KeptWork);
  }
  // The agent turn was asked to stop first, whatever it answered.
  EXPECT_EQ(capsule.cap->RequestsTo("POST", "/agent/turn/stop").size(), 4u);
}

TEST(WarnedStop, AFailedAnswerIsReturnedWithoutWaitingForTheEnd) {
  phaseCapsule capsule("running");
  struct failCase {
    CommandResult result;
    std::string wantError;
    std::string wantOutcome;
  };
  const failCase cases[] = {
      {{R"({"outcome":"error","errors":["HTTP Error 500"]})", "", 1},
       "the warned stop failed: {\"outcome\":\"error\",\"errors\":[\"HTTP Error 500\"]}", "error"},
      {{"", "Error: no such container", 125}, "read the warned stop's answer: ", ""},
  };
  for (const auto& c : cases) {
    CommandFunc run = [&](const Context&, const std::vector<std::string>&) { return c.result; };
    WarnedStopResult r;
    Status st = runWarnedStop(Background(), run, 8080, "close", capsule.handle(), r);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), ::testing::StartsWith(c.wantError));
    EXPECT_EQ(r.Outcome, c.wantOutcome);
    EXPECT_FALSE(r.Ended);
    EXPECT_FALSE(r.KeptWork);
  }
  EXPECT_THAT(capsule.cap->RequestsTo("GET", "/agent/health"), IsEmpty());
}

TEST(WarnedStop, TheScriptReportsAnAppThatRefusesAsAnError) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  auto cap = fakecapsule::FakeCapsule::Start().value();
  cap->On("POST", "/platform/session/stop").Always(fakecapsule::Reply::Json(500, {{"outcome", "x"}}));
  int port = std::stoi(cap->URL().substr(cap->URL().rfind(':') + 1));
  auto out = tavrel::testing::Tool("/usr/bin/python3", {"-c", warnedStopScript(port, "close")});
  EXPECT_FALSE(out.error.ok());
  Result<Json> j = ParseJson(out.stdOut);
  ASSERT_TRUE(j.ok()) << out.stdOut;
  EXPECT_EQ((*j)["outcome"], "error");
  ASSERT_EQ((*j)["errors"].size(), 1u);
  auto sent = cap->RequestsTo("POST", "/platform/session/stop");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].BodyJson(), Json({{"budgetSeconds", 45}, {"reason", "close"}}));
  EXPECT_EQ(sent[0].contentType, "application/json");
}

// A book with one session whose container the engine cannot remove.
TEST(StopContainerSession, AnEngineThatCannotBeReachedFailsTheStop) {
  std::mutex mu;
  SessionTable sessions;
  stopsUnderWay stopping;
  projectUploads uploads;
  sessionBook book{mu, sessions, stopping, uploads};
  std::vector<std::vector<std::string>> commands;
  sessionEngine engine;
  engine.provider = "host-podman";
  engine.removeFailure = "failed to remove session container";
  engine.run = [&](const Context&, const std::vector<std::string>& args) {
    commands.push_back(args);
    return CommandResult{"", "Cannot connect to Podman. Is the service running?", 125};
  };
  bool cancelled = false;
  containerSession s;
  s.handle.SessionID = s.handle.ContainerID = "tavrel-c-1";
  s.cancelFunc = [&] { cancelled = true; };
  sessions["tavrel-c-1"] = s;

  SavingStop stop = stopContainerSession(Background(), engine, book, "tavrel-c-1", "close");
  ASSERT_TRUE(stop.Err);
  EXPECT_EQ(stop.Err.message(), "failed to remove session container: Cannot connect to Podman. Is the service running?");
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(commands.size(), 1u);  // no warned stop for a session without gated routes
  EXPECT_EQ(commands[0], removeContainerArgs("tavrel-c-1"));
  EXPECT_TRUE(sessions.empty());
  EXPECT_TRUE(stopping.ids.empty());

  // Gone from the table: a second stop does nothing.
  SavingStop again = stopContainerSession(Background(), engine, book, "tavrel-c-1", "close");
  EXPECT_FALSE(again.Err);
  EXPECT_EQ(commands.size(), 1u);
}

// What a stop could not remove is removed at the provider's quit (and next
// launch), by any runner of that provider, and only once.
TEST(StopContainerSession, WhatAFailedStopLeftIsRemovedAtTheQuit) {
  std::mutex mu;
  SessionTable sessions;
  stopsUnderWay stopping;
  projectUploads uploads;
  sessionBook book{mu, sessions, stopping, uploads};
  const std::string provider = "leftover-test-" + RandomHex(4);
  bool reachable = false;
  std::vector<std::vector<std::string>> commands;
  sessionEngine engine;
  engine.provider = provider;
  engine.removeFailure = "failed to remove session container";
  engine.run = [&](const Context&, const std::vector<std::string>& args) {
    commands.push_back(args);
    if (!reachable) return CommandResult{"", "Cannot connect to Podman. Is the service running?", 125};
    return CommandResult{"", "", 0};
  };
  containerSession s;
  s.handle.SessionID = s.handle.ContainerID = "tavrel-c-2";
  s.gate = std::make_shared<sessionGate>(sessionGate{"tavrel-c-2-gate", "tavrel-c-2-gate"});
  sessions["tavrel-c-2"] = s;
  ASSERT_TRUE(stopContainerSession(Background(), engine, book, "tavrel-c-2", "close").Err);

  // Still unreachable: kept for the next try.
  commands.clear();
  EXPECT_FALSE(removeLeftoverSessions(Background(), engine));
  EXPECT_EQ(commands.size(), 3u);

  // A runner of the provider built afterwards removes them at the quit.
  reachable = true;
  commands.clear();
  struct recording : CommandExecutor {
    std::vector<std::vector<std::string>>& seen;
    explicit recording(std::vector<std::vector<std::string>>& s) : seen(s) {}
    CommandResult Run(const Context&, const std::string&, const std::vector<std::string>& args) override {
      seen.push_back(args);
      return CommandResult{"", "", 0};
    }
    CommandResult RunInput(const Context& c, const std::optional<std::string>&, const std::string& b,
                           const std::vector<std::string>& args) override {
      return Run(c, b, args);
    }
    Result<std::shared_ptr<Process>> Start(const Context&, const std::string&, const std::vector<std::string>&,
                                           const std::string&) override {
      return Error("no starts here");
    }
  };
  ContainerRunner later(provider, "podman", std::make_shared<recording>(commands));
  EXPECT_TRUE(later.ShutdownRuntime(Background()));
  EXPECT_THAT(commands, ElementsAreArray(std::vector<std::vector<std::string>>{
                            removeContainerArgs("tavrel-c-2"), removeContainerArgs("tavrel-c-2-gate"),
                            removeNetworkArgs("tavrel-c-2-gate")}));
  commands.clear();
  EXPECT_TRUE(later.ShutdownRuntime(Background()));
  EXPECT_THAT(commands, IsEmpty());
}

// The record on disk is what a later run reads; one that cannot be read
// is never written over, and what the stop left is kept in memory instead.
TEST(LeftoverRecord, AnUnreadableRecordIsKeptAsItIs) {
  tavrel::testing::TempDir dir;
  const std::string record = dir / "data/leftover-sessions.json";
  std::vector<std::vector<std::string>> commands;
  bool reachable = false;
  sessionEngine engine;
  engine.provider = "record-test-" + RandomHex(4);
  engine.removeFailure = "failed to remove session container";
  engine.leftoverRecord = record;
  engine.run = [&](const Context&, const std::vector<std::string>& args) {
    commands.push_back(args);
    return reachable ? CommandResult{"", "", 0} : CommandResult{"", "Cannot connect to Podman.", 125};
  };
  keepLeftoverSession(engine, {.container = "tavrel-r-1", .gate = std::nullopt, .projectDir = dir / "p/working"});
  EXPECT_THAT(leftoverSessionIDs(record), ::testing::Contains("tavrel-r-1"));
  Result<Json> written = ParseJson(ReadFile(record).value_or(""));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ((*written)["leftovers"][0]["container"], "tavrel-r-1");
  EXPECT_EQ((*written)["leftovers"][0]["provider"], engine.provider);
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A record another hand broke, or one whose names would reach the
  // engine as options or the disk as paths: neither read as empty, nor
  // used, nor replaced.
  const std::string provider = engine.provider;
  for (const std::string& broken :
       {std::string("{\"leftovers\": ["),
        R"({"leftovers":[{"provider":")" + provider + R"(","container":"--all","projectDir":"/p/w"}]})",
        R"({"leftovers":[{"provider":")" + provider + R"(","container":"../../victim","projectDir":"/p/w"}]})"}) {
    SCOPED_TRACE(broken);
    ASSERT_TRUE(WriteFileAtomic(record, broken, 0600).ok());
    commands.clear();
    reachable = false;
    LogCapture log;
    keepLeftoverSession(engine, {.container = "tavrel-r-2", .gate = std::nullopt, .projectDir = ""});
    EXPECT_EQ(ReadFile(record).value_or(""), broken);
    EXPECT_THAT(log.Text(), HasSubstr("read the leftover record " + record));
    reachable = true;
    Status removed = removeLeftoverSessions(Background(), engine);
    EXPECT_FALSE(removed.ok());  // the record's own error
    EXPECT_THAT(commands, ElementsAreArray({removeContainerArgs("tavrel-r-2")}));
    EXPECT_EQ(ReadFile(record).value_or(""), broken);
  }
}

// A pipe or a link to a device in the record's place is refused at once:
// no read waits on a writer that never comes or reads without end, and it
// is left as it is.
TEST(LeftoverRecord, APipeOrADeviceInItsPlaceIsRefusedAtOnce) {
  tavrel::testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "data", 0700).ok());
  const std::string record = dir / "data/leftover-sessions.json";
  sessionEngine engine;
  engine.provider = "record-test-" + RandomHex(4);
  engine.removeFailure = "failed to remove session container";
  engine.leftoverRecord = record;
  engine.run = [](const Context&, const std::vector<std::string>&) { return CommandResult{"", "", 0}; };
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a pipe" : "a link to /dev/zero");
    ::unlink(record.c_str());
    ASSERT_EQ(fifo ? ::mkfifo(record.c_str(), 0600) : ::symlink("/dev/zero", record.c_str()), 0);
    LogCapture log;
    EXPECT_THAT(leftoverSessionIDs(record), ::testing::Not(::testing::Contains("tavrel-r-3")));
    keepLeftoverSession(engine, {.container = "tavrel-r-3", .gate = std::nullopt, .projectDir = ""});
    EXPECT_THAT(log.Text(), HasSubstr("read the leftover record " + record));
    EXPECT_FALSE(removeLeftoverSessions(Background(), engine).ok());
    auto st = Lstat(record);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->st_mode & S_IFMT, fifo ? S_IFIFO : S_IFLNK);
  }
}

TEST(SessionLogs, OnlyTheLastPartOfALongLogIsReadAndTheCutIsSaid) {
  tavrel::testing::TempDir dir;
  const std::string log = dir / "s.log";
  ASSERT_TRUE(WriteFileAtomic(log, "one\ntwo\n", 0600).ok());
  auto whole = sessionLogTail(log, 64);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ((*whole)[0].Stream, "file");
  EXPECT_EQ((*whole)[0].Message, "one\ntwo\n");

  std::string text;
  for (int i = 0; i < 100; ++i) text += fmt::format("line {:03}\n", i);  // 9 bytes a line
  ASSERT_TRUE(WriteFileAtomic(log, text, 0600).ok());
  auto cut = sessionLogTail(log, 40);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  ASSERT_EQ(cut->size(), 2u);
  EXPECT_EQ((*cut)[0].Stream, "note");
  EXPECT_EQ((*cut)[0].Message, "the log is cut: its first 864 bytes are left out, its last 36 follow");
  EXPECT_EQ((*cut)[1].Message, "line 096\nline 097\nline 098\nline 099\n");

  EXPECT_FALSE(sessionLogTail(dir / "missing.log", 40).ok());
}

// ---- Against the real podman ----

CommandResult podman(const std::vector<std::string>& args) {
  return ExecCommandExecutor().Run(Background(), "podman", args);
}

// The engine's arguments that make the app in container `id` hand a
// project file back through its upload address.
std::vector<std::string> handBackArgs(const std::string& id, const std::string& uploadURL) {
  return {"exec", id, "python3", "-c",
          "import io, sys, zipfile, urllib.request\n"
          "buf = io.BytesIO()\n"
          "with zipfile.ZipFile(buf, 'w') as z: z.writestr('from-upload.txt', 'handed back')\n"
          "req = urllib.request.Request(sys.argv[1], data=buf.getvalue(), method='PUT')\n"
          "print(urllib.request.urlopen(req, timeout=30).status)\n",
          uploadURL};
}

std::string podmanNames(const std::vector<std::string>& args) {
  CommandResult r = podman(args);
  return r.Stdout;
}

class HostPodmanSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!capsuleimage::PodmanInstalled()) return;
    auto built = capsuleimage::EnsureImages();
    ASSERT_TRUE(built.ok()) << built.error().message();
    images_ = *built;
  }
  void SetUp() override {
    if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
    ASSERT_FALSE(images_.ready.empty());
    ASSERT_TRUE(MakeDirs(tmp_ / "proj/working/docs", 0755).ok());
    ASSERT_TRUE(WriteFileAtomic(tmp_ / "proj/working/docs/notes.txt", "notes", 0644).ok());
  }
  void TearDown() override {
    for (const auto& id : started_) {
      (void)podman({"rm", "-f", id});
      (void)podman({"rm", "-f", id + "-gate"});
      (void)podman({"network", "rm", "-f", id + "-gate"});
    }
  }

  session::Request request() {
    session::Request r;
    r.ProjectID = "p1";
    r.ProjectDir = tmp_ / "proj/working";
    r.CapsuleID = "testcapsule";
    r.SessionToken = "tv_" + RandomHex(16);
    started_.push_back(session::IDFor("testcapsule", r.SessionToken));
    return r;
  }
  std::string projectFile(const std::string& rel) const { return tmp_ / ("proj/working/" + rel); }
  // The app holds every later save until it is let go.
  static void holdSave(const session::Handle& handle) {
    HttpRequest hold;
    hold.method = "POST";
    hold.url = handle.BaseURL + "/test/hold-save";
    Result<HttpResponse> held = HttpDo(Background(), hold);
    ASSERT_TRUE(held.ok() && held->status == 200);
  }

  // Polls until `f` holds, for at most `limit`.
  static bool eventually(const std::function<bool()>& f, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return f();
  }
  static bool leftOver(const std::string& id) {
    return podmanNames({"ps", "-a", "--format", "{{.Names}}", "--filter", "name=" + id}).find(id) !=
               std::string::npos ||
           podmanNames({"network", "ls", "--format", "{{.Name}}"}).find(id) != std::string::npos;
  }

  static inline capsuleimage::Images images_;
  tavrel::testing::TempDir tmp_;
  std::vector<std::string> started_;
};

TEST_F(HostPodmanSessions, ASessionRunsSyncsBackAndStopsWithSaving) {
  auto runner = NewPodmanRunner();
  RunOptions opts{capsuleimage::TestCapsule(images_.ready), request(), {}};
  int pageOpens = 0;
  opts.OnPageOpen = [&](const session::Handle& h) {
    ++pageOpens;
    EXPECT_EQ(h.Status, "starting");
  };
  Result<session::Handle> handle = runner->RunSession(Background(), opts);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  EXPECT_EQ(handle->Status, "ready");
  EXPECT_EQ(handle->Provider, "host-podman");
  EXPECT_TRUE(handle->PlatformRoutesGated);
  EXPECT_TRUE(handle->SavesOnClose);
  EXPECT_EQ(pageOpens, 1);
  EXPECT_TRUE(PathExists(tmp_ / ("proj/logs/" + id + "-host-podman.log")));

  // The health answers ready through the session proxy, which adds the
  // token.
  Result<HttpResponse> health = HttpGet(Background(), handle->AgentHealthURL, std::chrono::seconds(10));
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"ready\":true"));
  EXPECT_THAT(handle->AgentHealthURL, ::testing::Not(HasSubstr(std::to_string(8080))));
  Result<bool> running = runner->SessionRunning(Background(), id);
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(*running);

  // The project reached the container; an upload through the files route
  // lands in its workspace.
  auto listed = runner->ListFiles(Background(), *handle);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  bool sawNotes = false;
  for (const auto& f : *listed) sawNotes |= f.Path == "docs/notes.txt";
  EXPECT_TRUE(sawNotes);
  ASSERT_TRUE(WriteFileAtomic(tmp_ / "upload.txt", "uploaded bytes", 0644).ok());
  auto uploaded = runner->UploadFile(Background(), *handle, tmp_ / "upload.txt", "docs", "");
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message();
  EXPECT_TRUE(uploaded->OK);
  CommandResult inContainer = podman({"exec", id, "python3", "-c", "print(open('/workspace/docs/upload.txt').read())"});
  EXPECT_EQ(TrimSpace(inContainer.Stdout), "uploaded bytes") << combinedOutput(inContainer);
  auto again = runner->UploadFile(Background(), *handle, tmp_ / "upload.txt", "docs", "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_TRUE(again->NameTaken.has_value());
  EXPECT_EQ(again->NameTaken->KeepBothName, "upload (1).txt");

  // A file the capsule writes reaches the project through the mirror.
  CommandResult wrote = podman({"exec", id, "python3", "-c", "open('/workspace/made.txt','w').write('by the app')"});
  ASSERT_EQ(wrote.ExitCode, 0) << combinedOutput(wrote);
  EXPECT_TRUE(eventually([&] { return ReadFile(projectFile("made.txt")).value_or("") == "by the app"; },
                         std::chrono::seconds(20)));

  auto logs = runner->Logs(Background(), id);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Stream, "file");
  EXPECT_THAT((*logs)[0].Message, HasSubstr("test capsule: listening on 8080"));

  // The upload address reaches the app through the gate's relay, and the
  // project the app hands back at its stop lands.
  Result<HttpResponse> prediction = HttpGet(Background(), handle->BaseURL + "/test/prediction", std::chrono::seconds(10));
  ASSERT_TRUE(prediction.ok());
  EXPECT_THAT(ParseJson(prediction->body).value()["input"]["project_upload_url"].get<std::string>(),
              ::testing::StartsWith("http://127.0.0.1:29186/project-upload/"));

  SavingStop stop = runner->StopSessionSaving(Background(), id, "restart");
  ASSERT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_EQ(ProjectUploadsLanded(id), 1u);
  EXPECT_EQ(stop.Result.Outcome, "saved");
  EXPECT_TRUE(stop.Result.Saved);
  EXPECT_TRUE(stop.Result.Ended);
  EXPECT_TRUE(stop.Result.KeptWork);
  // What the app saved while stopping was synced back before the removal.
  EXPECT_EQ(ReadFile(projectFile("saved-on-stop.txt")).value_or(""), "restart\n");
  EXPECT_FALSE(leftOver(id)) << "container, gate or network of " << id << " left";
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
  running = runner->SessionRunning(Background(), id);
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(*running);
  EXPECT_THAT(*runner->Logs(Background(), id), IsEmpty());
  SavingStop second = runner->StopSessionSaving(Background(), id, "close");
  EXPECT_FALSE(second.Err);
  EXPECT_EQ(second.Result.Outcome, "");
}

TEST_F(HostPodmanSessions, AnAppThatExitsAtOnceIsDiagnosedAndLeavesNothing) {
  auto runner = NewPodmanRunner();
  RunOptions opts{capsuleimage::TestCapsule(images_.exitsAtOnce), request(), {}};
  const std::string id = started_.back();
  Result<session::Handle> handle = runner->RunSession(Background(), opts);
  ASSERT_FALSE(handle.ok());
  const session::RuntimeError* re = As<session::RuntimeError>(handle.error());
  ASSERT_NE(re, nullptr) << handle.error().message();
  EXPECT_EQ(re->Message, "startup health did not become reachable");
  EXPECT_EQ(re->UserMessage, kStartupFailureUserMessage);
  ASSERT_TRUE(re->Details.count("startupFailure"));
  EXPECT_EQ(re->Details.at("startupFailure")["stage"], "startup-health");
  const std::string logPath = tmp_ / ("proj/logs/" + id + "-host-podman.log");
  EXPECT_THAT(ReadFile(logPath).value_or(""), HasSubstr("failing at start as asked"));
  EXPECT_TRUE(PathExists(startupFailureReceiptPath(logPath)));
  EXPECT_FALSE(leftOver(id));
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
  EXPECT_THAT(*runner->Logs(Background(), id), IsEmpty());
}

// Every page port of the run held by others: the launch says what to do
// (close an app: a retry cannot help), the log names the cause, and the
// session leaves nothing.
TEST_F(HostPodmanSessions, ALaunchWithEveryPagePortTakenSaysToCloseAnApp) {
  std::vector<UniqueFd> held;
  for (int port : pagePorts().ports()) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // As the servers do: a port an earlier server closed is taken as well.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 1) == 0) {
      held.push_back(std::move(fd));
    }
  }
  // Each port of the run is held, by this test or by another listener.
  auto runner = NewPodmanRunner();
  RunOptions opts{capsuleimage::TestCapsule(images_.ready), request(), {}};
  const std::string id = started_.back();
  LogCapture log;
  Result<session::Handle> handle = runner->RunSession(Background(), opts);
  ASSERT_FALSE(handle.ok());
  const session::RuntimeError* re = As<session::RuntimeError>(handle.error());
  ASSERT_NE(re, nullptr) << handle.error().message();
  EXPECT_EQ(re->UserMessage, kNoFreePagePortUserMessage);
  EXPECT_EQ(re->Details.at("startupFailure")["stage"], "session-proxy");
  EXPECT_THAT(handle.error().message(), HasSubstr("no page port is free: all 64 of this run are taken"));
  EXPECT_THAT(log.Text(), HasSubstr("no page port is free: all 64 of this run are taken"));
  EXPECT_FALSE(leftOver(id));
}

TEST_F(HostPodmanSessions, ALinkInTheProjectNeverLetsTheCapsuleWriteOutside) {
  ASSERT_TRUE(MakeDirs(tmp_ / "outside", 0755).ok());
  ASSERT_EQ(::symlink((tmp_ / "outside").c_str(), projectFile("ext").c_str()), 0);
  auto runner = NewPodmanRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  CommandResult wrote = podman({"exec", handle->SessionID, "python3", "-c",
                                "import os; os.makedirs('/workspace/ext', exist_ok=True); "
                                "open('/workspace/ext/evil.txt','w').write('escaped')"});
  ASSERT_EQ(wrote.ExitCode, 0) << combinedOutput(wrote);
  LogCapture log;
  SavingStop stop = runner->StopSessionSaving(Background(), handle->SessionID, "close");
  EXPECT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_THAT(*ReadDirNames(tmp_ / "outside"), IsEmpty());
  EXPECT_EQ(ReadFile(projectFile("saved-on-stop.txt")).value_or(""), "close\n");
  EXPECT_THAT(log.Text(), HasSubstr("ext"));
}

// The app leaves a chain of 3,000 folders in its workspace: the stop says
// the work was not all saved and what stayed behind, keeps the session's
// copy, and still brings everything else back.
TEST_F(HostPodmanSessions, AStopWhoseCopyHoldsAChainTooDeepSaysNotSavedAndKeepsTheCopy) {
  auto runner = NewPodmanRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  CommandResult wrote = podman({"exec", id, "python3", "-c",
                                "import os\n"
                                "open('/workspace/made.txt','w').write('by the app')\n"
                                "os.chdir('/workspace')\n"
                                "for _ in range(3000):\n"
                                "    os.mkdir('deep'); os.chdir('deep')\n"
                                "open('bottom.txt','w').write('x')\n"});
  ASSERT_EQ(wrote.ExitCode, 0) << combinedOutput(wrote);
  SavingStop stop = runner->StopSessionSaving(Background(), id, "close");
  EXPECT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_FALSE(stop.Result.Saved);
  EXPECT_FALSE(stop.Result.KeptWork);
  EXPECT_EQ(stop.Result.SessionSaved, std::optional<bool>(false));
  EXPECT_THAT(stop.Result.SessionSaveProblem,
              AllOf(HasSubstr("not all saved"), HasSubstr("deep/deep/"), HasSubstr("deeper than 256 levels")));
  EXPECT_EQ(ReadFile(projectFile("made.txt")).value_or(""), "by the app");
  EXPECT_EQ(ReadFile(projectFile("saved-on-stop.txt")).value_or(""), "close\n");
  EXPECT_TRUE(IsDirectory(tmp_ / ("proj/session-mounts/" + id + "/deep/deep")));
  EXPECT_FALSE(leftOver(id));
}

// The computer's podman with hooks: calls after the app's client and the
// gate have started, a client slow to act, and removals refused as an engine that stopped answering refuses
// them.
struct hookedPodman : ExecCommandExecutor {
  std::function<void()> afterStart;
  std::function<void()> afterGateStart;
  std::atomic<bool> refuseRemovals{false};
  bool slowClient = false;  // the client takes a second before it acts, as a loaded computer's may
  Context clientCtx;      // the last client's, kept for killClient
  CancelFunc killClient;  // kills the last client started, as a crash would end it
  CommandResult Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    const bool removal = !args.empty() && (args[0] == "rm" || (args.size() > 1 && args[0] == "network" && args[1] == "rm"));
    if (removal && refuseRemovals) return CommandResult{"", "Cannot connect to Podman. Is the service running?", 125};
    CommandResult r = ExecCommandExecutor::Run(ctx, program, args);
    if (!args.empty() && args[0] == "start" && afterGateStart) afterGateStart();
    return r;
  }
  Result<std::shared_ptr<Process>> Start(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& logPath) override {
    std::tie(clientCtx, killClient) = WithCancel(ctx);
    std::vector<std::string> slow = {"-c", "sleep 1; exec \"$0\" \"$@\"", program};
    slow.insert(slow.end(), args.begin(), args.end());
    Result<std::shared_ptr<Process>> started = slowClient ? ExecCommandExecutor::Start(clientCtx, "/bin/sh", slow, logPath)
                                                          : ExecCommandExecutor::Start(clientCtx, program, args, logPath);
    if (afterStart) afterStart();
    return started;
  }
};

// A quit whose app holds its save past the quit's whole budget: the save
// gets what the removals do not need, and the app, its gate and its network
// are gone when the stop returns.
TEST_F(HostPodmanSessions, AQuitWhoseSaveOutlastsItsBudgetStillRemovesTheSession) {
  auto runner = NewPodmanRunner();
  runner->setLeftoverRecord(tmp_ / "data/leftover-sessions.json");
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  holdSave(*handle);

  auto [quit, cancel] = WithTimeout(Background(), kStopRemovalReserve + std::chrono::seconds(5));
  ScopedCancel done(cancel);
  LogCapture log;
  SavingStop stop = runner->StopSessionSaving(quit, id, "close");
  EXPECT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_FALSE(stop.Result.Ended);
  EXPECT_FALSE(leftOver(id)) << "container, gate or network of " << id << " left running";
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
  EXPECT_FALSE(PathExists(tmp_ / "data/leftover-sessions.json"));
  EXPECT_THAT(log.Text(), HasSubstr("session " + id + ": "));  // the save's failure is logged
}

// What a stop cannot remove (the engine stopped answering) keeps its
// session copy while its container may write to it, is recorded on disk,
// and goes at the next run's quit: the container, its gate and network,
// and the copy, whose late writes reach the project first.
TEST_F(HostPodmanSessions, WhatAStopCouldNotRemoveKeepsItsCopyUntilTheNextRunRemovesIt) {
  const std::string record = tmp_ / "data/leftover-sessions.json";
  auto engine = std::make_shared<hookedPodman>();
  ContainerRunner runner(std::string(kHostPodmanProvider), "podman", engine);
  runner.setLeftoverRecord(record);
  Result<session::Handle> handle =
      runner.RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  const std::string copy = tmp_ / ("proj/session-mounts/" + id);

  // The app's client is gone (the container runs on), and the engine no
  // longer takes removals.
  engine->killClient();
  engine->refuseRemovals = true;
  SavingStop stop = runner.StopSessionSaving(Background(), id, "close");
  ASSERT_TRUE(stop.Err);
  EXPECT_THAT(stop.Err.message(), HasSubstr("failed to remove session container"));
  EXPECT_EQ(podman({"container", "exists", id}).ExitCode, 0);
  ASSERT_TRUE(IsDirectory(copy)) << "the copy went while its container still runs";
  EXPECT_THAT(ReadFile(record).value_or(""), HasSubstr(id));
  // The app goes on writing into its copy.
  CommandResult wrote = podman({"exec", id, "python3", "-c", "open('/workspace/late.txt','w').write('late')"});
  ASSERT_EQ(wrote.ExitCode, 0) << combinedOutput(wrote);
  // Another launch of the project meanwhile, on the engine that still
  // refuses, leaves the copy alone.
  Result<session::Handle> second =
      runner.RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.exitsAtOnce), request(), {}});
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(IsDirectory(copy));

  // The next run: a runner of its own over the record.
  auto next = NewPodmanRunner();
  next->setLeftoverRecord(record);
  EXPECT_TRUE(next->ShutdownRuntime(Background()));
  EXPECT_FALSE(leftOver(id));
  EXPECT_FALSE(leftOver(started_.back())) << "the gate of the launch that failed meanwhile is left";
  EXPECT_FALSE(PathExists(copy));
  EXPECT_EQ(ReadFile(projectFile("late.txt")).value_or(""), "late");
  EXPECT_FALSE(PathExists(record));
}

// A launch cancelled right after the app's client started, before the
// client has created the container, ends at once: the client is stopped
// before the container's removal, so nothing it would have created is left.
TEST_F(HostPodmanSessions, ACancelRightAfterTheClientStartsLeavesNothingRunning) {
  auto engine = std::make_shared<hookedPodman>();
  ContainerRunner runner(std::string(kHostPodmanProvider), "podman", engine);
  auto [ctx, cancel] = WithCancel(Background());
  engine->afterGateStart = cancel;  // the gate starts beside the app's client
  engine->slowClient = true;
  const session::Request req = request();
  const std::string id = started_.back();
  const auto began = std::chrono::steady_clock::now();
  Result<session::Handle> handle = runner.RunSession(ctx, RunOptions{capsuleimage::TestCapsule(images_.ready), req, {}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(handle.ok());
  EXPECT_FALSE(leftOver(id)) << "container, gate or network of " << id << " left";
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
  // Not the client's 15 s wait.
  EXPECT_LT(took, std::chrono::seconds(12)) << std::chrono::duration_cast<std::chrono::seconds>(took).count();
}

// A stop that cannot start a task of its own (the system's thread limit
// reached) removes the gate in place instead of ending the process.
TEST_F(HostPodmanSessions, AStopThatCannotStartATaskStillRemovesItsGate) {
  auto runner = NewPodmanRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  SavingStop stop;
  {
    // Only the stopping task is refused: the session's own servers go on.
    threadstart::SetRefusal([stopper = std::this_thread::get_id()] { return std::this_thread::get_id() == stopper; });
    struct restore {
      ~restore() { threadstart::SetRefusal(nullptr); }
    } again;
    stop = runner->StopSessionSaving(Background(), handle->SessionID, "close");
  }
  EXPECT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_FALSE(leftOver(handle->SessionID));
}

// ---- A slow or failing engine: the cued podman first on PATH ----

class CuedHostPodmanSessions : public HostPodmanSessions {
 protected:
  std::string record() const { return tmp_ / "data/leftover-sessions.json"; }
  std::string recordText() const { return ReadFile(record()).value_or(""); }
  std::unique_ptr<ContainerRunner> cuedRunner() {
    auto r = std::make_unique<ContainerRunner>(std::string(kHostPodmanProvider), "podman",
                                               std::make_shared<ExecCommandExecutor>());
    r->setLeftoverRecord(record());
    return r;
  }
  bool waitFor(const std::string& key, std::chrono::seconds limit) const {
    return eventually([&] { return cued_.began(key); }, limit);
  }
  // Nothing of session `id` is left: no container, network, engine
  // process, and every port its command lines published is free.
  void expectNothingLeftOf(const std::string& id) const {
    EXPECT_FALSE(leftOver(id)) << "container, gate or network of " << id << " left";
    expectNoEngineProcessOrPortOf(id);
  }
  void expectNoEngineProcessOrPortOf(const std::string& id) const {
    std::vector<std::string> processes;
    eventually(
        [&] {
          processes = capsuleimage::engineProcessesOf(id);
          return processes.empty();
        },
        std::chrono::seconds(5));
    EXPECT_THAT(processes, IsEmpty());
    for (int port : cued_.publishedPorts()) EXPECT_TRUE(loopbackPortFree(port)) << "port " << port << " is held";
  }

  capsuleimage::CuedPodman cued_{tmp_ / "engine"};
  tavrel::testing::ScopedEnv path_{"PATH", cued_.binDir() + ":" + std::string(::getenv("PATH"))};
};

// A connection to `address` ("http://127.0.0.1:<port>") holding a request
// open: its head is sent, its body never ends.
struct heldRequest {
  int fd = -1;
  explicit heldRequest(const std::string& base) {
    const int port = std::stoi(base.substr(base.rfind(':') + 1));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string head = "POST /test/write?path=held.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx";
    (void)!::write(fd, head.data(), head.size());
  }
  ~heldRequest() {
    if (fd >= 0) ::close(fd);
  }
};

// A quit whose app holds its save, whose removal of the app takes 10 s
// (podman's own stop time for an app that ignores SIGTERM) and whose proxy
// holds a request open: every step ends within the quit's budget, the app,
// its gate and network go, and the session is in the record from before
// its removal started until the engine confirmed it.
TEST_F(CuedHostPodmanSessions, AQuitWhoseRemovalsNeedTheirTimeEndsWithinItsBudgetAndRecordsAhead) {
  auto runner = cuedRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  holdSave(*handle);
  heldRequest held(handle->BaseURL);
  cued_.cue("rm.match", id);
  cued_.cue("rm.sleep", "10");
  cued_.clear("rm.began");

  const auto budget = std::chrono::seconds(30);
  auto [quit, cancel] = WithTimeout(Background(), budget);
  ScopedCancel done(cancel);
  const auto began = std::chrono::steady_clock::now();
  SavingStop stop;
  std::thread stopping([&] { stop = runner->StopSessionSaving(quit, id, "close"); });
  const bool removing = waitFor("rm", std::chrono::seconds(40));
  // An end of the process now would leave the session to a later run.
  const std::string during = recordText();
  stopping.join();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(removing);
  EXPECT_THAT(during, HasSubstr("\"container\": \"" + id + "\"")) << cued_.calls();
  EXPECT_THAT(during, HasSubstr("\"gate\": \"" + id + "-gate\""));
  EXPECT_LE(took, budget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(stop.Err) << stop.Err.message();
  expectNothingLeftOf(id);
  EXPECT_FALSE(PathExists(record())) << recordText();
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
}

// What a stop left stays in the record while a later removal of it runs,
// until the engine confirms it.
TEST_F(CuedHostPodmanSessions, TheRecordKeepsAnEntryUntilItsRemovalIsConfirmed) {
  auto runner = cuedRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), request(), {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  cued_.cue("rm.match", id);
  cued_.cue("rm.fail", "Error: cannot remove container: the engine is busy");
  SavingStop stop = runner->StopSessionSaving(Background(), id, "close");
  ASSERT_TRUE(stop.Err);
  EXPECT_THAT(recordText(), HasSubstr(id));

  // The next run: the removal takes its time, and the record
  // names the session until it is done.
  cued_.clear("rm.began");
  cued_.cue("rm.sleep", "3");
  auto next = cuedRunner();
  Status removed;
  std::thread removal([&] { removed = next->ShutdownRuntime(Background()); });
  const bool removing = waitFor("rm", std::chrono::seconds(20));
  const std::string during = recordText();
  removal.join();
  ASSERT_TRUE(removing);
  EXPECT_THAT(during, HasSubstr("\"container\": \"" + id + "\""));
  EXPECT_TRUE(removed) << removed.error().message();
  expectNothingLeftOf(id);
  EXPECT_FALSE(PathExists(record())) << recordText();
  EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
}

// A launch cancelled while podman creates or starts the gate or the app:
// create and start finish, then everything is removed; no engine monitor
// or runtime process is left, and every port is free.
TEST_F(CuedHostPodmanSessions, ACancelWhilePodmanCreatesOrStartsLeavesNothingRunning) {
  struct point {
    std::string key;
    int afterMillis;
  };
  for (const point& at : {point{"start", 20}, point{"start", 120}, point{"start", 250}, point{"run", 80},
                          point{"run", 250}, point{"run", 500}}) {
    SCOPED_TRACE(at.key + " + " + std::to_string(at.afterMillis) + " ms");
    (void)::unlink((cued_.binDir() + "/podman-cues/calls").c_str());
    cued_.clear(at.key + ".began");
    auto runner = cuedRunner();
    auto [ctx, cancel] = WithCancel(Background());
    const session::Request req = request();
    const std::string id = started_.back();
    std::thread quit([&, key = at.key, after = at.afterMillis, cancel = cancel] {
      if (waitFor(key, std::chrono::seconds(30))) std::this_thread::sleep_for(std::chrono::milliseconds(after));
      cancel();
    });
    Result<session::Handle> handle =
        runner->RunSession(ctx, RunOptions{capsuleimage::TestCapsule(images_.ready), req, {}});
    quit.join();
    if (handle.ok()) (void)runner->StopSession(Background(), id);
    expectNothingLeftOf(id);
    EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
    EXPECT_FALSE(PathExists(record())) << recordText();
  }
}

// A launch that fails once the app runs (its gate's start fails) and whose
// removal of the app fails: the app is recorded (first) with its gate, its
// copy is kept while it may run, and the next run removes both and brings
// back what the app wrote.
TEST_F(CuedHostPodmanSessions, AFailedLaunchWhoseAppStaysIsRecordedAndKeepsItsCopy) {
  auto runner = cuedRunner();
  const session::Request req = request();
  const std::string id = started_.back();
  const std::string copy = tmp_ / ("proj/session-mounts/" + id);
  cued_.cue("start.fail", "Error: the engine failed to start the gate");
  cued_.cue("rm.match", id);
  cued_.cue("rm.fail", "Error: cannot remove container: the engine is busy");
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images_.ready), req, {}});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(podman({"container", "exists", id}).ExitCode, 0) << "the app went after all";
  Result<Json> written = ParseJson(recordText());
  ASSERT_TRUE(written.ok()) << recordText();
  ASSERT_EQ((*written)["leftovers"].size(), 1u) << recordText();
  EXPECT_EQ((*written)["leftovers"][0]["container"], id);
  EXPECT_EQ((*written)["leftovers"][0]["gate"], id + "-gate");
  EXPECT_TRUE(IsDirectory(copy)) << "the copy went while its app may run";

  auto next = cuedRunner();
  EXPECT_TRUE(next->ShutdownRuntime(Background()));
  expectNothingLeftOf(id);
  EXPECT_FALSE(PathExists(copy));
  EXPECT_FALSE(PathExists(record())) << recordText();
}

// The same cancels on the managed runner (the computer's podman in the
// runtime's own store, behind the cued podman): nothing runs on, in its
// store or as an engine process, and every port is free.
TEST_F(CuedHostPodmanSessions, ACancelWhileTheManagedRuntimeCreatesOrStartsLeavesNothingRunning) {
  if (::access(runtime::testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  runtime::testing::RuntimeRootEnv env("computer");
  tavrel::testing::ScopedEnv bin("TAVREL_MANAGED_PODMAN_BIN", cued_.program());
  runtime::testing::LoopbackRegistry registry(env.tmp() / "registry");
  const std::string pushed = registry.host() + "/tavrel/cancel-" + std::to_string(::getpid()) + ":v1";
  CommandResult push = podman({"push", "--tls-verify=false", images_.ready, pushed});
  ASSERT_EQ(push.ExitCode, 0) << combinedOutput(push);
  auto runner = NewManagedRuntimeRunner();
  runner->leftoverRecord = record();
  struct Shutdown {
    ManagedRuntimeRunner& r;
    ~Shutdown() { (void)r.RemoveRuntime(Background()); }
  } shutdown{*runner};
  const catalog::Capsule capsule = capsuleimage::TestCapsule(pushed);
  ASSERT_TRUE(runner->SetupRuntime(Background(), capsule).Success);
  PullResult pulled = runner->PullCapsule(Background(), capsule);
  ASSERT_TRUE(pulled.Success) << pulled.Message;

  struct point {
    std::string key;
    int afterMillis;
  };
  for (const point& at : {point{"start", 30}, point{"start", 200}, point{"run", 150}, point{"run", 500}}) {
    SCOPED_TRACE(at.key + " + " + std::to_string(at.afterMillis) + " ms");
    (void)::unlink((cued_.binDir() + "/podman-cues/calls").c_str());
    cued_.clear(at.key + ".began");
    auto [ctx, cancel] = WithCancel(Background());
    const session::Request req = request();
    const std::string id = started_.back();
    std::thread quit([&, key = at.key, after = at.afterMillis, cancel = cancel] {
      if (waitFor(key, std::chrono::seconds(60))) std::this_thread::sleep_for(std::chrono::milliseconds(after));
      cancel();
    });
    Result<session::Handle> handle = runner->RunSession(ctx, RunOptions{capsule, req, {}});
    quit.join();
    if (handle.ok()) (void)runner->StopSession(Background(), id);
    for (const std::string& name : {id, id + "-gate"}) {
      EXPECT_NE(runner->run(Background(), {"container", "exists", name}).ExitCode, 0) << name << " is left";
    }
    EXPECT_NE(runner->run(Background(), {"network", "exists", id + "-gate"}).ExitCode, 0) << "the network is left";
    expectNoEngineProcessOrPortOf(id);
    EXPECT_FALSE(PathExists(tmp_ / ("proj/session-mounts/" + id)));
    EXPECT_FALSE(PathExists(record())) << recordText();
  }
}

// The managed runner on this computer: the computer's podman in the
// runtime's own environment, with a capsule pulled from a loopback registry.
TEST_F(HostPodmanSessions, TheManagedRunnerRunsTheComputersPodmanInAStoreOfItsOwn) {
  if (::access(runtime::testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  runtime::testing::RuntimeRootEnv env("computer");
  runtime::testing::LoopbackRegistry registry(env.tmp() / "registry");
  const std::string pushed = registry.host() + "/tavrel/managed-" + std::to_string(::getpid()) + ":v1";
  CommandResult push = podman({"push", "--tls-verify=false", images_.ready, pushed});
  ASSERT_EQ(push.ExitCode, 0) << combinedOutput(push);
  // A container of the computer's own, which the runtime must never touch.
  const std::string own = "tavrel-own-" + std::to_string(::getpid());
  ASSERT_EQ(podman({"create", "--name", own, images_.ready}).ExitCode, 0);
  struct RemoveOwn {
    std::string name;
    ~RemoveOwn() { (void)podman({"rm", "-f", name}); }
  } removeOwn{own};

  auto runner = NewManagedRuntimeRunner();
  ASSERT_FALSE(runner->binary().empty());
  struct Shutdown {
    ManagedRuntimeRunner& r;
    ~Shutdown() { (void)r.ShutdownRuntime(Background()); }
  } shutdown{*runner};
  CapsuleRunner& contract = *runner;
  catalog::Capsule capsule = capsuleimage::TestCapsule(pushed);

  RuntimeStatus status = contract.EnsureReady(Background(), capsule);
  EXPECT_EQ(status.State, "ready") << status.Message;
  RuntimeSetupResult setup = contract.SetupRuntime(Background(), capsule);
  ASSERT_TRUE(setup.Success) << setup.Message;
  EXPECT_EQ(setup.Diagnostics.at("machine"), "computer");
  EXPECT_THAT(setup.Diagnostics.at("machineSteps"), HasSubstr("skipped"));
  struct stat st {};
  ASSERT_EQ(::stat(runner->engineServiceSocket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The system's own settings stay in force; the store is the runtime's.
  Result<std::string> conf = ReadFile(runtime::containersConfPath(runner->home));
  ASSERT_TRUE(conf.ok());
  if (ReadFile("/etc/containers/containers.conf").value_or("").find("default_ulimits") != std::string::npos) {
    EXPECT_THAT(*conf, HasSubstr("default_ulimits"));
  }

  std::mutex progressMu;
  std::vector<PullProgress> progress;
  Context pullCtx = WithPullProgress(Background(), [&](const PullProgress& p) {
    std::lock_guard lock(progressMu);
    progress.push_back(p);
  });
  PullResult pulled = contract.PullCapsule(pullCtx, capsule);
  ASSERT_TRUE(pulled.Success) << pulled.Message;
  {
    std::lock_guard lock(progressMu);
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.back().DoneBytes, 0);
  }
  EXPECT_THAT(ReadFile(runtime::registriesConfPath(runner->home)).value_or(""),
              HasSubstr("location = \"" + registry.host() + "\"\ninsecure = true"));
  EXPECT_EQ(runner->run(Background(), {"image", "exists", pushed}).ExitCode, 0);
  EXPECT_NE(podman({"image", "exists", pushed}).ExitCode, 0) << "the pull reached the computer's own store";
  EXPECT_TRUE(contract.CapsuleStatus(Background(), capsule).Available);
  EXPECT_NE(runner->run(Background(), {"container", "exists", own}).ExitCode, 0) << "the computer's container shows";

  Result<session::Handle> handle = contract.RunSession(Background(), RunOptions{capsule, request(), {}});
  if (!handle.ok()) {
    std::string logs;
    for (const std::string& name : ReadDirNames(tmp_ / "proj/logs").value_or(std::vector<std::string>{})) {
      logs += name + ":\n" + ReadFile(tmp_ / ("proj/logs/" + name)).value_or("") + "\n";
    }
    FAIL() << handle.error().message() << "\n" << logs;
  }
  const std::string id = handle->SessionID;
  EXPECT_EQ(handle->Provider, "managed");
  EXPECT_EQ(handle->Status, "ready");
  CommandResult labels =
      runner->run(Background(), {"container", "inspect", "--format", "{{index .Config.Labels \"tavrel.runtime\"}}", id});
  EXPECT_EQ(TrimSpace(labels.Stdout), "managed");
  EXPECT_NE(podman({"container", "exists", id}).ExitCode, 0) << "the session shows among the computer's containers";
  EXPECT_EQ(runner->run(Background(), {"container", "exists", id + "-gate"}).ExitCode, 0);

  // The app got the upload address of the gate's relay and a TURN service,
  // and a project it hands back through it lands in the project.
  Result<HttpResponse> prediction = HttpGet(Background(), handle->BaseURL + "/test/prediction", std::chrono::seconds(10));
  ASSERT_TRUE(prediction.ok());
  Json input = ParseJson(prediction->body).value()["input"];
  const std::string uploadURL = input["project_upload_url"].get<std::string>();
  EXPECT_THAT(uploadURL, ::testing::StartsWith("http://127.0.0.1:29186/project-upload/"));
  EXPECT_THAT(input.dump(), HasSubstr("turn:"));
  CommandResult handedBack = runner->run(Background(), handBackArgs(id, uploadURL));
  EXPECT_EQ(TrimSpace(handedBack.Stdout), "204") << combinedOutput(handedBack);
  EXPECT_EQ(ReadFile(projectFile("from-upload.txt")).value_or(""), "handed back");

  SavingStop stop = runner->StopSessionSaving(Background(), id, "close");
  ASSERT_FALSE(stop.Err) << stop.Err.message();
  EXPECT_TRUE(stop.Result.KeptWork);
  EXPECT_EQ(ReadFile(projectFile("saved-on-stop.txt")).value_or(""), "close\n");
  EXPECT_NE(runner->run(Background(), {"container", "exists", id}).ExitCode, 0);

  // The next start of Tavrel warms the runtime that was set up.
  {
    auto next = NewManagedRuntimeRunner();
    WarmedRuntime warmed = next->WarmRuntime(Background(), capsule);
    EXPECT_TRUE(warmed.Started);
    EXPECT_TRUE(warmed.Result.Success) << warmed.Result.Message;
    EXPECT_TRUE(next->engineServiceAnswers(Background()));
  }

  // Removal takes the runtime's things and leaves the computer's alone.
  ASSERT_TRUE(runner->RemoveRuntime(Background()).ok());
  EXPECT_FALSE(PathExists(env.root()));
  EXPECT_FALSE(runner->engineServiceAnswers(Background()));
  EXPECT_EQ(podman({"image", "exists", images_.ready}).ExitCode, 0);
  EXPECT_EQ(podman({"container", "exists", own}).ExitCode, 0);
  (void)podman({"image", "rm", "-f", pushed});
}

TEST(ManagedSessions, ARuntimeThatIsNotReadyStartsNothing) {
  runtime::testing::RuntimeRootEnv env;
  auto runner = NewManagedRuntimeRunner();
  catalog::Capsule capsule = capsuleimage::TestCapsule("localhost/none:1");
  session::Request req;
  req.CapsuleID = capsule.ID;
  req.ProjectDir = env.tmp() / "missing/working";
  // A missing project fails before the readiness check.
  Result<session::Handle> missing = runner->RunSession(Background(), RunOptions{capsule, req, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(As<session::RuntimeError>(missing.error()), nullptr) << missing.error().message();

  ASSERT_TRUE(MakeDirs(env.tmp() / "proj/working", 0755).ok());
  req.ProjectDir = env.tmp() / "proj/working";
  Result<session::Handle> handle = runner->RunSession(Background(), RunOptions{capsule, req, {}});
  ASSERT_FALSE(handle.ok());
  const session::RuntimeError* re = As<session::RuntimeError>(handle.error());
  ASSERT_NE(re, nullptr) << handle.error().message();
  EXPECT_EQ(re->Message, "managed runtime is not ready");
  EXPECT_FALSE(re->UserMessage.empty());
  EXPECT_EQ(re->Details.at("provider"), "managed");
  EXPECT_FALSE(PathExists(env.tmp() / "proj/session-mounts"));
  EXPECT_FALSE(PathExists(env.tmp() / "proj/logs"));
}

TEST(DockerDevRunner, WithoutDockerItIsUnavailable) {
  tavrel::testing::TempDir empty;
  tavrel::testing::ScopedEnv path("PATH", empty.path());
  auto runner = NewDockerDevRunner();
  catalog::Capsule capsule = capsuleimage::TestCapsule("localhost/none:1");
  RuntimeStatus status = runner->EnsureReady(Background(), capsule);
  EXPECT_EQ(status.Provider, "docker-dev");
  EXPECT_EQ(status.State, "unavailable");
  EXPECT_EQ(status.UserMessage, "Local runtime is unavailable");
  EXPECT_EQ(status.Diagnostics.at("capsuleId"), "testcapsule");
  EXPECT_FALSE(runner->SetupRuntime(Background(), capsule).Success);

  tavrel::testing::TempDir project;
  session::Request req;
  req.ProjectDir = project.path();
  req.CapsuleID = "testcapsule";
  Result<session::Handle> handle = runner->RunSession(Background(), RunOptions{capsule, req, {}});
  ASSERT_FALSE(handle.ok());
  const session::RuntimeError* re = As<session::RuntimeError>(handle.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Message, "container provider is not ready");
  EXPECT_EQ(re->UserMessage, "Local runtime is unavailable");
  EXPECT_EQ(re->Details.at("provider"), "docker-dev");
}

// A scripted engine for the container runners: every command and client
// start is recorded (a start as "client" and its arguments); `down` makes
// every command fail as an engine that stopped answering does, and
// `failing` fails the commands whose first words it names.
struct scriptedPodman : CommandExecutor {
  // A client that has exited by the time anyone asks.
  struct exitedClient : Process {
    std::optional<Error> Done(const Context&) override { return Error(); }
    Status Stop(const Context&) override { return ErrProcessAlreadyFinished(); }
  };
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  bool down = false;
  std::vector<std::string> failing;
  CommandResult Run(const Context&, const std::string&, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    seen.push_back(args);
    if (down) return CommandResult{"", "Cannot connect to Podman. Is the service running?", 125};
    if (!failing.empty() && args.size() >= failing.size() && std::equal(failing.begin(), failing.end(), args.begin())) {
      return CommandResult{"", "boom", 125};
    }
    return CommandResult{"{}", "", 0};
  }
  CommandResult RunInput(const Context& c, const std::optional<std::string>&, const std::string& b,
                         const std::vector<std::string>& args) override {
    return Run(c, b, args);
  }
  Result<std::shared_ptr<Process>> Start(const Context&, const std::string&, const std::vector<std::string>& args,
                                         const std::string&) override {
    std::lock_guard lock(mu);
    std::vector<std::string> client = {"client"};
    client.insert(client.end(), args.begin(), args.end());
    seen.push_back(client);
    return std::shared_ptr<Process>(std::make_shared<exitedClient>());
  }
  // The first two words of each command that names `id` (or asks for the
  // engine's info), in order.
  std::vector<std::string> about(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : seen) {
      const bool named = std::find_if(c.begin(), c.end(), [&](const std::string& a) {
                           return a.find(id) != std::string::npos;
                         }) != c.end();
      if (!named && c[0] != "info") continue;
      std::string words = c[0] + (c.size() > 1 && (c[0] == "network" || c[0] == "rm") ? " " + c[1] : "");
      if (c[0] == "rm") words = "rm " + c.back();
      out.push_back(words);
    }
    return out;
  }
};

// docker-dev, like host-podman, hands the app its upload and model
// addresses through the gate's relays: docker's host alias reaches no
// loopback listener either. The engine here is a recording stand-in.
TEST(DockerDevRunner, CarriesTheUploadAndModelAddressesThroughTheGate) {
  auto engine = std::make_shared<scriptedPodman>();
  ContainerRunner runner(std::string(kDockerDevProvider), "docker", engine);
  tavrel::testing::TempDir project;
  ASSERT_TRUE(MakeDirs(project / "p/working", 0755).ok());
  session::Request req;
  req.ProjectDir = project / "p/working";
  req.CapsuleID = "testcapsule";
  req.SessionToken = "tv_" + RandomHex(16);
  req.Model.BaseURL = "http://host.docker.internal:43210/v1";
  EXPECT_FALSE(runner.RunSession(Background(), RunOptions{capsuleimage::TestCapsule("localhost/none:1"), req, {}}));

  std::lock_guard lock(engine->mu);
  auto create = std::find_if(engine->seen.begin(), engine->seen.end(),
                             [](const std::vector<std::string>& a) { return !a.empty() && a[0] == "create"; });
  ASSERT_NE(create, engine->seen.end());
  EXPECT_THAT(*create, ::testing::Contains("upload=127.0.0.1:29186"));
  EXPECT_THAT(*create, ::testing::Contains("model=127.0.0.1:29187"));
  EXPECT_THAT(*create, ::testing::Contains("host.docker.internal:host-gateway"));
  // The app's client joins the gate's network.
  auto run = std::find_if(engine->seen.begin(), engine->seen.end(), [](const std::vector<std::string>& a) {
    return a.size() > 1 && a[0] == "client" && a[1] == "run";
  });
  ASSERT_NE(run, engine->seen.end());
  EXPECT_THAT(*run, ::testing::Contains("container:" + session::IDFor("testcapsule", req.SessionToken) + "-gate"));
}

session::Request scriptedRequest(const tavrel::testing::TempDir& project) {
  (void)MakeDirs(project / "p/working", 0755);
  session::Request req;
  req.ProjectDir = project / "p/working";
  req.CapsuleID = "testcapsule";
  req.SessionToken = "tv_" + RandomHex(16);
  return req;
}

// Every command line docker-dev gives docker is run by docker's own client
// against a socket where no daemon listens: each must fail for the socket,
// never for an option the client does not know. The engine's answers come
// from the scripted stand-in.
struct dockerClientCheck : scriptedPodman {
  std::vector<std::string> refused;  // mu: command line and the client's answer
  void check(const std::vector<std::string>& args) {
    CommandResult r = ExecCommandExecutor().Run(Background(), "docker", args);
    const std::string out = combinedOutput(r);
    if (out.find("Cannot connect to the Docker daemon") != std::string::npos) return;
    std::lock_guard lock(mu);
    refused.push_back(JoinStrings(args, " ").substr(0, 300) + "\n  -> " + out.substr(0, 300));
  }
  CommandResult Run(const Context& c, const std::string& b, const std::vector<std::string>& args) override {
    check(args);
    return scriptedPodman::Run(c, b, args);
  }
  Result<std::shared_ptr<Process>> Start(const Context& c, const std::string& b, const std::vector<std::string>& args,
                                         const std::string& log) override {
    check(args);
    return scriptedPodman::Start(c, b, args, log);
  }
};

TEST(DockerDevRunner, DockersOwnClientTakesEveryCommandLineOfTheGateAndTheSession) {
  if (ExecCommandExecutor().Run(Background(), "docker", {"--version"}).ExitCode != 0) {
    GTEST_SKIP() << "docker's client is not installed";
  }
  tavrel::testing::TempDir dir;
  tavrel::testing::ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "no-daemon.sock"));
  tavrel::testing::ScopedEnv config("DOCKER_CONFIG", dir / "docker-config");
  tavrel::testing::ScopedEnv context("DOCKER_CONTEXT", std::nullopt);
  auto engine = std::make_shared<dockerClientCheck>();
  ContainerRunner runner(std::string(kDockerDevProvider), "docker", engine);

  // A launch with a gate, one without (no gate program for arm64), each
  // through its failed start's clean-up; nothing answers on their ports.
  catalog::Capsule gated = capsuleimage::TestCapsule("localhost/none:1");
  catalog::Capsule ungated = gated;
  ungated.Architecture = {"linux/arm64"};
  tavrel::testing::TempDir project;
  for (const catalog::Capsule& capsule : {gated, ungated}) {
    session::Request req = scriptedRequest(project);
    tavrel::testing::ScopedEnv env("TAVREL_CAPSULE_ENV", "GST_DEBUG=3");
    EXPECT_FALSE(runner.RunSession(Background(), RunOptions{capsule, req, {}}).ok());
    const std::string id = session::IDFor(capsule.ID, req.SessionToken);
    EXPECT_TRUE(runner.SessionRunning(Background(), id).ok());
  }
  // The stop's commands: the warned stop and the removals.
  session::Handle h;
  h.ContainerID = "tavrel-testcapsule-1";
  h.BaseURL = "http://127.0.0.1:1";
  h.AgentHealthURL = "http://127.0.0.1:1/agent/health";
  WarnedStopResult result;
  auto [stopCtx, stopDone] = WithTimeout(Background(), std::chrono::seconds(2));  // no session to end here
  ScopedCancel endStop(stopDone);
  (void)runWarnedStop(stopCtx, [&](const Context& c, const std::vector<std::string>& a) {
    return runner.command(c, a);
  }, 8080, "close", h, result);
  const CommandFunc run = [&](const Context& c, const std::vector<std::string>& a) { return runner.command(c, a); };
  const sessionGate gate{"tavrel-testcapsule-1-gate", "tavrel-testcapsule-1-gate"};
  EXPECT_TRUE(gate.remove(Background(), run).ok());

  std::lock_guard lock(engine->mu);
  std::set<std::string> kinds;
  for (const auto& c : engine->seen) kinds.insert(c[0] == "network" ? c[0] + " " + c[1] : c[0]);
  EXPECT_THAT(kinds, ::testing::IsSupersetOf({"info", "network create", "create", "start", "client", "rm", "exec",
                                               "network rm", "container"}));
  EXPECT_THAT(engine->refused, IsEmpty());
}


// The engine's ready answer is kept between launches, and a launch that
// then finds the engine gone reports an engine that is not ready, as it
// did when every launch asked first.
TEST(ContainerRunnerReadiness, AKeptReadyAnswerNeverHidesAnEngineThatStopped) {
  auto engine = std::make_shared<scriptedPodman>();
  ContainerRunner runner(std::string(kHostPodmanProvider), "podman", engine);
  const catalog::Capsule capsule = capsuleimage::TestCapsule("localhost/none:1");
  catalog::Capsule other = capsule;
  other.ID = "other";
  ASSERT_TRUE(runner.EnsureReady(Background(), capsule).Ready);
  RuntimeStatus second = runner.EnsureReady(Background(), other);
  ASSERT_TRUE(second.Ready);
  EXPECT_EQ(second.Diagnostics.at("capsuleId"), "other");
  auto infos = [&] {
    std::lock_guard lock(engine->mu);
    return std::count_if(engine->seen.begin(), engine->seen.end(),
                         [](const std::vector<std::string>& c) { return c[0] == "info"; });
  };
  EXPECT_EQ(infos(), 1);
  // The setup asks afresh.
  EXPECT_TRUE(runner.SetupRuntime(Background(), capsule).Success);
  EXPECT_EQ(infos(), 2);

  engine->down = true;
  tavrel::testing::TempDir project;
  session::Request req = scriptedRequest(project);
  Result<session::Handle> launched = runner.RunSession(Background(), RunOptions{capsule, req, {}});
  ASSERT_FALSE(launched.ok());
  const session::RuntimeError* re = As<session::RuntimeError>(launched.error());
  ASSERT_NE(re, nullptr) << launched.error().message();
  EXPECT_EQ(re->Message, "container provider is not ready");
  EXPECT_EQ(re->UserMessage, "Local runtime is unavailable");
  EXPECT_EQ(re->Details.at("provider"), "host-podman");
  const std::string id = session::IDFor(capsule.ID, req.SessionToken);
  EXPECT_THAT(engine->about(id), ElementsAreArray(std::vector<std::string>{"info", "info", "network create", "info"}));
  // Not ready is never kept.
  engine->down = false;
  EXPECT_TRUE(runner.EnsureReady(Background(), capsule).Ready);
  EXPECT_EQ(infos(), 4);
}

// The gate is created, then started beside the app's container; a gate
// that does not start ends the app's client and removes its container
// (which holds on to the gate) before the gate and its network go.
TEST(ContainerRunnerLaunch, TheGateStartsBesideTheAppAndAFailedStartRemovesTheAppFirst) {
  auto engine = std::make_shared<scriptedPodman>();
  engine->failing = {"start"};
  ContainerRunner runner(std::string(kHostPodmanProvider), "podman", engine);
  const catalog::Capsule capsule = capsuleimage::TestCapsule("localhost/none:1");
  tavrel::testing::TempDir project;
  session::Request req = scriptedRequest(project);
  Result<session::Handle> launched = runner.RunSession(Background(), RunOptions{capsule, req, {}});
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(), "start the session's gate: boom");
  const std::string id = session::IDFor(capsule.ID, req.SessionToken);
  EXPECT_THAT(engine->about(id), ElementsAreArray(std::vector<std::string>{"info", "network create", "create", "client", "start",
                                                   "rm " + id, "info", "rm " + id + "-gate", "network rm"}));
  EXPECT_FALSE(PathExists(project / ("p/session-mounts/" + id)));
}

TEST(DockerDevRunner, RelaysReachTheLoopbackListenersOnALiveEngine) {
  if (ExecCommandExecutor().Run(Background(), "docker", {"info", "--format", "{{.ID}}"}).ExitCode != 0) {
    GTEST_SKIP() << "no docker engine answers on this machine (only its client may be installed)";
  }
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "the test capsule image is built with podman";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images.ok()) << images.error().message();
  // The image goes from podman's store into docker's.
  tavrel::testing::TempDir dir;
  const std::string archive = dir / "capsule.tar";
  ASSERT_EQ(podman({"save", "-o", archive, images->ready}).ExitCode, 0);
  CommandResult loaded = ExecCommandExecutor().Run(Background(), "docker", {"load", "-i", archive});
  ASSERT_EQ(loaded.ExitCode, 0) << combinedOutput(loaded);

  ASSERT_TRUE(MakeDirs(dir / "proj/working", 0755).ok());
  session::Request req;
  req.ProjectID = "p1";
  req.ProjectDir = dir / "proj/working";
  req.CapsuleID = "testcapsule";
  req.SessionToken = "tv_" + RandomHex(16);
  auto runner = NewDockerDevRunner();
  Result<session::Handle> handle =
      runner->RunSession(Background(), RunOptions{capsuleimage::TestCapsule(images->ready), req, {}});
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  const std::string id = handle->SessionID;
  Result<HttpResponse> prediction =
      HttpGet(Background(), handle->BaseURL + "/test/prediction", std::chrono::seconds(10));
  ASSERT_TRUE(prediction.ok());
  const std::string uploadURL =
      ParseJson(prediction->body).value()["input"]["project_upload_url"].get<std::string>();
  EXPECT_THAT(uploadURL, ::testing::StartsWith("http://127.0.0.1:29186/project-upload/"));
  CommandResult handedBack = ExecCommandExecutor().Run(Background(), "docker", handBackArgs(id, uploadURL));
  EXPECT_EQ(TrimSpace(handedBack.Stdout), "204") << combinedOutput(handedBack);
  EXPECT_EQ(ReadFile(dir / "proj/working/from-upload.txt").value_or(""), "handed back");
  EXPECT_FALSE(runner->StopSessionSaving(Background(), id, "close").Err);
}

TEST(ShortToolMessage, KeepsTheFirstLineOfAToolsAnswer) {
  const std::string longLine(300, 'x');
  struct Case {
    std::string output, want;
  } cases[] = {
      {"Cannot connect to the Docker daemon\nat unix:///var/run/docker.sock\n", "Cannot connect to the Docker daemon"},
      {"error: no engine\r\n" + std::string(8000, 'd'), "error: no engine"},
      {"", "docker is not ready"},
      {"\nsecond line", "docker is not ready"},
      {longLine, std::string(200, 'x') + "..."},
      {std::string(199, 'a') + "\xC3\xA9tail" + longLine, std::string(199, 'a') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(shortToolMessage("docker", c.output), c.want) << c.output.substr(0, 40);
}

}  // namespace
}  // namespace tavrel::runner
