// STUN messages (RFC 8489) with the TURN methods and attributes (RFC 8656),
// as the picture relay reads and writes them.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::localrelay::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

// Methods.
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;

enum class Class : uint16_t { Request = 0x000, Indication = 0x010, Success = 0x100, Error = 0x110 };

// Attributes.
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData_ = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  std::string value;
};

struct Message {
  uint16_t method = 0;
  Class cls = Class::Request;
  TransactionID id{};
  std::vector<Attribute> attributes;
  // The encoded message as read (Parse), for the integrity check.
  std::string raw;

  const Attribute* Find(uint16_t type) const;
  std::vector<const Attribute*> FindAll(uint16_t type) const;
};

// A transport address, IPv4 or IPv6, in host terms.
struct Address {
  int family = AF_INET;          // AF_INET or AF_INET6
  std::array<uint8_t, 16> ip{};  // first 4 bytes for IPv4
  uint16_t port = 0;

  bool IsLoopback() const;
  std::string String() const;  // "127.0.0.1:3478", "[::1]:3478"
  bool operator==(const Address& o) const;
  bool SameIP(const Address& o) const;
};

Address FromSockaddr(const sockaddr_storage& ss);
sockaddr_storage ToSockaddr(const Address& a, socklen_t& len);

// The length of the frame that begins `head` on a TCP stream: a STUN
// message (first two bits 00) or ChannelData (01, padded to 4 bytes).
// Needs at least 4 bytes; an error for any other first bits.
Result<size_t> FrameLength(std::string_view head);

// Parses one whole STUN message. Checks the header, the magic cookie, the
// length and the attribute layout.
Result<Message> Parse(std::string_view data);

// Builds messages attribute by attribute.
class Builder {
 public:
  Builder(uint16_t method, Class cls, const TransactionID& id);
  Builder& Add(uint16_t type, std::string_view value);
  Builder& AddU32(uint16_t type, uint32_t value);
  Builder& AddXorAddress(uint16_t type, const Address& a);
  Builder& AddError(int code, std::string_view reason);
  // MESSAGE-INTEGRITY (HMAC-SHA1 with `key`); the last attribute but
  // FINGERPRINT.
  Builder& AddIntegrity(std::string_view key);
  Builder& AddFingerprint();
  std::string Bytes() const { return buf_; }

 private:
  void setLength();
  std::string buf_;
  TransactionID id_;
};

// Attribute values.
Result<Address> DecodeXorAddress(std::string_view value, const TransactionID& id);
Result<uint32_t> DecodeU32(std::string_view value);
// ERROR-CODE as (code, reason).
Result<std::pair<int, std::string>> DecodeError(std::string_view value);

// Checks MESSAGE-INTEGRITY of a parsed message with `key`. False when the
// attribute is missing or does not match.
bool CheckIntegrity(const Message& m, std::string_view key);
// Checks FINGERPRINT when present; true without one.
bool CheckFingerprint(const Message& m);

// The long-term credential key: MD5(username ":" realm ":" password).
std::string LongTermKey(std::string_view username, std::string_view realm,
                        std::string_view password);

// A ChannelData frame; over TCP it is padded to a multiple of 4 bytes.
std::string ChannelData(uint16_t channel, std::string_view data, bool pad);

}  // namespace tavrel::localrelay::stun
