/*
 * Checks who may install, which installer is accepted and what the install helper is told. Most
 * tests replace the process-wide signer reader or helper with a scripted one, so the order of
 * setting and restoring them matters. The last test instead goes from Prepare through Install to
 * TakeInstallNotes with the system's own helper, using shell scripts as Tavrel and as its
 * installer. There the helper may go on only when the process it was given has ended, and its log
 * is the sign that it has finished.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "appupdate/appupdate.h"
#include "appupdate/test_signers.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::appupdate {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using testing::ScopedSigners;

// Subjects are listed by file name though the query gets a full path. A name that is not listed
// reads as unsigned, and a value starting with "error:" makes the query fail with the rest as its
// message.
TEST(InstallSupport, OnlyAValidlySignedTavrelCanInstall) {
  {
    ScopedSigners signers(ScopedSigners::Subjects{{"tavrel.exe", "CN=Brannoc Ltd"}});
    EXPECT_TRUE(InstallSupport("/opt/tavrel/tavrel.exe").ok());
  }
  {
    ScopedSigners signers(ScopedSigners::Subjects{});
    EXPECT_EQ(InstallSupport("/opt/tavrel/tavrel.exe").error().message(),
              "this Tavrel is not validly signed, so an update's signer cannot be checked");
  }
  {
    ScopedSigners signers(ScopedSigners::Subjects{{"tavrel.exe", "error:read the signature of /opt/tavrel/tavrel.exe: exit status 1: no"}});
    EXPECT_EQ(InstallSupport("/opt/tavrel/tavrel.exe").error().message(),
              "read the signature of /opt/tavrel/tavrel.exe: exit status 1: no");
  }
}

// Without a Windows folder, a PowerShell planted below the working folder
// never runs, and Tavrel does not take itself for signed.
TEST(InstallSupport, NoPowerShellRunsFromTheWorkingFolder) {
  TempDir dir;
  const std::string ran = dir / "ran";
  ASSERT_TRUE(MakeDirs(dir / "System32/WindowsPowerShell/v1.0", 0700));
  // If this script ran, it would leave the file "ran" and print a subject that passes for a valid
  // signature, so either effect would show in the checks below.
  ASSERT_TRUE(WriteFileAtomic(dir / "System32/WindowsPowerShell/v1.0/powershell.exe",
                              "#!/bin/sh\ntouch '" + ran + "'\nprintf 'CN=Brannoc Ltd'\n", 0700));
  // With both variables unset there is no absolute Windows folder to build the PowerShell path
  // from.
  ScopedEnv root("SystemRoot", std::nullopt);
  ScopedEnv windir("WINDIR", std::nullopt);
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  // A relative System32 path would now resolve to the planted script.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  tavrel::Status st = InstallSupport(dir / "tavrel.exe");
  // Goes back before the result is checked, since a failed ASSERT returns at once and would leave
  // later tests in the temporary folder.
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read the signature of " + (dir / "tavrel.exe") +
                                      ": Windows PowerShell is unknown without an absolute Windows folder");
  EXPECT_FALSE(PathExists(ran));
}

TEST(Stage, ReturnsTheInstallerOnlyForTheSameSubject) {
  ScopedSigners signers(ScopedSigners::Subjects{{"tavrel.exe", "CN=Brannoc Ltd, O=Brannoc Ltd"}, {"setup.exe", "CN=Brannoc Ltd, O=Brannoc Ltd"},
                         {"other.exe", "CN=Brannoc Ltd"}});
  Result<std::string> staged = Stage(Background(), "/u/0.1.9/setup.exe", "/u/0.1.9/staged", "/opt/tavrel/tavrel.exe");
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(*staged, "/u/0.1.9/setup.exe");
  // A subject that only starts the same is another subject.
  staged = Stage(Background(), "/u/0.1.9/other.exe", "/u/0.1.9/staged", "/opt/tavrel/tavrel.exe");
  // "CN=Brannoc Ltd" is a prefix of Tavrel's own subject, so a comparison by prefix would wrongly
  // accept it.
  EXPECT_EQ(staged.error().message(),
            "the update's installer is signed by \"CN=Brannoc Ltd\", not Tavrel's \"CN=Brannoc Ltd, O=Brannoc Ltd\"");
}

// Records what the helper was told instead of starting one.
class RecordingHelper : public platform::UpdateHelper {
 public:
  // The job is recorded before the outcome is chosen, so a failing start is recorded too.
  tavrel::Status Start(const platform::UpdateHelperJob& job) override {
    jobs.push_back(job);
    return fail ? tavrel::Status(Error("fork failed")) : tavrel::Status();
  }
  std::vector<platform::UpdateHelperJob> jobs;
  bool fail = false;
};

TEST(Install, TellsTheHelperWhereEverythingIs) {
  auto helper = std::make_shared<RecordingHelper>();
  auto previous = SetUpdateHelper(helper);
  // Both paths contain spaces, to show that the folder parts are cut at the last slash only.
  EXPECT_TRUE(Install("/cache/updates/0.1.9/Tavrel Setup.exe", "/opt/Brannoc Tavrel/tavrel", 4242).ok());
  ASSERT_EQ(helper->jobs.size(), 1u);
  const platform::UpdateHelperJob& job = helper->jobs[0];
  EXPECT_EQ(job.ProcessID, 4242);
  EXPECT_EQ(job.Installer, "/cache/updates/0.1.9/Tavrel Setup.exe");
  EXPECT_EQ(job.InstallDir, "/opt/Brannoc Tavrel");
  EXPECT_EQ(job.Executable, "/opt/Brannoc Tavrel/tavrel");
  EXPECT_EQ(job.Log, "/cache/updates/0.1.9/install.log");

  helper->fail = true;
  EXPECT_EQ(Install("/i", "/e", 1).error().message(), "start the update: fork failed");
  // The slot outlives this test, and the test that runs a real installer needs the system's helper
  // back in it.
  SetUpdateHelper(previous);
}

TEST(Install, WindowsCommandUsesTheSystemsPowerShellAndACleanEnvironment) {
  ScopedEnv root("SystemRoot", "C:\\Windows");
  // Set on purpose, so that its absence from the command's environment shows that it was filtered
  // out rather than never there.
  ScopedEnv modules("PSModulePath", "C:\\Program Files\\PowerShell\\7\\Modules");
  Command cmd = WindowsInstallCommand("/u/0.1.9/setup.exe", "/opt/tavrel/tavrel.exe", 77);
  EXPECT_EQ(cmd.program, "C:\\Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  ASSERT_GE(cmd.args.size(), 6u);
  EXPECT_EQ(cmd.args[4], "-Command");
  // rfind with position 0 matches only at the start of the entry, so this is a prefix test.
  for (const std::string& entry : cmd.env) EXPECT_NE(entry.rfind("PSModulePath=", 0), 0u) << entry;
  // The job's values are expected as the last six entries, in this fixed order, after whatever the
  // cleaned environment holds.
  const std::vector<std::string> tail(cmd.env.end() - 6, cmd.env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"TAVREL_UPDATE_PID=77", "TAVREL_UPDATE_EXECUTABLE=/opt/tavrel/tavrel.exe",
                                            "TAVREL_UPDATE_INSTALLER=/u/0.1.9/setup.exe",
                                            "TAVREL_UPDATE_INSTALL_DIR=/opt/tavrel",
                                            "TAVREL_UPDATE_LOG=/u/0.1.9/install.log", "TAVREL_UPDATE_OWNED_DIR="}));
}

// The whole road on this system: a prepared installer is run by the real
// helper once "Tavrel" has quit, Tavrel is opened again, and the next start
// reads the notes.
TEST(Install, PreparedUpdateRunsAfterTavrelQuitsAndLeavesNotes) {
  TempDir dir;
  const std::string installDir = dir / "Brannoc Tavrel";
  const std::string exe = installDir + "/tavrel";
  ASSERT_TRUE(MakeDirs(installDir, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(exe, "#!/bin/sh\ntouch \"$0.reopened\"\n", 0755).ok());

  // Writes its arguments one to a line beside itself, so the test can later see exactly how they
  // were split.
  const std::string installerBody = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 0\n";
  auto worker = FakeWorker::Start();
  ASSERT_TRUE(worker.ok());
  (*worker)->On("GET", "/downloads/releases/0.2.0/setup.sh").Always(Reply::Text(200, installerBody));
  // Size and digest are computed from the served script, so the download passes verification.
  Update update{"0.2.0", "linux-amd64",
                Asset{"setup.sh", static_cast<int64_t>(installerBody.size()), "sha256:" + Sha256Hex(installerBody),
                      (*worker)->Origin() + "/downloads/releases/0.2.0/setup.sh"}};
  ScopedSigners signers(ScopedSigners::Subjects{{"tavrel", "CN=Brannoc Ltd"}, {"setup.sh", "CN=Brannoc Ltd"}});
  const std::string updates = dir / "updates";
  Result<Prepared> prepared = Prepare(Background(), HttpDoer(), update, updates, exe);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();

  // This sleeping process plays the running Tavrel. Its process ID goes to the helper, and it
  // would outlast the test if it were not stopped.
  Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  Result<Process> tavrel = StartProcess(Background(), sleeper, "");
  ASSERT_TRUE(tavrel.ok());
  ASSERT_TRUE(Install(prepared->InstallPath, exe, tavrel->Pid()).ok());
  // Ending the process is what lets the helper go on to the installer.
  ASSERT_TRUE(tavrel->Stop(Background()).ok());

  std::vector<std::string> notes;
  // Waits up to 300 times 100 ms, about 30 seconds. Notes are collected over the rounds because
  // TakeInstallNotes removes each log it has read, and the two lines may be written in different
  // rounds.
  for (int i = 0; i < 300 && notes.size() < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    InstallNotes taken = TakeInstallNotes(updates);
    ASSERT_TRUE(taken.Err.ok()) << taken.Err.message();
    notes.insert(notes.end(), taken.Notes.begin(), taken.Notes.end());
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("the installer exited with 0"), std::string::npos) << notes[0];
  EXPECT_EQ(notes[0].rfind("0.2.0: ", 0), 0u);
  EXPECT_NE(notes[1].find("Tavrel opened again"), std::string::npos) << notes[1];
  // The install folder contains a space and still arrives as a single argument.
  EXPECT_EQ(ReadFile(prepared->InstallPath + ".args").value_or(""), "/S\n/D=" + installDir + "\n");
}

}  // namespace
}  // namespace tavrel::appupdate
