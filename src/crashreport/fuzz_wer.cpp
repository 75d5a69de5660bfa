// Feeds arbitrary bytes (plain or UTF-16 with its mark) to the Windows
// Error Reporting summary. A summary always has a first line that names
// Tavrel, ends with a newline, and is valid UTF-8 when the report was
// UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "crashreport/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string summary = tavrel::crashreport::internal::SummarizeWERBytes(bytes);
  if (!tavrel::HasPrefix(summary, "Tavrel crashed")) __builtin_trap();
  if (summary.empty() || summary.back() != '\n') __builtin_trap();
  if (tavrel::HasPrefix(bytes, "\xFF\xFE") && !tavrel::ValidUTF8(summary)) __builtin_trap();
  return 0;
}
