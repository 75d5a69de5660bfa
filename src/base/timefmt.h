// Times and durations as the system writes them.
//
// Time is an instant in UTC with nanosecond precision over the years 1 to
// 9999, so the zero time "0001-01-01T00:00:00Z" (a time never set) is a
// value like any other. Text is RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros dropped ("2026-03-01T10:00:00.5Z").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;
  static Time FromUnix(int64_t seconds, int32_t nanos);
  static Time FromUnixMilli(int64_t ms);
  static Time Now();
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;
  // Time cut down to a multiple of `d` since the zero time (Go's Truncate).
  Time Truncate(std::chrono::nanoseconds d) const;

  auto operator<=>(const Time&) const = default;
  bool operator==(const Time&) const = default;

  // Unix seconds of the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// RFC 3339 in UTC with the fraction's trailing zeros dropped (Go's
// RFC3339Nano); the zero time is "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 in UTC, whole seconds ("2026-03-01T10:00:00Z").
std::string FormatRFC3339(const Time& t);
// Reads RFC 3339 with any offset ("Z", "+02:00") and up to nine fraction
// digits; the result is in UTC.
Result<Time> ParseRFC3339(std::string_view text);

// Broken-down local or UTC calendar fields, for log prefixes and names.
struct CalendarTime {
  int year, month, day, hour, minute, second, nanos;
};
CalendarTime UTCCalendar(const Time& t);
CalendarTime LocalCalendar(const Time& t);
// The local "YYYY/MM/DD HH:MM:SS " prefix of a log line.
std::string LogPrefix(const Time& t);

// Go-style duration text: "0s", "1.5s", "8m0s", "1h2m3s", "250ms", "3µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads the same notation: decimal numbers, each with a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"), combinable ("1h30m", "1.5s", "-2m"); a bare
// "0" is zero. Errors: "time: invalid duration %q", "time: missing unit in
// duration %q", "time: unknown unit %q in duration %q".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tavrel
