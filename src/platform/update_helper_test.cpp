#include "platform/update_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::TempDir;

TEST(WindowsUpdateHelper, CommandCarriesEverythingInTheEnvironment) {
  UpdateHelperJob job;
  job.ProcessID = 4242;
  job.Installer = "C:\\Users\\a b\\AppData\\Local\\brannoc-tavrel\\updates\\0.1.9\\Tavrel Setup $x.exe";
  job.InstallDir = "C:\\Program Files\\Brannoc Tavrel";
  job.Executable = "C:\\Program Files\\Brannoc Tavrel\\tavrel.exe";
  job.Log = "C:\\Users\\a b\\AppData\\Local\\brannoc-tavrel\\updates\\0.1.9\\install.log";
  Command cmd = WindowsHelperCommand("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                     {"SystemRoot=C:\\Windows"}, job);
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                                "-Command", WindowsInstallScript()}));
  EXPECT_EQ(cmd.env, (std::vector<std::string>{
                         "SystemRoot=C:\\Windows",
                         "TAVREL_UPDATE_PID=4242",
                         "TAVREL_UPDATE_EXECUTABLE=" + job.Executable,
                         "TAVREL_UPDATE_INSTALLER=" + job.Installer,
                         "TAVREL_UPDATE_INSTALL_DIR=" + job.InstallDir,
                         "TAVREL_UPDATE_LOG=" + job.Log,
                         "TAVREL_UPDATE_OWNED_DIR=",
                     }));
  // The script names the variables and the cmdlets, never a value.
  const std::string& script = WindowsInstallScript();
  for (const char* needed : {"$env:TAVREL_UPDATE_PID", "$env:TAVREL_UPDATE_INSTALLER", "$env:TAVREL_UPDATE_LOG",
                             "$env:TAVREL_UPDATE_EXECUTABLE", "-Verb RunAs", "Wait-Process", "Stop-Process",
                             "'/S'", "'/D='", "OrdinalIgnoreCase"}) {
    EXPECT_NE(script.find(needed), std::string::npos) << needed;
  }
  EXPECT_EQ(script.find("Program Files"), std::string::npos);
}

TEST(WindowsUpdateHelper, InstallFolderRule) {
  struct Case {
    const char* dir;
    const char* exe;
    bool stopped;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Brannoc Tavrel", "C:\\Program Files\\Brannoc Tavrel\\tavrel.exe", true},
      {"C:\\Program Files\\Brannoc Tavrel\\\\", "C:\\Program Files\\Brannoc Tavrel\\bin\\gate.exe", true},
      {"C:\\Program Files\\Brannoc Tavrel", "c:\\program files\\BRANNOC TAVREL\\tavrel.exe", true},
      {"C:\\Program Files\\Brannoc Tavrel", "C:\\Program Files\\Brannoc Tavrel Beta\\tavrel.exe", false},
      {"C:\\Program Files\\Brannoc Tavrel", "C:\\Program Files\\Brannoc Tavrel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(WindowsRunsFromInstallDir(c.exe, WindowsInstallDirPrefix(c.dir)), c.stopped);
  }
  EXPECT_EQ(WindowsInstallDirPrefix("C:\\Tavrel\\\\"), "C:\\Tavrel\\");
}

bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

std::string readOr(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  return r.ok() ? *r : "";
}

Process startProgram(const std::string& program, std::vector<std::string> args) {
  Command c;
  c.program = program;
  c.args = std::move(args);
  Result<Process> p = StartProcess(Background(), c, "");
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? *p : Process();
}

class HostHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    installDir_ = dir_ / "Brannoc Tavrel $1";
    ASSERT_TRUE(MakeDirs(installDir_, 0700).ok());
    ASSERT_TRUE(MakeDirs(dir_ / "Brannoc Tavrel $1 Beta", 0700).ok());
    ASSERT_TRUE(MakeDirs(dir_ / "updates 'x'", 0700).ok());
    executable_ = installDir_ + "/tavrel";
    ASSERT_TRUE(WriteFileAtomic(executable_, "#!/bin/sh\necho reopened \"$@\" >> \"$0.reopened\"\n", 0755).ok());
    log_ = dir_ / "updates 'x'/install.log";
  }

  UpdateHelperJob job(pid_t pid, std::string installer) {
    UpdateHelperJob j;
    j.ProcessID = pid;
    j.Installer = std::move(installer);
    j.InstallDir = installDir_ + "/";
    j.Executable = executable_;
    j.Log = log_;
    return j;
  }

  std::vector<std::string> notes() {
    std::vector<std::string> out;
    std::istringstream in(readOr(log_));
    for (std::string line; std::getline(in, line);) {
      static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ (.*)$");
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
      out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
  }

  TempDir dir_;
  std::string installDir_, executable_, log_;
};

