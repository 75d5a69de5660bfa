/*
 * Drives a browser bridge over real HTTP on the loopback address and checks the answers the page
 * would get. Most tests use a fixture that starts an app and a bridge in test mode, then send
 * operations through `call` or raw requests through `bridgeRequest`. What the bridge sends unasked
 * is gathered by an event reader on its own thread, which must be connected before the event is
 * caused and needs the bridge shut down before it can be joined. Other tests check the page policy
 * and the wording of failures without a bridge.
 */
#include "app/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_test_support.h"
#include "app/page_assets.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"
#include "runner/ports.h"

namespace tavrel::app {
namespace {

using ::testing::HasSubstr;

// The bridge is started on `*app_`, and the app takes its folder from `env_`. Members are
// destroyed in reverse order of declaration, so the bridge goes first, then the app, then the
// environment; keep that order when adding members.
class BridgeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use `bridge_` without
  // checking it for null.
  void SetUp() override {
    app_ = env_.newApp();
    BridgeOptions o;
    o.infoFile = env_.dir() / "bridge.json";
    // Test mode turns on the `__tavrel/test/` routes that script dialogs, inject drops and list
    // opened addresses; with default options those posts answer 404.
    o.testMode = true;
    auto b = BrowserBridge::Start(*app_, o);
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }

  // Sends one operation with its JSON array of arguments. The answer's body holds `ok` with either
  // `result` or `error`.
  BridgeAnswer call(const std::string& op, const Json& args) { return callBridge(*bridge_, op, args); }
  // Host and port as a browser would write them in Host and Origin. The port is read from the
  // running bridge, so it is valid only after SetUp.
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge_->Port()); }

  AppEnv env_;
  std::unique_ptr<App> app_;
  std::unique_ptr<BrowserBridge> bridge_;
};

