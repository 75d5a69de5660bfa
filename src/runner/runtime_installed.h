// What a capsule's runtime installs into a project for itself, turned into
// the filter that the project mirror and the project upload server apply to
// every path they bring into a project.
//
// The filter skips the runtime's folders and files, and cleans the project's
// Godot settings file of the runtime's values: whole sections, and strings
// inside string-list settings. The cleaning keeps every line it does not
// change byte for byte; a file that needs no change comes back as the same
// bytes.
#pragma once

#include "runner/rooms.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"

namespace tavrel::runner {

class runtimeInstalledFilter {
 public:
  // The empty filter: skips only the runtime-only folders every filter skips.
  runtimeInstalledFilter() = default;
  explicit runtimeInstalledFilter(const catalog::RuntimeInstalledFiles& files);
  // From a capsule's optional list; none gives the empty filter.
  static runtimeInstalledFilter For(const std::optional<catalog::RuntimeInstalledFiles>& files);

  // True when the project-relative path (either separator, cleaned
  // lexically) is left out of the project.
  bool skips(std::string_view path) const;
  // True when the path is the project settings file that rewrite() cleans.
  bool rewrites(std::string_view path) const;
  // The settings file's bytes without the runtime's values; unchanged
  // without settings. On error the callers keep the bytes as they are.
  Result<std::string> rewrite(std::string_view bytes) const;

 private:
  std::vector<std::string> folders_;
  std::vector<std::string> files_;
  std::optional<catalog::RuntimeProjectSettings> settings_;
};

// One section of a Godot settings text. Writing every section back (header,
// then every line of every entry) gives the text that was read.
struct godotEntry {
  std::string key;                 // trimmed; empty for a line that is no setting
  std::vector<std::string> lines;  // as read, each with its line end
};

struct godotSection {
  std::string name;    // between the brackets; empty for the preamble
  std::string header;  // the header line as read; empty for the preamble
  std::vector<godotEntry> entries;
};

Result<std::vector<godotSection>> parseGodotConfig(std::string_view text);

// Removes `sections` whole and the strings of every rule from its key's
// string list. Returns the input untouched when nothing changed.
Result<std::string> stripGodotSettings(std::string_view text,
                                       const std::vector<std::string>& sections,
                                       const std::vector<catalog::RuntimeSettingValues>& rules);

}  // namespace tavrel::runner
