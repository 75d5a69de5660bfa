// The desktop window on a real X server (Xvfb), started and stopped here.
#include "app/window_gtk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>

#include "app/app_test_support.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/thread.h"
#include "runner/ports.h"

namespace tavrel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tavrel::testing::HaveTool;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using tavrel::testing::Tool;

// ---- One X server for the whole program: GTK keeps its display open for
// the life of the process. ----

class XServer : public ::testing::Environment {
 public:
  static XServer* instance;
  std::string display;  // ":<n>" once it runs
  std::string missing;  // why it does not

  void SetUp() override {
    if (!HaveTool("Xvfb")) {
      missing = "Xvfb is not installed (scripts/setup installs it)";
      return;
    }
    for (int n = 100 + ::getpid() % 300, tries = 0; tries < 20; ++n, ++tries) {
      if (PathExists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      Command c;
      c.program = "Xvfb";
      // -terminate: the server ends with the last client, this program
      // (below), so it never outlives a test run that was cut short.
      c.args = {":" + std::to_string(n), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-terminate"};
      auto p = StartProcess(Background(), c, "");
      if (!p) continue;
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 500 && !PathExists(socket) && !p->Ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!PathExists(socket) || p->Ended()) {
        (void)p->Stop(Background());
        continue;
      }
      server_ = *p;
      display = ":" + std::to_string(n);
      ::setenv("DISPLAY", display.c_str(), 1);
      ::unsetenv("WAYLAND_DISPLAY");
      // Software rendering, no accessibility bus.
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
      ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      // The file chooser's settings stay in memory.
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      if (!gtk_init_check(nullptr, nullptr)) {
        missing = "GTK cannot open the display " + display;
        display.clear();
      }
      return;
    }
    missing = "no Xvfb display could be started";
  }

  void TearDown() override {
    if (!display.empty()) (void)server_.Stop(Background());
  }

 private:
  Process server_;
};

XServer* XServer::instance = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

#define REQUIRE_X()                                                  \
  do {                                                               \
    if (XServer::instance->display.empty()) GTEST_SKIP() << XServer::instance->missing; \
  } while (0)

// The X server's list of windows: name, class and geometry of each.
std::string windowList() { return Tool("xwininfo", {"-root", "-tree"}).stdOut; }

bool waitUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Calls the page made, as the test's operations saw them.
class Recorder {
 public:
  void add(Json args) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(args));
    cv_.notify_all();
  }
  // The first record whose first argument is `tag`; null when none came in
  // time.
  Json waitFor(const std::string& tag, Duration limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, limit, [&] {
      for (const Json& r : records_) {
        if (!r.empty() && r[0] == tag) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Json> all() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> records_;
};

// A page served from memory in place of the front end. The page's policy
// runs no inline script, so its script is served as a file of its own.
PageFiles pageOf(std::string html) {
  std::string script;
  const std::string open = "<script>", close = "</script>";
  if (size_t at = html.find(open); at != std::string::npos) {
    const size_t end = html.find(close, at);
    script = html.substr(at + open.size(), end - at - open.size());
    html.replace(at, end + close.size() - at, R"(<script src="/page.js"></script>)");
  }
  return [html = std::move(html), script = std::move(script)](std::string_view path) -> std::optional<PageAsset> {
    if (path == "/" || path == "/index.html") return PageAsset{"text/html; charset=utf-8", html};
    if (path == "/page.js" && !script.empty()) return PageAsset{"text/javascript; charset=utf-8", script};
    return std::nullopt;
  };
}

// The page's call helper and its event hook, which records every event.
constexpr std::string_view kPageScript = R"(
const h = window.webkit.messageHandlers.tavrel;
const secret = window.__tavrelSecret;
const call = (op, args, s = secret) => h.postMessage({op, args, secret: s});
// Calls run at once, so each event carries the order in which it came.
let events = 0;
window.__tavrelEmit = (name, payload) => call("Record", ["event", ++events, name, payload === undefined ? null : payload]);
)";

// JSON text with the keys sorted, whatever order the page wrote them in.
std::string plain(const Json& j) { return nlohmann::json::parse(j.dump()).dump(); }
constexpr std::string_view kRefused = R"({"error":"Tavrel takes calls only from its own page","ok":false})";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_.Add("Record", [this](const Context&, const Json& args) -> Result<Json> {
      recorder_.add(args);
      return Json(nullptr);
    });
    ops_.Add("Echo", [](const Context&, const Json& args) -> Result<Json> { return args; });
    ops_.Add("Fail", [](const Context&, const Json&) -> Result<Json> { return Error("the disk is full"); });
  }

  // Runs the window with `html` as its page; `drive` runs on a thread of
  // its own once the window is up, and the window closes when it returns.
  void run(const std::string& html, const std::function<void(NativeWindow&)>& drive) {
    WindowOptions o;
    o.operations = &ops_;
    o.events = &events_;
    o.files = pageOf(html);
    o.storageDir = storageDir_;
    std::thread driver;
    o.onStartup = [&](const Context& ctx, std::shared_ptr<NativeWindow> controls) {
      startedCtx_ = ctx;
      driver = std::thread([&drive, controls] {
        drive(*controls);
        controls->Quit();
      });
    };
    o.onShutdown = [&](const Context& ctx) { shutdownSawCancelled_ = ctx.Done(); };
    Status st = RunWindow(o);
    if (driver.joinable()) driver.join();
    ASSERT_TRUE(st) << st.error().message();
  }

  Operations ops_;
  Events events_;
  Recorder recorder_;
  std::string storageDir_;  // the web view's, for run(); empty keeps nothing
  std::optional<Context> startedCtx_;
  bool shutdownSawCancelled_ = false;
};

