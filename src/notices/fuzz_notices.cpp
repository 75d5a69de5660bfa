// Reads arbitrary Worker answers as notices and checks that whatever comes
// out keeps the rules the window relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "notices/internal.h"

using namespace tavrel;

// An error is a proper answer to arbitrary bytes, so only lists that decode accepts are held to
// the rules. A broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<std::vector<notices::Notice>> got = notices::internal::decode(body);
  if (!got.ok()) return 0;
  if (got->size() > notices::kMaxNotices) std::abort();
  for (const notices::Notice& n : *got) {
    if (n.ID.empty() || n.Title.empty() || n.Message.empty()) std::abort();
    if (RuneCount(n.Title) > notices::kTitleMaxChars || RuneCount(n.Message) > notices::kMessageMaxChars) {
      std::abort();
    }
    // Holds for any input because readLevel turns unknown levels into "info".
    if (n.Level != notices::kLevelInfo && n.Level != notices::kLevelWarning && n.Level != notices::kLevelBlocking) {
      std::abort();
    }
    if (n.Action) {
      if (n.Action->Label.empty() || RuneCount(n.Action->Label) > notices::kLabelMaxChars) std::abort();
      // A link must pass the same check that let it in, and an update must carry no URL, as
      // readAction drops the one it was sent.
      if (n.Action->Kind == notices::kActionLink) {
        if (!notices::BrannocLink(n.Action->URL)) std::abort();
      } else if (n.Action->Kind != notices::kActionUpdate || !n.Action->URL.empty()) {
        std::abort();
      }
    }
    (void)DumpJson(notices::ToJson(n));
  }
  return 0;
}
