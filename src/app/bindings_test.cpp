// The App's own operations and the dialog-driven ones, called through the
// operation table as the page calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <algorithm>

#include "app/app.h"
#include "app/app_test_support.h"
#include "app/bindings.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "crashreport/crashreport.h"
#include "service/service_state.h"
#include "settings/settings.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::app {
namespace {

using ::testing::HasSubstr;
using platform::DialogKind;
using platform::DialogRequest;
using platform::FileFilter;

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = env_.newApp();
    app_->setDialogs(dialogs_);
  }

  Result<Json> call(const std::string& op, const Json& args) {
    return app_->operations().Call(Background(), op, args);
  }
  Json ok(const std::string& op, const Json& args) {
    auto r = call(op, args);
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? *r : Json();
  }
  std::string poster() {
    return ok("CreateProject", Json::parse(R"([{"name":"Poster","origin":"blank"}])"))["id"];
  }
  size_t projectCount() { return ok("ListProjects", Json::array()).size(); }

  AppEnv env_;
  std::shared_ptr<platform::ScriptedDialogs> dialogs_ = std::make_shared<platform::ScriptedDialogs>();
  std::unique_ptr<App> app_;
};

TEST_F(BindingsTest, ACancelledDialogGivesTheEmptyResultAndCallsNothing) {
  const std::string id = poster();
  const Json project = ok("GetProject", Json::array({id}));
  struct Case {
    std::string op;
    Json args;
    DialogRequest asked;
    Json result;  // null: the empty project
  };
  const std::vector<Case> cases = {
      {"ChooseFileAndCreateProject", Json::array({""}), {DialogKind::OpenFile, "Open a file in Tavrel", "", {}}, Json()},
      {"ChooseFileAndImportProject", Json::array({id}),
       {DialogKind::OpenFiles, "Import a file into this project", "", {}}, project},
      {"ChooseProjectFileDownloadTarget", Json::array({id, "working", "art/cover.png"}),
       {DialogKind::SaveFile, "Download project file", "cover.png", {}}, ""},
      {"ChooseProjectCaptureFileDownloadTarget", Json::array({id, "cap_1", "renders/final.png"}),
       {DialogKind::SaveFile, "Download a file of this captured state", "final.png", {}}, ""},
      {"ChooseProjectFilesBundleDownloadTarget", Json::array({id, Json::array()}),
       {DialogKind::SaveFile, "Download project files", "showcase-files.zip", {}}, ""},
      {"ChooseProjectArchiveAndImport", Json::array(),
       {DialogKind::OpenFile, "Import Tavrel project", "", {FileFilter{"Tavrel project archives (*.zip)", "*.zip"}}},
       Json()},
      {"ChooseProjectFolderAndImport", Json::array(),
       {DialogKind::ChooseFolder, "Import Tavrel session folder", "", {}}, Json()},
      {"ChooseProjectArchiveTarget", Json::array({id}), {DialogKind::SaveFile, "Export Tavrel project", "Poster.zip", {}}, ""},
      {"ChooseProjectSupportBundleTarget", Json::array({id}),
       {DialogKind::SaveFile, "Export Tavrel support bundle", "Poster-support.zip", {}}, ""},
      {"ChooseCatalogFile", Json::array(),
       {DialogKind::OpenFile, "Choose Tavrel catalog", "", {FileFilter{"Tavrel catalog JSON (*.json)", "*.json"}}}, ""},
      // A cancelled session dialog never looks the session up.
      {"ChooseFileAndUploadToSession", Json::array({"tavrel-gone", "docs"}),
       {DialogKind::OpenFile, "Upload a file to the workspace", "", {}}, ToJson(session::FileTransfer{})},
      {"ChooseSessionFileDownloadTarget", Json::array({"tavrel-gone", "renders\\final.png"}),
       {DialogKind::SaveFile, "Download workspace file", "final.png", {}}, ToJson(session::FileTransfer{})},
      {"SaveSessionFileAs", Json::array({"tavrel-gone", "renders/final.png", "Poster.png"}),
       {DialogKind::SaveFile, "Download workspace file", "Poster.png", {}}, ToJson(session::FileTransfer{})},
  };
  for (const Case& c : cases) {
    Json got = ok(c.op, c.args);
    if (c.result.is_null()) {
      EXPECT_EQ(got.value("id", "x"), "") << c.op;  // the empty project
    } else {
      EXPECT_EQ(got, c.result) << c.op;
    }
    ASSERT_FALSE(dialogs_->Shown().empty());
    EXPECT_EQ(dialogs_->Shown().back(), c.asked) << c.op;
  }
  EXPECT_EQ(dialogs_->Shown().size(), cases.size());
  EXPECT_EQ(projectCount(), 1u);
  EXPECT_EQ(ok("GetProject", Json::array({id})), project);
}

