// Small helpers for tests that drive relay connections by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "base/net_conn.h"

namespace tavrel::sessiongate::testing {

// Reads until `n` bytes have come, the stream ends or 5 s pass.
inline std::string readUpTo(NetConn& conn, size_t n) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string out;
  char chunk[1024];
  while (out.size() < n) {
    auto got = conn.Read(chunk, std::min(sizeof chunk, n - out.size()));
    if (!got.ok() || *got == 0) break;
    out.append(chunk, *got);
  }
  conn.SetReadDeadline(std::nullopt);
  return out;
}

// True when the peer ends (or resets) the stream within 5 s, before any
// byte comes.
inline bool streamEnds(NetConn& conn) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  char c;
  auto got = conn.Read(&c, 1);
  return got.ok() ? *got == 0 : !Is(got.error(), ErrReadTimeout());
}

}  // namespace tavrel::sessiongate::testing