TEST_F(WindowTest, OnlyTheTopFrameOfOurPageCanCall) {
  REQUIRE_X();
  // A capsule's frame: another origin, on loopback, as capsules are.
  HttpRouter router;
  std::atomic<int> frameRequests{0};
  router.Handle("GET /frame.html", [&frameRequests](HttpServerRequest&, HttpResponseWriter& w) {
    ++frameRequests;
    HttpReply(w, 200, R"(<!doctype html><script>
(async () => {
  const report = {ownSecret: typeof window.__tavrelSecret};
  try { report.parentSecret = typeof parent.__tavrelSecret; } catch (e) { report.parentSecret = "unreadable"; }
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrel;
  if (!h) {
    report.call = "no handler";
  } else {
    for (const s of [undefined, "", String(window.__tavrelSecret)]) {
      try { report.call = await h.postMessage({op: "Record", args: ["frame"], secret: s}); }
      catch (e) { report.call = "threw " + e; }
    }
  }
  parent.postMessage(report, "*");
})();
</script>)", "text/html; charset=utf-8");
  });
  // Served where the window frames capsules' pages: one of this run's page
  // ports. The same page on any other loopback port is refused.
  auto frames = runner::pagePorts().start(router);
  ASSERT_TRUE(frames) << frames.error().message();
  std::atomic<int> outsideRequests{0};
  auto outside = HttpServer::Start([&outsideRequests](HttpServerRequest&, HttpResponseWriter& w) {
    ++outsideRequests;
    HttpReply(w, 200, "<!doctype html><script>parent.postMessage({outside: true}, '*');</script>",
              "text/html; charset=utf-8");
  });
  ASSERT_TRUE(outside) << outside.error().message();

  const std::string html = "<!doctype html><body><script>" + std::string(kPageScript) + R"(
window.addEventListener("message", (e) => call("Record", ["frame-said", e.data]));
(async () => {
  const answers = [await call("Echo", [1, "two"]), await call("Fail", []), await call("Nope", []),
                   await call("Record", ["no secret"], null), await call("Record", ["wrong secret"], "0".repeat(64))];
  await call("Record", ["top", answers]);
  const refused = document.createElement("iframe");
  refused.src = ")" + (*outside)->URL() + R"(/frame.html";
  document.body.appendChild(refused);
  const f = document.createElement("iframe");
  f.src = ")" + (*frames)->URL() + R"(/frame.html";
  document.body.appendChild(f);
})();
</script>)";

  run(html, [&](NativeWindow&) {
    Json top = recorder_.waitFor("top");
    ASSERT_FALSE(top.is_null()) << "the page made no call";
    const Json& answers = top[1];
    EXPECT_EQ(plain(answers[0]), R"({"ok":true,"result":[1,"two"]})");
    EXPECT_EQ(plain(answers[1]), R"({"error":"the disk is full","ok":false})");
    EXPECT_EQ(plain(answers[2]), R"({"error":"Nope: unknown operation","ok":false})");
    for (int i : {3, 4}) EXPECT_EQ(plain(answers[i]), kRefused);

    Json said = recorder_.waitFor("frame-said");
    ASSERT_FALSE(said.is_null()) << "the frame did not report: " << Json(recorder_.all()).dump()
                                 << "; requests for the frame: " << frameRequests.load();
    EXPECT_EQ(said[1]["ownSecret"], "undefined");
    EXPECT_EQ(said[1]["parentSecret"], "unreadable");
    const Json& call = said[1]["call"];
    EXPECT_TRUE(call == "no handler" || plain(call) == kRefused) << call.dump();
    // The refused frame was added first; by now it would have been asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(outsideRequests.load(), 0) << "a frame on a loopback port not of this run loaded";
  });

  for (const Json& r : recorder_.all()) {
    EXPECT_NE(r[0], "frame") << "a frame of another origin called an operation";
    EXPECT_NE(r[0], "no secret");
    EXPECT_NE(r[0], "wrong secret");
  }
  ASSERT_TRUE(startedCtx_);
  EXPECT_TRUE(shutdownSawCancelled_);
}