TEST_F(BindingsTest, AChosenPathGoesToTheTarget) {
  const std::string id = poster();
  const std::string archive = env_.dir() / "out/Poster.zip";
  ASSERT_TRUE(MakeDirs(env_.dir() / "out", 0700));
  dialogs_->Push({{archive}, ""});
  EXPECT_EQ(ok("ChooseProjectArchiveTarget", Json::array({id})), archive);
  EXPECT_TRUE(IsRegularFile(archive));

  const std::string doc = env_.dir() / "letter.odt";
  ASSERT_TRUE(WriteFileAtomic(doc, "not really a document", 0600));
  dialogs_->Push({{doc}, ""});
  Json created = ok("ChooseFileAndCreateProject", Json::array({""}));
  EXPECT_EQ(created.value("origin", ""), "file");
  EXPECT_NE(created.value("id", ""), "");
  EXPECT_EQ(projectCount(), 2u);

  const std::string notes = env_.dir() / "notes.txt";
  ASSERT_TRUE(WriteFileAtomic(notes, "hello", 0600));
  dialogs_->Push({{doc, notes}, ""});
  ok("ChooseFileAndImportProject", Json::array({id}));
  std::set<std::string> names;
  for (const Json& f : ok("ListProjectFiles", Json::array({id}))) names.insert(f.value("name", ""));
  EXPECT_TRUE(names.contains("letter.odt") && names.contains("notes.txt"));

  dialogs_->Push({{}, "the dialog could not open"});
  auto failed = call("ChooseProjectArchiveAndImport", Json::array());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the dialog could not open");
}

TEST_F(BindingsTest, AnUnknownProjectFailsWithTheStoresError) {
  // Cancelled on a project that is gone: the store's error, not an empty
  // answer.
  auto imported = call("ChooseFileAndImportProject", Json::array({"proj_gone"}));
  ASSERT_FALSE(imported);
  EXPECT_THAT(imported.error().message(), HasSubstr("No such file or directory"));
  // Export targets read the project first: no dialog opens.
  const size_t shown = dialogs_->Shown().size();
  for (const std::string op : {"ChooseProjectArchiveTarget", "ChooseProjectSupportBundleTarget"}) {
    auto r = call(op, Json::array({"proj_gone"}));
    ASSERT_FALSE(r) << op;
    EXPECT_THAT(r.error().message(), HasSubstr("No such file or directory")) << op;
  }
  EXPECT_EQ(dialogs_->Shown().size(), shown);
}

TEST_F(BindingsTest, WindowErrorsBecomeCrashReportsOnlyForRenderErrorsAndWhereAllowed) {
  struct Case {
    std::string kind;
    bool welcomeDone, usageReportsOff, kept;
  };
  for (const Case& c : std::vector<Case>{{"script", false, false, false},
                                         {"render", false, false, true},
                                         {"render", true, false, true},
                                         {"render", false, true, true},
                                         {"render", true, true, false},
                                         {"Render", false, false, false}}) {
    ASSERT_TRUE(crashreport::DiscardAll(env_.data()));
    settings::Settings s = settings::Default();
    s.WelcomeDone = c.welcomeDone;
    s.UsageReportsOff = c.usageReportsOff;
    ASSERT_TRUE(settings::Store(settings::DefaultPath()).Save(s));
    ok("ReportWindowError", Json::array({c.kind, "the page went blank", "at draw()"}));
    auto pending = crashreport::Pending(env_.data());
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), c.kept ? 1u : 0u) << c.kind << c.welcomeDone << c.usageReportsOff;
    if (c.kept) {
      EXPECT_EQ(crashreport::Source(pending->front()), "window");
      EXPECT_THAT(ReadFile(pending->front()).value_or(""),
                  HasSubstr("Tavrel 0.1.8 window render error\nthe page went blank\n\nat draw()\n"));
    }
  }
}

