/*
 * Reads and writes STUN messages and ChannelData frames as big-endian byte strings. FrameLength
 * tells how many bytes of a stream make up the next frame, and Parse splits one whole message into
 * attributes while keeping its raw bytes, since the integrity and fingerprint checks work on the
 * encoding. In the other direction a Builder appends to one buffer and brings the header's length
 * up to date after each attribute. Integrity and fingerprint cover the bytes before them under a
 * length that already counts them, so they are added last, in that order.
 */
#include "localrelay/stun.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>

#include "base/crypto.h"

namespace tavrel::localrelay::stun {

namespace {

// Mixed into the CRC-32 by both AddFingerprint and CheckFingerprint; the two must agree on it.
constexpr uint32_t kFingerprintXor = 0x5354554e;

// The bytes go through uint8_t first because char may be signed, and a sign-extended 0x80 would
// set the upper bits of the result. There is no bounds check here: the caller makes sure that `at
// + 1` lies inside `s`.
uint16_t get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

uint32_t get32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(get16(s, at)) << 16) | get16(s, at + 2);
}

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v & 0xffff));
}

void set16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xff);
}

// Rounds up to the next multiple of 4: 5 becomes 8, while 0 and 8 stay as they are.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

uint32_t crc(std::string_view data) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

// The result points into `attributes`, so it is valid only while the message lives and that vector
// is unchanged. With duplicates the first one wins; FindAll gives them all, in message order.
const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::vector<const Attribute*> Message::FindAll(uint16_t type) const {
  std::vector<const Attribute*> out;
  for (const auto& a : attributes) {
    if (a.type == type) out.push_back(&a);
  }
  return out;
}

