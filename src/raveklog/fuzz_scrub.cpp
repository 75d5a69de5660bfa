// Feeds arbitrary crash texts to the scrubber and the record builder. The
// scrubbed text keeps every line (paths never swallow a line feed), the
// body is never empty and never longer than its limit, and the record's
// stack trace stays within its byte limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "raveklog/raveklog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string scrubbed = raveklog::Scrub(text, "C:\\Users\\Ana Lima");
  if (std::count(scrubbed.begin(), scrubbed.end(), '\n') != std::count(text.begin(), text.end(), '\n')) {
    __builtin_trap();
  }
  auto record = raveklog::CrashRecord("app", text, Time::FromUnix(0, 0), {{"source", "window"}}, "/home/ana");
  if (!record || record->body.empty() || RuneCount(record->body) > raveklog::kMaxBodyRunes) __builtin_trap();
  if (record->attributes.stack_trace.size() > raveklog::kMaxStackTraceBytes) __builtin_trap();
  return 0;
}
