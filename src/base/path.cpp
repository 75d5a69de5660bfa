#include "base/path.h"

#include <vector>

namespace tavrel::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Join(std::string_view a, std::string_view b, std::string_view c) {
  std::string ab = Join(a, b);
  return Join(ab, c);
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto pos = p.find_last_of('/');
  if (pos != std::string_view::npos) p = p.substr(pos + 1);
  return std::string(p);
}

std::string Dir(std::string_view p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string_view::npos) return ".";
  return Clean(p.substr(0, pos + 1));
}

std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0; --i) {
    char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::optional<std::string> Rel(std::string_view basep, std::string_view targp) {
  std::string base = Clean(basep);
  std::string targ = Clean(targp);
  if (targ == base) return std::string(".");
  if (base == ".") base = "";
  if (IsAbs(base) != IsAbs(targ)) return std::nullopt;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == '/') ++i;
      size_t st = i;
      while (i < s.size() && s[i] != '/') ++i;
      if (i > st) out.push_back(s.substr(st, i - st));
    }
    return out;
  };
  auto b = split(base), t = split(targ);
  size_t k = 0;
  while (k < b.size() && k < t.size() && b[k] == t[k]) ++k;
  // A base with ".." left over cannot be walked back from.
  for (size_t r = k; r < b.size(); ++r) {
    if (b[r] == "..") return std::nullopt;
  }
  std::string out;
  for (size_t r = k; r < b.size(); ++r) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t r = k; r < t.size(); ++r) {
    if (!out.empty()) out += '/';
    out += t[r];
  }
  return out.empty() ? std::string(".") : out;
}

bool EscapesUp(std::string_view rel) {
  std::string c = Clean(rel);
  return c == ".." || c.rfind("../", 0) == 0;
}

std::optional<std::string> Below(std::string_view root, std::string_view target) {
  std::optional<std::string> rel = Rel(root, target);
  if (!rel || *rel == "." || EscapesUp(*rel)) return std::nullopt;
  return rel;
}

std::optional<std::string> SafeJoin(std::string_view root, std::string_view rel) {
  if (IsAbs(rel)) return std::nullopt;
  std::string c = Clean(rel);
  if (EscapesUp(c)) return std::nullopt;
  if (c == ".") return Clean(root);
  return Join(root, c);
}

}  // namespace tavrel::path