TEST_F(BindingsTest, WindowErrorThatCannotBeKeptIsReported) {
  ASSERT_TRUE(WriteFileAtomic(env_.data("crashes"), "not a folder", 0600));
  auto r = call("ReportWindowError", Json::array({"render", "blank", ""}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("keep the window's crash report: "));
}

TEST_F(BindingsTest, TabsSetTheWindowTitleOnceStarted) {
  std::vector<std::string> titles;
  app_->setWindow({.setTitle = [&titles](const std::string& t) { titles.push_back(t); }, .quit = {}});
  const Json appTab = Json::parse(R"([[{"key":"tavrel","title":"Tavrel","app":false,"current":false},
                                       {"key":"s1","title":"Poster — Krita","app":true,"current":true}]])");
  ok("SetOpenTabs", appTab);
  EXPECT_TRUE(titles.empty());  // no window yet
  ASSERT_EQ(app_->openTabs().size(), 2u);

  app_->startup(Background());
  ok("SetOpenTabs", appTab);
  ok("SetOpenTabs", Json::parse(R"([[{"key":"tavrel","title":"Tavrel","app":false,"current":true},
                                     {"key":"s1","title":"Poster — Krita","app":true,"current":false}]])"));
  ok("SetOpenTabs", Json::parse(R"([[{"key":"s1","title":"","app":true,"current":true}]])"));
  ok("SetOpenTabs", Json::parse("[[]]"));
  EXPECT_EQ(titles, (std::vector<std::string>{"Poster — Krita", "Brannoc Tavrel", "Brannoc Tavrel", "Brannoc Tavrel"}));
  EXPECT_FALSE(call("SetOpenTabs", Json::parse(R"([[{"key":1}]])")));
}

TEST_F(BindingsTest, SelfContainedAnswers) {
  EXPECT_EQ(DumpJson(ok("GetRuntimeResources", Json::array())),
            R"({"supported":false,"defaultMemoryMb":0,"minMemoryMb":0,"maxMemoryMb":0,)"
            R"("defaultDiskGb":0,"minDiskGb":0,"maxDiskGb":0})");
  EXPECT_EQ(ok("AppVersion", Json::array()), "0.1.8");
  bind::Unavailable(app_->operations(), {"OperationStillToCome"});
  auto unavailable = call("OperationStillToCome", Json::array());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "OperationStillToCome is not available in this build yet");
}

TEST_F(BindingsTest, UpdatesAndNoticesReachTheService) {
  struct Opened : platform::Opener {
    Status OpenURL(const std::string& address) override {
      std::lock_guard lock(mu);
      urls.push_back(address);
      return OK();
    }
    std::mutex mu;
    std::vector<std::string> urls;
  };
  auto opened = std::make_shared<Opened>();
  app_->setOpener(opened);
  int quits = 0;
  app_->setWindow({.setTitle = {}, .quit = [&quits] { ++quits; }});

  // No update is offered, so none installs and the window stays.
  auto install = call("InstallAppUpdate", Json::array());
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().message(), "no newer Brannoc Tavrel is ready for this computer");
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(call("PrepareAppUpdate", Json::array()).error().message(),
            "no newer Brannoc Tavrel is ready for this computer");
  // The Worker here is never reached: offline, and no notices.
  Json status = ok("CheckForAppUpdate", Json::array());
  EXPECT_EQ(status["currentVersion"], "0.1.8");
  EXPECT_EQ(status["offline"], true);
  auto notices = call("CheckNotices", Json::array());
  EXPECT_TRUE(!notices || notices->empty());

  ok("OpenWindowsOnARMDownload", Json::array());
  EXPECT_EQ(opened->urls, std::vector<std::string>{"http://127.0.0.1:9/downloads/latest/windows-arm64"});
  settings::Settings s = app_->service().Settings();
  s.TavrelWorkerURL = "not a worker";
  ASSERT_TRUE(app_->service().SaveSettings(s));
  EXPECT_EQ(call("OpenWindowsOnARMDownload", Json::array()).error().message().rfind(
                "find Tavrel's Windows on ARM download: ", 0),
            0u);
}

