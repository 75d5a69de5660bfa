// Feeds arbitrary settings text to the Godot settings reader and cleaner:
// what is read must write back byte for byte, and a cleaning that changes
// nothing must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runner/runtime_installed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavrel::runner::parseGodotConfig(text);
  if (parsed.ok()) {
    std::string back;
    for (const auto& s : *parsed) {
      back += s.header;
      for (const auto& e : s.entries) {
        for (const auto& l : e.lines) back += l;
      }
    }
    if (back != text) __builtin_trap();
  }
  static const std::vector<tavrel::catalog::RuntimeSettingValues> rules = {
      {"plugins", "editor_plugins", "enabled", {"res://addons/tool/plugin.cfg"}},
      {"features", "application", "config/features", {"tavrel"}},
  };
  auto nothing = tavrel::runner::stripGodotSettings(text, {}, {});
  if (nothing.ok() && *nothing != text) __builtin_trap();
  auto cleaned = tavrel::runner::stripGodotSettings(text, {"tavrel"}, rules);
  if (cleaned.ok()) {
    // Cleaning what is already clean changes nothing more.
    auto again = tavrel::runner::stripGodotSettings(*cleaned, {"tavrel"}, rules);
    if (again.ok() && *again != *cleaned) __builtin_trap();
  }
  return 0;
}