// No thread to be had, for a call's own work or for the call itself: the
// page gets an error answer and the window goes on taking calls.
TEST_F(WindowTest, ACallThatCannotStartAThreadAnswersWithTheError) {
  REQUIRE_X();
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> refuseDispatch{false};
  addSpawnOperation(ops_);
  ops_.Add("RefuseNext", [&refuseDispatch](const Context&, const Json&) -> Result<Json> {
    refuseDispatch = true;
    return Json(nullptr);
  });
  struct refusal {
    explicit refusal(std::function<bool()> f) { threadstart::SetRefusal(std::move(f)); }
    ~refusal() { threadstart::SetRefusal(nullptr); }
  } noThreads([&] {
    return spawningHere() || (std::this_thread::get_id() == mainThread && refuseDispatch.exchange(false));
  });
  const std::string html = "<!doctype html><body><script>" + std::string(kPageScript) + R"(
(async () => {
  const spawned = await call("Spawn", []);
  await call("RefuseNext", []);
  const refused = await call("Echo", [1]);
  const after = await call("Echo", [2]);
  await call("Record", ["top", [spawned, refused, after]]);
})();
</script>)";
  run(html, [&](NativeWindow&) {
    Json top = recorder_.waitFor("top");
    ASSERT_FALSE(top.is_null()) << "the page made no call";
    const Json& answers = top[1];
    EXPECT_EQ(answers[0]["ok"], false) << answers.dump();
    EXPECT_THAT(answers[0].value("error", ""), ::testing::HasSubstr("Spawn failed: ")) << answers.dump();
    EXPECT_EQ(answers[1]["ok"], false) << answers.dump();
    EXPECT_THAT(answers[1].value("error", ""), ::testing::HasSubstr("Tavrel could not start Echo: ")) << answers.dump();
    EXPECT_EQ(plain(answers[2]), R"({"ok":true,"result":[2]})");
  });
}

TEST_F(WindowTest, ThePagesModuleScriptsAndStyleSheetsLoad) {
  REQUIRE_X();
  // As the built front end loads them: module and style sheet in CORS mode.
  const std::string html = R"(<!doctype html><head>
<script type="module" crossorigin src="./assets/main.js"></script>
<link rel="stylesheet" crossorigin href="./assets/main.css"></head><body></body>)";
  const std::string script = std::string(kPageScript) + R"(
window.addEventListener("load", () => call("Record", ["styled", getComputedStyle(document.body).marginTop,
                                                      document.styleSheets.length]));)";
  WindowOptions o;
  o.operations = &ops_;
  o.files = [&](std::string_view path) -> std::optional<PageAsset> {
    if (path == "/") return PageAsset{"text/html; charset=utf-8", html};
    if (path == "/assets/main.js") return PageAsset{"text/javascript; charset=utf-8", script};
    if (path == "/assets/main.css") return PageAsset{"text/css; charset=utf-8", "body { margin: 7px; }"};
    return std::nullopt;
  };
  std::thread driver;
  o.onStartup = [&](const Context&, std::shared_ptr<NativeWindow> window) {
    driver = std::thread([this, window] {
      EXPECT_EQ(recorder_.waitFor("styled").dump(), R"(["styled","7px",1])");
      window->Quit();
    });
  };
  Status st = RunWindow(o);
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(WindowTest, EventsReachTheTopFrameAndTheTitleFollowsTheControls) {
  REQUIRE_X();
  const std::string html = "<!doctype html><body><script>" + std::string(kPageScript) +
                           R"(call("Record", ["ready"]);</script>)";
  run(html, [&](NativeWindow& window) {
    ASSERT_FALSE(recorder_.waitFor("ready").is_null());
    events_.Emit("tavrel:desktop-open", nullptr);
    events_.Emit("tavrel:session-health", Json::parse(R"({"sessionId":"s1","appState":"</script>&"})"));
    ASSERT_TRUE(waitUntil([&] { return recorder_.all().size() >= 3; }));

    // The window of the page, as the X server has it.
    EXPECT_THAT(windowList(), HasSubstr("\"Brannoc Tavrel\""));
    EXPECT_THAT(windowList(), HasSubstr("1440x900"));
    window.SetTitle("Poster - Krita");
    EXPECT_TRUE(waitUntil([] { return windowList().find("\"Poster - Krita\"") != std::string::npos; }))
        << windowList();
    window.Show();
  });

  std::vector<Json> records = recorder_.all();
  ASSERT_EQ(records.size(), 3u);
  std::erase_if(records, [](const Json& r) { return r[0] != "event"; });
  std::sort(records.begin(), records.end(), [](const Json& a, const Json& b) { return a[1] < b[1]; });
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Json::parse(R"(["event",1,"tavrel:desktop-open",null])"));
  EXPECT_EQ(records[1], Json::parse(R"(["event",2,"tavrel:session-health",{"sessionId":"s1","appState":"</script>&"}])"));
  // Closed: nothing of the window is left on the screen.
  EXPECT_THAT(windowList(), Not(HasSubstr("Poster - Krita")));
}