// For IPv4 the whole 127.x.x.x block counts, for IPv6 just ::1, which is fifteen zero bytes and
// then a 1.
bool Address::IsLoopback() const {
  if (family == AF_INET) return ip[0] == 127;
  if (family == AF_INET6) {
    for (size_t i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

std::string Address::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, ip.data(), text, sizeof text);
  // The brackets keep the colon before the port apart from the colons of the address.
  if (family == AF_INET6) return fmt::format("[{}]:{}", text, port);
  return fmt::format("{}:{}", text, port);
}

// Only the first 4 bytes count for IPv4, so whatever the rest of the 16-byte array holds cannot
// make equal addresses differ.
bool Address::SameIP(const Address& o) const {
  if (family != o.family) return false;
  size_t n = family == AF_INET ? 4 : 16;
  return std::memcmp(ip.data(), o.ip.data(), n) == 0;
}

bool Address::operator==(const Address& o) const { return SameIP(o) && port == o.port; }

// Converts the port to host order. Any family other than the two handled leaves the default
// Address: IPv4, all zero, port 0.
Address FromSockaddr(const sockaddr_storage& ss) {
  Address a;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    a.family = AF_INET;
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.family = AF_INET6;
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

// Sets `len` to the size of the concrete structure, not of the larger storage. Every family but
// AF_INET is written as IPv6; the fields not set here stay zero.
sockaddr_storage ToSockaddr(const Address& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (a.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, a.ip.data(), 4);
    in->sin_port = htons(a.port);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, a.ip.data(), 16);
    in6->sin6_port = htons(a.port);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// The two length fields count differently: STUN leaves out its 20-byte header, ChannelData its
// 4-byte head and the padding. So 00 01 00 08 gives 20 + 8 = 28, and 40 00 00 05 gives 4 + 5 = 9,
// padded to 12.
Result<size_t> FrameLength(std::string_view head) {
  if (head.size() < 4) return Error("a frame head needs 4 bytes");
  uint8_t top = static_cast<uint8_t>(head[0]) >> 6;
  uint16_t length = get16(head, 2);
  if (top == 0) return kHeaderSize + length;
  if (top == 1) return padded(4 + length);
  return Error("neither a STUN message nor ChannelData");
}

Result<Message> Parse(std::string_view data) {
  if (data.size() < kHeaderSize) return Error("STUN message shorter than its header");
  uint16_t type = get16(data, 0);
  if ((type & 0xC000) != 0) return Error("not a STUN message");
  uint16_t length = get16(data, 2);
  if (get32(data, 4) != kMagicCookie) return Error("STUN message without the magic cookie");
  // `data` must be exactly one message: bytes left over at the end are refused just like a cut
  // one.
  if (length % 4 != 0 || kHeaderSize + length != data.size()) {
    return Error("STUN message length does not match");
  }
  Message m;
  // The two class bits sit at positions 4 and 8 and split the method into groups of 4, 3 and 5
  // bits, which are shifted back together here. Type 0x0119 gives method 0x009 and class 0x110.
  m.method =
      static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<Class>(type & 0x0110);
  std::memcpy(m.id.data(), data.data() + 8, 12);
  size_t at = kHeaderSize;
  while (at < data.size()) {
    if (data.size() - at < 4) return Error("STUN attribute header cut short");
    uint16_t atype = get16(data, at);
    uint16_t alen = get16(data, at + 2);
    // Value and padding must both fit in what is left. This keeps `at` from passing the end, so
    // the subtractions in this loop cannot wrap around. The stored value leaves the padding out.
    if (data.size() - at - 4 < padded(alen)) return Error("STUN attribute cut short");
    m.attributes.push_back({atype, std::string(data.substr(at + 4, alen))});
    at += 4 + padded(alen);
  }
  m.raw = std::string(data);
  return m;
}

// Spreads the method around the class bits, the reverse of the step in Parse, and writes the
// 20-byte header. The length starts at 0, which is right for a message without attributes.
Builder::Builder(uint16_t method, Class cls, const TransactionID& id) : id_(id) {
  uint16_t type = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                        ((method & 0x0F80) << 2) | static_cast<uint16_t>(cls));
  put16(buf_, type);
  put16(buf_, 0);
  put32(buf_, kMagicCookie);
  buf_.append(reinterpret_cast<const char*>(id.data()), id.size());
}

void Builder::setLength() { set16(buf_, 2, static_cast<uint16_t>(buf_.size() - kHeaderSize)); }

// The attribute's own length is that of the bare value, while the header's length includes the
// padding: a 3-byte value is recorded as 3 but adds 4 + 4 = 8 to the message. The value has to fit
// the 16-bit field.
Builder& Builder::Add(uint16_t type, std::string_view value) {
  put16(buf_, type);
  put16(buf_, static_cast<uint16_t>(value.size()));
  buf_.append(value);
  buf_.append(padded(value.size()) - value.size(), '\0');
  setLength();
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t value) {
  std::string v;
  put32(v, value);
  return Add(type, v);
}

// The value is a zero byte, the family code, the port and the address, the last two XORed with the
// cookie. Port 4242 (0x1092) becomes 0x1092 ^ 0x2112 = 0x3180. An IPv6 address runs past the 4
// cookie bytes into the transaction ID, so it can be read back only with the same ID.
Builder& Builder::AddXorAddress(uint16_t type, const Address& a) {
  std::string v;
  v.push_back(0);
  v.push_back(a.family == AF_INET ? 0x01 : 0x02);
  put16(v, static_cast<uint16_t>(a.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, id_.data(), 12);
  size_t n = a.family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<char>(a.ip[i] ^ mask[i]));
  return Add(type, v);
}

// The code is stored as hundreds and remainder, so 403 becomes the bytes 4 and 3.
Builder& Builder::AddError(int code, std::string_view reason) {
  std::string v;
  v.push_back(0);
  v.push_back(0);
  v.push_back(static_cast<char>(code / 100));
  v.push_back(static_cast<char>(code % 100));
  v.append(reason);
  return Add(kErrorCode, v);
}

Builder& Builder::AddIntegrity(std::string_view key) {
  // The length covers the integrity attribute itself while it is computed.
  set16(buf_, 2, static_cast<uint16_t>(buf_.size() - kHeaderSize + 24));
  std::string mac = HmacSha1(key, buf_);
  return Add(kMessageIntegrity, mac);
}

Builder& Builder::AddFingerprint() {
  // 8 is the attribute header plus the 4-byte CRC. The CRC is taken over the buffer before AddU32
  // appends to it.
  set16(buf_, 2, static_cast<uint16_t>(buf_.size() - kHeaderSize + 8));
  return AddU32(kFingerprint, crc(buf_) ^ kFingerprintXor);
}

Result<Address> DecodeXorAddress(std::string_view value, const TransactionID& id) {
  if (value.size() < 4) return Error("address attribute too short");
  Address a;
  uint8_t family = static_cast<uint8_t>(value[1]);
  size_t n = 0;
  if (family == 0x01) {
    a.family = AF_INET;
    n = 4;
  } else if (family == 0x02) {
    a.family = AF_INET6;
    n = 16;
  } else {
    return Error("unknown address family");
  }
  // The family fixes the size: 8 bytes for IPv4, 20 for IPv6. An exact match keeps the loop below
  // inside `value`.
  if (value.size() != 4 + n) return Error("address attribute has the wrong length");
  a.port = static_cast<uint16_t>(get16(value, 2) ^ (kMagicCookie >> 16));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, id.data(), 12);
  for (size_t i = 0; i < n; ++i) a.ip[i] = static_cast<uint8_t>(value[4 + i]) ^ mask[i];
  return a;
}