// The table also fixes the order of the checks. A foreign host without a token gets 403, not 401,
// so host comes before token; an unknown operation without a token gets 401, not 404, so a caller
// without the token can't learn which operations exist.
TEST_F(BridgeTest, RefusesWhatIsNotThePageAskingWithItsToken) {
  const std::string token = bridge_->Token();
  std::string lastWrong = token;
  // Swaps the last character for one sure to differ: a final '0' becomes '1', anything else
  // becomes '0'. The length stays the same, so this catches a comparison that stops before the
  // end.
  lastWrong.back() = lastWrong.back() == '0' ? '1' : '0';
  const std::string call = "__tavrel/call/AppVersion";
  struct Case {
    // `name` only labels a failure. `path` is joined to the bridge's URL, which already ends in a
    // slash, so it has no leading one and "" means the page itself.
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  };
  // Rows without a token that expect 200 or 404 are plain page files, which are served before the
  // page can present one. Rows with the token change a single thing from the accepted request, so
  // the status can be put down to that one thing.
  const std::vector<Case> cases = {
      {"right token", "POST", call, {{"Authorization", "Bearer " + token}}, "[]", 200},
      {"empty body is no arguments", "POST", call, {{"Authorization", "Bearer " + token}}, "", 200},
      {"own origin", "POST", call, {{"Authorization", "Bearer " + token}, {"Origin", "http://" + host()}}, "[]", 200},
      {"localhost host", "POST", call, {{"Authorization", "Bearer " + token}, {"Host", "localhost:" + std::to_string(bridge_->Port())}}, "[]", 200},
      {"no token", "POST", call, {}, "[]", 401},
      {"last character wrong", "POST", call, {{"Authorization", "Bearer " + lastWrong}}, "[]", 401},
      {"one character short", "POST", call, {{"Authorization", "Bearer " + token.substr(1)}}, "[]", 401},
      {"not a bearer", "POST", call, {{"Authorization", token}}, "[]", 401},
      {"foreign origin", "POST", call, {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, "[]", 403},
      {"origin on another port", "POST", call, {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:1"}}, "[]", 403},
      {"foreign host", "POST", call, {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(bridge_->Port())}}, "[]", 403},
      {"foreign host without token", "GET", "", {{"Host", "evil.example"}}, "", 403},
      {"unknown operation", "POST", "__tavrel/call/NoSuchThing", {{"Authorization", "Bearer " + token}}, "[]", 404},
      {"unknown operation without token", "POST", "__tavrel/call/NoSuchThing", {}, "[]", 401},
      {"calls are posted", "GET", call, {{"Authorization", "Bearer " + token}}, "", 405},
      {"arguments that are not JSON", "POST", call, {{"Authorization", "Bearer " + token}}, "[1,", 400},
      {"arguments that are not an array", "POST", call, {{"Authorization", "Bearer " + token}}, "{}", 400},
      {"events without token", "GET", "__tavrel/events", {}, "", 401},
      {"test route without token", "POST", "__tavrel/test/dialog", {}, R"({"cancel":true})", 401},
      {"dialog answer without token", "POST", "__tavrel/dialog", {}, R"({"id":1,"cancel":true})", 401},
      {"listing without token", "POST", "__tavrel/files/list", {}, R"({"path":"/"})", 401},
      {"listing from a foreign origin", "POST", "__tavrel/files/list", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}}, R"({"path":"/"})", 403},
      {"drop without token", "POST", "__tavrel/drop", {}, "", 401},
      {"dropped file without token", "PUT", "__tavrel/drop/abc?name=x", {}, "x", 401},
      {"project file without token", "POST", "__tavrel/project-file", {}, "{}", 401},
      {"listing is posted", "GET", "__tavrel/files/list", {{"Authorization", "Bearer " + token}}, "", 405},
      {"the page", "GET", "", {}, "", 200},
      {"no such file", "GET", "missing.js", {}, "", 404},
  };
  for (const Case& c : cases) {
    // Each case is a request of its own and EXPECT is used below, so one wrong status doesn't hide
    // the rest of the table.
    BridgeAnswer a = bridgeRequest(c.method, bridge_->URL() + c.path, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.text;
  }
}

// The page runs only its own scripts: no inline script and no eval.
TEST_F(BridgeTest, ThePageComesWithAStrictContentSecurityPolicy) {
  BridgeAnswer a = bridgeRequest("GET", bridge_->URL(), "", {});
  ASSERT_EQ(a.status, 200);
  const std::string policy = a.headers.Get("Content-Security-Policy");
  // The closing semicolon is part of the match: it proves the directive ends after `tavrel:` and
  // that no further script source follows.
  EXPECT_NE(policy.find("script-src 'self' tavrel:;"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
  // It reaches the Worker it was loaded with, not every secure address.
  EXPECT_EQ(policy, RunPagePolicy(app_->service().Settings().TavrelWorkerURL));
  EXPECT_NE(policy.find("http://127.0.0.1:9 "), std::string::npos) << policy;
  // It frames the ports this run serves apps' pages on, and no other.
  EXPECT_EQ(policy.find("127.0.0.1:*"), std::string::npos) << policy;
  for (int port : runner::pagePorts().ports()) {
    EXPECT_NE(policy.find(" http://127.0.0.1:" + std::to_string(port)), std::string::npos) << port;
  }
}

// connect-src and frame-src name what the page reaches and nothing wider.
TEST(PagePolicy, NamesTheWorkersOriginAndTheAppsPortsOnly) {
  // Returns the sources of one directive, or "" when the policy lacks it. From "a; frame-src
  // 'self' blob:" and "frame-src" it gives "'self' blob:". The space added to the name keeps
  // "script-src" from matching "script-src-elem".
  auto directive = [](const std::string& policy, const std::string& name) {
    for (const std::string& d : Split(policy, ";")) {
      const std::string t = TrimSpace(d);
      if (t.starts_with(name + " ")) return t.substr(name.size() + 1);
    }
    return std::string();
  };
  const std::string fixed = "'self' tavrel: data: blob:";
  const std::string signIn = "https://identitytoolkit.googleapis.com https://securetoken.googleapis.com";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://worker.brannoc.example/tavrel/", fixed + " https://worker.brannoc.example " + signIn},
      {"http://localhost:8787", fixed + " http://localhost:8787 " + signIn},
      {"https://[::1]:9/", fixed + " https://[::1]:9 " + signIn},
      {"", fixed + " " + signIn},
      {"javascript:alert(1)", fixed + " " + signIn},
      {"https://worker.example;script-src *", fixed + " " + signIn},
      {"not a url", fixed + " " + signIn},
  };
  for (const auto& [worker, connect] : cases) {
    // The same two ports go in for every worker address, to show that frame-src and script-src
    // don't depend on it.
    const std::string policy = PageContentSecurityPolicy(worker, {61234, 65000});
    EXPECT_EQ(directive(policy, "connect-src"), connect) << worker;
    EXPECT_EQ(directive(policy, "frame-src"), "'self' tavrel: blob: http://127.0.0.1:61234 http://127.0.0.1:65000")
        << worker;
    EXPECT_EQ(directive(policy, "script-src"), "'self' tavrel:") << worker;
  }
  // With no ports, frame-src keeps its fixed sources and gains no loopback address.
  EXPECT_EQ(directive(PageContentSecurityPolicy("", {}), "frame-src"), "'self' tavrel: blob:");
}

// A failure the page shows names a project's file from the projects'
// folder, never by this computer's path.
TEST_F(BridgeTest, AFailureNamesNoFolderOfThisComputer) {
  BridgeAnswer created = call("CreateProject", Json::parse(R"([{"name":"Poster","origin":"blank"}])"));
  ASSERT_EQ(created.body["ok"], true) << created.text;
  const Json id = created.body["result"]["id"];
  const std::string root = created.body["result"]["rootDir"];
  // The project exists but the file doesn't, so the failure is about a path inside the project,
  // the kind of message that would carry the full local path.
  BridgeAnswer missing = call("ProjectFilePicture", Json::array({id, "source", "gone.png"}));
  ASSERT_EQ(missing.body["ok"], false) << missing.text;
  const std::string text = missing.body["error"];
  EXPECT_EQ(text.find(root), std::string::npos) << text;
  // Dropping the folder must not drop the file: the user still has to learn which one is missing.
  EXPECT_THAT(text, HasSubstr("source/gone.png"));
}

// A name with a NUL byte: the checks would read all of it, the system only
// what comes before the NUL. Such a name never reaches the desktop.
TEST(BridgeOpens, ANulInAProjectPathOpensNothing) {
  // This test doesn't use the fixture, whose SetUp would create the app before PATH is changed.
  testing::TempDir bin;
  const std::string opened = bin / "opened.txt";
  ASSERT_TRUE(WriteFileAtomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n", 0700));
  const char* path = ::getenv("PATH");
  // The recorder's folder goes first so it is found before a real `xdg-open`; the rest of PATH
  // stays for other programs. `getenv` may return null, hence the fallback.
  testing::ScopedEnv onPath("PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  AppEnv env;
  std::unique_ptr<App> app = env.newApp();
  BridgeOptions o;
  o.testMode = true;
  auto bridge = BrowserBridge::Start(*app, o);
  ASSERT_TRUE(bridge) << bridge.error().message();
  auto call = [&](const std::string& op, const Json& args) { return callBridge(**bridge, op, args); };

  BridgeAnswer created = call("CreateProject", Json::parse(R"([{"name":"Tools","origin":"blank"}])"));
  ASSERT_EQ(created.body["ok"], true) << created.text;
  const std::string id = created.body["result"]["id"];
  const std::string working = created.body["result"]["workingDir"];
  // These files carry the names left when the bad ones are cut at the NUL. They exist so that a
  // cut name would really open something, rather than fail merely because the file is missing.
  for (const std::string name : {"evil.desktop", "x.lnk", "run.exe", "notes.txt"}) {
    ASSERT_TRUE(WriteFileAtomic(working + "/" + name, "x", 0644));
  }
  // The lengths are given because a string built from a bare literal would stop at the NUL.
  // "evil.desktop" is 12 characters, the NUL 1 and ".txt" 4, so 17. The last name has no NUL: a
  // newline is refused in the same way.
  for (const std::string name : {std::string("evil.desktop\0.txt", 17), std::string("x.lnk\0.pdf", 10),
                                 std::string("run.exe\0.txt", 12), std::string("notes.txt\n")}) {
    BridgeAnswer a = call("OpenProjectFile", Json::array({id, "working", name}));
    ASSERT_EQ(a.body["ok"], false) << a.text;
    EXPECT_THAT(a.body.value("error", ""), HasSubstr("file path holds a control character")) << a.text;
  }
  // The recorder creates this file on its first run, so its absence means the opener was not
  // started for the refused names.
  EXPECT_FALSE(PathExists(opened));
  // The recording opener is the one used.
  BridgeAnswer notes = call("OpenProjectFile", Json::array({id, "working", "notes.txt"}));
  ASSERT_EQ(notes.body["ok"], true) << notes.text;
  // Comparing the whole content shows that exactly one opening was recorded, with the absolute
  // path. It also shows that the absent file above was not just a recorder that didn't work.
  EXPECT_EQ(ReadFile(opened).value_or(""), working + "/notes.txt\n");
}

TEST(FailureText, ShowsNoLocalFolder) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"stat /data/projects/proj_1/source/a.png: No such file", "stat proj_1/source/a.png: No such file"},
      {"copy /data/projects/proj_1/working/x to /home/me/out/x failed", "copy proj_1/working/x to ~/out/x failed"},
      {"open \"/data/projects/proj_2\": denied", "open \"proj_2\": denied"},
      {"/data/projects-old/p/a stays", "/data/projects-old/p/a stays"},
      {"no paths here", "no paths here"},
  };
  // The projects prefix is erased and the home prefix becomes "~", each matched with its trailing
  // slash or closing quote as the table shows. "/data/projects-old/p/a" stays because "-" follows
  // where the slash would have to be.
  for (const Case& c : cases) EXPECT_EQ(WithoutLocalFolders(c.message, "/data/projects/", "/home/me"), c.want) << c.message;
}

// The answer that says where a folder is keeps its path.
TEST(FailureText, TheFolderShownWithoutADesktopKeepsItsPath) {
  // `FailureText` recognises this answer by how the message starts and then passes an empty
  // projects root, so that prefix isn't cut. The home folder is still shortened, which is why the
  // second message comes out with "~".
  Operations ops;
  ops.SetShownFolders("/data/projects", "/home/me");
  const std::string said = "There is no desktop to show the folder in; it is at ";
  EXPECT_EQ(ops.FailureText(Error(said + "/data/projects/proj_1.")), said + "/data/projects/proj_1.");
  EXPECT_EQ(ops.FailureText(Error(said + "/home/me/projects/proj_1.")), said + "~/projects/proj_1.");
}

// A folder refused as not private (here one others may write to) is named
// with what to do, however deep in the failure it lies.
TEST(FailureText, AFolderRefusedAsNotPrivateSaysWhichAndWhatToDo) {
  tavrel::testing::TempDir dir;
  const std::string folder = dir / "updates folder";
  ASSERT_TRUE(MakeDirs(folder, 0700));
  // Set with `chmod` because the umask can take bits away from a mode given when a folder is made,
  // but not from one set here. 0775 has the group write bit that makes the folder count as not
  // private.
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  Status refused = CheckPrivateDir(folder);
  ASSERT_FALSE(refused);
  Operations ops;
  // The home given is not a prefix of the temporary folder, so the path stays whole and the
  // suggested command can be run as printed.
  ops.SetShownFolders(dir / "projects", "/home/nobody-here");
  // Wrapping the error puts "prepare the update: " in front, and the advice must still be found
  // beneath it. `FailureText` then joins the message and the advice with ". ".
  EXPECT_EQ(ops.FailureText(Wrap(refused.error(), "prepare the update")),
            "prepare the update: " + folder + " is not a private folder of this user's (others may write to it "
            "(mode 0775)). Tavrel does not use " + folder + ", since others may write to it (mode 0775): run "
            "chmod go-w '" + folder + "', then try again.");
}

TEST_F(BridgeTest, CallsAnswerWithAResultOrAnErrorNeverBoth) {
  BridgeAnswer v = call("AppVersion", Json::array());
  // The whole body is compared as text, so an added `error` or any other field would fail here.
  EXPECT_EQ(DumpJson(v.body), R"({"ok":true,"result":"0.1.8"})");
  EXPECT_EQ(v.headers.Get("Content-Type"), "application/json");

  BridgeAnswer created = call("CreateProject", Json::parse(R"([{"name":"Poster","origin":"blank"}])"));
  ASSERT_EQ(created.body["ok"], true) << created.text;
  const std::string id = created.body["result"]["id"];
  BridgeAnswer renamed = call("RenameProject", Json::array({id, "Flyer"}));
  EXPECT_EQ(renamed.body["result"]["name"], "Flyer") << renamed.text;
  BridgeAnswer listed = call("ListProjects", Json::array());
  ASSERT_EQ(listed.body["result"].size(), 1u);
  EXPECT_EQ(listed.body["result"][0]["name"], "Flyer");

  // `error` is a part of the expected message, not all of it, since ids and details around it may
  // vary.
  struct Case {
    std::string op;
    Json args;
    std::string error;
  };
  // Covers failures found at different stages: an unknown project or session, a wrong number of
  // arguments, a wrong type (7 where the name belongs; arguments are counted from 1) and a value
  // the settings refuse.
  for (const Case& c : std::vector<Case>{
           {"RenameProject", Json::array({"proj_missing", "x"}), "No such file or directory"},
           {"ListFiles", Json::array({"s"}), "unknown session: s"},
           {"StartSession", Json::array({{{"projectId", "nope"}, {"provider", "test"}}}), "nope"},
           {"RenameProject", Json::array({id}), "RenameProject takes 2 arguments, not 1"},
           {"RenameProject", Json::array({id, 7}), "RenameProject argument 2"},
           {"SaveSettings", Json::parse(R"([{"appearance":"purple"}])"), "unknown appearance"},
       }) {
    BridgeAnswer a = call(c.op, c.args);
    // A failed operation is still a delivered answer, so the HTTP status stays 200 and the failure
    // is told by `ok`. Other statuses are for requests that are not accepted as calls.
    EXPECT_EQ(a.status, 200) << c.op;
    EXPECT_EQ(a.body["ok"], false) << c.op << ": " << a.text;
    EXPECT_FALSE(a.body.contains("result")) << c.op;
    EXPECT_THAT(a.body.value("error", ""), HasSubstr(c.error)) << c.op;
  }

  // Follows the refused "purple": a valid value must still be taken and be read back.
  ASSERT_EQ(call("SaveSettings", Json::parse(R"([{"appearance":"brannoc-light"}])")).body["ok"], true);
  EXPECT_EQ(call("GetSettings", Json::array()).body["result"]["appearance"], "brannoc-light");
  EXPECT_EQ(call("GetAppState", Json::array()).body["ok"], true);
}

// A call whose work cannot start a thread (a launch, when the system has
// none left) answers with the error; the bridge and the program go on.
TEST_F(BridgeTest, ACallThatCannotStartAThreadAnswersWithTheError) {
  // Registers the operation called below as "Spawn".
  addSpawnOperation(app_->operations());
  // Installs the refusal for the life of `noThreads` and clears it in the destructor. It is global
  // to the process, so leaving it set would reach into later tests, and an early return from an
  // ASSERT must clear it too.
  struct refusal {
    refusal() { threadstart::SetRefusal([] { return spawningHere(); }); }
    ~refusal() { threadstart::SetRefusal(nullptr); }
  } noThreads;
  BridgeAnswer refused = call("Spawn", Json::array());
  EXPECT_EQ(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body["ok"], false) << refused.text;
  // This prefix is what `Operations::Call` puts before the text of an exception it catches, so the
  // error has come through that catch rather than ending the program.
  EXPECT_THAT(refused.body.value("error", ""), HasSubstr("Spawn failed: ")) << refused.text;
  EXPECT_EQ(call("AppVersion", Json::array()).body["result"], "0.1.8");
}

// Holds one operation open and runs another beside it. This works because `Operations::Call`
// copies the operation and lets go of its lock before running it; running it under the lock would
// make the second call wait for the first.
TEST_F(BridgeTest, ALongCallHoldsUpNoOtherCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  app_->operations().Add("Slow", [&](const Context&, const Json&) -> Result<Json> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives up `mu` while it sleeps, so the test can take it to see `entered` and to set
    // `release`.
    cv.wait(lock, [&] { return release; });
    return Json("done");
  });
  // A thread of its own, since `call` returns only when the operation has answered.
  std::thread slow([&] { EXPECT_EQ(call("Slow", Json::array()).body["result"], "done"); });
  {
    std::unique_lock lock(mu);
    // Makes sure Slow is really running before the next call, or the test would prove nothing. The
    // predicate also covers the case where Slow set `entered` before this wait began.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  EXPECT_EQ(call("AppVersion", Json::array()).body["result"], "0.1.8");  // while Slow still runs
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The operation and this thread use locals of the test by reference, so the thread must be done
  // before they go out of scope.
  slow.join();
}

// Reads the event stream on a thread of its own.
class EventReader {
 public:
  explicit EventReader(const BrowserBridge& b) {
    // The address and token are copied into the thread, so it doesn't touch the bridge object
    // after the constructor returns.
    thread_ = std::thread([this, url = b.URL() + "__tavrel/events", token = b.Token()] {
      HttpRequest req;
      req.url = url;
      req.use_environment_proxy = false;
      req.timeout = std::chrono::seconds(60);
      req.headers.Set("Authorization", "Bearer " + token);
      // Runs on the reader's thread for each piece that arrives. An event may be split over
      // several pieces, so they are joined in `text_` and searched there.
      req.body_sink = [this](std::string_view chunk) -> Status {
        std::lock_guard lock(mu_);
        text_ += chunk;
        cv_.notify_all();
        return OK();
      };
      auto resp = HttpDo(Background(), req);
      // Reached when the stream has closed or the request failed. `ended_` wakes the waiters in
      // both cases; a request without a response leaves status 0.
      std::lock_guard lock(mu_);
      ended_ = true;
      status_ = resp ? resp->status : 0;
      cv_.notify_all();
    });
  }
  ~EventReader() {
    // Blocks until the request ends. A reader local to a test is destroyed before the fixture's
    // bridge, so tests shut the bridge down first to close the stream.
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the stream holds `text` (or has ended).
  bool waitFor(const std::string& text) {
    // The end of the stream also ends the wait, so a lost event fails at once instead of after 30
    // seconds. The text is searched again afterwards because the wait alone doesn't tell which of
    // the two happened. It looks at everything received so far, including text from before the
    // call.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return text_.find(text) != std::string::npos || ended_; }) &&
           text_.find(text) != std::string::npos;
  }
  bool waitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int status() {
    // Stays 0 until the stream has ended, so ask for it after `waitForEnd`.
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  int status_ = 0;
  std::thread thread_;
};

TEST_F(BridgeTest, APullOnTheTestRunnerSendsItsProgressOnTheEventStream) {
  auto [shellCtx, cancel] = WithCancel(Background());
  app_->startup(shellCtx);
  EventReader reader(*bridge_);
  // `Events::Emit` reaches only the sinks attached at that moment, so the test waits for the
  // stream's opening line before causing events. A line that begins with a colon is a comment in
  // an event stream.
  ASSERT_TRUE(reader.waitFor(": connected\n\n"));

  BridgeAnswer pulled = call("PullCapsule", Json::array({"document-tavrel", "test"}));
  ASSERT_EQ(pulled.body["ok"], true) << pulled.text;
  EXPECT_EQ(pulled.body["result"]["success"], true);
  const std::string last =
      "event: tavrel:app-download-progress\ndata: "
      R"({"capsuleId":"document-tavrel","doneBytes":1048576,"totalBytes":1048576})"
      "\n\n";
  // The blank line that closes the event is part of the match, so the whole event has arrived
  // before the text is copied below.
  ASSERT_TRUE(reader.waitFor(last)) << reader.text();
  const std::string text = reader.text();
  // Checks presence as well as order: if the 262144 step were missing, `find` would give `npos`,
  // the largest value, and the comparison would fail.
  EXPECT_LT(text.find(R"("doneBytes":262144)"), text.find(R"("doneBytes":1048576)"));

  // A file that arrives after start-up is announced without a payload.
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "doc.odt", "x", 0600));
  app_->onSecondInstanceLaunch({env_.dir() / "doc.odt"}, "/", {});
  EXPECT_TRUE(reader.waitFor("event: tavrel:desktop-open\ndata: null\n\n")) << reader.text();

  // Stopping the bridge ends the stream.
  auto [ctx, stop] = WithTimeout(Background(), std::chrono::seconds(10));
  // Must come before `waitForEnd`, as the stream stays open while the bridge runs.
  EXPECT_TRUE(bridge_->Shutdown(ctx));
  stop();
  EXPECT_TRUE(reader.waitForEnd());
  EXPECT_EQ(reader.status(), 200);
  cancel();
}

TEST_F(BridgeTest, TheAddressFileIsPrivateAndGoesWithTheBridge) {
  const std::string file = env_.dir() / "bridge.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file holds the token, so nobody but its owner may read it. The mask leaves out the file
  // type bits that `stat` returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = ParseJson(ReadFile(file).value_or(""));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["url"], bridge_->URL());
  EXPECT_EQ((*info)["port"], bridge_->Port());
  EXPECT_EQ((*info)["token"], bridge_->Token());
  // The token sits after the "#", a part of the address that browsers don't send in requests, so
  // the page can read it without it going out with the page load.
  EXPECT_EQ(bridge_->PageAddress(), bridge_->URL() + "#bridge=" + bridge_->Token());
  EXPECT_EQ(bridge_->Token().size(), 64u);

  // Destroying the bridge, without a call to `Shutdown`, must be enough to remove the file.
  // `bridge_` is null from here on, so the checks that use it come first.
  bridge_.reset();
  EXPECT_FALSE(PathExists(file));
}

TEST_F(BridgeTest, ListensOnLoopbackOnly) {
  // Two wildcard addresses, a network address and a host without a port. Each must fail in
  // `Start`, before a bridge exists.
  for (const std::string address : {"0.0.0.0:0", "192.168.1.10:0", "localhost", "[::]:0"}) {
    BridgeOptions o;
    o.address = address;
    auto b = BrowserBridge::Start(*app_, o);
    ASSERT_FALSE(b) << address;
    EXPECT_THAT(b.error().message(), HasSubstr("browser bridge")) << address;
  }
}

TEST_F(BridgeTest, ScriptedDialogsAnswerInOrderAndShowWhatWasAsked) {
  const auto post = [&](const std::string& body) {
    return bridgeRequest("POST", bridge_->URL() + "__tavrel/test/dialog", body,
                         {{"Authorization", "Bearer " + bridge_->Token()}});
  };
  const std::string catalog = env_.dir() / "catalog.json";
  // The raw strings supply `{"path":"` and `"}` around the path. The path is put in unescaped,
  // which works while it holds no quote or backslash.
  EXPECT_EQ(post(R"({"path":")" + catalog + R"("})").status, 200);
  EXPECT_EQ(post(R"({"cancel":true})").status, 200);
  EXPECT_EQ(post(R"({"error":"the dialog broke"})").status, 200);
  // An answer of unknown shape is refused and not queued: three dialogs later use up the queue
  // exactly.
  EXPECT_EQ(post(R"({"choose":"x"})").status, 400);

  EXPECT_EQ(call("ChooseCatalogFile", Json::array()).body["result"], catalog);
  // Cancelling is not a failure: the result is an empty path. Only the scripted error comes back
  // in `error`.
  EXPECT_EQ(call("ChooseCatalogFile", Json::array()).body["result"], "");
  EXPECT_EQ(call("ChooseCatalogFile", Json::array()).body["error"], "the dialog broke");

  BridgeAnswer shown = bridgeRequest("GET", bridge_->URL() + "__tavrel/test/dialog", "",
                                     {{"Authorization", "Bearer " + bridge_->Token()}});
  ASSERT_EQ(shown.body["shown"].size(), 3u) << shown.text;
  // The raw strings need the delimiter `x` because the filter's name ends in `)"`, which would
  // close a plain one early.
  EXPECT_EQ(DumpJson(shown.body["shown"][0]),
            R"x({"kind":"openFile","title":"Choose Tavrel catalog","defaultName":"",)x"
            R"x("filters":[{"name":"Tavrel catalog JSON (*.json)","pattern":"*.json"}]})x");
  EXPECT_EQ(shown.body["queued"], 0);

  // The browser of a test run keeps the addresses; only http and https go.
  EXPECT_EQ(call("OpenURL", Json::array({"https://example.com/help"})).body["ok"], true);
  // The call answers ok although the address is not passed on; the list read below is what shows
  // that it was left out.
  EXPECT_EQ(call("OpenURL", Json::array({"file:///etc/passwd"})).body["ok"], true);
  BridgeAnswer opened = bridgeRequest("GET", bridge_->URL() + "__tavrel/test/opened", "",
                                      {{"Authorization", "Bearer " + bridge_->Token()}});
  EXPECT_EQ(DumpJson(opened.body["opened"]), R"(["https://example.com/help"])");
}

TEST_F(BridgeTest, ADroppedFileTestRouteHandsThePageAbsolutePathsOnly) {
  EventReader reader(*bridge_);
  ASSERT_TRUE(reader.waitFor(": connected\n\n"));
  const auto drop = [&](const std::string& body) {
    return bridgeRequest("POST", bridge_->URL() + "__tavrel/test/drop", body,
                         {{"Authorization", "Bearer " + bridge_->Token()}})
        .status;
  };
  // A relative path, an empty list, an entry that isn't a string, a body that isn't an object, and
  // one that isn't JSON. "/a" beside 3 shows that one bad entry refuses the whole drop.
  for (const char* refused : {R"({"paths":["notes.txt"]})", R"({"paths":[]})", R"({"paths":["/a",3]})",
                              R"(["/a"])", "not json"}) {
    EXPECT_EQ(drop(refused), 400) << refused;
  }
  EXPECT_EQ(bridgeRequest("POST", bridge_->URL() + "__tavrel/test/drop", R"({"paths":["/a"]})", {}).status, 401);
  EXPECT_EQ(drop(R"({"paths":["/tmp/a b.txt","/tmp/c.png"]})"), 200);
  ASSERT_TRUE(reader.waitFor("event: tavrel:file-drop\ndata: {\"paths\":[\"/tmp/a b.txt\",\"/tmp/c.png\"]}\n\n"))
      << reader.text();
  // Checked after the accepted drop has arrived, so an event from the earlier refused ones would
  // already be in the text.
  EXPECT_EQ(reader.text().find("notes.txt"), std::string::npos);
  auto [ctx, stop] = WithTimeout(Background(), std::chrono::seconds(10));
  EXPECT_TRUE(bridge_->Shutdown(ctx));
  stop();
}

TEST_F(BridgeTest, ThePageAnswersDialogsListsFoldersAndTakesDrops) {
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + bridge_->Token()}};
  const auto post = [&](const std::string& route, const Json& body) {
    return bridgeRequest("POST", bridge_->URL() + route, DumpJson(body), auth);
  };
  EventReader reader(*bridge_);
  ASSERT_TRUE(reader.waitFor(": connected\n\n"));

  // A dialog goes to the page as an event and the page's answer ends it.
  const std::string catalog = env_.dir() / "catalog.json";
  ASSERT_TRUE(WriteFileAtomic(catalog, "{}", 0600));
  BridgeAnswer chosen;
  // The call doesn't return until the dialog is answered, so it needs its own thread while this
  // one plays the page.
  std::thread caller([&] { chosen = call("ChooseCatalogFile", Json::array()); });
  ASSERT_TRUE(reader.waitFor("event: tavrel:dialog\n")) << reader.text();
  // The id closes the payload, so once it is there the title checked next has arrived too. The
  // first dialog of a bridge has id 1.
  ASSERT_TRUE(reader.waitFor(R"("id":1})")) << reader.text();
  EXPECT_THAT(reader.text(), HasSubstr(R"("title":"Choose Tavrel catalog")"));
  // A folder given where a file is wanted is refused, but the dialog stays open: the next answer
  // uses the same id and is accepted.
  BridgeAnswer refused = post("__tavrel/dialog", {{"id", 1}, {"paths", Json::array({env_.dir().path()})}});
  EXPECT_EQ(refused.body["ok"], false) << refused.text;
  EXPECT_THAT(refused.body.value("error", ""), HasSubstr("is not a file here"));
  EXPECT_EQ(post("__tavrel/dialog", {{"id", 1}, {"paths", Json::array({catalog})}}).body["ok"], true);
  // `chosen` is written by the other thread, so it may be read only after the join.
  caller.join();
  EXPECT_EQ(chosen.body["result"], catalog) << chosen.text;
  ASSERT_TRUE(reader.waitFor("event: tavrel:dialog-closed\ndata: {\"id\":1}"));

  // Listings and places.
  ASSERT_TRUE(MakeDirs(env_.dir() / "box/inner", 0700));
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "box/a.txt", "abc", 0600));
  BridgeAnswer listed = post("__tavrel/files/list", {{"path", env_.dir() / "box"}});
  ASSERT_EQ(listed.body["ok"], true) << listed.text;
  EXPECT_EQ(listed.body["result"]["entries"].size(), 2u);
  BridgeAnswer notFolder = post("__tavrel/files/list", {{"path", env_.dir() / "box/a.txt"}});
  // `/` binds tighter than `+`, so the path is built first and the words are appended to it.
  EXPECT_EQ(notFolder.body["error"], env_.dir() / "box/a.txt" + " is not a folder");
  BridgeAnswer places = post("__tavrel/files/places", Json::object());
  ASSERT_EQ(places.body["ok"], true);
  EXPECT_FALSE(places.body["result"]["home"].get<std::string>().empty());
  EXPECT_EQ(post("__tavrel/files/kind", {{"path", env_.dir() / "box"}}).body["result"]["kind"], "folder");

  // A drop: the files are streamed in under clean names, then removed.
  BridgeAnswer begun = post("__tavrel/drop", Json::object());
  ASSERT_EQ(begun.body["ok"], true) << begun.text;
  const std::string id = begun.body["result"]["id"];
  // `%2F` stands for a slash, so the name sent is "../../notes.txt". Just its last element is
  // used, which keeps the file inside the drop's own folder.
  BridgeAnswer put = bridgeRequest("PUT", bridge_->URL() + "__tavrel/drop/" + id + "?name=..%2F..%2Fnotes.txt",
                                   "hello", auth);
  ASSERT_EQ(put.body["ok"], true) << put.text;
  const std::string kept = put.body["result"]["path"];
  EXPECT_EQ(BaseName(kept), "notes.txt");
  EXPECT_EQ(ReadFile(kept).value_or(""), "hello");
  // ".." leaves no usable file name, so it is refused rather than cleaned. The next request shows
  // that an id must come from a drop that was begun.
  EXPECT_EQ(bridgeRequest("PUT", bridge_->URL() + "__tavrel/drop/" + id + "?name=..", "x", auth).body["ok"], false);
  EXPECT_EQ(bridgeRequest("PUT", bridge_->URL() + "__tavrel/drop/nope?name=a.txt", "x", auth).body["ok"], false);
  EXPECT_EQ(bridgeRequest("DELETE", bridge_->URL() + "__tavrel/drop/" + id, "", auth).body["ok"], true);
  // Ending the drop deletes its files, so a path handed out by the PUT is good only until the
  // DELETE.
  EXPECT_FALSE(PathExists(kept));

  auto [ctx, stop] = WithTimeout(Background(), std::chrono::seconds(10));
  EXPECT_TRUE(bridge_->Shutdown(ctx));
  stop();
}

TEST(BridgeOutsideTests, HasNoTestRoutes) {
  AppEnv env;
  auto app = env.newApp();
  // Default options, so test mode is off. The requests below carry the right token, so their 404
  // means the route is absent, not that the caller was refused.
  auto b = BrowserBridge::Start(*app, {});
  ASSERT_TRUE(b);
  BridgeAnswer a = bridgeRequest("POST", (*b)->URL() + "__tavrel/test/dialog", R"({"cancel":true})",
                                 {{"Authorization", "Bearer " + (*b)->Token()}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(bridgeRequest("POST", (*b)->URL() + "__tavrel/test/drop", R"({"paths":["/etc/passwd"]})",
                          {{"Authorization", "Bearer " + (*b)->Token()}})
                .status,
            404);
  // With no page to show them, dialogs are cancelled.
  EXPECT_EQ(callBridge(**b, "ChooseCatalogFile", Json::array()).body["result"], "");
}

}  // namespace
}  // namespace tavrel::app
