// Feeds arbitrary bytes to the STUN reader the picture relay runs on what
// its clients send: framing, parsing, integrity, fingerprint and addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "localrelay/stun.h"

using namespace tavrel::localrelay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() >= 4) (void)stun::FrameLength(in);
  auto m = stun::Parse(in);
  if (!m.ok()) return 0;
  (void)stun::CheckIntegrity(*m, stun::LongTermKey("user", "tavrel", "pass"));
  (void)stun::CheckFingerprint(*m);
  for (const auto& a : m->attributes) {
    (void)stun::DecodeXorAddress(a.value, m->id);
    (void)stun::DecodeU32(a.value);
    (void)stun::DecodeError(a.value);
  }
  return 0;
}
