// Feeds arbitrary bytes to the strict release-catalog reader (both schema
// versions), the validation rules, the release-provenance pin and the
// runtime-installed files list. The strict reader must agree with the plain
// JSON reader: one value, with nothing but white space after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto.h"
#include "releasecatalog/document.h"
#include "releasecatalog/runtime_installed.h"
#include "releasecatalog/strict_json.h"

namespace rc = tavrel::releasecatalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The plain reader stops at a NUL byte and ignores what follows it, so
  // the two agree only on texts without one; the strict reader refuses
  // whatever follows the value.
  tavrel::Result<tavrel::Json> strict = rc::parseStrict(text);
  if (text.find('\0') == std::string_view::npos) {
    tavrel::Result<tavrel::Json> plain = tavrel::ParseJson(text);
    if (strict.ok() != plain.ok()) __builtin_trap();
    if (strict.ok() && !(*strict == *plain)) __builtin_trap();
  } else if (strict.ok()) {
    __builtin_trap();
  }

  rc::Document v1;
  if (rc::DecodeDocument(text, v1).ok()) {
    (void)v1.Validate();
    (void)v1.RuntimeInstalledFilesPin();
  }
  rc::DocumentV2 v2;
  if (rc::DecodeDocument(text, v2).ok()) (void)v2.Validate();

  rc::RuntimeInstalledFilesPin pin{"list.json", std::string(rc::kRuntimeInstalledFilesKind),
                                   tavrel::Sha256Hex(text), static_cast<int64_t>(size)};
  (void)rc::ParseRuntimeInstalledFiles(text, pin);
  return 0;
}
