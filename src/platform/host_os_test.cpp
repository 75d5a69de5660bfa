/*
 * Runs the Windows volume rules over a table of paths, then checks that Linux yields no volume and
 * that the names and separators follow the system argument.
 */
#include "platform/host_os.h"

#include <gtest/gtest.h>

namespace tavrel::platform {
namespace {

TEST(VolumeName, WindowsDrivesAndShares) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"C:\\Users\\ana\\.brannoc-tavrel\\home", "C:"},
      {"d:relative", "d:"},
      {"\\\\server\\share\\folder", "\\\\server\\share"},
      {"//server/share", "//server/share"},
      {"\\\\server", ""},
      {"\\\\server\\\\x", ""},
      {"\\Users\\ana", ""},
      {"relative\\path", ""},
      {"1:\\x", ""},
      {"", ""},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the streamed path tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(VolumeName(OS::Windows, c.path), c.want) << c.path;
}

TEST(VolumeName, NoneOffWindows) {
  EXPECT_EQ(VolumeName(OS::Linux, "C:\\x"), "");
  EXPECT_EQ(VolumeName(OS::Linux, "/home/ana"), "");
  EXPECT_EQ(ListSeparator(OS::Windows), ";");
  EXPECT_EQ(ListSeparator(OS::Linux), ":");
  EXPECT_EQ(OSName(OS::Windows), "windows");
}

}  // namespace
}  // namespace tavrel::platform
