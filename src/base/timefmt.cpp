/*
 * Converts between instants, calendar fields, RFC 3339 text and Go-style duration text. An instant
 * is Unix seconds plus nanoseconds, and new ones are built through FromUnix, which brings the
 * nanoseconds into 0 to 999999999; the formatters rely on that range. UTC dates come from day
 * arithmetic done here, local ones from the C library. The parsers take the whole text or return
 * an error.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <ctime>

#include "base/text.h"

namespace tavrel {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day is the last day of a year; January and February
  // count to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 rounds negative years down, which keeps
  // yoe in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era is 4, yoe
  // 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the last day of an era, 146096, this gives
  // 145999 / 365 = 399; without the last term it would be 400, one year too far.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, for which the next
  // line moves the year forward again.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds down where C++ division rounds toward zero, so the remainder is never negative for a
// positive b: floorDiv(-1, 1000) is -1, which leaves 999.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// `nanos` may be negative or more than a second; the surplus is carried into the seconds.
// FromUnix(5, -1) becomes 4 s and 999999999 ns.
Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  seconds += floorDiv(nanos, 1000000000);
  nanos = static_cast<int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  t.sec_ = seconds;
  t.nsec_ = nanos;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // -1 ms becomes second -1 with 999000000 ns.
  return FromUnix(floorDiv(ms, 1000), static_cast<int32_t>((ms - floorDiv(ms, 1000) * 1000) * 1000000));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(floorDiv(ns, 1000000000), static_cast<int32_t>(ns - floorDiv(ns, 1000000000) * 1000000000));
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  // Quotient and remainder both round toward zero, so the nanosecond sum may be negative or pass
  // one second. It still fits in 32 bits, and FromUnix does the carry.
  return FromUnix(sec_ + ns / 1000000000, static_cast<int32_t>(nsec_ + ns % 1000000000));
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  // Also keeps a zero step away from the remainder operations below.
  if (d.count() <= 0) return *this;
  // Relative to the zero time, as Go does; fine for the durations used here
  // (seconds and milliseconds).
  if (d.count() % 1000000000 == 0) {
    int64_t step = d.count() / 1000000000;
    int64_t rel = sec_ - kZeroUnix;
    return FromUnix(kZeroUnix + rel - rel % step, 0);
  }
  int64_t step = d.count();
  // Only the part below the second changes: with a step of 1 ms, 123456789 ns becomes 123000000.
  return FromUnix(sec_, static_cast<int32_t>(nsec_ - nsec_ % step));
}

CalendarTime UTCCalendar(const Time& t) {
  // Rounding down keeps `secs` in 0 to 86399 before 1970 too: second -1 is day -1 at 23:59:59.
  int64_t days = floorDiv(t.Unix(), 86400);
  int64_t secs = t.Unix() - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return CalendarTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
                      static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                      static_cast<int>(secs % 60), t.Nanos()};
}

CalendarTime LocalCalendar(const Time& t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm;
  // Fills the caller's own struct, unlike localtime, whose result is shared between threads. Its
  // years count from 1900 and its months from 0.
  localtime_r(&secs, &tm);
  return CalendarTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min,         tm.tm_sec,     t.Nanos()};
}

std::string LogPrefix(const Time& t) {
  CalendarTime c = LocalCalendar(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatRFC3339(const Time& t) {
  CalendarTime c = UTCCalendar(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatRFC3339Nano(const Time& t) {
  CalendarTime c = UTCCalendar(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 50000000 ns
    // is "050000000", then ".05".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parse time {}: not RFC 3339", Quote(s)); };
  // Reads exactly `n` digits, checking the bounds itself; `out` is written only on success.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test stands before the first direct index. 20 is the shortest form, 19 characters
  // and a "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days in February; the leap year test below then turns away 1900-02-29 but
  // not 2000-02-29. Second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59) return bad();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth add nothing but are still counted, so that the check after the loop
      // refuses them.
      if (pos - start < 9) {
        nanos += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start || pos - start > 9) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted at the end to reach UTC: 12:00 at "+02:00" gives 7200 and so 10:00
    // UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time::FromUnix(days * 86400 + h * 3600 + mi * 60 + se - offset, nanos);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  // Go's time.Duration.String.
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // The smallest int64 has no positive counterpart, so 1 is added before negating and again after,
  // once the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  // Digits come off the low end, and `print` turns on at the first one that is not zero, so inner
  // zeros stay. 1050000 with 6 digits gives ".05" and a rest of 1, hence "1.05ms".
  auto fracText = [](uint64_t v, int prec, uint64_t& rest) {
    // v has `prec` fraction digits; returns ".ddd" without trailing zeros.
    std::string digitsOut;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digitsOut.insert(digitsOut.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    rest = v;
    return print ? "." + digitsOut : std::string();
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return std::string(neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = fracText(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = fracText(u, 9, rest);
    uint64_t secs = rest % 60;
    rest /= 60;
    out = std::to_string(secs) + frac + "s";
    // Larger units are put in front only when reached, but the smaller ones then stay even at
    // zero: an hour is "1h0m0s".
    if (rest > 0) {
      uint64_t mins = rest % 60;
      rest /= 60;
      out = std::to_string(mins) + "m" + out;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return (neg ? "-" : "") + out;
}


// Adds up pairs of number and unit; a sign may stand only at the front and holds for the sum.
// "1h30m" is 3600e9 + 1800e9 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  const Error invalid = Errorf("time: invalid duration {}", Quote(orig));
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number taken without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    const bool leadDigits = i > 0;
    long double value = 0;
    for (size_t k = 0; k < i; ++k) value = value * 10 + (s[k] - '0');
    bool fracDigits = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        value += (s[i] - '0') * scale;
        fracDigits = true;
        ++i;
      }
    }
    // One side of the point is enough: ".5s" and "1.s" pass, "." alone does not.
    if (!leadDigits && !fracDigits) return invalid;
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so a blank or sign inside the text ends up in
    // the unit and makes it unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration {}", Quote(orig));
    const std::string_view unit = s.substr(0, u);
    // The two microsecond spellings that look alike use different characters, the micro sign
    // U+00B5 and the Greek mu U+03BC.
    long double ns = 0;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") ns = 1e3L;
    else if (unit == "ms") ns = 1e6L;
    else if (unit == "s") ns = 1e9L;
    else if (unit == "m") ns = 60e9L;
    else if (unit == "h") ns = 3600e9L;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += value * ns;
    // Tested after each pair, before the cast below, which is undefined for a value outside int64.
    if (total > 9.2233720368547758e18L) return invalid;
    s.remove_prefix(u);
  }
  // The cast drops fractions of a nanosecond and the sign comes after it, so "-1.5ns" gives -1.
  const auto n = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace tavrel