TEST(OwnedInstallDir, OnlyAFolderWithTheMarkerThatOthersCannotWrite) {
  TempDir dir;
  const std::string folder = dir / "Brannoc Tavrel";
  ASSERT_TRUE(MakeDirs(folder, 0755).ok());
  EXPECT_EQ(OwnedInstallDir(folder), "");  // a shared folder: no marker
  ASSERT_EQ(::symlink("/etc/hostname", (folder + "/" + std::string(kInstallMarker)).c_str()), 0);
  EXPECT_EQ(OwnedInstallDir(folder), "");  // a link is no marker
  ASSERT_EQ(::unlink((folder + "/" + std::string(kInstallMarker)).c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(folder + "/" + std::string(kInstallMarker), "", 0644).ok());
  EXPECT_EQ(OwnedInstallDir(folder), folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(OwnedInstallDir(folder), "");  // anyone could have put the marker there
  EXPECT_EQ(OwnedInstallDir(dir / "missing"), "");
}

// The helper run for real on a copy of a program in a temporary folder: it
// waits for "Tavrel" to end, ends the copy that is Tavrel's executable, and
// leaves every other process alone unless Tavrel owns their folder.
TEST_F(HostHelper, WaitsForTavrelThenEndsOnlyTavrelsOwnProcessesInstallsAndReopens) {
  const std::string installer = dir_ / "updates 'x'/Tavrel Setup $v.sh";
  ASSERT_TRUE(WriteFileAtomic(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 7\n", 0755).ok());
  const std::string sleep = readOr("/bin/sleep");
  // Tavrel's executable is a copy of sleep here, so that it can run.
  const std::string copy = installDir_ + "/tavrel-bin";
  ASSERT_TRUE(WriteFileAtomic(copy, sleep, 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(installDir_ + "/worker", sleep, 0755).ok());
  Process stale = startProgram(copy, {"60"});
  Process neighbour = startProgram(installDir_ + "/worker", {"60"});
  Process shared = startProgram("/bin/sleep", {"60"});  // a program of a shared folder
  Process tavrel = startProgram("/bin/sleep", {"60"});

  UpdateHelperJob j = job(tavrel.Pid(), installer);
  j.Executable = copy;
  ASSERT_TRUE(HostUpdateHelper()->Start(j).ok());
  // Nothing happens while Tavrel runs.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(PathExists(installer + ".args"));
  EXPECT_FALSE(stale.Ended());

  ASSERT_TRUE(tavrel.Stop(Background()).ok());
  ASSERT_TRUE(waitFor([&] { return notes().size() >= 2; })) << readOr(log_);
  EXPECT_EQ(notes(), (std::vector<std::string>{"the installer exited with 7", "Tavrel opened again"}));
  EXPECT_EQ(readOr(installer + ".args"), "/S\n/D=" + installDir_ + "/\n");
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_TRUE(stale.Wait(ctx));
  cancel();
  // The folder is not Tavrel's own, so only the executable's copy ended.
  EXPECT_FALSE(neighbour.Ended());
  EXPECT_FALSE(shared.Ended());
  (void)neighbour.Stop(Background());
  (void)shared.Stop(Background());
}

TEST_F(HostHelper, InAFolderTavrelOwnsEverythingRunningFromItEnds) {
  ASSERT_TRUE(WriteFileAtomic(installDir_ + "/" + std::string(kInstallMarker), "", 0600).ok());
  const std::string sleep = readOr("/bin/sleep");
  ASSERT_TRUE(WriteFileAtomic(installDir_ + "/worker", sleep, 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(dir_ / "Brannoc Tavrel $1 Beta/worker", sleep, 0755).ok());
  Process leftover = startProgram(installDir_ + "/worker", {"60"});
  Process sibling = startProgram(dir_ / "Brannoc Tavrel $1 Beta/worker", {"60"});
  Process gone = startProgram("/bin/true", {});
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  ASSERT_TRUE(gone.Wait(ctx));

  UpdateHelperJob j = job(gone.Pid(), dir_ / "updates 'x'/missing.sh");
  j.OwnedDir = OwnedInstallDir(installDir_);
  ASSERT_EQ(j.OwnedDir, installDir_);
  ASSERT_TRUE(HostUpdateHelper()->Start(j).ok());
  ASSERT_TRUE(waitFor([&] { return notes().size() >= 2; })) << readOr(log_);
  EXPECT_TRUE(leftover.Wait(ctx));
  cancel();
  // A sibling folder whose name merely starts the same is not Tavrel's.
  EXPECT_FALSE(sibling.Ended());
  (void)sibling.Stop(Background());
  EXPECT_TRUE(waitFor([&] { return PathExists(executable_ + ".reopened"); }));
}

TEST_F(HostHelper, AnInstallerThatCannotRunStillReopensTavrel) {
  const std::string installer = dir_ / "updates 'x'/missing.sh";
  // A process id that has already ended.
  Process gone = startProgram("/bin/true", {});
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  ASSERT_TRUE(gone.Wait(ctx));
  cancel();

  ASSERT_TRUE(HostUpdateHelper()->Start(job(gone.Pid(), installer)).ok());
  ASSERT_TRUE(waitFor([&] { return notes().size() >= 2; })) << readOr(log_);
  EXPECT_EQ(notes(), (std::vector<std::string>{"the installer did not run: " + installer + " does not exist",
                                               "Tavrel opened again"}));
}

}  // namespace
}  // namespace tavrel::platform
