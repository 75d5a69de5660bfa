/*
 * Parses, normalizes and orders version strings that start with "v". The public functions other
 * than WithV run the text through parse, which cuts it from left to right into views, and then
 * answer from those views. Compare goes on to weigh the numbers and then the prerelease
 * identifiers. Nothing is kept between calls, and an invalid version yields false, an empty string
 * or the lowest rank instead of an error.
 */
#include "base/semver.h"

#include <vector>

namespace tavrel::semver {

namespace {

// The pieces are views into the parsed text or into string literals, so they must not outlive the
// caller's text.
struct Parsed {
  std::string_view major, minor, patch;
  std::string_view shortSuffix;  // ".0.0" or ".0" for the shorthands
  std::string_view prerelease, build;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros from the front of `v`.
bool parseInt(std::string_view& v, std::string_view& out) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  // "0" passes, while "01" and an empty run of digits fail; on failure `v` is left as it was.
  if (i == 0 || (v[0] == '0' && i != 1)) return false;
  out = v.substr(0, i);
  v.remove_prefix(i);
  return true;
}

bool isBadNumber(std::string_view ident) {
  for (char c : ident) {
    if (!isDigit(c)) return false;
  }
  return ident.size() > 1 && ident[0] == '0';
}

// "-a.b" or "+a.b" from the front of `v` (the sign included). Numeric
// identifiers of a prerelease must not have leading zeros.
bool parseIdents(std::string_view& v, std::string_view& out, bool numericRule) {
  // Index 0 holds the sign, so the first identifier starts at 1. `start` marks where the current
  // identifier begins, and start == i means it is empty.
  size_t i = 1, start = 1;
  while (i < v.size() && v[i] != '+') {
    if (!isIdentChar(v[i]) && v[i] != '.') return false;
    if (v[i] == '.') {
      if (start == i || (numericRule && isBadNumber(v.substr(start, i - start)))) return false;
      start = i + 1;
    }
    ++i;
  }
  if (!numericRule && i < v.size()) return false;  // a second '+'
  if (start == i || (numericRule && isBadNumber(v.substr(start, i - start)))) return false;
  out = v.substr(0, i);
  v.remove_prefix(i);
  return true;
}

// `v` shrinks from the front with each piece taken. A suffix is looked for only after the patch
// number, which is why "v1.2-rc" fails. On false `p` may be half filled, so callers test the
// result first.
bool parse(std::string_view v, Parsed& p) {
  if (v.empty() || v[0] != 'v') return false;
  v.remove_prefix(1);
  if (!parseInt(v, p.major)) return false;
  if (v.empty()) {
    p.minor = p.patch = "0";
    p.shortSuffix = ".0.0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!parseInt(v, p.minor)) return false;
  if (v.empty()) {
    p.patch = "0";
    p.shortSuffix = ".0";
    return true;
  }
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!parseInt(v, p.patch)) return false;
  if (!v.empty() && v[0] == '-' && !parseIdents(v, p.prerelease, true)) return false;
  if (!v.empty() && v[0] == '+' && !parseIdents(v, p.build, false)) return false;
  return v.empty();
}

// Compares the digits as text, so numbers of any length work. It relies on parseInt and
// isBadNumber having refused leading zeros: the longer number is then the larger, as "10" over
// "9".
int compareInt(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool isNum(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Compares prerelease parts ("-a.1"); none ranks above any prerelease.
int comparePrerelease(std::string_view x, std::string_view y) {
  if (x == y) return 0;
  if (x.empty()) return 1;
  if (y.empty()) return -1;
  auto ix = splitDots(x.substr(1)), iy = splitDots(y.substr(1));
  for (size_t k = 0; k < ix.size() && k < iy.size(); ++k) {
    if (ix[k] == iy[k]) continue;
    bool nx = isNum(ix[k]), ny = isNum(iy[k]);
    if (nx != ny) return nx ? -1 : 1;  // numbers rank below words
    if (nx) return compareInt(ix[k], iy[k]);
    return ix[k] < iy[k] ? -1 : 1;
  }
  // The shared identifiers are all equal here, so the shorter list ranks lower: "-alpha" is below
  // "-alpha.1".
  if (ix.size() == iy.size()) return 0;
  return ix.size() < iy.size() ? -1 : 1;
}

}  // namespace

bool IsValid(std::string_view v) {
  Parsed p;
  return parse(v, p);
}

bool IsCanonical(std::string_view v) {
  Parsed p;
  return parse(v, p) && p.shortSuffix.empty() && p.build.empty();
}

std::string Canonical(std::string_view v) {
  Parsed p;
  if (!parse(v, p)) return "";
  // The build part is at the end of `v`, so cutting its length leaves the rest. A shorthand can't
  // carry a build part, so no suffix is due here.
  if (!p.build.empty()) return std::string(v.substr(0, v.size() - p.build.size()));
  return std::string(v) + std::string(p.shortSuffix);
}

int Compare(std::string_view a, std::string_view b) {
  Parsed pa, pb;
  bool oa = parse(a, pa), ob = parse(b, pb);
  if (!oa && !ob) return 0;
  if (!oa) return -1;
  if (!ob) return 1;
  if (int c = compareInt(pa.major, pb.major)) return c;
  if (int c = compareInt(pa.minor, pb.minor)) return c;
  if (int c = compareInt(pa.patch, pb.patch)) return c;
  return comparePrerelease(pa.prerelease, pb.prerelease);
}

std::string Major(std::string_view v) {
  Parsed p;
  if (!parse(v, p)) return "";
  return "v" + std::string(p.major);
}

std::string MajorMinor(std::string_view v) {
  Parsed p;
  if (!parse(v, p)) return "";
  return "v" + std::string(p.major) + "." + std::string(p.minor);
}

std::string Prerelease(std::string_view v) {
  Parsed p;
  if (!parse(v, p)) return "";
  return std::string(p.prerelease);
}

std::string Build(std::string_view v) {
  Parsed p;
  if (!parse(v, p)) return "";
  return std::string(p.build);
}

std::string WithV(std::string_view v) {
  if (!v.empty() && isDigit(v[0])) return "v" + std::string(v);
  return std::string(v);
}

}  // namespace tavrel::semver
