/*
 * Reads the kernel's memory table with a size limit and converts its total to bytes. Parsing is
 * separate from reading, so it can be fed any text.
 */
#include "platform/memory_status.h"

#include <charconv>
#include <limits>

#include "base/fs.h"
#include "base/text.h"

namespace tavrel::platform {

namespace {

constexpr std::string_view kMeminfoPath = "/proc/meminfo";
constexpr int64_t kMeminfoMaxBytes = 1 << 20;

}  // namespace

Result<uint64_t> ParseMemTotal(std::string_view meminfo) {
  for (const std::string& line : Split(meminfo, "\n")) {
    if (!HasPrefix(line, "MemTotal:")) continue;
    std::vector<std::string> fields = Fields(std::string_view(line).substr(9));
    if (fields.empty()) break;
    uint64_t value = 0;
    const std::string& number = fields[0];
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars stops at the first character that is no digit, so "12x" leaves `end` short; a
    // number too large for 64 bits sets `ec`.
    if (ec != std::errc() || end != number.data() + number.size()) break;
    uint64_t unit = 1;
    if (fields.size() > 1 && EqualFold(fields[1], "kB")) unit = 1024;
    // Checked before multiplying, because unsigned overflow would wrap silently to a small size.
    if (value > std::numeric_limits<uint64_t>::max() / unit) break;
    return value * unit;
  }
  return Error("no MemTotal line in /proc/meminfo");
}

Result<uint64_t> InstalledMemoryBytes() {
  TAVREL_ASSIGN_OR_RETURN(std::string text, ReadFileLimited(std::string(kMeminfoPath), kMeminfoMaxBytes));
  return ParseMemTotal(text);
}

}  // namespace tavrel::platform
