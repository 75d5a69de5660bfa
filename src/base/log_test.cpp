/*
 * Checks the prefix, the line feed and LogCapture by swapping in writers that collect what is
 * logged.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrel {
namespace {

TEST(Log, EachLineGetsPrefixAndLineFeed) {
  std::vector<std::string> lines;
  LogWriter old = SetLogWriter([&](std::string_view l) { lines.emplace_back(l); });
  Logf("Tavrel's log file is unavailable: {}", "boom");
  LogLine("already ends\n");
  // The writer refers to the local lines, so it must be replaced before the test returns.
  SetLogWriter(std::move(old));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Tavrel's log file is unavailable: boom\n)")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(20), "already ends\n");
}

TEST(Log, CaptureCollectsMessages) {
  LogCapture capture;
  Logf("one {}", 1);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"one 1"});
}

}  // namespace
}  // namespace tavrel