TEST_F(BindingsTest, AccountAndMediaUnitsAnswerWithoutAnAccount) {
  tavrel::testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);  // the private file, not a keyring
  EXPECT_EQ(DumpJson(ok("RavekAccountStatus", Json::array({"proj"}))), R"({"signedIn":false})");
  EXPECT_EQ(ok("RavekAccountIDToken", Json::array({"proj", "key"})), "");
  EXPECT_TRUE(ok("SignOutRavekAccount", Json::array({"proj"})).is_null());
  EXPECT_TRUE(ok("CancelRavekAccountSignIn", Json::array()).is_null());
  EXPECT_EQ(DumpJson(ok("MediaUnits", Json::array())), R"({"known":false,"units":0})");
  auto signIn = call("SignInRavekAccount", Json::parse(R"([{"origins":{},"project":{"projectId":"proj"}}])"));
  ASSERT_FALSE(signIn);
  EXPECT_EQ(signIn.error().message(), "Brannoc account sign-in is not available yet");
}

TEST_F(BindingsTest, DesktopFilesWaitUntilTakenAndAnnounceThemselvesAfterStartup) {
  struct Recorder : EventSink {
    void Emit(std::string_view name, const Json& payload) override {
      std::lock_guard lock(mu);
      names.emplace_back(name);
      payloads.push_back(payload);
    }
    std::mutex mu;
    std::vector<std::string> names;
    std::vector<Json> payloads;
  };
  auto rec = std::make_shared<Recorder>();
  auto attached = app_->events().Attach(rec);
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "a.odt", "x", 0600));
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "b.odt", "x", 0600));
  openFilesFromArgs(app_->desktop(), {env_.dir() / "a.odt", env_.dir() / "b.odt"});
  app_->startup(Background());
  app_->onSecondInstanceLaunch({env_.dir() / "a.odt"}, "/", {});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(rec->mu);
      if (!rec->names.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->names, std::vector<std::string>{"tavrel:desktop-open"});  // only the later one
  }
  // One result per waiting file, in the queue's order, each opened by the
  // service (the same file twice: its one project); then none.
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "notes.xyz", "x", 0600));
  app_->openFromDesktop(env_.dir() / "notes.xyz");
  Json taken = ok("TakeDesktopOpens", Json::parse(R"([{".kra":"paint-tavrel"}])"));
  ASSERT_EQ(taken.size(), 4u) << taken.dump();
  EXPECT_EQ(taken[0]["name"], "a.odt");
  EXPECT_EQ(taken[1]["name"], "b.odt");
  EXPECT_EQ(taken[2]["name"], "a.odt");
  EXPECT_EQ(taken[0]["open"]["document"], "a.odt") << taken.dump();
  EXPECT_EQ(taken[0]["open"]["project"]["capsuleId"], "document-tavrel") << taken.dump();
  EXPECT_EQ(taken[2]["open"]["project"]["id"], taken[0]["open"]["project"]["id"]);
  EXPECT_NE(taken[1]["open"]["project"]["id"], taken[0]["open"]["project"]["id"]);
  EXPECT_FALSE(taken[0].contains("error"));
  EXPECT_FALSE(taken[0].contains("unsupported"));
  // A kind of file no app takes on its own.
  EXPECT_EQ(DumpJson(taken[3]), DumpJson({{"name", "notes.xyz"},
                                          {"error", "open notes.xyz from the desktop: no app in Tavrel opens this file on its own"},
                                          {"unsupported", true}}));
  EXPECT_EQ(ok("TakeDesktopOpens", Json::parse("[{}]")), Json::array());

  // Both sides of b.odt changed: opening it again keeps both, and the page
  // hears of it.
  ASSERT_TRUE(WriteFileAtomic(taken[1]["open"]["project"]["currentSource"].get<std::string>(), "in Tavrel", 0600));
  ASSERT_TRUE(WriteFileAtomic(env_.dir() / "b.odt", "outside", 0600));
  app_->openFromDesktop(env_.dir() / "b.odt");
  Json again = ok("TakeDesktopOpens", Json::parse("[{}]"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]["open"]["project"]["id"], taken[1]["open"]["project"]["id"]);
  std::lock_guard lock(rec->mu);
  auto saved = std::find(rec->names.begin(), rec->names.end(), "tavrel:desktop-save");
  ASSERT_NE(saved, rec->names.end());
  const Json& news = rec->payloads[static_cast<size_t>(saved - rec->names.begin())];
  EXPECT_EQ(news["outcome"], "kept-both");
  EXPECT_EQ(news["file"], "b.odt");
  EXPECT_EQ(news["keptAs"], "b (Brannoc Tavrel).odt");
}

