#include "base/crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs.h"

namespace tavrel {

// ---- SHA-256 and friends ----

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      // Only an out-of-memory machine gets here; nothing sensible remains.
      std::abort();
    }
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256::Update(const void* data, size_t n) {
  if (n > 0) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Sha256::HexSum() { return HexEncode(Sum()); }

namespace {
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string Sha256Sum(std::string_view data) { return digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Sum(data)); }
std::string Md5Sum(std::string_view data) { return digest(EVP_md5(), data); }
std::string Sha1Sum(std::string_view data) { return digest(EVP_sha1(), data); }

Result<std::string> Sha256FdHex(int fd, const std::string& name) {
  Sha256 h;
  Status read = ReadFdTo(fd, [&h](std::string_view block) {
    h.Update(block.data(), block.size());
    return OK();
  });
  if (!read.ok()) return Wrapf(read.error(), "read {}", name);
  return h.HexSum();
}

Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrapf(ErrnoError(), "open {}", path);
  UniqueFd guard(fd);
  return Sha256FdHex(fd, path);
}

namespace {
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const char kEmpty = 0;
  const char* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  return hmac(EVP_sha256(), key, data);
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  return hmac(EVP_sha1(), key, data);
}

// ---- hex and base64 ----

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("invalid hex text");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex text");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

namespace {
const char* alphabet(Base64 form) {
  return (form == Base64::Std || form == Base64::RawStd)
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}
bool padded(Base64 form) { return form == Base64::Std || form == Base64::Url; }
}  // namespace

std::string Base64Encode(std::string_view bytes, Base64 form) {
  const char* a = alphabet(form);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (rest == 2) out += a[v >> 6 & 63];
    if (padded(form)) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view input, Base64 form) {
  const Error bad("invalid base64 text");
  std::string kept;
  if (input.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : input) {
      if (c != '\r' && c != '\n') kept += c;
    }
    input = kept;
  }
  std::string_view text = input;
  int value[256];
  for (int& v : value) v = -1;
  const char* a = alphabet(form);
  for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(a[k])] = k;

  size_t pad = 0;
  if (padded(form)) {
    if (text.size() % 4 != 0) return bad;
    while (pad < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++pad;
    }
  }
  if (text.size() % 4 == 1) return bad;
  if (padded(form) && pad != (4 - text.size() % 4) % 4) return bad;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) return bad;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Ed25519 ----

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> pkeyFromSeed(std::string_view seed) {
  if (seed.size() != 32) return Error("an Ed25519 seed has 32 bytes");
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(seed.data()), 32));
  if (!p) return Error("load the Ed25519 key");
  return p;
}

}  // namespace

Result<Ed25519Key> Ed25519FromSeed(std::string_view seed) {
  TAVREL_ASSIGN_OR_RETURN(Pkey p, pkeyFromSeed(seed));
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(p.get(), pub, &len) != 1 || len != 32) {
    return Error("derive the Ed25519 public key");
  }
  return Ed25519Key{std::string(seed), std::string(reinterpret_cast<char*>(pub), len)};
}

Result<Ed25519Key> GenerateEd25519() {
  std::string seed(32, '\0');
  RandomBytes(seed.data(), seed.size());
  auto key = Ed25519FromSeed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<std::string> Ed25519Sign(const Ed25519Key& key, std::string_view message) {
  TAVREL_ASSIGN_OR_RETURN(Pkey p, pkeyFromSeed(key.seed));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return Error("sign with Ed25519: out of memory");
  unsigned char sig[64];
  size_t len = sizeof sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, p.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return Error("sign with Ed25519");
  return std::string(reinterpret_cast<char*>(sig), len);
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
  if (!p) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, p.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- OpenSSH encoding ----

namespace {

constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";

void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads SSH wire values from the front of a buffer.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : b_(b) {}
  bool U32(uint32_t& v) {
    if (b_.size() < 4) return false;
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b_[k])); };
    v = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
    b_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n = 0;
    if (!U32(n) || b_.size() < n) return false;
    s = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return b_; }

 private:
  std::string_view b_;
};

}  // namespace

std::string SshPublicKeyBlob(std::string_view publicKey) {
  std::string blob;
  putString(blob, kKeyType);
  putString(blob, publicKey);
  return blob;
}

std::string MarshalAuthorizedKey(std::string_view publicKey, std::string_view comment) {
  std::string line(kKeyType);
  line += ' ';
  line += Base64Encode(SshPublicKeyBlob(publicKey));
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  line += '\n';
  return line;
}

std::string MarshalOpenSshPrivateKey(const Ed25519Key& key, std::string_view comment) {
  uint32_t check = RandomUint32();
  std::string priv;
  putU32(priv, check);
  putU32(priv, check);
  putString(priv, kKeyType);
  putString(priv, key.publicKey);
  putString(priv, key.seed + key.publicKey);
  putString(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string body(kMagic);
  putString(body, "none");  // cipher
  putString(body, "none");  // key derivation
  putString(body, "");      // key derivation options
  putU32(body, 1);          // number of keys
  putString(body, SshPublicKeyBlob(key.publicKey));
  putString(body, priv);
  OPENSSL_cleanse(priv.data(), priv.size());

  std::string b64 = Base64Encode(body);
  OPENSSL_cleanse(body.data(), body.size());
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

Result<Ed25519Key> ParseOpenSshPrivateKey(std::string_view pem, std::string* comment) {
  auto fail = [](std::string_view why) { return Errorf("parse OpenSSH private key: {}", why); };
  size_t begin = pem.find(kBegin);
  size_t end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return fail("no OPENSSH PRIVATE KEY block");
  }
  std::string b64;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto body = Base64Decode(b64);
  if (!body.ok()) return fail("bad base64");
  std::string_view b = *body;
  if (b.substr(0, kMagic.size()) != kMagic) return fail("not an openssh-key-v1 key");
  WireReader r(b.substr(kMagic.size()));
  std::string_view cipher, kdf, kdfOptions, pubBlob, priv;
  uint32_t count = 0;
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdfOptions) || !r.U32(count) ||
      !r.String(pubBlob) || !r.String(priv)) {
    return fail("truncated");
  }
  if (cipher != "none" || kdf != "none") return fail("the key is encrypted");
  if (count != 1) return fail("expected exactly one key");

  WireReader p(priv);
  uint32_t check1 = 0, check2 = 0;
  std::string_view type, pub, secret, note;
  if (!p.U32(check1) || !p.U32(check2) || !p.String(type) || !p.String(pub) ||
      !p.String(secret) || !p.String(note)) {
    return fail("truncated private section");
  }
  if (check1 != check2) return fail("check numbers differ");
  if (type != kKeyType) return fail("not an Ed25519 key");
  if (pub.size() != 32 || secret.size() != 64 || secret.substr(32) != pub) {
    return fail("malformed Ed25519 key");
  }
  std::string_view padding = p.rest();
  for (size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) return fail("bad padding");
  }
  if (pubBlob != SshPublicKeyBlob(pub)) return fail("public key does not match");
  TAVREL_ASSIGN_OR_RETURN(Ed25519Key key, Ed25519FromSeed(secret.substr(0, 32)));
  if (key.publicKey != pub) return fail("public key does not match the private key");
  if (comment != nullptr) *comment = std::string(note);
  return key;
}

}  // namespace tavrel
