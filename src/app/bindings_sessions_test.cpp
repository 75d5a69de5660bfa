// One app opened and closed the way the page does it: over the browser
// bridge of the running program, on the test runner, then quitting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/zip.h"
#include "catalog/catalog.h"
#include "testing/capsuleimage/capsule_image.h"

namespace tavrel::app {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ScopedEnv;
using testing::TempDir;

class SessionsOverTheBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir_ / "data", 0700));
    Command c;
    c.program = TAVREL_PROGRAM;
    c.args = {"--browser"};
    auto p = StartProcess(Background(), c, dir_ / "output.txt");
    ASSERT_TRUE(p) << p.error().message();
    program_ = *p;
    for (int i = 0; i < 3000 && !PathExists(dir_ / "bridge.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto info = ParseJson(ReadFile(dir_ / "bridge.json").value_or(""));
    ASSERT_TRUE(info) << output();
    url_ = (*info)["url"];
    token_ = (*info)["token"];
  }
  void TearDown() override {
    if (program_.Pid() > 0 && !ended_) {
      ::kill(program_.Pid(), SIGKILL);
      (void)program_.Wait(Background());
    }
  }

  std::string output() const { return ReadFile(dir_ / "output.txt").value_or(""); }

  // The operation's result; a failed call fails the test.
  Json call(const std::string& op, const Json& args) {
    Json body = answer(op, args);
    EXPECT_TRUE(body["ok"] == true) << op << ": " << DumpJson(body);
    return body.contains("result") ? body["result"] : Json();
  }
  // The error of a call that must fail.
  std::string failure(const std::string& op, const Json& args) {
    Json body = answer(op, args);
    EXPECT_TRUE(body["ok"] == false) << op << ": " << DumpJson(body);
    return body.value("error", "");
  }
  // The next native dialog chooses `path`.
  void choose(const std::string& path) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_ + "__tavrel/test/dialog";
    req.body = DumpJson(Json{{"path", path}});
    req.use_environment_proxy = false;
    req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = HttpDo(Background(), req);
    ASSERT_TRUE(resp && resp->status == 200);
  }
  Json answer(const std::string& op, const Json& args) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_ + "__tavrel/call/" + op;
    req.body = DumpJson(args);
    req.use_environment_proxy = false;
    req.timeout = std::chrono::seconds(60);
    req.headers.Set("Authorization", "Bearer " + token_);
    auto resp = HttpDo(Background(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    if (!resp) return Json();
    auto body = ParseJson(resp->body);
    EXPECT_TRUE(body && body->is_object()) << op << ": " << resp->body;
    return body && body->is_object() ? *body : Json::object();
  }

  // Calls `op` on a thread of its own, which sets `answered` once the call
  // answered (or failed); the caller joins it.
  std::thread callAside(const std::string& op, const Json& args, std::atomic<bool>& answered) {
    return std::thread([this, op, body = DumpJson(args), &answered] {
      HttpRequest req;
      req.method = "POST";
      req.url = url_ + "__tavrel/call/" + op;
      req.body = body;
      req.use_environment_proxy = false;
      req.timeout = std::chrono::seconds(120);
      req.headers.Set("Authorization", "Bearer " + token_);
      (void)HttpDo(Background(), req);
      answered = true;
    });
  }

  // Writes to `target` the archive the program exports of the project,
  // with what `add` adds to it.
  void archiveWith(const std::string& projectID, const std::string& target,
                   const std::function<void(ZipWriter&)>& add) {
    const std::string plain = call("ExportProjectArchive", Json::array({projectID, dir_ / "plain.zip"}));
    auto from = ZipReader::Open(plain);
    ASSERT_TRUE(from) << from.error().message();
    auto to = ZipWriter::Create(target);
    ASSERT_TRUE(to) << to.error().message();
    for (const ZipEntry& e : from->Entries()) {
      if (e.type == FileType::Directory) {
        ASSERT_TRUE(to->AddDir(e.name));
        continue;
      }
      auto bytes = from->ReadAll(e.name, 1 << 20);
      ASSERT_TRUE(bytes) << bytes.error().message();
      ASSERT_TRUE(to->AddBytes(e.name, *bytes));
    }
    add(*to);
    ASSERT_TRUE(to->Close());
  }

  // The status of the session in the project's own record file.
  std::string recordedStatus(const std::string& projectRoot, const std::string& sessionID) const {
    auto record = ParseJson(ReadFile(path::Join(projectRoot, "project.json")).value_or(""));
    if (!record) return "";
    for (const Json& s : (*record)["sessions"]) {
      if (s["sessionId"] == sessionID) return s["status"];
    }
    return "";
  }

  // Stops the program with SIGTERM and waits up to a minute; quitTook_ is
  // how long it waited.
  Error quit() {
    if (::kill(program_.Pid(), SIGTERM) != 0) return Error("the program is not running");
    const auto began = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    ScopedCancel release(cancel);
    const bool stopped = program_.Wait(ctx);
    quitTook_ = std::chrono::steady_clock::now() - began;
    if (!stopped) return Error("the program did not stop");
    ended_ = true;
    return program_.ExitError();
  }

  TempDir dir_;
  ScopedEnv settings_{"TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"};
  ScopedEnv projects_{"TAVREL_PROJECT_ROOT", dir_ / "projects"};
  ScopedEnv runtime_{"TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"};
  ScopedEnv podmanBin_{"TAVREL_MANAGED_PODMAN_BIN", dir_ / "no-podman"};
  ScopedEnv machineKind_{"TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine"};
  ScopedEnv catalogCache_{"TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"};
  ScopedEnv worker_{"TAVREL_WORKER_URL", "http://127.0.0.1:9/"};
  ScopedEnv noProxy_{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv dev_{"TAVREL_ENABLE_DEV_PROVIDERS", "1"};
  ScopedEnv bridge_{"TAVREL_UI_BRIDGE", std::nullopt};
  ScopedEnv bridgeFile_{"TAVREL_UI_BRIDGE_FILE", dir_ / "bridge.json"};
  ScopedEnv dialogs_{"TAVREL_UI_BRIDGE_TEST", "1"};
  Process program_;
  bool ended_ = false;
  Duration quitTook_{};
  std::string url_, token_;
};

TEST_F(SessionsOverTheBridge, OpenListCloseAndQuit) {
  Json project = call("CreateProject", Json::array({{{"name", "Brief"}, {"capsuleId", "document-tavrel"}}}));
  const std::string projectID = project["id"], root = project["rootDir"];
  ASSERT_FALSE(projectID.empty());

  const Json start = {{"projectId", projectID}, {"provider", "test"}, {"appearance", "brannoc-dark"}};
  Json first = call("StartSession", Json::array({start}));
  const std::string firstID = first["sessionId"];
  EXPECT_THAT(firstID, MatchesRegex("tavrel-document-tavrel-[0-9a-f]+"));
  EXPECT_FALSE(first.contains("sessionToken"));
  EXPECT_EQ(DumpJson(first).find("tv_"), std::string::npos);
  EXPECT_EQ(recordedStatus(root, firstID), "running");

  Json listed = call("ListSessions", Json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sessionId"], firstID);
  EXPECT_EQ(call("GetSession", Json::array({firstID}))["sessionId"], firstID);

  call("StopSession", Json::array({firstID}));
  EXPECT_EQ(recordedStatus(root, firstID), "stopped");
  EXPECT_TRUE(call("ListSessions", Json::array()).empty());
  EXPECT_TRUE(call("GetSession", Json::array({firstID})).is_null());

  // Quitting stops what still runs.
  const std::string secondID = call("StartSession", Json::array({start}))["sessionId"];
  ASSERT_EQ(recordedStatus(root, secondID), "running");
  Error exit = quit();
  EXPECT_FALSE(exit) << exit.message() << output();
  EXPECT_EQ(recordedStatus(root, secondID), "stopped");
  EXPECT_THAT(ReadFile(dir_ / "data/logs/tavrel.log").value_or(""), HasSubstr("Tavrel has shut down"));
}

// A call that never returns (its project's session document is a FIFO
// nobody writes) holds no quit: the bridge stops taking calls, waits a
// short while for it, and the session is stopped and recorded; the program
// ends in a bounded time.
TEST_F(SessionsOverTheBridge, ACallThatNeverReturnsHoldsNoQuit) {
  Json project = call("CreateProject", Json::array({{{"name", "Held"}, {"capsuleId", "document-tavrel"}}}));
  const std::string projectID = project["id"], root = project["rootDir"], working = project["workingDir"];
  const Json start = {{"projectId", projectID}, {"provider", "test"}, {"appearance", "brannoc-dark"}};
  const std::string sessionID = call("StartSession", Json::array({start}))["sessionId"];
  ASSERT_EQ(recordedStatus(root, sessionID), "running");
  ASSERT_EQ(::mkfifo((working + "/.session-document.json").c_str(), 0600), 0);

  std::atomic<bool> answered{false};
  std::thread held = callAside("GetProjectSessionDocument", Json::array({projectID}), answered);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Where the reader does not block, the call has answered already; the
  // quit must end all the same.
  const bool inFlight = !answered;
  Error exit = quit();
  // A FIFO that a writer opens lets the program's reader go, if it still
  // waits in a test that failed.
  if (!answered) {
    int fd = ::open((working + "/.session-document.json").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  held.join();
  EXPECT_FALSE(exit) << exit.message() << output();
  EXPECT_LT(quitTook_, std::chrono::seconds(30)) << "in flight: " << inFlight;
  EXPECT_EQ(recordedStatus(root, sessionID), "stopped");
  EXPECT_THAT(ReadFile(dir_ / "data/logs/tavrel.log").value_or(""), HasSubstr("Tavrel has shut down"));
}

// The same program with its apps on the computer's podman (the
// "host-podman" runner), through a podman that delays commands on cue.
class SessionsOnPodmanOverTheBridge : public SessionsOverTheBridge {
 protected:
  void SetUp() override {
    if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
    auto images = capsuleimage::EnsureImages();
    ASSERT_TRUE(images) << images.error().message();
    catalog::Capsule capsule = capsuleimage::TestCapsule(images->ready);
    capsule.Channel = "stable";
    capsule.Requires.MemoryMB = 512;
    capsule.Requires.DiskMB = 64;
    image_ = capsule.Image;
    catalog::Catalog c;
    c.Capsules = {capsule};
    ASSERT_TRUE(WriteFileAtomic(dir_ / "catalog.json", DumpJson(catalog::ToJson(c)), 0600));
    SessionsOverTheBridge::SetUp();
  }

  // A program that did not stop leaves its session's containers: they go
  // here, the app's before its gate's.
  void TearDown() override {
    SessionsOverTheBridge::TearDown();
    // Each command leads a process group of its own.
    for (const std::string& command : commandsRunning()) ::kill(-std::stoi(command), SIGKILL);
    for (const std::string& id : sessions_) {
      if (containersOf(id).empty()) continue;
      for (std::vector<std::string> args : {std::vector<std::string>{"rm", "-f", id},
                                            {"rm", "-f", id + "-gate"}, {"network", "rm", "-f", id + "-gate"}}) {
        (void)RunCommand(Background(), {.program = "/usr/bin/podman", .args = std::move(args)});
      }
    }
  }

  // The names of the containers whose name begins with `prefix`.
  static std::string containersOf(const std::string& prefix) {
    RunOutput r = RunCommand(Background(), {.program = "/usr/bin/podman",
                                            .args = {"ps", "-a", "--filter", "name=^" + prefix, "--format",
                                                     "{{.Names}}"}});
    EXPECT_FALSE(r.error) << r.stdErr;
    return TrimSpace(r.stdOut);
  }

  // The podman commands of the cued podman that still run.
  std::vector<std::string> commandsRunning() const {
    std::vector<std::string> out;
    for (const std::string& pid : ReadDirNames("/proc").value_or(std::vector<std::string>{})) {
      const std::string cmdline = ReadFile("/proc/" + pid + "/cmdline").value_or("");
      if (cmdline.find(podman_.program() + '\0') != std::string::npos) out.push_back(pid + " " + cmdline);
    }
    return out;
  }

  capsuleimage::CuedPodman podman_{dir_ / "cued"};
  ScopedEnv path_{"PATH", podman_.binDir() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")};
  ScopedEnv catalogFile_{"TAVREL_CATALOG_FILE", dir_ / "catalog.json"};
  ScopedEnv cache_{"XDG_CACHE_HOME", dir_ / "cache"};
  std::string image_;
  std::vector<std::string> sessions_;  // started by the test
  // How long the home screen's statuses are taken as they were read.
  static constexpr auto statusStaleAfter = std::chrono::seconds(6);
};

// A call held where no cancellation reaches: the home screen's statuses,
// read while the background read of the same statuses waits on an engine
// that does not answer. The quit leaves the call behind: the running
// session's containers are removed and its end recorded, and the program
// ends well within the quit's budget.
TEST_F(SessionsOnPodmanOverTheBridge, AHeldCallHoldsNoQuit) {
  Json project = call("CreateProject", Json::array({{{"name", "Held"}, {"capsuleId", "testcapsule"}}}));
  const std::string projectID = project["id"], root = project["rootDir"], working = project["workingDir"];
  const Json start = {{"projectId", projectID}, {"provider", "host-podman"}};
  const std::string sessionID = call("StartSession", Json::array({start}))["sessionId"];
  ASSERT_FALSE(sessionID.empty()) << output();
  sessions_.push_back(sessionID);
  ASSERT_EQ(recordedStatus(root, sessionID), "running");
  ASSERT_FALSE(containersOf(sessionID).empty());
  // Work of the session, which the quit brings back to the project.
  RunOutput wrote = RunCommand(Background(), {.program = "/usr/bin/podman",
                                              .args = {"exec", sessionID, "python3", "-c",
                                                       "open('/workspace/held.txt', 'w').write('kept')"}});
  ASSERT_FALSE(wrote.error) << wrote.stdErr;

  // The statuses are read once, so the background read goes on; its next
  // inspect of the app's image does not answer for 90 s.
  (void)call("GetAppState", Json::array());
  podman_.cue("image.match", image_);
  podman_.cue("image.sleep", "90");
  podman_.clear("image.began");
  for (int i = 0; i < 100 && !podman_.began("image"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(podman_.began("image")) << podman_.calls();
  // Once the statuses are stale, the page's read waits for the background one.
  std::this_thread::sleep_for(statusStaleAfter);
  std::atomic<bool> answered{false};
  std::thread held = callAside("GetAppState", Json::array(), answered);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool inFlight = !answered;
  Error exit = quit();
  // A program that did not stop lets the call go as it ends.
  if (!ended_) {
    ::kill(program_.Pid(), SIGKILL);
    (void)program_.Wait(Background());
    ended_ = true;
  }
  held.join();
  EXPECT_TRUE(inFlight) << "the call answered before the quit";
  EXPECT_FALSE(exit) << exit.message() << output();
  EXPECT_LT(quitTook_, std::chrono::seconds(20));
  EXPECT_EQ(containersOf(sessionID), "");
  EXPECT_EQ(recordedStatus(root, sessionID), "stopped");
  EXPECT_EQ(ReadFile(path::Join(working, "held.txt")).value_or(""), "kept");
  // The engine command the call waited for does not outlive the program.
  EXPECT_THAT(commandsRunning(), ::testing::IsEmpty());
  EXPECT_THAT(ReadFile(dir_ / "data/logs/tavrel.log").value_or(""), HasSubstr("Tavrel has shut down"));
}

// `depth` arrays one inside the other.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Documents nested far past what any reader takes: each operation answers
// an error, the program lives on, and the files stay as they were.
TEST_F(SessionsOverTheBridge, DeeplyNestedDocumentsAreRefusedAndKept) {
  const std::string showcase = R"({"schema":"app-stream-showcase","schemaVersion":1,"warnings":[)" +
                               nestedArrays(400000) + "]}";
  Json project = call("CreateProject", Json::array({{{"name", "Deep"}, {"capsuleId", "document-tavrel"}}}));
  const std::string id = project["id"], working = project["workingDir"];
  ASSERT_TRUE(MakeDirs(working + "/showcase", 0700));
  ASSERT_TRUE(WriteFileAtomic(working + "/showcase/showcase.json", showcase, 0600));
  Json shown = call("GetProjectShowcase", Json::array({id}));
  EXPECT_EQ(shown["available"], false) << DumpJson(shown).substr(0, 400);
  EXPECT_THAT(shown.value("error", ""), HasSubstr("nested too deeply"));

  const std::string document = R"({"schemaVersion":1,"captures":[{"id":"cap_0001"}],"extra":)" +
                               nestedArrays(100000) + "}";
  ASSERT_TRUE(WriteFileAtomic(working + "/.session-document.json", document, 0600));
  EXPECT_EQ(failure("UpdateProjectCapture", Json::array({id, "cap_0001", {{"title", "x"}}})),
            "project session document is invalid: captured states are not available");
  EXPECT_EQ(failure("DeleteProjectCapture", Json::array({id, "cap_0001"})),
            "project session document is invalid: captured states are not available");
  EXPECT_EQ(ReadFile(working + "/.session-document.json").value_or(""), document);

  // An archive whose project names no app: the app is looked for in the
  // showcase, among other places.
  Json loose = call("CreateProject", Json::array({{{"name", "Loose"}, {"origin", "blank"}}}));
  const std::string looseWorking = loose["workingDir"];
  ASSERT_TRUE(MakeDirs(looseWorking + "/showcase", 0700));
  ASSERT_TRUE(WriteFileAtomic(looseWorking + "/showcase/showcase.json", showcase, 0600));
  const std::string archive = call("ExportProjectArchive", Json::array({loose["id"], dir_ / "loose.zip"}));
  Json imported = call("ImportProjectArchive", Json::array({archive}));
  EXPECT_EQ(imported.value("capsuleId", ""), "");
  EXPECT_EQ(ReadFile(std::string(imported["workingDir"]) + "/showcase/showcase.json").value_or(""), showcase);

  EXPECT_EQ(call("ListProjects", Json::array()).size(), 3u);
  EXPECT_FALSE(quit());
}

// A field of the program's /proc status in KiB ("VmHWM" its peak, "VmRSS"
// what it holds now), or -1.
int64_t memoryKiB(pid_t pid, std::string_view field) {
  const std::string status = ReadFile(fmt::format("/proc/{}/status", pid)).value_or("");
  const size_t at = status.find(std::string(field) + ":");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + field.size() + 1, nullptr, 10);
}

// An archive of a few kilobytes whose traces hold millions of empty events:
// the listings the page makes on every project selection stay within a few
// tens of MiB of what the program held before, and the real events show.
TEST_F(SessionsOverTheBridge, TracesOfMillionsOfEmptyEventsListInLittleMemory) {
  const std::string plainID = call("CreateProject", Json::array({{{"name", "Flood"}, {"origin", "blank"}}}))["id"];
  const std::string flooded = dir_ / "flooded.zip";
  archiveWith(plainID, flooded, [](ZipWriter& zw) {
    std::string empties;
    empties.reserve(4 << 20);
    while (empties.size() + 3 <= (4 << 20) - 256) empties += "{}\n";
    for (int i = 1; i <= 6; ++i) {
      ASSERT_TRUE(zw.AddBytes(fmt::format("session-traces/handoffs/flood-{}.jsonl", i), empties));
    }
    ASSERT_TRUE(zw.AddBytes("session-traces/handoffs/handoff_real.jsonl",
                            R"({"handoffId":"handoff_real","timestamp":"2026-12-31T10:00:00Z","path":"working/real.txt","size":4})"
                            "\n"));
    ASSERT_TRUE(zw.AddBytes("session-traces/launches/launch_flood.jsonl",
                            empties + R"({"launchId":"launch_flood","phase":"ready"})" "\n"));
  });
  auto size = Lstat(flooded);
  ASSERT_TRUE(size);
  EXPECT_LT(size->st_size, 100 << 10);
  const std::string id = call("ImportProjectArchive", Json::array({flooded}))["id"];
  ASSERT_FALSE(id.empty());

  // A watch that ends the program long before it could exhaust the
  // computer, should its memory run away.
  const pid_t pid = program_.Pid();
  const int64_t before = memoryKiB(pid, "VmHWM");
  ASSERT_GT(before, 0);
  std::atomic<bool> done{false}, runaway{false};
  std::thread watch([&] {
    while (!done) {
      if (memoryKiB(pid, "VmRSS") > before + (1 << 20)) {
        runaway = true;
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Json handoffs = answer("ListProjectHandoffs", Json::array({id}));
  const Json launches = runaway ? Json() : answer("ListLaunchEvents", Json::array({id, "launch_flood"}));
  const int64_t peak = memoryKiB(pid, "VmHWM");
  done = true;
  watch.join();
  ASSERT_FALSE(runaway) << "the listing took the program past 1 GiB more than it held";
  EXPECT_LT(peak - before, 48 << 10) << "peak " << peak << " KiB, before " << before << " KiB";
  ASSERT_TRUE(handoffs.value("ok", false)) << DumpJson(handoffs).substr(0, 400);
  ASSERT_EQ(handoffs["result"].size(), 1u);
  EXPECT_EQ(handoffs["result"][0]["path"], "working/real.txt");
  ASSERT_TRUE(launches.value("ok", false)) << DumpJson(launches).substr(0, 400);
  ASSERT_EQ(launches["result"].size(), 1u);
  EXPECT_EQ(launches["result"][0]["phase"], "ready");
  EXPECT_FALSE(quit());
}

// An archive of a project whose working area holds one file 30,000 folders
// deep (a name of 60 KB): refused whole at the import, naming the limit,
// and nothing of it stays behind.
TEST_F(SessionsOverTheBridge, AnArchiveNestedDeeperThanAProjectTakesIsRefusedWhole) {
  const std::string plainID = call("CreateProject", Json::array({{{"name", "Deep"}, {"origin", "blank"}}}))["id"];
  const std::string deep = dir_ / "deep.zip";
  archiveWith(plainID, deep, [](ZipWriter& zw) {
    std::string name = "working/";
    for (int i = 0; i < 30000; ++i) name += "a/";
    ASSERT_TRUE(zw.AddBytes(name + "f.txt", "deep"));
  });
  const auto before = ReadDirNames(dir_ / "projects");
  ASSERT_TRUE(before);
  EXPECT_THAT(failure("ImportProjectArchive", Json::array({deep})),
              AllOf(HasSubstr("working/a/a/a/"), HasSubstr("folders nested deeper than 256 levels")));
  EXPECT_EQ(ReadDirNames(dir_ / "projects").value_or(std::vector<std::string>{}), *before);
  const Json listed = call("ListProjects", Json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], plainID);

  // A chain as deep made in the project's folder outside Tavrel: its files
  // list with an error, and the project still deletes.
  const std::string working = listed[0]["workingDir"];
  ASSERT_TRUE(testing::MakeFolderChain(working + "/chain", 30000));
  EXPECT_THAT(failure("ListProjectFiles", Json::array({plainID})),
              AllOf(HasSubstr("File name too long"), ::testing::SizeIs(::testing::Lt(1200))));
  call("DeleteProject", Json::array({plainID}));
  EXPECT_FALSE(PathExists(working));
  EXPECT_TRUE(call("ListProjects", Json::array()).empty());
  EXPECT_FALSE(quit());
}

// A key file or TURN file that is a pipe, or that is huge, fails the launch
// at once with the setting named, and holds up no later launch of the app.
TEST_F(SessionsOverTheBridge, KeyAndTURNFilesThatAreNoFilesFailTheLaunchAtOnce) {
  const std::string projectID =
      call("CreateProject", Json::array({{{"name", "Keys"}, {"capsuleId", "document-tavrel"}}}))["id"];
  const std::string pipe = dir_ / "key.fifo", huge = dir_ / "key.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(huge, std::string((64 << 10) + 1, 'k'), 0600));
  const Json start = {{"projectId", projectID}, {"provider", "test"}};
  auto withKeyFile = [&](const std::string& file) {
    Json asked = start;
    asked["model"] = {{"keyFile", file}};
    return Json::array({asked});
  };
  EXPECT_THAT(failure("StartSession", withKeyFile(pipe)),
              AllOf(HasSubstr("AI API key file (keyFile)"), HasSubstr("is not a regular file")));
  EXPECT_THAT(failure("StartSession", withKeyFile(huge)),
              AllOf(HasSubstr("AI API key file (keyFile)"), HasSubstr("larger than 65536 bytes")));

  Json saved = call("GetSettings", Json::array());
  saved["turnConfigFile"] = pipe;
  call("SaveSettings", Json::array({saved}));
  EXPECT_THAT(failure("StartSession", Json::array({start})),
              AllOf(HasSubstr("TURN configuration file (turnConfigFile)"), HasSubstr("is not a regular file")));
  saved["turnConfigFile"] = "";
  call("SaveSettings", Json::array({saved}));

  const std::string id = call("StartSession", Json::array({start}))["sessionId"];
  EXPECT_FALSE(id.empty());
  call("StopSession", Json::array({id}));
}

// What the open tabs do with running apps: launch traces, files in and
// between two sessions with their handoff in both projects, the agent's
// turn stop, logs, captured states, and the project's own copy of them.
TEST_F(SessionsOverTheBridge, RunningSessionOperations) {
  const std::string a = call("CreateProject", Json::array({{{"name", "Brief"}, {"capsuleId", "document-tavrel"}}}))["id"];
  const std::string b = call("CreateProject", Json::array({{{"name", "Poster"}, {"capsuleId", "document-tavrel"}}}))["id"];
  const std::string snapshot = call("CreateProjectSnapshot", Json::array({a, "before"}))["id"];
  auto start = [&](const std::string& project) -> std::string {
    return call("StartSession", Json::array({{{"projectId", project}, {"provider", "test"}}}))["sessionId"];
  };
  const std::string first = start(a), second = start(b);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());

  Json launch = call("RecordLaunchEvent", Json::array({{{"sessionId", first}, {"source", "page"}, {"phase", "shown"}}}));
  EXPECT_EQ(launch["projectId"], a);
  EXPECT_EQ(call("ListLaunchEvents", Json::array({a, first})).size(), 1u);
  EXPECT_EQ(failure("RecordLaunchEvent", Json::array({{{"sessionId", "tavrel-gone"}}})), "project id is required");

  const std::string local = dir_ / "draft.txt";
  ASSERT_TRUE(WriteFileAtomic(local, "draft", 0600));
  EXPECT_EQ(call("UploadSessionFile", Json::array({first, local, "notes", ""}))["path"], "notes/draft.txt");
  Json files = call("ListFiles", Json::array({first}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "notes/draft.txt");
  EXPECT_EQ(failure("ListFiles", Json::array({"tavrel-gone"})), "unknown session: tavrel-gone");
  choose(local);
  EXPECT_EQ(call("ChooseFileAndUploadToSession", Json::array({first, "inbox"}))["path"], "inbox/draft.txt");
  choose(dir_ / "saved.txt");
  EXPECT_EQ(call("SaveSessionFileAs", Json::array({first, "notes/draft.txt", "Final.txt"}))["targetPath"],
            dir_ / "saved.txt");
  EXPECT_EQ(ReadFile(dir_ / "saved.txt").value_or(""), "test workspace file: notes/draft.txt");
  call("DeleteSessionFile", Json::array({first, "inbox/draft.txt"}));

  Json copied = call("CopySessionFile", Json::array({first, "notes/draft.txt", second, "", ""}));
  EXPECT_EQ(copied["path"], "notes/draft.txt");
  Json fromA = call("ListProjectHandoffs", Json::array({a})), intoB = call("ListProjectHandoffs", Json::array({b}));
  ASSERT_EQ(fromA.size(), 1u);
  ASSERT_EQ(intoB.size(), 1u);
  EXPECT_EQ(fromA[0]["handoffId"], intoB[0]["handoffId"]);
  EXPECT_EQ(intoB[0]["targetSessionId"], second);
  Json taken = call("CopySessionFile", Json::array({first, "notes/draft.txt", second, "", ""}));
  EXPECT_EQ(taken["nameTaken"]["keepBothName"], "draft (1).txt");
  EXPECT_EQ(call("ListProjectHandoffs", Json::array({a})).size(), 1u);

  EXPECT_EQ(call("StopAgentTurn", Json::array({first}))["ok"], true);
  EXPECT_EQ(call("GetLogs", Json::array({first})).size(), 1u);
  EXPECT_TRUE(call("GetLogs", Json::array({"tavrel-gone"})).empty());

  EXPECT_EQ(call("RequestSessionCapture", Json::array({first}))["captureId"], "cap_0002");
  EXPECT_EQ(call("RestoreSessionSnapshot", Json::array({first, "snap_0001"}))["preRestoreCaptureId"], "cap_0002");
  EXPECT_EQ(call("GetProjectSessionDocument", Json::array({a}))["error"], "No captured states yet.");
  EXPECT_THAT(failure("UpdateProjectCapture", Json::array({a, "cap_0001", {{"title", "x"}}})),
              HasSubstr("captured states are not available"));

  EXPECT_EQ(failure("RestoreProjectSnapshot", Json::array({a, snapshot})),
            "stop active workspaces before restoring this project");
  call("StopSession", Json::array({first}));
  EXPECT_EQ(call("RestoreProjectSnapshot", Json::array({a, snapshot}))["id"], a);
}

// No export or download writes over what the project store keeps for
// itself, whether the target names it directly or through a linked folder,
// and none takes a target holding a NUL: each is refused, and the project,
// its record and its restore point stay as they were.
TEST_F(SessionsOverTheBridge, ExportsAndDownloadsKeepOffTheStoresOwnFiles) {
  Json project = call("CreateProject", Json::array({{{"name", "Kept"}, {"capsuleId", "document-tavrel"}}}));
  const std::string id = project["id"], root = project["rootDir"];
  const std::string working = project["workingDir"];
  ASSERT_TRUE(WriteFileAtomic(working + "/plain.txt", "plain", 0600));
  // A captured state that kept a copy of one of its files.
  const std::string blob = ".session-objects/" + std::string(64, 'a');
  ASSERT_TRUE(MakeDirs(working + "/.session-objects", 0700));
  ASSERT_TRUE(WriteFileAtomic(working + "/" + blob, "kept copy", 0600));
  const Json kept = {{"path", "docs/report.odt"}, {"blob", blob}};
  const Json document = {{"captures", Json::array({{{"id", "cap_1"}, {"outputFiles", Json::array({kept})}}})}};
  ASSERT_TRUE(WriteFileAtomic(working + "/session-document.json", DumpJson(document), 0600));
  const Json snapshot = call("CreateProjectSnapshot", Json::array({id, "before"}));
  const std::string restorePoint = root + "/" + std::string(snapshot["path"]);
  const std::string session = call("StartSession", Json::array({{{"projectId", id}, {"provider", "test"}}}))["sessionId"];
  ASSERT_EQ(::symlink(root.c_str(), (dir_ / "linked").c_str()), 0);
  const std::string record = ReadFile(root + "/project.json").value_or("");
  const std::string point = ReadFile(restorePoint).value_or("");
  ASSERT_FALSE(record.empty());
  ASSERT_FALSE(point.empty());

  struct Op {
    std::string name;
    std::function<Json(const std::string& target)> args;
    bool addsZip;  // a target without ".zip" gets it, so the record is out of its reach
  };
  const Json selection = Json::array({{{"area", "working"}, {"areaPath", "plain.txt"}}});
  const std::vector<Op> ops = {
      {"ExportProjectFile", [&](const std::string& t) { return Json::array({id, "working", "plain.txt", t}); }, false},
      {"ExportProjectFilesBundle", [&](const std::string& t) { return Json::array({id, selection, t}); }, true},
      {"ExportProjectArchive", [&](const std::string& t) { return Json::array({id, t}); }, false},
      {"ExportProjectSupportBundle", [&](const std::string& t) { return Json::array({id, t}); }, false},
      {"DownloadSessionFile", [&](const std::string& t) { return Json::array({session, "notes/draft.txt", t}); }, false},
      {"SaveSessionFileAs", [&](const std::string& t) {
         choose(t);
         return Json::array({session, "notes/draft.txt", "draft.txt"});
       }, false},
      {"ChooseProjectCaptureFileDownloadTarget", [&](const std::string& t) {
         choose(t);
         return Json::array({id, "cap_1", "docs/report.odt"});
       }, false},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name + " to a target holding a NUL");
    const std::string cut = dir_ / ("out-" + op.name + ".zip");
    EXPECT_THAT(failure(op.name, op.args(cut + std::string("\0.txt", 5))), HasSubstr("control character"));
    EXPECT_FALSE(PathExists(cut));
  }
  const std::string viaLink = (dir_ / "linked/") + restorePoint.substr(root.size() + 1);
  for (const Op& op : ops) {
    std::vector<std::string> targets = {restorePoint, viaLink};
    if (!op.addsZip) targets.insert(targets.end(), {root + "/project.json", dir_ / "linked/project.json"});
    for (const std::string& t : targets) {
      SCOPED_TRACE(op.name + " to " + t);
      EXPECT_THAT(failure(op.name, op.args(t)), HasSubstr("the place belongs to Tavrel's projects"));
      EXPECT_EQ(ReadFile(root + "/project.json").value_or(""), record);
      EXPECT_EQ(ReadFile(restorePoint).value_or(""), point);
    }
  }
  Json listed = call("ListProjects", Json::array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  // The project's own areas stay the user's to write into.
  EXPECT_EQ(call("ExportProjectArchive", Json::array({id, root + "/exports/backup.zip"})), root + "/exports/backup.zip");
  EXPECT_EQ(call("DownloadSessionFile", Json::array({session, "notes/draft.txt", dir_ / "linked/working/draft.txt"}))["targetPath"],
            dir_ / "linked/working/draft.txt");
  choose(dir_ / "linked/working/report.odt");
  EXPECT_EQ(call("ChooseProjectCaptureFileDownloadTarget", Json::array({id, "cap_1", "docs/report.odt"})),
            dir_ / "linked/working/report.odt");
  call("StopSession", Json::array({session}));
  EXPECT_EQ(call("DeleteProject", Json::array({id})), Json());
}

TEST_F(SessionsOverTheBridge, AStartAheadWaitsForTheWarmUpThatRanAtStartUp) {
  Json project = call("CreateProject", Json::array({{{"name", "Brief"}, {"capsuleId", "document-tavrel"}}}));
  const std::string projectID = project["id"];
  const Json open = {{"projectId", projectID}, {"provider", "test"}};

  Json refused = call("PrestartSession", Json::array({{{"projectId", projectID}, {"restoreSnapshotId", "snap_1"}}}));
  EXPECT_EQ(refused, (Json{{"starting", false}, {"reason", "only a project's plain Open is started ahead"}}));
  EXPECT_EQ(call("PrestartSession", Json::array({open})), (Json{{"starting", true}}));

  // No machine to start here: the warm-up at start-up ended without one,
  // so the start ahead gives up at once instead of waiting minutes for it.
  const std::string given = "start ahead: project " + projectID + " not started: the runtime isn't running";
  std::string log;
  for (int i = 0; i < 1000 && log.find(given) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ReadFile(dir_ / "data/logs/tavrel.log").value_or("");
  }
  EXPECT_THAT(log, HasSubstr(given));
  // The page's own open goes on as usual.
  EXPECT_THAT(call("StartSession", Json::array({open}))["sessionId"].get<std::string>(),
              MatchesRegex("tavrel-document-tavrel-[0-9a-f]+"));
  EXPECT_FALSE(quit());
}

}  // namespace
}  // namespace tavrel::app
