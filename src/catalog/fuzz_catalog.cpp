// Feeds arbitrary bytes to the catalog-file reader, then runs every pure
// operation on what it read; what is written must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "catalog/catalog.h"

namespace cat = tavrel::catalog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  cat::Catalog c;
  if (!tavrel::DecodeJson(text, c).ok()) return 0;
  (void)c.Validate();
  for (const auto& capsule : c.Capsules) {
    (void)cat::RuntimeVersionCompatible(capsule.MinimumRuntime, "1.0.0");
    if (capsule.RuntimeInstalled) (void)capsule.RuntimeInstalled->Validate();
    (void)c.RouteFile(capsule.ID);
    (void)c.Require(capsule.ID);
    (void)c.WithImageRegistry(capsule.Image);
  }
  cat::Catalog fitted = c.ForHost(cat::HostPlatform{"linux/arm64", true});
  if (fitted.Capsules.size() != c.Capsules.size()) __builtin_trap();

  cat::Catalog back;
  if (!tavrel::DecodeJson(tavrel::EncodeJson(c), back).ok()) __builtin_trap();
  if (!(back == c)) __builtin_trap();
  return 0;
}
