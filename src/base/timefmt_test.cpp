#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(TimeFormat, RFC3339NanoDropsTrailingZeros) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1772359200, 500000000), "2026-03-01T10:00:00.5Z"},
      {Time::FromUnix(1772359200, 123456789), "2026-03-01T10:00:00.123456789Z"},
      {Time::FromUnix(951782400, 1000), "2000-02-29T00:00:00.000001Z"},
      {Time::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
  EXPECT_TRUE(Time().IsZero());
}

TEST(TimeFormat, ParseTakesOffsetsAndRefusesJunk) {
  auto t = ParseRFC3339("2026-03-01T12:30:00+02:30");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRFC3339(*t), "2026-03-01T10:00:00Z");
  for (const char* bad : {"", "2026-03-01", "2026-02-30T00:00:00Z", "2026-03-01T10:00:00",
                          "2026-03-01T10:00:00.Z", "2026-03-01T10:00:00Zjunk", "2025-02-29T00:00:00Z",
                          "2026-03-01T10:00:00.1234567891Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(TimeFormat, DurationTextLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},          {8min, "8m0s"},          {1h + 2min + 3s, "1h2m3s"},
      {1500ms, "1.5s"},    {250ms, "250ms"},        {3us, "3µs"},
      {999ns, "999ns"},    {-90s, "-1m30s"},        {45s, "45s"},
      {1ms + 500us, "1.5ms"}, {604800s, "168h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TimeFormat, DurationReadLikeGo) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } good[] = {
      {"0", 0s},          {"45s", 45s},     {"1h30m", 90min},  {"1.5s", 1500ms}, {"-2m", -120s},
      {"250ms", 250ms},   {"3us", 3us},     {"3µs", 3us}, {"7ns", 7ns},     {".5m", 30s},
      {"1h2m3s", 1h + 2min + 3s},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  EXPECT_EQ(ParseDuration("10").error().message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("5d").error().message(), "time: unknown unit \"d\" in duration \"5d\"");
  for (const char* bad : {"", "-", "s", ".s", "1..5s", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace tavrel
