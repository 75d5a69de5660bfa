// Hashes, MACs, encodings and Ed25519 keys (OpenSSL 3 underneath).
//
// Digests and MACs are returned as raw bytes in a std::string; use HexEncode
// (or the *Hex helpers) for the lower-case hex form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto_random.h"
#include "base/error.h"

namespace tavrel {

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  void Update(const void* data, size_t n);
  // The 32-byte digest of everything given so far; the hash starts over.
  std::string Sum();
  std::string HexSum();  // 64 lower-case hex digits

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Sum(std::string_view data);  // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 hex digits
// The hex SHA-256 of a file's contents, read in blocks.
// Errors: "open %s: ...", "read %s: ...".
Result<std::string> Sha256FileHex(const std::string& path);
// The same for an open file, read from its current offset to its end;
// a read failure is "read <name>: ...".
Result<std::string> Sha256FdHex(int fd, const std::string& name);

std::string HmacSha256(std::string_view key, std::string_view data);  // 32 raw bytes
// For protocols that still ask for them; never for new integrity checks.
std::string Md5Sum(std::string_view data);   // 16 raw bytes
std::string Sha1Sum(std::string_view data);  // 20 raw bytes
std::string HmacSha1(std::string_view key, std::string_view data);  // 20 raw bytes

// Lower-case hex; decoding takes either case and fails on an odd length
// or a non-hex character ("invalid hex text").
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// The four base64 forms of Go's encoding/base64.
enum class Base64 {
  Std,     // "+/" with "=" padding
  RawStd,  // "+/" without padding
  Url,     // "-_" with "=" padding
  RawUrl,  // "-_" without padding
};
std::string Base64Encode(std::string_view bytes, Base64 form = Base64::Std);
// As Go decodes: only the form's alphabet, padding exactly as the form has
// it; line feeds and carriage returns are skipped. Error: "invalid base64
// text".
Result<std::string> Base64Decode(std::string_view text, Base64 form = Base64::Std);

// Equal contents, compared in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// An Ed25519 key pair: the 32-byte private seed and the 32-byte public key.
struct Ed25519Key {
  std::string seed;
  std::string publicKey;
};

// A new key pair from the system's secure random source.
Result<Ed25519Key> GenerateEd25519();
// The pair for a given 32-byte seed (for tests and reloading).
Result<Ed25519Key> Ed25519FromSeed(std::string_view seed);
// A 64-byte signature of `message`.
Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message);
bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// The unencrypted OpenSSH private key file ("-----BEGIN OPENSSH PRIVATE
// KEY-----" armour, lines of 70 base64 characters, final line feed), as
// ssh-keygen writes it, with `comment` as the key comment.
std::string MarshalOpenSshPrivateKey(const Ed25519Key& key, std::string_view comment);
// Reads such a file back (unencrypted Ed25519 keys only); the comment goes
// to `comment` when given. Errors start "parse OpenSSH private key: ".
Result<Ed25519Key> ParseOpenSshPrivateKey(std::string_view pem, std::string* comment = nullptr);
// The public key as one authorized_keys line: "ssh-ed25519 AAAA...", then
// " " and the comment when one is given, then a line feed.
std::string MarshalAuthorizedKey(std::string_view publicKey, std::string_view comment = "");
// The SSH wire blob of the public key (string "ssh-ed25519", string key).
std::string SshPublicKeyBlob(std::string_view publicKey);

}  // namespace tavrel
