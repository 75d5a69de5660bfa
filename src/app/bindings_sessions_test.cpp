// One app opened and closed the way the page does it: over the browser
// bridge of the running program, on the test runner, then quitting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/path.h"
#include "base/process.h"
#include "base/test_support.h"

namespace tavrel::app {
namespace {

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
    EXPECT_TRUE(body && (*body)["ok"] == true) << op << ": " << resp->body;
    return body ? (*body)["result"] : Json();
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

  Error quit() {
    if (::kill(program_.Pid(), SIGTERM) != 0) return Error("the program is not running");
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    ScopedCancel release(cancel);
    if (!program_.Wait(ctx)) return Error("the program did not stop");
    ended_ = true;
    return program_.ExitError();
  }

  TempDir dir_;
  ScopedEnv settings_{"TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"};
  ScopedEnv projects_{"TAVREL_PROJECT_ROOT", dir_ / "projects"};
  ScopedEnv runtime_{"TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"};
  ScopedEnv podmanBin_{"TAVREL_MANAGED_PODMAN_BIN", dir_ / "no-podman"};
  ScopedEnv catalogCache_{"TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"};
  ScopedEnv worker_{"TAVREL_WORKER_URL", "http://127.0.0.1:9/"};
  ScopedEnv noProxy_{"HTTPS_PROXY", "http://127.0.0.1:9"};
  ScopedEnv dev_{"TAVREL_ENABLE_DEV_PROVIDERS", "1"};
  ScopedEnv bridge_{"TAVREL_UI_BRIDGE", std::nullopt};
  ScopedEnv bridgeFile_{"TAVREL_UI_BRIDGE_FILE", dir_ / "bridge.json"};
  Process program_;
  bool ended_ = false;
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
