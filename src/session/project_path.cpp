/*
 * Turns user or capsule text into a clean project-relative path by pure text work, without
 * touching the disk, and recognizes lock files and runtime folders by name.
 */
#include "session/project_path.h"

#include <array>

#include "base/path.h"
#include "base/text.h"

namespace tavrel::session {

namespace {

constexpr std::array<std::string_view, 2> kRuntimeOnlyFolders = {
    "addons/live_editor_authority_bridge",
    "addons/bridge_managed_probe",
};

}  // namespace

Result<std::string> NormalizeProjectPath(std::string_view text) {
  std::string p = ReplaceAll(TrimSpace(text), "\\", "/");
  if (p.empty() || p.find("://") != std::string::npos || p.find_first_of("?#") != std::string::npos) {
    return Errorf("invalid project path: {}", text);
  }
  // Only the prefix with its final "/" is dropped, so "/tmp/project" stays absolute and is refused
  // below.
  if (HasPrefix(p, kCapsuleProjectMount)) p.erase(0, kCapsuleProjectMount.size());
  std::string clean = path::Clean(p);
  // Tested after cleaning: "a/../../b" has become "../b" by now, while "a/../b" is just "b".
  if (clean == "." || clean == ".." || HasPrefix(clean, "/") || HasPrefix(clean, "../")) {
    return Errorf("project path escapes workspace: {}", text);
  }
  return clean;
}

Result<std::string> normalizeProjectDir(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty() || t == ".") return std::string();
  return NormalizeProjectPath(text);
}

bool IsEditorLockFile(std::string_view name) {
  return HasPrefix(name, ".~lock.") && HasSuffix(name, "#");
}

bool IsRuntimeOnlyProjectPath(std::string_view p) {
  std::string clean = path::Clean(ReplaceAll(p, "\\", "/"));
  for (std::string_view folder : kRuntimeOnlyFolders) {
    // The added "/" keeps a sibling such as "addons/bridge_managed_probe_extra" from matching.
    if (clean == folder || HasPrefix(clean, std::string(folder) + "/")) return true;
  }
  return false;
}

}  // namespace tavrel::session