// Runs `act` on the window's thread on the open window titled `title`,
// every 50 ms until it says it is done.
void untilDone(const std::string& title, std::function<bool(GtkWindow*)> act) {
  struct Task {
    std::string title;
    std::function<bool(GtkWindow*)> act;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        GList* all = gtk_window_list_toplevels();
        bool done = false;
        for (GList* l = all; l != nullptr && !done; l = l->next) {
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          if (title != nullptr && t->title == title) done = t->act(GTK_WINDOW(l->data));
        }
        g_list_free(all);
        return done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new Task{title, std::move(act)}, [](gpointer p) { delete static_cast<Task*>(p); });
}

// Answers the open dialog titled `title` as a user would, on the window's
// thread: in `folder`, with `name` typed (a save dialog) or picked. The
// chooser reads the folder in the background, so the answer waits until
// the pick has landed.
void answerDialog(const std::string& title, const std::string& folder, const std::string& name) {
  const std::string want = folder + "/" + name;
  untilDone(title, [folder, name, want, set = false](GtkWindow* w) mutable {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w)) return false;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
    if (!set) {
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        gtk_file_chooser_set_current_name(chooser, name.c_str());
      } else {
        gtk_file_chooser_select_filename(chooser, want.c_str());
      }
      set = true;
    }
    gchar* picked = gtk_file_chooser_get_filename(chooser);
    const bool done = picked != nullptr && want == picked;
    g_free(picked);
    if (done) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
    return done;
  });
}

TEST_F(WindowTest, DialogsGiveTheChosenPathAndEndWithTheWindow) {
  REQUIRE_X();
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "catalog.json", "{}", 0600));
  Result<std::string> saved = Error("not asked"), opened = Error("not asked"), leftOpen = Error("not asked");
  std::thread waiting;
  run("<!doctype html><body>", [&](NativeWindow& window) {
    std::thread save([&] { saved = window.Dialogs()->SaveFile(Background(), "Export Tavrel project", "Poster.zip"); });
    ASSERT_TRUE(waitUntil([] { return windowList().find("\"Export Tavrel project\"") != std::string::npos; }));
    const char* binary = ::getenv("TAVREL_BINARY_DIR");
    if (binary != nullptr) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // drawn
      ASSERT_TRUE(MakeDirs(std::string(binary) + "/test-artifacts", 0755));
      (void)Tool("import", {"-window", "root", std::string(binary) + "/test-artifacts/save-dialog.png"});
    }
    answerDialog("Export Tavrel project", dir.path(), "Poster.zip");
    save.join();

    std::thread open([&] {
      opened = window.Dialogs()->OpenFile(Background(), "Choose Tavrel catalog",
                                          {{"Tavrel catalog JSON (*.json)", "*.json"}});
    });
    ASSERT_TRUE(waitUntil([] { return windowList().find("\"Choose Tavrel catalog\"") != std::string::npos; }));
    answerDialog("Choose Tavrel catalog", dir.path(), "catalog.json");
    open.join();

    // A dialog still open when the window closes ends as cancelled.
    waiting = std::thread([&] { leftOpen = window.Dialogs()->ChooseFolder(Background(), "Import Tavrel session folder"); });
    ASSERT_TRUE(waitUntil([] { return windowList().find("\"Import Tavrel session folder\"") != std::string::npos; }));
  });
  waiting.join();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, dir / "Poster.zip");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, dir / "catalog.json");
  ASSERT_TRUE(leftOpen) << leftOpen.error().message();
  EXPECT_EQ(*leftOpen, "");
}

// A stop signal closes the window as the user would. One more while the
// shutdown runs (a second Ctrl-C, or a SIGTERM passed on) is taken too:
// the shutdown, which saves and stops the apps, runs to its end.
TEST_F(WindowTest, AStopSignalDuringTheShutdownLetsItFinish) {
  REQUIRE_X();
  WindowOptions o;
  o.operations = &ops_;
  o.events = &events_;
  o.files = pageOf("<!doctype html><body><script>" + std::string(kPageScript) + R"(call("Record", ["ready"]);</script>)");
  std::thread driver;
  o.onStartup = [&](const Context&, std::shared_ptr<NativeWindow> controls) {
    driver = std::thread([this, controls] {
      if (recorder_.waitFor("ready").is_null()) {
        ADD_FAILURE() << "the page never loaded";
        controls->Quit();
        return;
      }
      ::kill(::getpid(), SIGTERM);
    });
  };
  bool finished = false;
  o.onShutdown = [&](const Context&) {
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  };
  Status st = RunWindow(o);
  driver.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(finished);
  EXPECT_THAT(windowList(), Not(HasSubstr("\"Brannoc Tavrel\"")));
}

// ---- The page's web process ----

// The WebKit web processes that `parent` started.
std::vector<int> webProcessesOf(int parent) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<pid> (<name>) <state> <parent> ..."
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      pids.push_back(std::stoi(pid));
    }
  }
  return pids;
}

// Kills the web processes of `parent`, as a crash would end them; false
// when there were none.
bool killWebProcesses(int parent) {
  std::vector<int> pids = webProcessesOf(parent);
  for (int pid : pids) ::kill(pid, SIGKILL);
  return !pids.empty();
}

