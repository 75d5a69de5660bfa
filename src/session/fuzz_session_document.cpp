// Feeds arbitrary bytes to the session document reader as the project copy
// would be read, and through a local edit and delete of the free-form
// document: nothing may crash, and whatever an edit writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/captured_states.h"
#include "session/captured_states_internal.h"

using namespace tavrel;
using namespace tavrel::session;

namespace {

void mustReadBack(const Json& doc) {
  std::string written = encodeProjectSessionDocument(doc);
  Result<Json> again = decodeProjectSessionDocumentJSON(written, "fuzz");
  if (!again.ok() || encodeProjectSessionDocument(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<SessionDocument> record = decodeProjectSessionDocument(bytes, "/work/session-document.json");
  std::string firstID;
  if (record.ok()) {
    (void)EncodeJson(*record, 2);
    if (!record->Captures.empty()) firstID = record->Captures.front().ID;
    for (const auto& c : record->Captures) (void)c.hasPromotedScreenshot();
  }
  Result<Json> doc = decodeProjectSessionDocumentJSON(bytes, "/work/session-document.json");
  if (!doc.ok()) return 0;
  const std::string stamp = "2026-01-01T00:00:00.5Z";
  for (const std::string& id : {firstID, std::string("a")}) {
    Json edited = *doc;
    SessionCaptureMetadataUpdate update{"title", "", true, 3};
    if (editCaptureMetadata(edited, id, update, stamp).ok()) mustReadBack(edited);
    Json trimmed = *doc;
    if (deleteCapture(trimmed, id, stamp).ok()) mustReadBack(trimmed);
  }
  return 0;
}
