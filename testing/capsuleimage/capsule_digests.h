// The digests and the encoding the test capsule needs (blob names, the
// WebSocket handshake), on POSIX alone.
#pragma once

#include <string>

namespace capsule {

// Hex SHA-256 of `bytes`.
std::string Sha256Hex(const std::string& bytes);
// The SHA-1 digest of `bytes` (20 bytes), and Base64 with padding.
std::string Sha1(const std::string& bytes);
std::string Base64(const std::string& bytes);

}  // namespace capsule