void screenshot(const std::string& name) {
  const char* binary = ::getenv("TAVREL_BINARY_DIR");
  if (binary == nullptr) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // drawn
  ASSERT_TRUE(MakeDirs(std::string(binary) + "/test-artifacts", 0755));
  (void)Tool("import", {"-window", "root", std::string(binary) + "/test-artifacts/" + name});
}

// Presses a button of the message dialog titled `title`, on the window's
// thread, once it is there.
void answerMessage(const std::string& title, int response) {
  untilDone(title, [response](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    gtk_dialog_response(GTK_DIALOG(w), response);
    return true;
  });
}

// The page comes back when its web process ends, events and calls with
// it. When it ends again at once, the window says so and offers a reload.
TEST_F(WindowTest, ThePageComesBackWhenItsWebProcessEnds) {
  REQUIRE_X();
  const std::string html = "<!doctype html><body style=\"background:#2a6; color:#fff; font: 40px sans-serif\">"
                           "<h1>Tavrel page</h1><script>" + std::string(kPageScript) +
                           R"(call("Record", ["ready"]);</script>)";
  auto loads = [&] {
    int n = 0;
    for (const Json& r : recorder_.all()) n += r[0] == "ready" ? 1 : 0;
    return n;
  };
  auto events = [&] {
    int n = 0;
    for (const Json& r : recorder_.all()) n += r[0] == "event" ? 1 : 0;
    return n;
  };
  const std::string stopped = "\"Tavrel's page stopped working\"";
  run(html, [&](NativeWindow&) {
    ASSERT_TRUE(waitUntil([&] { return loads() == 1; })) << "the page never loaded";
    ASSERT_TRUE(killWebProcesses(::getpid())) << "no web process of this program was found";
    ASSERT_TRUE(waitUntil([&] { return loads() == 2; })) << "the page did not come back";
    events_.Emit("tavrel:desktop-open", nullptr);
    EXPECT_TRUE(waitUntil([&] { return events() == 1; })) << "events do not reach the page that came back";
    screenshot("window-web-process-ended.png");
    EXPECT_THAT(windowList(), Not(HasSubstr(stopped)));

    // At once again: no endless reloads, a message with the way on.
    ASSERT_TRUE(killWebProcesses(::getpid()));
    ASSERT_TRUE(waitUntil([&] { return windowList().find(stopped) != std::string::npos; })) << windowList();
    EXPECT_EQ(loads(), 2);
    screenshot("window-web-process-ended-twice.png");
    answerMessage("Tavrel's page stopped working", 1);
    EXPECT_TRUE(waitUntil([&] { return loads() == 3; })) << "Reload did not bring the page back";
    EXPECT_TRUE(waitUntil([&] { return windowList().find(stopped) == std::string::npos; }));
  });
}

// What an app's page leaves on its page port's origin reaches no later
// session's page there: neither one of a later run (the window's storage
// is kept from run to run) nor one of the same run on the same port.
TEST_F(WindowTest, AnAppPagesOriginKeepsNothingForALaterSession) {
  REQUIRE_X();
  // The app's page: it reports what its origin holds, then tries to leave
  // a service worker and a stored value there.
  HttpRouter app;
  app.Handle("GET /", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, R"(<!doctype html><script>
const report = {visit: new URLSearchParams(location.search).get("visit")};
const late = (what) => new Promise((_, no) => setTimeout(() => no(new Error(what + " gave no answer")), 5000));
(async () => {
  try { report.stored = localStorage.getItem("left"); } catch (e) { report.stored = "unreadable: " + e; }
  try { report.workers = (await Promise.race([navigator.serviceWorker.getRegistrations(), late("workers")])).length; }
  catch (e) { report.workers = "unreadable: " + e; }
  try { await Promise.race([navigator.serviceWorker.register("/sw.js"), late("register")]); report.registered = "yes"; }
  catch (e) { report.registered = "no: " + e; }
  try { localStorage.setItem("left", "by visit " + report.visit); } catch (e) { report.kept = "no: " + e; }
})().catch((e) => { report.error = String(e); }).finally(() => parent.postMessage(report, "*"));
</script>)", "text/html; charset=utf-8");
  });
  app.Handle("GET /sw.js", [](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, "self.addEventListener('install', () => {});", "text/javascript");
  });
  const std::string html = "<!doctype html><body><script>" + std::string(kPageScript) + R"(
