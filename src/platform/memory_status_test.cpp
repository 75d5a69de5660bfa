/*
 * Checks the parser on fixed texts, then compares the live reading with the sysinfo system call as
 * a second source.
 */
#include "platform/memory_status.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

namespace tavrel::platform {
namespace {

TEST(MemoryStatus, ParsesMemTotal) {
  Result<uint64_t> got = ParseMemTotal("MemFree:  100 kB\nMemTotal:       16314516 kB\nSwapTotal: 0 kB\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, uint64_t{16314516} * 1024);

  // Covers a missing line, a missing value, text, trailing characters and a number beyond 64 bits.
  for (const char* bad : {"", "MemFree: 1 kB\n", "MemTotal:\n", "MemTotal: lots kB\n", "MemTotal: 12x kB\n",
                          "MemTotal: 99999999999999999999 kB\n"}) {
    Result<uint64_t> r = ParseMemTotal(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "no MemTotal line in /proc/meminfo") << bad;
  }
}

TEST(MemoryStatus, InstalledMemoryMatchesTheKernel) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  Result<uint64_t> got = InstalledMemoryBytes();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // sysinfo counts in blocks of mem_unit bytes; widening first keeps the product in 64 bits.
  EXPECT_EQ(*got, static_cast<uint64_t>(info.totalram) * info.mem_unit);
}

}  // namespace
}  // namespace tavrel::platform
