/*
 * Runs the update calls of a real `Service` against a fake Worker that serves the manifest, the
 * installer and the usage-report endpoint. The fixture points the settings, cache folder and
 * executable into a temporary folder, so offers, downloads and install logs can be checked on disk
 * and in the Worker's request list. Most tests let `RecordingHelper` take the install job; one
 * uses the host's helper with real processes. Within a test the calls build on each other through
 * the service's stored offer and prepared installer.
 */
#include "service/update_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "appupdate/test_signers.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using appupdate::testing::ScopedSigners;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// The manifest's size and digest are computed from these bytes, so the served file and its
// description agree.
const std::string kInstaller(200000, 'i');

// Notes every job instead of starting a helper.
class RecordingHelper : public platform::UpdateHelper {
 public:
  // Reports success without starting a process, so `InstallAppUpdate` takes its normal path and
  // the test can inspect the job.
  Status Start(const platform::UpdateHelperJob& job) override {
    std::lock_guard lock(mu);
    jobs.push_back(job);
    return OK();
  }
  std::mutex mu;
  std::vector<platform::UpdateHelperJob> jobs;
};

// A service whose settings name a fake Worker that publishes release 0.2.0,
// an executable and an updates folder in a temporary folder, usage reports
// on, and signers and an install helper that are stand-ins.
class UpdateOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Worker must run before the settings are written, since they hold its address, and its
    // routes are set before the service exists.
    worker_ = FakeWorker::Start().value();
    worker_->On("POST", "/events").Always(Reply::Empty(202));
    worker_->On("GET", "/downloads/latest.json").Always(Reply::Json(200, manifest("0.2.0")));
    worker_->On("GET", kInstallerRoute).Always(Reply::Text(200, kInstaller));
    env_.writeSettings({{"schemaVersion", 1}, {"tavrelWorkerUrl", worker_->URL()}, {"welcomeDone", true}});
    ASSERT_TRUE(MakeDirs(env_.dir() / "app", 0700));
    ASSERT_TRUE(WriteFileAtomic(exe_, "tavrel", 0700));
    // The helper is global to the process, so the former one is kept for `TearDown` to put back.
    previousHelper_ = appupdate::SetUpdateHelper(helper_);
    svc_ = std::make_shared<Service>(options());
    // Without reports started here, the steps recorded by the service would not reach `/events`
    // and `steps()` would have nothing to list.
    svc_->StartUsageReports({env_.dir() / "data", "0.1.0", ""});
  }
  Options options() {
    Options o;
    o.clock = &clock_;
    // Makes `runningExecutable()` answer with the file in the temporary folder instead of the test
    // program.
    o.executable = exe_;
    return o;
  }
  void TearDown() override { appupdate::SetUpdateHelper(previousHelper_); }

  // The version goes into the download path, while `kInstallerRoute` is fixed to 0.2.0. A test
  // that wants to download another version has to add a route for it.
  Json manifest(const std::string& version) const {
    return Json{{"version", version},
                {"prerelease", false},
                {"packages", {{"windows-amd64", "Tavrel-Setup.exe"}}},
                {"assets", Json::array({{{"name", "Tavrel-Setup.exe"},
                                         {"bytes", kInstaller.size()},
                                         {"sha256", "sha256:" + Sha256Hex(kInstaller)},
                                         {"url", worker_->Origin() + "/downloads/releases/" + version +
                                                     "/Tavrel-Setup.exe"}}})}};
  }
  size_t downloads() const { return worker_->RequestsTo("GET", kInstallerRoute).size(); }
  // The update steps the Worker got, as "step outcome version".
  std::vector<std::string> steps() {
    // Reports are stopped first so that the recorded events are with the Worker before its
    // requests are read. Call this last in a test, as later steps are no longer reported.
    svc_->state().reports_.stopUsageReports(Background());
    std::vector<std::string> out;
    for (const auto& req : worker_->RequestsTo("POST", "/events")) {
      const Json body = req.BodyJson();
      for (const Json& e : body["events"]) {
        // The reports may carry other events; only update steps are listed.
        if (e["name"] != "update_step") continue;
        const Json& f = e["fields"];
        out.push_back(f["step"].get<std::string>() + " " + f["outcome"].get<std::string>() + " " +
                      f.value("to_version", ""));
      }
    }
    return out;
  }

  static constexpr const char* kInstallerRoute = "/downloads/releases/0.2.0/Tavrel-Setup.exe";
  // `env_` must stay the first member: the cache variable, `exe_` and `updates_` are initialized
  // from its folder, in order of declaration.
  ServiceEnv env_;
  testing::ScopedEnv cache_{"XDG_CACHE_HOME", env_.dir() / "cache"};
  const std::string exe_ = env_.dir() / "app/tavrel.exe";
  const std::string updates_ = env_.dir() / "cache/brannoc-tavrel/updates";
  // Keyed by file name. The installer and the running program carry the same subject here; a test
  // erases the program's entry to make the update not installable.
  ScopedSigners signers_{ScopedSigners::Subjects{{"tavrel.exe", "CN=Brannoc Ltd"},
                                                 {"Tavrel-Setup.exe", "CN=Brannoc Ltd"}}};
  std::shared_ptr<RecordingHelper> helper_ = std::make_shared<RecordingHelper>();
  std::shared_ptr<platform::UpdateHelper> previousHelper_;
  FakeClock clock_;
  std::unique_ptr<FakeWorker> worker_;
  std::shared_ptr<Service> svc_;
};