window.__tavrelEmit = (name, payload) => {
  const f = document.createElement("iframe");
  f.src = payload.url;
  document.body.appendChild(f);
};
window.addEventListener("message", (e) => call("Record", ["visit " + e.data.visit, e.data]));
call("Record", ["ready"]);
</script>)";
  auto show = [&](const std::string& url, const std::string& visit) {
    events_.Emit("frame", Json{{"url", url + "/?visit=" + visit}});
    Json report = recorder_.waitFor("visit " + visit);
    EXPECT_FALSE(report.is_null()) << "the app's page of visit " << visit << " did not report";
    return report.is_null() ? Json::object() : report[1];
  };
  auto loaded = [&](int times) {
    return waitUntil([&] {
      int n = 0;
      for (const Json& r : recorder_.all()) n += r[0] == "ready" ? 1 : 0;
      return n == times;
    });
  };
  TempDir storage;
  storageDir_ = storage.path();

  // An earlier run's page, on a page port's number, left a worker and a
  // value: as a server of no such care would let it.
  auto claimed = runner::pagePorts().start(app);
  ASSERT_TRUE(claimed) << claimed.error().message();
  const std::string address = (*claimed)->Address();
  (*claimed)->Close();
  HttpServerOptions careless;
  careless.address = address;
  auto earlier = HttpServer::Start(app, careless);
  ASSERT_TRUE(earlier) << earlier.error().message();
  run(html, [&](NativeWindow&) {
    ASSERT_TRUE(loaded(1));
    Json one = show((*earlier)->URL(), "1");
    EXPECT_EQ(one["stored"], nullptr);
    EXPECT_EQ(one["registered"], "yes") << "the worker was not left, so the test shows nothing: " << one.dump();
  });

  // The next run finds nothing of it, and within that run a later session
  // on a port finds nothing of an earlier one.
  run(html, [&](NativeWindow&) {
    ASSERT_TRUE(loaded(2));
    Json two = show((*earlier)->URL(), "2");
    EXPECT_EQ(two["stored"], nullptr) << "a value an earlier run's page left is still there";
    EXPECT_EQ(two["workers"], 0) << "a worker an earlier run's page left is still there";
    (*earlier)->Close();

    auto session = runner::pagePorts().start(app);
    ASSERT_TRUE(session) << session.error().message();
    const int port = (*session)->Port();
    Json three = show((*session)->URL(), "3");
    EXPECT_THAT(three["registered"].get<std::string>(), ::testing::StartsWith("no: TypeError"))
        << "a page installed a service worker on a page port";
    (*session)->Close();
    Result<std::unique_ptr<HttpServer>> later = Error("not started");
    for (int i = 0; i < runner::sessionPagePorts::kCount && !(later && (*later)->Port() == port); ++i) {
      if (later) (*later)->Close();
      later = runner::pagePorts().start(app);
      ASSERT_TRUE(later) << later.error().message();
    }
    ASSERT_EQ((*later)->Port(), port);
    Json four = show((*later)->URL(), "4");
    EXPECT_EQ(four["stored"], nullptr) << "the earlier session's value reached the later one";
    EXPECT_EQ(four["workers"], 0);
  });
}

// A PDF the page shows in a frame is served at an address of the page's
// own that ends in the file's name, so WebKit's viewer shows and saves it
// under that name; the address holds no more than its document, and only
// for as long as the page keeps it.
TEST_F(WindowTest, APdfInAFrameIsNamedAfterItsFile) {
  REQUIRE_X();
  const std::string pdf = R"(%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj
4 0 obj << /Length 44 >> stream
BT /F1 24 Tf 40 100 Td (Quarterly plan) Tj ET
endstream endobj
5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj
trailer << /Root 1 0 R >>
%%EOF
)";
  const std::string html = "<!doctype html><body style=\"margin:0\"><script>" + std::string(kPageScript) +
                           "const bytes = " + DumpJson(Json(Base64Encode(pdf))) + ";" + R"(
const answer = (op, ...args) => call(op, args);
const status = async (url) => { try { const r = await fetch(url); return [r.status, r.headers.get("Content-Type"), (await r.text()).length]; } catch (e) { return String(e); } };
(async () => {
  const shown = await answer("ShowDocument", "Quarterly plan (final).pdf", "application/pdf", bytes);
  const url = shown.result;
  const f = document.createElement("iframe");
  f.style = "width:100vw; height:100vh; border:0";
  f.src = url;
  document.body.appendChild(f);
  // WebKit's viewer takes the document (its frame fires no load event).
  let viewer = null;
  for (let i = 0; i < 200 && !viewer; i++) {
    await new Promise((r) => setTimeout(r, 50));
    viewer = f.contentDocument?.querySelector("iframe[src^='webkit-pdfjs-viewer:']") ?? null;
  }
  const base = url.slice(0, url.lastIndexOf("/") + 1);
  const refused = [
    await answer("ShowDocument", "a/b.pdf", "application/pdf", bytes),
    await answer("ShowDocument", "page.html", "text/html", btoa("<b>1</b>")),
    await answer("ShowDocument", "big.pdf", "application/pdf", btoa("x".repeat(2097153))),
    await call("ShowDocument", ["x.pdf", "application/pdf", bytes], "not the secret"),
  ];
  await call("Record", ["shown", shown.ok, url, viewer ? f.contentWindow.location.href : "no viewer", await status(url),
                        await status(base + "other.pdf"), refused]);
  // WebKit's viewer draws it in a frame of its own scheme, which the page
  // cannot read: the screenshot shows it.
  await call("Record", ["drawn"]);
  await recorded;
  await answer("ReleaseDocument", url);
  await call("Record", ["released", await status(url)]);
  // It keeps a few at a time: the oldest goes.
  const first = (await answer("ShowDocument", "one.pdf", "application/pdf", bytes)).result;
  for (let i = 0; i < 8; i++) await answer("ShowDocument", "n" + i + ".pdf", "application/pdf", bytes);
  await call("Record", ["evicted", await status(first)]);
})().catch((e) => call("Record", ["shown", String(e)]));
let recorded;
recorded = new Promise((r) => { window.__tavrelEmit = () => r(); });
</script>)";
  run(html, [&](NativeWindow&) {
    Json shown = recorder_.waitFor("shown");
    ASSERT_EQ(shown.size(), 7u) << shown.dump();
    EXPECT_EQ(shown[1], true);
    const std::string url = shown[2];
    EXPECT_THAT(url, ::testing::MatchesRegex("tavrel://app/documents/[0-9a-f]{32}/Quarterly%20plan%20%28final%29\\.pdf"));
    EXPECT_EQ(shown[3], url) << "the frame shows another address";
    EXPECT_EQ(shown[4].dump(), Json::array({200, "application/pdf", pdf.size()}).dump());
    EXPECT_EQ(shown[5][0], 404) << "another name under the document's id answers";
    for (const Json& r : shown[6]) EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(shown[6][3].dump(), std::string(kRefused));
    ASSERT_FALSE(recorder_.waitFor("drawn").is_null());
    screenshot("window-pdf-named.png");
    events_.Emit("done", nullptr);
    Json released = recorder_.waitFor("released");
    EXPECT_EQ(released.dump(), R"(["released",[404,"text/plain; charset=utf-8",10]])");
    EXPECT_EQ(recorder_.waitFor("evicted").dump(), R"(["evicted",[404,"text/plain; charset=utf-8",10]])");
  });
}