// The sign-in's road: the page hands over the access, the status says
// ready, a capsule's model call through the bridge is refused by the
// Worker with a notice the page hears, and signing out closes the bridge.
TEST_F(BindingsTest, RemoteAccessFromThePageToTheBridgeAndBack) {
  testing::ScopedEnv loopbackOnly("TAVREL_ENABLE_DEV_PROVIDERS", std::nullopt);
  auto worker = fakeworker::FakeWorker::Start().value();
  worker->On("POST", "/v1/chat/completions")
      .Always(fakeworker::Reply::Json(429, {{"error", {{"code", "usage_limit_exceeded"}, {"message", "limit"}}}}));
  ASSERT_TRUE(WriteFileAtomic(env_.data("settings.json"),
                              DumpJson({{"schemaVersion", 1}, {"tavrelWorkerUrl", worker->URL()}}), 0600));
  struct Recorder : EventSink {
    void Emit(std::string_view name, const Json& payload) override {
      std::lock_guard lock(mu);
      if (name == "tavrel:ai-service-notice") notices.push_back(payload);
    }
    std::mutex mu;
    std::vector<Json> notices;
  };
  auto rec = std::make_shared<Recorder>();
  auto attached = app_->events().Attach(rec);
  app_->startup(Background());

  EXPECT_EQ(ok("TavrelRemoteStatus", Json::array())["state"], "auth-required");
  const Json access = {{"firebaseIdToken", "f"},
                       {"bootstrapToken", "b"},
                       {"accessGrant", "g"},
                       {"registry",
                        {{"sourcePrefix", "registry.example.test/capsules"},
                         {"gatewayPrefix", "127.0.0.1:5000/gateway"},
                         {"username", "u"},
                         {"password", "p"},
                         {"expiresAt", FormatRFC3339(Time::Now().Add(std::chrono::hours(1)))}}},
                       {"turnConfig", R"({"iceServers":[{"urls":"turn:127.0.0.1","username":"u","credential":"c"}]})"},
                       {"turnExpiresAt", FormatRFC3339(Time::Now().Add(std::chrono::hours(1)))}};
  Json st = ok("ConfigureTavrelRemoteAccess", Json::array({access}));
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(ok("CheckAgentConnection", Json::array())["state"], "ready");

  const std::string base = st["bridgeBaseUrl"];
  HttpRequest modelCall;
  modelCall.method = "POST";
  modelCall.url = base + "/chat/completions";
  modelCall.headers.Set("Authorization", "Bearer " + app_->service().state().agentBridgeSnapshot()->LocalToken());
  modelCall.body = "{}";
  modelCall.timeout = std::chrono::seconds(30);
  auto answer = HttpDo(Background(), modelCall);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 429);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(rec->mu);
      if (!rec->notices.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->notices.size(), 1u);
    EXPECT_EQ(DumpJson(rec->notices[0]), R"({"code":"usage_limit_exceeded","message":"limit"})");
  }
  EXPECT_EQ(DumpJson(ok("AIServiceNotice", Json::array())), R"({"code":"usage_limit_exceeded","message":"limit"})");

  EXPECT_EQ(ok("ClearTavrelRemoteAccess", Json::array()), Json());
  EXPECT_EQ(ok("TavrelRemoteStatus", Json::array())["state"], "auth-required");
  EXPECT_FALSE(HttpDo(Background(), modelCall));  // the bridge no longer listens
  // Signed out, a refresh has no credentials to send.
  auto refresh = call("RefreshRemoteCatalog", Json::array());
  ASSERT_FALSE(refresh);
  EXPECT_THAT(refresh.error().message(), Not(HasSubstr("not available")));
}

}  // namespace
}  // namespace tavrel::app