TEST_F(UpdateOps, FoundDownloadedWithProgressVerifiedAndHandedToTheHelper) {
  EXPECT_EQ(appUpdatesDir(), updates_);
  // Nothing has been checked yet, so the offer is empty and the preparation stops before any
  // request.
  EXPECT_EQ(svc_->PrepareAppUpdate(Background()).error().message(),
            "no newer Brannoc Tavrel is ready for this computer");

  auto status = svc_->CheckForAppUpdate(Background(), "0.1.0");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->Available);
  EXPECT_TRUE(status->Installable);
  EXPECT_EQ(status->LatestVersion, "0.2.0");
  ASSERT_TRUE(svc_->CheckForAppUpdate(Background(), "0.1.0"));  // the same version: no second offer

  std::vector<int64_t> progress;
  std::mutex progressMu;
  // The listener holds references to locals of this test, so it must not be called after the test
  // ends. The lock covers reports from another thread.
  svc_->SetAppUpdateProgressListener([&](const std::string& version, int64_t done, int64_t total) {
    std::lock_guard lock(progressMu);
    EXPECT_EQ(version, "0.2.0");
    // Reports with another total, such as -1 for unknown, are left out, so the last entry must be
    // the full 200000 bytes.
    if (total == static_cast<int64_t>(kInstaller.size())) progress.push_back(done);
  });
  auto prepared = svc_->PrepareAppUpdate(Background());
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(*prepared, "0.2.0");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), static_cast<int64_t>(kInstaller.size()));
  EXPECT_EQ(ReadFile(updates_ + "/0.2.0/Tavrel-Setup.exe").value_or(""), kInstaller);
  // The second preparation finds 0.2.0 already stored and returns it, which the single download
  // confirms.
  EXPECT_EQ(svc_->PrepareAppUpdate(Background()).value_or(""), "0.2.0");
  EXPECT_EQ(downloads(), 1u);

  // While an app runs nothing is started and no step is counted.
  session::Handle h;
  h.SessionID = "s1";
  // One registered session is enough to make `sessions_` non-empty; it is removed again before the
  // install that should succeed.
  ServicePeer::registerSession(*svc_, h);
  EXPECT_EQ(svc_->InstallAppUpdate().error().message(), "close your open apps, then restart to update");
  EXPECT_TRUE(helper_->jobs.empty());
  ServicePeer::forgetSession(*svc_, "s1");

  ASSERT_TRUE(svc_->InstallAppUpdate());
  ASSERT_EQ(helper_->jobs.size(), 1u);
  const platform::UpdateHelperJob& job = helper_->jobs[0];
  EXPECT_EQ(job.Installer, updates_ + "/0.2.0/Tavrel-Setup.exe");
  EXPECT_EQ(job.Executable, exe_);
  // The options name no process, so the job carries the test's own process ID, the one the helper
  // would wait for.
  EXPECT_EQ(job.ProcessID, ::getpid());
  EXPECT_EQ(job.Log, updates_ + "/0.2.0/install.log");

  // The exact list also shows that the repeated check added no second "offered" and the refused
  // install no "installed".
  EXPECT_THAT(steps(), ElementsAre("offered ok 0.2.0", "downloaded ok 0.2.0", "verified ok 0.2.0",
                                   "installed ok 0.2.0"));
}