// The App's own window, with a test page in place of the front end.
TEST(WindowApp, ThePageReachesTheAppsOperationsAndPreviewRoute) {
  REQUIRE_X();
  const std::string token = std::string(63, 'f') + "0";
  const std::string blob = ".session-objects/" + std::string(64, 'a');
  const std::string blobBody = std::string(100000, 'x') + "end";
  AppEnv env;
  auto app = env.newApp(token);
  auto created = app->operations().Call(Background(), "CreateProject",
                                        Json::parse(R"([{"name":"Poster","origin":"blank"}])"));
  ASSERT_TRUE(created) << created.error().message();
  const std::string id = (*created)["id"];
  const std::string working = (*app->service().GetProject(id)).WorkingDir;
  ASSERT_TRUE(WriteFileAtomic(working + "/.session-document.json", R"({"captures":[]})", 0600));
  ASSERT_TRUE(MakeDirs(working + "/.session-objects", 0700));
  ASSERT_TRUE(WriteFileAtomic(working + "/" + blob, blobBody, 0600));

  Recorder recorder;
  app->operations().Add("Record", [&recorder](const Context&, const Json& args) -> Result<Json> {
    recorder.add(args);
    return Json(nullptr);
  });
  const std::string object = "/tavrel-preview-objects/" + id + "/" + blob;
  WindowOptions o = appWindowOptions(*app);
  o.files = pageOf("<!doctype html><body><script>" + std::string(kPageScript) + R"(
(async () => {
  const version = await call("AppVersion", []);
  const got = await fetch(")" + object + R"(", {headers: {"X-Tavrel-Preview-Access": ")" + token + R"("}});
  const body = await got.text();
  const refused = await fetch(")" + object + R"(");
  const tabs = await call("SetOpenTabs", [[{key: "tavrel", title: "Tavrel", app: false, current: false},
                                           {key: "s1", title: "Poster - Krita", app: true, current: true}]]);
  await call("Record", ["done", version, got.status, body.length, refused.status, tabs]);
})().catch((e) => call("Record", ["done", String(e)]));
</script>)");
  std::thread driver;
  const auto startApp = o.onStartup;
  o.onStartup = [&](const Context& ctx, std::shared_ptr<NativeWindow> window) {
    startApp(ctx, window);
    driver = std::thread([&recorder, window] {
      Json done = recorder.waitFor("done");
      EXPECT_EQ(plain(done),
                R"(["done",{"ok":true,"result":"0.1.8"},200,100003,403,{"ok":true,"result":null}])");
      EXPECT_TRUE(waitUntil([] { return windowList().find("\"Poster - Krita\"") != std::string::npos; }))
          << windowList();
      window->Quit();
    });
  };
  Status st = RunWindow(o);
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(st) << st.error().message();
}

