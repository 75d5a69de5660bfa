// Feeds arbitrary bytes to the readers of model requests and Worker
// refusals, the two documents the bridge takes from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agentbridge/agentbridge.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto shape = tavrel::agentbridge::RequestShape(text);
  (void)tavrel::DumpJson(tavrel::agentbridge::ToJson(shape));
  auto refusal = tavrel::agentbridge::WorkerError(text);
  // A refusal's message is cut to 300 characters and the "...".
  if (tavrel::RuneCount(refusal.message) > 303) __builtin_trap();
  return 0;
}