// The whole road on this system with the real install helper: "Tavrel" is
// a copy of a program in a temporary folder; once its process has ended the
// helper ends only that copy's other processes, runs the installer, opens
// Tavrel again, and the next start logs the helper's notes.
TEST_F(UpdateOps, TheHostHelperEndsOnlyTheCopyAndTheNextStartLogsItsNotes) {
  // Replaces the recording helper for this test only; `TearDown` still restores the one kept by
  // `SetUp`.
  appupdate::SetUpdateHelper(platform::HostUpdateHelper());
  // The script stands for the installer and writes its arguments beside itself, to
  // `Tavrel-Setup.exe.args`.
  const std::string installer = "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
  worker_->On("GET", kInstallerRoute).Always(Reply::Text(200, installer));
  Json m = manifest("0.2.0");
  // Size and digest must follow the new content, or the downloaded script would not match its
  // manifest.
  m["assets"][0]["bytes"] = installer.size();
  m["assets"][0]["sha256"] = "sha256:" + Sha256Hex(installer);
  worker_->On("GET", "/downloads/latest.json").Always(Reply::Json(200, m));
  // The executable has to be a program that can run, since it is started as the earlier copy and
  // opened again by the helper.
  ASSERT_TRUE(WriteFileAtomic(exe_, ReadFile("/bin/sleep").value(), 0755));

  auto startProgram = [](const std::string& program) {
    Command c;
    c.program = program;
    // Sixty seconds outlast the two waits below, at most 20 seconds each, so a process that ends
    // earlier was ended by someone.
    c.args = {"60"};
    return StartProcess(Background(), c, "").value();
  };
  Process stale = startProgram(exe_);           // an earlier copy still running
  Process other = startProgram("/bin/sleep");   // anything else, left alone
  Process tavrel = startProgram("/bin/sleep");  // the Tavrel that quits
  Options o = options();
  // The helper waits for this process, so the test can let "Tavrel" quit without ending itself.
  o.processID = tavrel.Pid();
  svc_ = std::make_shared<Service>(o);

  ASSERT_TRUE(svc_->CheckForAppUpdate(Background(), "0.1.0"));
  ASSERT_TRUE(svc_->PrepareAppUpdate(Background()));
  ASSERT_TRUE(svc_->InstallAppUpdate());
  // Only after this process has ended does the helper go on to end the stale copy and run the
  // installer.
  ASSERT_TRUE(tavrel.Stop(Background()));

  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  ScopedCancel release(cancel);
  EXPECT_TRUE(stale.Wait(ctx));
  const std::string args = updates_ + "/0.2.0/Tavrel-Setup.exe.args";
  // Polls up to 400 times 50 ms, so 20 seconds. The note about opening Tavrel again is the
  // helper's last, so by then the installer has finished and its arguments are written.
  for (int i = 0; i < 400 && !ReadFile(updates_ + "/0.2.0/install.log").value_or("").ends_with("again\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The slash binds before the plus signs: the folder path is joined first, then the newline that
  // `echo` adds.
  EXPECT_EQ(ReadFile(args).value_or(""), "/S /D=" + env_.dir() / "app" + "\n");
  // It runs the same program as the stale copy but from another path, so the helper must tell them
  // apart by path.
  EXPECT_FALSE(other.Ended());
  (void)other.Stop(Background());

  LogCapture logs;
  svc_->LogLastUpdateInstall();
  EXPECT_THAT(logs.Text(), HasSubstr("appupdate: the last update's helper: 0.2.0: "));
  EXPECT_THAT(logs.Text(), HasSubstr("the installer exited with 0"));
  EXPECT_THAT(logs.Text(), HasSubstr("Tavrel opened again"));
}

TEST_F(UpdateOps, OfflineKeepsThePreparedUpdateAndANewVersionForgetsIt) {
  ASSERT_TRUE(svc_->CheckForAppUpdate(Background(), "0.1.0"));
  ASSERT_TRUE(svc_->PrepareAppUpdate(Background()));

  auto offline = [&] {
    settings::Settings s = svc_->Settings();
    // No server of this test listens on that port, so the check ends as offline.
    s.TavrelWorkerURL = "http://127.0.0.1:9";
    ASSERT_TRUE(svc_->SaveSettings(s));
  };
  offline();
  auto status = svc_->CheckForAppUpdate(Background(), "0.1.0");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Offline);
  // An offline check leaves offer and installer in place, so this answers from memory and the
  // download count stays at one.
  EXPECT_EQ(svc_->PrepareAppUpdate(Background()).value_or(""), "0.2.0");
  EXPECT_EQ(downloads(), 1u);

  // Back online, this computer can no longer install what is offered.
  settings::Settings s = svc_->Settings();
  s.TavrelWorkerURL = worker_->URL();
  ASSERT_TRUE(svc_->SaveSettings(s));
  worker_->On("GET", "/downloads/latest.json").Always(Reply::Json(200, manifest("0.2.0")));
  // The release is still 0.2.0; only the running program's signer is gone. The offer turns empty,
  // which differs from the stored 0.2.0, so the prepared installer is dropped as well.
  signers_->subjects.erase("tavrel.exe");
  status = svc_->CheckForAppUpdate(Background(), "0.1.0");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Installable);
  EXPECT_EQ(svc_->PrepareAppUpdate(Background()).error().message(),
            "no newer Brannoc Tavrel is ready for this computer");
  // The install reads only the prepared installer, so this shows that it was cleared along with
  // the offer.
  EXPECT_EQ(svc_->InstallAppUpdate().error().message(), "no newer Brannoc Tavrel is ready for this computer");
}