TEST(WindowShell, NoDisplayIsAnError) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_FALSE(HasDisplay());
  Status st = RunWindow(WindowOptions{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot open the display (none)");
}

TEST(WindowShell, DropsGiveLocalPathsOnly) {
  EXPECT_EQ(DroppedPaths({"file:///tmp/a%20b.odt", "file://localhost/tmp/c.kra", "http://example.com/x.odt",
                          "file://otherhost/tmp/d.odt", "not a uri"}),
            (std::vector<std::string>{"/tmp/a b.odt", "/tmp/c.kra"}));
}

// ---- The program ----

class WindowProgram : public ::testing::Test {
 protected:
  Result<Process> start(std::vector<std::string> args = {}) const {
    Command c;
    c.program = TAVREL_PROGRAM;
    c.args = std::move(args);
    return StartProcess(Background(), c, dir_ / "output.txt");
  }
  std::string output() const { return ReadFile(dir_ / "output.txt").value_or(""); }

  AppEnv env_;
  const TempDir& dir_ = env_.dir();
  ScopedEnv podmanBin_{"TAVREL_MANAGED_PODMAN_BIN", dir_ / "podman"};
  ScopedEnv noProxy_{"HTTPS_PROXY", "http://127.0.0.1:9"};
};

TEST_F(WindowProgram, AWindowThatCannotOpenIsAFailure) {
  ScopedEnv display("DISPLAY", ":9999");  // no such display
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  ScopedCancel release(cancel);
  Command c;
  c.program = TAVREL_PROGRAM;
  RunOutput r = RunCommand(ctx, c);
  EXPECT_EQ(ExitCodeOf(r.error), 1) << r.stdErr;
  EXPECT_THAT(r.stdErr, HasSubstr("Error: cannot open the display :9999\n"));
}

TEST_F(WindowProgram, OpensTheWindowTakesASecondLaunchAndShutsDownOnSIGTERM) {
  REQUIRE_X();
  auto first = start();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(waitUntil([] { return windowList().find("\"Brannoc Tavrel\"") != std::string::npos; },
                        std::chrono::seconds(60)))
      << output();
  const std::string list = windowList();
  const size_t at = list.find("\"Brannoc Tavrel\"");
  EXPECT_THAT(list.substr(at, list.find('\n', at) - at), HasSubstr("1440x900"));

  // The screen as a user sees it, kept beside the build.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const char* binary = ::getenv("TAVREL_BINARY_DIR");
  const std::string artifacts = std::string(binary != nullptr ? binary : dir_.path()) + "/test-artifacts";
  ASSERT_TRUE(MakeDirs(artifacts, 0755));
  RunOutput shot = Tool("import", {"-window", "root", artifacts + "/window.png"});
  EXPECT_FALSE(shot.error) << shot.stdErr;

  // A second launch hands its file over and ends at once.
  ASSERT_TRUE(WriteFileAtomic(dir_ / "doc.odt", "x", 0600));
  Command second;
  second.program = TAVREL_PROGRAM;
  second.args = {dir_ / "doc.odt"};
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  ScopedCancel release(cancel);
  RunOutput r = RunCommand(ctx, second);
  EXPECT_FALSE(r.error) << r.stdErr;
  EXPECT_THAT(r.stdErr, HasSubstr("Tavrel is already running; this launch's files went to it"));
  EXPECT_FALSE(first->Ended());
  EXPECT_TRUE(waitUntil([&] { return output().find("handed over 1 arguments") != std::string::npos; })) << output();
  EXPECT_EQ(windowList().find("\"Brannoc Tavrel\"", at + 1), std::string::npos) << "a second window opened";

  ASSERT_EQ(::kill(first->Pid(), SIGTERM), 0);
  auto [waitCtx, cancelWait] = WithTimeout(Background(), std::chrono::seconds(60));
  ScopedCancel releaseWait(cancelWait);
  ASSERT_TRUE(first->Wait(waitCtx));
  EXPECT_FALSE(first->ExitError()) << first->ExitError().message() << output();
  EXPECT_THAT(output(), HasSubstr("Tavrel has shut down"));
  EXPECT_THAT(windowList(), Not(HasSubstr("\"Brannoc Tavrel\"")));
}

// The program's own page, after its web process was killed: it comes
// back in a web process of its own, and the log says why.
TEST_F(WindowProgram, ThePageComesBackWhenItsWebProcessIsKilled) {
  REQUIRE_X();
  auto tavrel = start();
  ASSERT_TRUE(tavrel) << tavrel.error().message();
  ScopedCancel stop([&] {
    ::kill(tavrel->Pid(), SIGTERM);
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
    ScopedCancel release(cancel);
    (void)tavrel->Wait(ctx);
  });
  ASSERT_TRUE(waitUntil([&] { return !webProcessesOf(tavrel->Pid()).empty(); }, std::chrono::seconds(60)))
      << output();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the page is drawn
  const std::vector<int> killed = webProcessesOf(tavrel->Pid());
  ASSERT_TRUE(killWebProcesses(tavrel->Pid()));
  EXPECT_TRUE(waitUntil([&] {
    for (int pid : webProcessesOf(tavrel->Pid())) {
      if (std::find(killed.begin(), killed.end(), pid) == killed.end()) return true;
    }
    return false;
  })) << "no web process shows the page again: " << output();
  EXPECT_TRUE(waitUntil([&] { return output().find("Tavrel's page ended (it crashed); the window loads it again") !=
                                     std::string::npos; }))
      << output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  screenshot("window-program-web-process-killed.png");
  EXPECT_FALSE(tavrel->Ended()) << output();
}

}  // namespace
}  // namespace tavrel::app
