/*
 * Answers questions about path strings under either POSIX or Windows rules, without touching the
 * file system. The one flag windows_ picks the rules: under POSIX rules the structural work goes
 * to the base path functions, while the Windows rules are worked out here. Those rest on
 * volumeLen, which splits off the drive or share, so that the rest can be handled as plain
 * elements. Join and Rel pass their input through Clean and rely on its backslashes and resolved
 * dots.
 */
#include "project/path_policy.h"

#include <vector>

#include "base/path.h"
#include "base/text.h"

namespace tavrel::project {

PathPolicy PathPolicy::Host() {
#ifdef _WIN32
  return Windows();
#else
  return Posix();
#endif
}

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Gives 2 for a drive and at least 5 for a share, so callers tell the two apart by "> 2". For
// \\srv\pub\a the host ends at 5 and the share at 9, which is the result; \\srv alone has no share
// and gives 0.
size_t PathPolicy::volumeLen(std::string_view p) const {
  if (!windows_) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // \\host\share
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n])) ++n;
    if (n + 1 < p.size() && !isSep(p[n + 1])) {
      ++n;
      while (n < p.size() && !isSep(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string PathPolicy::VolumeName(std::string_view p) const {
  return FromSlash(p.substr(0, volumeLen(p)));
}

std::string PathPolicy::FromSlash(std::string_view p) const {
  std::string out(p);
  if (windows_) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

// Under POSIX rules a backslash is an ordinary character in a file name, so it stays.
std::string PathPolicy::ToSlash(std::string_view p) const {
  std::string out(p);
  if (windows_) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

std::string PathPolicy::Clean(std::string_view p) const {
  if (!windows_) return path::Clean(p);
  const size_t vol = volumeLen(p);
  std::string volume = FromSlash(p.substr(0, vol));
  std::string_view rest = p.substr(vol);
  if (rest.empty()) {
    // A UNC share alone stays as it is; "C:" becomes "C:.".
    if (vol > 2) return volume;
    return volume + ".";
  }
  const bool rooted = isSep(rest[0]);
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view e = rest.substr(start, i - start);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." cancels the element before it, is dropped at a root, and otherwise is kept:
      // C:a\..\..\b becomes C:..\b, but C:\..\b becomes C:\b.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '\\';
    out += elems[k];
  }
  // Nothing followed the volume, as with C:a\.., which gives "C:."
  if (out == volume) out += '.';
  return out;
}

std::string PathPolicy::Join(std::string_view a, std::string_view b) const {
  if (!windows_) return path::Join(a, b);
  // An empty first element must not reach the concatenation below, where the added separator would
  // make a relative b rooted.
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  // "C:" joined with "x" stays drive-relative ("C:x"), as on Windows.
  if (a.size() == 2 && volumeLen(a) == 2) return Clean(std::string(a) + std::string(b));
  return Clean(std::string(a) + "\\" + std::string(b));
}

std::string PathPolicy::Join(std::string_view a, std::string_view b, std::string_view c) const {
  return Join(Join(a, b), c);
}

bool PathPolicy::IsAbs(std::string_view p) const {
  if (!windows_) return path::IsAbs(p);
  const size_t vol = volumeLen(p);
  if (vol == 0) return false;
  if (vol > 2) return true;  // UNC
  return p.size() > vol && isSep(p[vol]);
}

std::string PathPolicy::Base(std::string_view p) const {
  if (!windows_) return path::Base(p);
  if (p.empty()) return ".";
  while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
  p = p.substr(volumeLen(p));
  size_t i = p.size();
  while (i > 0 && !isSep(p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

bool PathPolicy::SameElement(std::string_view a, std::string_view b) const {
  return windows_ ? EqualFold(a, b) : a == b;
}

bool PathPolicy::LeavesUp(std::string_view rel) const {
  if (rel == "..") return true;
  // The separator check keeps a name such as "..a" from counting as a step up.
  return rel.size() >= 3 && rel[0] == '.' && rel[1] == '.' && isSep(rel[2]);
}

std::optional<std::string> PathPolicy::Rel(std::string_view basep, std::string_view targp) const {
  if (!windows_) return path::Rel(basep, targp);
  std::string base = Clean(basep);
  std::string targ = Clean(targp);
  if (SameElement(base, targ)) return std::string(".");
  const size_t bv = volumeLen(base), tv = volumeLen(targ);
  if (!SameElement(std::string_view(base).substr(0, bv), std::string_view(targ).substr(0, tv))) {
    return std::nullopt;
  }
  std::string_view b = std::string_view(base).substr(bv);
  std::string_view t = std::string_view(targ).substr(tv);
  // A lone "." is no folder to climb out of; left in, it would add a ".." to the result.
  if (b == ".") b = "";
  if (t == ".") t = "";
  const bool bRooted = !b.empty() && b[0] == '\\';
  const bool tRooted = !t.empty() && t[0] == '\\';
  // A UNC share alone is its own root.
  if (!(bRooted || (b.empty() && bv > 2)) != !(tRooted || (t.empty() && tv > 2))) return std::nullopt;
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == '\\') ++i;
      size_t st = i;
      while (i < s.size() && s[i] != '\\') ++i;
      if (i > st) out.push_back(s.substr(st, i - st));
    }
    return out;
  };
  auto be = split(b), te = split(t);
  size_t k = 0;
  while (k < be.size() && k < te.size() && SameElement(be[k], te[k])) ++k;
  for (size_t r = k; r < be.size(); ++r) {
    // The name of the folder that such a ".." left is unknown, so no path leads back into it.
    if (be[r] == "..") return std::nullopt;
  }
  std::string out;
  // One step up for each base element past the shared ones: from C:\a\b to C:\A\c\d, k is 1 and
  // the result is ..\c\d.
  for (size_t r = k; r < be.size(); ++r) {
    if (!out.empty()) out += '\\';
    out += "..";
  }
  for (size_t r = k; r < te.size(); ++r) {
    if (!out.empty()) out += '\\';
    out += te[r];
  }
  // Empty when only a root separator differs, as between \\h\s and \\h\s\.
  return out.empty() ? std::string(".") : out;
}

}  // namespace tavrel::project
