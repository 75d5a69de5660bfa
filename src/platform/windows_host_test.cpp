#include "platform/windows_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/test_support.h"

namespace tavrel::platform {
namespace {

using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

TEST(WindowsHostOnLinux, AnswersForThisComputer) {
  auto host = HostWindowsHost();
  EXPECT_EQ(host->BuildNumber(), 0u);  // not Windows: the build check passes

  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  Result<bool> arm = host->NativeProcessorIsARM64();
  ASSERT_TRUE(arm) << arm.error().message();
  EXPECT_EQ(*arm, std::string_view(u.machine) == "aarch64");

  EXPECT_GT(host->MillisecondsSinceBoot(), 0u);

  Result<std::string> exe = host->ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(WindowsHostOnLinux, ServicesAreSystemdUnits) {
  auto host = HostWindowsHost();
  Result<bool> vmcompute = host->ServicePresent("vmcompute");
  ASSERT_TRUE(vmcompute) << vmcompute.error().message();
  EXPECT_FALSE(*vmcompute);
  Result<bool> bad = host->ServicePresent("../etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("encode service name"), std::string::npos);
}

TEST(WindowsHostOnLinux, RunOnceIsASelfRemovingAutostartEntry) {
  TempDir tmp;
  ScopedEnv config("XDG_CONFIG_HOME", tmp.path());
  auto host = HostWindowsHost();
  Result<std::unique_ptr<RunOnceKey>> key = host->OpenRunOnce();
  ASSERT_TRUE(key) << key.error().message();

  // A marker file stands for the program; the entry's command line,
  // unescaped the way a desktop session does, runs a shell that removes
  // the entry and then "starts" the program (here: touch).
  ASSERT_TRUE((*key)->SetProgram("BrannocTavrelFinishSetup", "/opt/my $app/tavrel"));
  const std::string entry = tmp / "autostart/BrannocTavrelFinishSetup.desktop";
  Result<std::string> text = ReadFile(entry);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, RunOnceDesktopEntry("BrannocTavrelFinishSetup", entry, "/opt/my $app/tavrel"));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE((*key)->SetProgram("bad name", "/x"));
}

TEST(WindowsHostOnLinux, RunOnceEntryEscapesForTheDesktopSession) {
  EXPECT_EQ(RunOnceCommand("C:\\Program Files\\Tavrel\\Tavrel.exe"),
            "\"C:\\Program Files\\Tavrel\\Tavrel.exe\"");
  std::string entry = RunOnceDesktopEntry("X", "/a/X.desktop", "/p/a\"b$c`d\\e%f");
  // Quoted-argument escapes (\" \$ \` \\) then string escapes (\\ for \).
  EXPECT_NE(entry.find("Exec=\"/bin/sh\" -c \"rm -f -- \\\\\"\\\\$0\\\\\"; exec \\\\\"\\\\$@\\\\\"\" "
                       "\"/a/X.desktop\" \"/p/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"\n"),
            std::string::npos)
      << entry;

  // The entry really works: a desktop session's launcher (GLib's, as GNOME
  // starts autostart entries) runs it once and the entry is gone after.
  if (!tavrel::testing::HaveTool("gio")) GTEST_SKIP() << "gio is not installed";
  TempDir tmp;
  const std::string entryPath = tmp / "once.desktop";
  const std::string program = tmp / "my $app";
  ASSERT_TRUE(WriteFileAtomic(program, "#!/bin/sh\ntouch \"$0.done\"\n", 0700));
  ASSERT_TRUE(WriteFileAtomic(entryPath, RunOnceDesktopEntry("once", entryPath, program), 0600));
  RunOutput r = tavrel::testing::Tool("gio", {"launch", entryPath});
  ASSERT_FALSE(r.error) << r.error.message() << r.stdErr;
  for (int i = 0; i < 100 && !PathExists(program + ".done"); ++i) ::usleep(50000);
  EXPECT_TRUE(PathExists(program + ".done"));
  EXPECT_FALSE(PathExists(entryPath));
}

}  // namespace
}  // namespace tavrel::platform