Result<uint32_t> DecodeU32(std::string_view value) {
  if (value.size() != 4) return Error("attribute must hold 4 bytes");
  return get32(value, 0);
}

Result<std::pair<int, std::string>> DecodeError(std::string_view value) {
  if (value.size() < 4) return Error("ERROR-CODE too short");
  // Only the low three bits of the third byte hold the hundreds; the bits above them are masked
  // off.
  int code = (static_cast<uint8_t>(value[2]) & 0x07) * 100 + static_cast<uint8_t>(value[3]);
  return std::make_pair(code, std::string(value.substr(4)));
}

bool CheckIntegrity(const Message& m, std::string_view key) {
  // Find the attribute's offset in the raw message.
  const std::string& raw = m.raw;
  size_t at = kHeaderSize;
  while (at + 4 <= raw.size()) {
    uint16_t atype = get16(raw, at);
    uint16_t alen = get16(raw, at + 2);
    if (atype == kMessageIntegrity) {
      if (alen != 20 || at + 24 > raw.size()) return false;
      std::string covered = raw.substr(0, at);
      // A fingerprint added after the MAC has raised the header's length by 8. The copy gets back
      // the length that was in place when the MAC was computed, ending with this attribute;
      // without that, messages carrying both would fail.
      set16(covered, 2, static_cast<uint16_t>(at + 24 - kHeaderSize));
      std::string want = HmacSha1(key, covered);
      return ConstantTimeEqual(want, std::string_view(raw).substr(at + 4, 20));
    }
    at += 4 + padded(alen);
  }
  return false;
}

// The fingerprint is looked for only as the last attribute. Being 4 + 4 bytes long, it starts 8
// bytes before the end, and the CRC covers everything ahead of it with the header's length as
// received.
bool CheckFingerprint(const Message& m) {
  if (m.attributes.empty() || m.attributes.back().type != kFingerprint) return true;
  const std::string& raw = m.raw;
  if (m.attributes.back().value.size() != 4) return false;
  size_t at = raw.size() - 8;
  return (crc(std::string_view(raw).substr(0, at)) ^ kFingerprintXor) == get32(raw, at + 4);
}

std::string LongTermKey(std::string_view username, std::string_view realm,
                        std::string_view password) {
  std::string text;
  text.append(username).append(":").append(realm).append(":").append(password);
  return Md5Sum(text);
}

// The length field holds the bare data size even when padding follows. "abcde" gives 4 + 5 = 9
// bytes, or 12 with `pad`, the figure FrameLength works out for the same head.
std::string ChannelData(uint16_t channel, std::string_view data, bool pad) {
  std::string out;
  put16(out, channel);
  put16(out, static_cast<uint16_t>(data.size()));
  out.append(data);
  if (pad) out.append(padded(out.size()) - out.size(), '\0');
  return out;
}

}  // namespace tavrel::localrelay::stun