TEST_F(UpdateOps, AFailedDownloadIsCountedAndReturned) {
  worker_->On("GET", kInstallerRoute).Always(Reply::Empty(404));
  ASSERT_TRUE(svc_->CheckForAppUpdate(Background(), "0.1.0"));
  EXPECT_EQ(svc_->PrepareAppUpdate(Background()).error().message(),
            "download the update: the Worker answered HTTP 404");
  // The offer was recorded by the check. The failed download ends the preparation, so no
  // "verified" step follows.
  EXPECT_THAT(steps(), ElementsAre("offered ok 0.2.0", "downloaded failed 0.2.0"));
}

TEST_F(UpdateOps, NoticesTheArmAddressAndTheLastInstallsNotes) {
  worker_->On("GET", "/notices")
      .Always(Reply::Json(200, {{"schema", "tavrel.notices"},
                                {"schemaVersion", 1},
                                {"notices", Json::array({{{"id", "n1"},
                                                          {"level", "info"},
                                                          {"title", "Hello"},
                                                          {"message", "There is news."}}})}}));
  auto notices = svc_->CheckNotices(Background(), "0.1.0");
  ASSERT_TRUE(notices) << notices.error().message();
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].Title, "Hello");
  auto asked = worker_->RequestsTo("GET", "/notices");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].query, HasSubstr("version=0.1.0"));
  EXPECT_EQ(svc_->WindowsOnARMDownloadURL().value_or(""), worker_->Origin() + "/downloads/latest/windows-arm64");

  ASSERT_TRUE(MakeDirs(updates_ + "/0.2.0", 0700));
  // Written by hand in the place where the helper leaves its log; the folder name 0.2.0 becomes
  // the prefix of the logged note.
  ASSERT_TRUE(WriteFileAtomic(updates_ + "/0.2.0/install.log", "2026-01-01T00:00:00Z the installer exited with 0\n",
                              0600));
  LogCapture logs;
  svc_->LogLastUpdateInstall();
  EXPECT_THAT(logs.Text(),
              HasSubstr("appupdate: the last update's helper: 0.2.0: 2026-01-01T00:00:00Z the installer exited with 0"));
  // Taking the notes removes the log, so the next start does not log them again.
  EXPECT_FALSE(PathExists(updates_ + "/0.2.0/install.log"));

  // Without a Worker address: no notices and the update client's error.
  testing::ScopedEnv noWorker("TAVREL_WORKER_URL", "");
  settings::Settings s = svc_->Settings();
  s.TavrelWorkerURL = "";
  ASSERT_TRUE(svc_->SaveSettings(s));
  EXPECT_TRUE(svc_->CheckNotices(Background(), "0.1.0").value().empty());
  EXPECT_EQ(svc_->WindowsOnARMDownloadURL().error().message(), "this Tavrel has no download site configured");
}

}  // namespace
}  // namespace tavrel::service
