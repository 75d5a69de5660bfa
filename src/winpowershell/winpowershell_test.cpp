/*
 * Checks the folder lookup, the PSModulePath filter and the environment copy by setting real
 * variables through ScopedEnv for the length of a block.
 */
#include "winpowershell/winpowershell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/test_support.h"

namespace tavrel::winpowershell {
namespace {

// Sets (or, with nullopt, removes) the two variables for one test.
struct WindowsFolderVars {
  WindowsFolderVars(std::optional<std::string> systemRoot, std::optional<std::string> windir)
      : systemRoot_("SystemRoot", systemRoot), windir_("WINDIR", windir) {}
  tavrel::testing::ScopedEnv systemRoot_, windir_;
};

TEST(SystemRoot, SystemRootThenWindir) {
  {
    WindowsFolderVars v(" /win ", "/other");
    EXPECT_EQ(SystemRoot(), "/win");
    EXPECT_EQ(Path(), "/win/System32/WindowsPowerShell/v1.0/powershell.exe");
  }
  {
    // A SystemRoot of blanks trims to empty and so counts as unset.
    WindowsFolderVars v("  ", " /windir ");
    EXPECT_EQ(SystemRoot(), "/windir");
  }
  {
    WindowsFolderVars v(std::nullopt, std::nullopt);
    EXPECT_EQ(SystemRoot(), "");
    EXPECT_EQ(Path(), "");
  }
  // The last two name a drive but have no separator after the colon, so they are still relative.
  for (const char* relative : {"Windows", "./win", "..", "C:", "C:Windows"}) {
    WindowsFolderVars v(relative, std::nullopt);
    EXPECT_EQ(Path(), "") << relative;
  }
  for (const char* absolute : {"C:\\Windows", "d:/Windows", "\\\\host\\share"}) {
    WindowsFolderVars v(absolute, std::nullopt);
    EXPECT_NE(Path(), "") << absolute;
  }
}

TEST(Environ, DropsPSModulePathInAnyCase) {
  // PSModulePathX shows that the whole name is compared, "B" that an entry without '=' is kept,
  // and "PSModulePath=kept" that `extra` is not filtered.
  EXPECT_EQ(Environ({"A=1", "psmodulepath=x", "PSModulePath=y", "PSModulePathX=z", "B"},
                    {"PSModulePath=kept", "C=3"}),
            (std::vector<std::string>{"A=1", "PSModulePathX=z", "B", "PSModulePath=kept", "C=3"}));
}

TEST(ProcessEnvironment, HoldsOurVariables) {
  std::vector<std::string> env;
  {
    tavrel::testing::ScopedEnv var("TAVREL_PS_TEST", "v=1");
    // The entries are copies, so they can be searched after the variable's scope has ended.
    env = ProcessEnvironment();
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "TAVREL_PS_TEST=v=1"), env.end());
}

}  // namespace
}  // namespace tavrel::winpowershell
