// Local path rules of the two platforms the project store knows: the host's
// ("/" paths, letter case significant) and Windows' (backslashes, drive
// letters and UNC shares, letter case ignored when elements are compared).
// The store runs on the host's rules; the Windows rules are pure functions
// so that the behaviour on Windows is exercised on every platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::project {

class PathPolicy {
 public:
  static PathPolicy Posix() { return PathPolicy(false); }
  static PathPolicy Windows() { return PathPolicy(true); }
  // The rules of the machine this program runs on.
  static PathPolicy Host();

  bool IsWindows() const { return windows_; }
  char Separator() const { return windows_ ? '\\' : '/'; }

  // The shortest equivalent path (Go's filepath.Clean): separators folded,
  // "." removed, ".." resolved; "" is ".". Windows: "/" becomes "\" and the
  // volume ("C:", "\\host\share") is kept.
  std::string Clean(std::string_view p) const;
  // The non-empty elements joined by the separator, cleaned.
  std::string Join(std::string_view a, std::string_view b) const;
  std::string Join(std::string_view a, std::string_view b, std::string_view c) const;
  // Windows: a volume followed by a separator, or a UNC share; "\x" alone is
  // rooted but not absolute.
  bool IsAbs(std::string_view p) const;
  // "C:" or "\\host\share" at the start of a Windows path; "" otherwise.
  std::string VolumeName(std::string_view p) const;
  // The last element; "." for "".
  std::string Base(std::string_view p) const;
  // The relative path from `base` to `target` (Go's filepath.Rel), or
  // nullopt when there is none (one absolute and the other not, different
  // volumes, or a base with ".." left after cleaning).
  std::optional<std::string> Rel(std::string_view base, std::string_view target) const;
  // "/" turned into the separator.
  std::string FromSlash(std::string_view p) const;
  // The separator turned into "/".
  std::string ToSlash(std::string_view p) const;
  // True when the cleaned relative path `rel` is ".." or begins with "..<sep>".
  bool LeavesUp(std::string_view rel) const;
  // Whether two path elements name the same thing.
  bool SameElement(std::string_view a, std::string_view b) const;

 private:
  explicit PathPolicy(bool windows) : windows_(windows) {}
  bool isSep(char c) const { return c == '/' || (windows_ && c == '\\'); }
  size_t volumeLen(std::string_view p) const;

  bool windows_;
};

}  // namespace tavrel::project
