#include "platform/os_version.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace tavrel::platform {
namespace {

TEST(OSVersion, KernelReleaseGivesThreeNumbers) {
  struct Case {
    std::string release, want;
  } cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.153.1-microsoft-standard-WSL2", "5.15.153"},
      {"5.15", "5.15.0"},
      {"6", "6.0.0"},
      {"6.x.1", "6.0.0"},
      {"", "0.0.0"},
      {"99999999999.1.2", "4294967295.1.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(OSVersionFromKernelRelease(c.release), c.want) << c.release;
  EXPECT_EQ(FormatOSVersion(10, 0, 22631), "10.0.22631");
}

TEST(OSVersion, RunningSystem) {
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(OSVersion(), OSVersionFromKernelRelease(names.release));
  EXPECT_NE(OSVersion(), "0.0.0");
}

}  // namespace
}  // namespace tavrel::platform
