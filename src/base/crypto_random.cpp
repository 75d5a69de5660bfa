#include "base/crypto_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tavrel {

void RandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

uint32_t RandomUint32() {
  uint32_t v;
  RandomBytes(&v, sizeof v);
  return v;
}

uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes(&v, sizeof v);
  return v;
}

std::string RandomHex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string raw(n, '\0');
  RandomBytes(raw.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace tavrel
