// Feeds arbitrary bytes to the JSON reader and writes back what it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tavrel::ParseJson(text);
  if (!parsed.ok()) return 0;
  std::string out = tavrel::DumpJson(*parsed, 2);
  auto again = tavrel::ParseJson(out);
  if (!again.ok()) __builtin_trap();  // what we write must read back
  const tavrel::Json* m = tavrel::FindMember(*parsed, "schemaVersion");
  if (m != nullptr) {
    int64_t v = 0;
    (void)tavrel::DecodeValue(*m, v, "schemaVersion");
  }
  return 0;
}
