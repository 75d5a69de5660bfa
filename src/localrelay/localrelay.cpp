/*
 * Runs a small TURN relay that clients reach over TCP and that forwards their data as UDP between
 * loopback addresses. One accept thread takes connections and gives each its own detached thread,
 * where a session loop cuts the byte stream into frames, answers STUN requests, sends client data
 * to peers and passes peer datagrams back. Session state belongs to that one thread and needs no
 * lock; the set of open connections is shared and guarded by the server's mutex. A client must
 * authenticate and allocate before it can add permissions or channels, and data flows only once
 * those exist. Closing the relay waits for the connection threads.
 */
#include "localrelay/localrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/thread.h"
#include "localrelay/stun.h"

namespace tavrel::localrelay {

Result<std::string> randomCredential() { return RandomHex(16); }

Result<Credentials> NewCredentials() {
  Credentials c;
  TAVREL_ASSIGN_OR_RETURN(c.Username, randomCredential());
  TAVREL_ASSIGN_OR_RETURN(c.Password, randomCredential());
  return c;
}

// Builds the JSON that a WebRTC client takes as its configuration. A host containing a colon is
// taken for an IPv6 literal and bracketed, so that the port stays separable: "::1" with port 3478
// gives "turn:[::1]:3478?transport=tcp", while "localhost" is used as it is.
std::string ICEConfig(std::string_view username, std::string_view password, std::string_view host,
                      int port) {
  std::string hostPort = host.find(':') != std::string_view::npos
                             ? fmt::format("[{}]:{}", host, port)
                             : fmt::format("{}:{}", host, port);
  Json server = Json::object();
  server["urls"] = Json::array({"turn:" + hostPort + "?transport=tcp"});
  server["username"] = std::string(username);
  server["credential"] = std::string(password);
  Json doc = Json::object();
  doc["iceServers"] = Json::array({std::move(server)});
  // With this policy the client uses relayed candidates only, so its media cannot take a direct
  // path around the relay.
  doc["iceTransportPolicy"] = "relay";
  return DumpJson(doc);
}

namespace {

using Steady = std::chrono::steady_clock;
using stun::Address;
using stun::Builder;
using stun::Class;
using stun::Message;

constexpr uint8_t kUDP = 17;
constexpr uint16_t kFirstChannel = 0x4000;
// RFC 8656 narrowed the channels to 0x4FFF; clients written to RFC 5766
// (coturn's among them) still pick numbers up to 0x7FFF.
constexpr uint16_t kLastChannel = 0x7FFF;
// The length field of a frame has 16 bits, so a header plus 0xFFFF bounds what the session loop
// will buffer while it waits for one frame.
constexpr size_t kMaxFrame = stun::kHeaderSize + 0xFFFF;
// Also the longest an idle connection sleeps before expire() gets another look at its timers.
constexpr int kPollMs = 1000;
// Caps one turn of peer traffic, so that a busy peer cannot keep the loop from reading the
// client's own frames.
constexpr int kDatagramsPerTurn = 64;

// The attributes a request may carry that this server understands; any
// other comprehension-required attribute is refused with 420.
bool understood(uint16_t type) {
  switch (type) {
    case stun::kUsername:
    case stun::kMessageIntegrity:
    case stun::kChannelNumber:
    case stun::kLifetime:
    case stun::kXorPeerAddress:
    case stun::kData_:
    case stun::kRealm:
    case stun::kNonce:
    case stun::kRequestedAddressFamily:
    case stun::kEvenPort:
    case stun::kRequestedTransport:
    case stun::kDontFragment:
      return true;
    default:
      // Types from 0x8000 up are comprehension-optional in STUN: a server that does not know them
      // ignores them instead of refusing the request.
      return type >= 0x8000;
  }
}

// Permissions are granted per IP address whatever the port, so the key holds the raw address bytes
// alone. The 4-byte and 16-byte forms can never be equal, which keeps the two families apart in
// one map.
std::string ipKey(const Address& a) {
  return std::string(reinterpret_cast<const char*>(a.ip.data()), a.family == AF_INET ? 4 : 16);
}

}  // namespace

// State shared by the accept thread, the connection threads and the owning Relay. Credentials,
// key, limits and listener are set before the accept thread starts and are not reassigned
// afterwards, so they are read without the lock; mu guards conns and closing. Each connection
// thread holds a shared_ptr to the server, which keeps it alive until the last of them ends.
struct Relay::Server : std::enable_shared_from_this<Relay::Server> {
  Credentials credentials;
  std::string key;
  RelayLimits limits;
  // Drawn anew for each server, so a nonce issued by another instance does not verify here.
  std::string nonceSecret = RandomHex(16);
  std::unique_ptr<TcpListener> listener;
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable idle;
  // Connections being served. An entry goes in before its thread starts and comes out when serving
  // ends, and Close() waits for the set to become empty.
  std::set<std::shared_ptr<NetConn>> conns;
  bool closing = false;

  void acceptLoop();
  void serve(std::shared_ptr<NetConn> conn);

  // Makes a nonce that needs no table of issued ones: 16 hex digits of the expiry second, then the
  // first 8 bytes of its HMAC as 16 more. An expiry at 1700000000 gives the stamp
  // "000000006553f100", followed by the digits that prove this server wrote it.
  std::string nonce() const {
    auto until = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch() + limits.nonceLifetime)
                     .count();
    std::string stamp = fmt::format("{:016x}", static_cast<uint64_t>(until));
    return stamp + HexEncode(HmacSha256(nonceSecret, stamp).substr(0, 8));
  }

  bool nonceValid(std::string_view n) const {
    if (n.size() != 32) return false;
    std::string stamp(n.substr(0, 16));
    // The MAC is checked before the stamp is parsed, so strtoull only sees text that nonce()
    // produced.
    if (!ConstantTimeEqual(HexEncode(HmacSha256(nonceSecret, stamp).substr(0, 8)), n.substr(16))) {
      return false;
    }
    uint64_t until = std::strtoull(stamp.c_str(), nullptr, 16);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Strictly greater: the nonce is already stale in the very second it names.
    return static_cast<int64_t>(until) > now;
  }
};

namespace {

// One client connection and its allocation (over TCP the connection is
// the allocation's 5-tuple, so there is at most one).
class clientSession {
 public:
  // Looks up the client's address once, for the mapped-address attribute of later answers. If the
  // lookup fails, client_ keeps its default value and the session still runs.
  clientSession(Relay::Server& server, std::shared_ptr<NetConn> conn)
      : server_(server), conn_(std::move(conn)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(conn_->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      client_ = stun::FromSockaddr(ss);
    }
  }

  void run();

 private:
  struct channel {
    Address peer;
    Steady::time_point expires;
  };
  // All that a client's allocation owns. Resetting the optional that holds it closes the UDP
  // socket and drops the permissions and channels with it.
  struct allocation {
    UniqueFd udp;
    Address relayed;
    Steady::time_point expires;
    std::map<std::string, Steady::time_point> permissions;  // by peer IP
    std::map<uint16_t, channel> channels;
  };

  // Returns false when the connection must end; a frame that is merely ignored still returns true.
  bool handleFrame(std::string_view frame);
  void handleRequest(const Message& m);
  void handleSend(const Message& m);
  void handleChannelData(std::string_view frame);
  // Passes on what peers sent, up to a batch, or every datagram waiting
  // with `all`.
  void relayFromPeers(bool all = false);
  void expire();

  // Checks the long-term credentials; on a refusal the answer is sent and
  // false returned.
  bool authenticate(const Message& m);
  void allocate(const Message& m);
  void refresh(const Message& m);
  void createPermission(const Message& m);
  void channelBind(const Message& m);

  // Starts a reply with the request's method and transaction ID, by which the client matches it to
  // what it sent.
  Builder answer(const Message& m, bool ok) const {
    return Builder(m.method, ok ? Class::Success : Class::Error, m.id);
  }
  // Sends an answer, signed when the request was authenticated.
  void send(const Message& request, Builder b, bool sign);
  void refuse(const Message& m, int code, std::string_view reason, bool sign);
  void challenge(const Message& m, int code, std::string_view reason);
  bool permitted(const Address& peer) const;
  std::chrono::seconds lifetimeOf(const Message& m) const;

  Relay::Server& server_;
  std::shared_ptr<NetConn> conn_;
  Address client_;
  std::optional<allocation> alloc_;
  // Set when a write to the client fails. The handlers return nothing, so this is how run() learns
  // that it must stop.
  bool failed_ = false;
};

// The order matters: the fingerprint covers everything before it, the integrity attribute
// included, and has to come last. It is added only for a client that sent one itself.
void clientSession::send(const Message& request, Builder b, bool sign) {
  if (sign) b.AddIntegrity(server_.key);
  if (request.Find(stun::kFingerprint) != nullptr) b.AddFingerprint();
  if (!conn_->Write(b.Bytes()).ok()) failed_ = true;
}

void clientSession::refuse(const Message& m, int code, std::string_view reason, bool sign) {
  Builder b = answer(m, false);
  b.AddError(code, reason);
  send(m, std::move(b), sign);
}

// Refuses a request but hands over the realm and a fresh nonce, which the client needs to sign its
// next try. The answer goes out unsigned, as the client has not yet proved that it knows the key.
void clientSession::challenge(const Message& m, int code, std::string_view reason) {
  Builder b = answer(m, false);
  b.AddError(code, reason);
  b.Add(stun::kRealm, kRealm);
  b.Add(stun::kNonce, server_.nonce());
  send(m, std::move(b), false);
}

bool clientSession::authenticate(const Message& m) {
  // A client's first request normally comes without integrity, because it does not know the realm
  // and nonce yet. It gets a challenge, whereas a signed request lacking one of the other
  // attributes is malformed and gets a plain 400.
  if (m.Find(stun::kMessageIntegrity) == nullptr) {
    challenge(m, 401, "Unauthorized");
    return false;
  }
  const auto* user = m.Find(stun::kUsername);
  const auto* realm = m.Find(stun::kRealm);
  const auto* nonce = m.Find(stun::kNonce);
  if (user == nullptr || realm == nullptr || nonce == nullptr) {
    refuse(m, 400, "Bad Request", false);
    return false;
  }
  // Checked ahead of the credentials, so that a client whose nonce has run out is told 438 and can
  // retry with the new one, rather than be told that its credentials are wrong.
  if (!server_.nonceValid(nonce->value)) {
    challenge(m, 438, "Stale Nonce");
    return false;
  }
  // A wrong realm, user name or signature all end in the same answer, which does not say which of
  // them failed.
  if (realm->value != kRealm || !ConstantTimeEqual(user->value, server_.credentials.Username) ||
      !stun::CheckIntegrity(m, server_.key)) {
    challenge(m, 401, "Unauthorized");
    return false;
  }
  return true;
}

// Picks the lifetime to grant. Zero is passed through, as it asks for deletion; other values are
// raised to the default and then capped at the maximum. With limits of 600 and 3600 seconds, a
// request for 60 gets 600 and one for 7200 gets 3600. A missing or undecodable attribute gets the
// default, under the same cap.
std::chrono::seconds clientSession::lifetimeOf(const Message& m) const {
  auto lifetime = server_.limits.defaultLifetime;
  if (const auto* a = m.Find(stun::kLifetime)) {
    if (auto v = stun::DecodeU32(a->value); v.ok()) {
      if (*v == 0) return std::chrono::seconds(0);
      lifetime = std::max(server_.limits.defaultLifetime, std::chrono::seconds(*v));
    }
  }
  return std::min(lifetime, server_.limits.maxLifetime);
}

void clientSession::allocate(const Message& m) {
  if (alloc_) return refuse(m, 437, "Allocation Mismatch", true);
  const auto* transport = m.Find(stun::kRequestedTransport);
  // The value is four bytes with the protocol number in the first.
  if (transport == nullptr || transport->value.size() != 4) {
    return refuse(m, 400, "Bad Request", true);
  }
  if (static_cast<uint8_t>(transport->value[0]) != kUDP) {
    return refuse(m, 442, "Unsupported Transport Protocol", true);
  }
  if (const auto* family = m.Find(stun::kRequestedAddressFamily)) {
    // 0x01 is the STUN code for IPv4, the only family the relay socket is opened for.
    if (family->value.size() != 4 || static_cast<uint8_t>(family->value[0]) != 0x01) {
      return refuse(m, 440, "Address Family not Supported", true);
    }
  }
  // The relayed transport address lives on the loopback.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The port stays zero, so the kernel picks a free one; getsockname() then reads back which it
  // was, for the relayed address in the answer.
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (!udp.valid() || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0 ||
      ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    Logf("local relay: allocate a relayed address: {}", ErrnoError().message());
    return refuse(m, 508, "Insufficient Capacity", true);
  }
  auto lifetime = lifetimeOf(m);
  // Zero means deletion in a refresh, but there is nothing to delete here, so a new allocation
  // gets the default.
  if (lifetime.count() == 0) lifetime = server_.limits.defaultLifetime;
  allocation a;
  a.udp = std::move(udp);
  a.relayed = stun::FromSockaddr(bound);
  a.expires = Steady::now() + lifetime;
  // Stored only after every check and socket call has succeeded, so a refused request leaves no
  // half-made allocation behind.
  alloc_ = std::move(a);
  Builder b = answer(m, true);
  b.AddXorAddress(stun::kXorRelayedAddress, alloc_->relayed);
  b.AddU32(stun::kLifetime, static_cast<uint32_t>(lifetime.count()));
  b.AddXorAddress(stun::kXorMappedAddress, client_);
  send(m, std::move(b), true);
}

void clientSession::refresh(const Message& m) {
  if (!alloc_) return refuse(m, 437, "Allocation Mismatch", true);
  auto lifetime = lifetimeOf(m);
  // A zero lifetime ends the allocation at once. The client still gets a success answer, with
  // lifetime 0, and may allocate again on the same connection.
  if (lifetime.count() == 0) {
    alloc_.reset();
  } else {
    alloc_->expires = Steady::now() + lifetime;
  }
  Builder b = answer(m, true);
  b.AddU32(stun::kLifetime, static_cast<uint32_t>(lifetime.count()));
  send(m, std::move(b), true);
}

// Validates every peer address before it installs any, so one bad address refuses the whole
// request and leaves the permissions as they were.
void clientSession::createPermission(const Message& m) {
  if (!alloc_) return refuse(m, 437, "Allocation Mismatch", true);
  auto peers = m.FindAll(stun::kXorPeerAddress);
  if (peers.empty()) return refuse(m, 400, "Bad Request", true);
  std::vector<Address> addresses;
  for (const auto* p : peers) {
    auto a = stun::DecodeXorAddress(p->value, m.id);
    if (!a.ok()) return refuse(m, 400, "Bad Request", true);
    // The picture relay carries the stream between loopback ends only.
    if (!a->IsLoopback()) return refuse(m, 403, "Forbidden", true);
    if (a->family != alloc_->relayed.family) {
      return refuse(m, 443, "Peer Address Family Mismatch", true);
    }
    addresses.push_back(*a);
  }
  // Datagrams that came before this request are judged by the permissions
  // they found.
  relayFromPeers(true);
  auto until = Steady::now() + server_.limits.permissionLifetime;
  // Assignment overwrites, so naming a known peer again renews its permission, and a peer listed
  // twice does no harm.
  for (const auto& a : addresses) alloc_->permissions[ipKey(a)] = until;
  send(m, answer(m, true), true);
}

// Binds a channel number to a peer, or renews the binding, so that data can travel under a 4-byte
// header instead of a full STUN message.
void clientSession::channelBind(const Message& m) {
  if (!alloc_) return refuse(m, 437, "Allocation Mismatch", true);
  const auto* number = m.Find(stun::kChannelNumber);
  const auto* peerAttr = m.Find(stun::kXorPeerAddress);
  if (number == nullptr || number->value.size() != 4 || peerAttr == nullptr) {
    return refuse(m, 400, "Bad Request", true);
  }
  // The number is big-endian in the first two bytes: 0x40 0x01 is channel 0x4001.
  uint16_t ch = static_cast<uint16_t>((static_cast<uint8_t>(number->value[0]) << 8) |
                                      static_cast<uint8_t>(number->value[1]));
  if (ch < kFirstChannel || ch > kLastChannel) return refuse(m, 400, "Bad Request", true);
  auto peer = stun::DecodeXorAddress(peerAttr->value, m.id);
  if (!peer.ok()) return refuse(m, 400, "Bad Request", true);
  if (!peer->IsLoopback()) return refuse(m, 403, "Forbidden", true);
  if (peer->family != alloc_->relayed.family) {
    return refuse(m, 443, "Peer Address Family Mismatch", true);
  }
  for (const auto& [other, c] : alloc_->channels) {
    bool samePeer = c.peer == *peer;
    // Numbers and peers must stay one to one. If both match, this is a renewal, and if neither
    // does, the entry is unrelated; a match on just one is a conflict. With 0x4000 bound to peer
    // A, both 0x4001 for A and 0x4000 for B are refused. An expired binding counts until expire()
    // removes it.
    if ((other == ch) != samePeer) return refuse(m, 400, "Bad Request", true);
  }
  relayFromPeers(true);
  auto now = Steady::now();
  alloc_->channels[ch] = channel{*peer, now + server_.limits.channelLifetime};
  // A binding grants the permission too, since relayFromPeers() drops datagrams from a peer
  // without one, even if a channel exists. The two have separate lifetimes.
  alloc_->permissions[ipKey(*peer)] = now + server_.limits.permissionLifetime;
  send(m, answer(m, true), true);
}

// Callers must have checked that alloc_ is set. The expiry is compared here as well, because
// expire() removes old entries only once per loop turn.
bool clientSession::permitted(const Address& peer) const {
  auto it = alloc_->permissions.find(ipKey(peer));
  return it != alloc_->permissions.end() && it->second > Steady::now();
}

// Handles a Send indication. Indications get no answer, so whatever is wrong with one just drops
// it. They are not authenticated either: what admits the data is a permission that an
// authenticated request installed on this same connection.
void clientSession::handleSend(const Message& m) {
  if (!alloc_) return;
  const auto* peerAttr = m.Find(stun::kXorPeerAddress);
  const auto* data = m.Find(stun::kData_);
  if (peerAttr == nullptr || data == nullptr) return;
  auto peer = stun::DecodeXorAddress(peerAttr->value, m.id);
  if (!peer.ok() || peer->family != AF_INET || !permitted(*peer)) return;
  socklen_t len = 0;
  sockaddr_storage to = stun::ToSockaddr(*peer, len);
  (void)::sendto(alloc_->udp.get(), data->value.data(), data->value.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&to), len);
}

// Relies on run() for a frame of at least 4 bytes, since the header is read without a check.
void clientSession::handleChannelData(std::string_view frame) {
  if (!alloc_) return;
  uint16_t ch =
      static_cast<uint16_t>((static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]));
  size_t length = (static_cast<uint8_t>(frame[2]) << 8) | static_cast<uint8_t>(frame[3]);
  auto it = alloc_->channels.find(ch);
  if (it == alloc_->channels.end() || it->second.expires <= Steady::now()) return;
  // The frame may be longer than its payload, and only the stated length is sent: a length of 5
  // forwards bytes 4 to 8 and leaves out anything after them.
  if (4 + length > frame.size()) return;
  socklen_t len = 0;
  sockaddr_storage to = stun::ToSockaddr(it->second.peer, len);
  (void)::sendto(alloc_->udp.get(), frame.data() + 4, length, MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&to), len);
}

void clientSession::handleRequest(const Message& m) {
  // Collects the refused types as big-endian 16-bit values, the form in which the 420 answer lists
  // them.
  std::string unknown;
  for (const auto& a : m.attributes) {
    if (!understood(a.type)) {
      unknown.push_back(static_cast<char>(a.type >> 8));
      unknown.push_back(static_cast<char>(a.type & 0xff));
    }
  }
  if (!unknown.empty()) {
    Builder b = answer(m, false);
    b.AddError(420, "Unknown Attribute");
    b.Add(stun::kUnknownAttributes, unknown);
    return send(m, std::move(b), false);
  }
  // Binding only tells the client its own address, so it is answered without credentials.
  if (m.method == stun::kBinding) {
    Builder b = answer(m, true);
    b.AddXorAddress(stun::kXorMappedAddress, client_);
    return send(m, std::move(b), false);
  }
  // Sorts out unsupported methods before authentication, so they get 400 rather than a challenge.
  // It also means that the second switch can take its default case to be ChannelBind.
  switch (m.method) {
    case stun::kAllocate:
    case stun::kRefresh:
    case stun::kCreatePermission:
    case stun::kChannelBind:
      break;
    default:
      return refuse(m, 400, "Bad Request", false);
  }
  if (!authenticate(m)) return;
  switch (m.method) {
    case stun::kAllocate:
      return allocate(m);
    case stun::kRefresh:
      return refresh(m);
    case stun::kCreatePermission:
      return createPermission(m);
    default:
      return channelBind(m);
  }
}

bool clientSession::handleFrame(std::string_view frame) {
  // The top two bits tell the kinds of frame apart: 01 marks channel data, which matches channel
  // numbers 0x4000 to 0x7FFF, while a STUN message starts with 00.
  if ((static_cast<uint8_t>(frame[0]) >> 6) == 1) {
    handleChannelData(frame);
    return true;
  }
  auto m = stun::Parse(frame);
  // Over a stream a frame that is no STUN message means the framing is
  // lost; the connection ends.
  if (!m.ok()) return false;
  // A failed fingerprint discards this one message. It did parse, so the frame boundaries still
  // hold and the connection goes on.
  if (!stun::CheckFingerprint(*m)) return true;
  if (m->cls == Class::Request) {
    handleRequest(*m);
  } else if (m->cls == Class::Indication && m->method == stun::kSend) {
    handleSend(*m);
  }
  return true;
}

void clientSession::relayFromPeers(bool all) {
  // Larger than any UDP payload, so recvfrom() does not cut a datagram short.
  char buf[65536];
  for (int i = 0; (all || i < kDatagramsPerTurn) && alloc_; ++i) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(alloc_->udp.get(), buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    // Usually this means that the socket is drained. An empty datagram returns 0 instead and is
    // passed on like the others.
    if (n < 0) return;
    Address peer = stun::FromSockaddr(from);
    if (!permitted(peer)) continue;
    std::string_view data(buf, static_cast<size_t>(n));
    std::optional<uint16_t> ch;
    for (const auto& [number, c] : alloc_->channels) {
      // channelBind() keeps to one channel per peer, so at most one entry matches. Without a live
      // one the data goes out as a Data indication that names the peer.
      if (c.peer == peer && c.expires > Steady::now()) ch = number;
    }
    std::string out;
    if (ch) {
      out = stun::ChannelData(*ch, data, true);
    } else {
      stun::TransactionID id{};
      RandomBytes(id.data(), id.size());
      Builder b(stun::kData, Class::Indication, id);
      b.AddXorAddress(stun::kXorPeerAddress, peer);
      b.Add(stun::kData_, data);
      out = b.Bytes();
    }
    if (!conn_->Write(out).ok()) {
      failed_ = true;
      return;
    }
  }
}

void clientSession::expire() {
  if (!alloc_) return;
  auto now = Steady::now();
  // When the allocation itself has run out, resetting it takes its permissions and channels along,
  // so they need no sweep of their own.
  if (alloc_->expires <= now) {
    alloc_.reset();
    return;
  }
  std::erase_if(alloc_->permissions, [&](const auto& p) { return p.second <= now; });
  std::erase_if(alloc_->channels, [&](const auto& c) { return c.second.expires <= now; });
}

// Serves the connection until the client leaves, the framing breaks or a write fails. Each turn
// waits for either socket, handles the client's complete frames, relays a batch from peers and
// then expires old state.
void clientSession::run() {
  std::string in;
  char buf[16384];
  while (!failed_) {
    pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (alloc_) fds[1].fd = alloc_->udp.get();
    int r = ::poll(fds, alloc_ ? 2 : 1, kPollMs);
    // An interrupted wait is not an error: both read steps are skipped, as r is negative, and
    // expire() still runs.
    if (r < 0 && errno != EINTR) return;
    // Hang-ups and errors are read as well, so that Read() reports them and the loop ends instead
    // of spinning on the same event.
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      auto n = conn_->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
      size_t at = 0;
      // Four bytes are enough to learn a frame's length. Suppose 50 bytes are buffered, a frame of
      // 28 and the start of one of 36: the first is handled, the second has only 22 bytes and
      // breaks the loop, and the erase below keeps those 22 for the next read.
      while (in.size() - at >= 4) {
        auto length = stun::FrameLength(std::string_view(in).substr(at));
        if (!length.ok() || *length > kMaxFrame) return;
        if (in.size() - at < *length) break;
        if (!handleFrame(std::string_view(in).substr(at, *length))) return;
        at += *length;
      }
      in.erase(0, at);
    }
    // alloc_ is tested again because a frame handled just now may have deleted or replaced the
    // allocation that was polled. If it is a new one, the non-blocking read simply finds nothing.
    if (r > 0 && alloc_ && (fds[1].revents & POLLIN) != 0) relayFromPeers();
    expire();
  }
}

}  // namespace

void Relay::Server::acceptLoop() {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn.ok()) {
      if (!Is(conn.error(), ErrListenerClosed())) {
        Logf("local relay: {}", conn.error().message());
      }
      return;
    }
    std::shared_ptr<NetConn> c = std::move(*conn);
    {
      std::lock_guard<std::mutex> lock(mu);
      // A connection over the limit is closed at once, without a STUN answer.
      if (closing || conns.size() >= limits.maxConnections) {
        c->Close();
        continue;
      }
      // Inserted before the thread starts, so that Close() cannot miss a connection whose thread
      // is only just coming up.
      conns.insert(c);
    }
    try {
      // The thread is detached, so its captures must keep both the server and the connection
      // alive.
      StartThread([self = shared_from_this(), c] { self->serve(c); }).detach();
    } catch (const std::system_error& e) {
      Logf("local relay: serve a connection: {}", e.what());
      std::lock_guard<std::mutex> lock(mu);
      // No serve() will run to remove this entry, and left in place it would make Close() wait
      // forever.
      conns.erase(c);
      c->Close();
    }
  }
}

void Relay::Server::serve(std::shared_ptr<NetConn> conn) {
  {
    // The inner scope destroys the session, and with it the UDP socket, before the connection
    // leaves the set. Once Close() sees the set empty, no session refers to the server any more.
    clientSession session(*this, conn);
    session.run();
  }
  conn->Close();
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(conn);
  idle.notify_all();
}

Result<std::unique_ptr<Relay>> Relay::Start(const std::string& listenAddress,
                                            const Credentials& credentials, RelayLimits limits) {
  if (credentials.Username.empty() || credentials.Password.empty()) {
    return Error("start the local relay: credentials are required");
  }
  if (listenAddress.find('[') != std::string::npos ||
      std::count(listenAddress.begin(), listenAddress.end(), ':') != 1) {
    return Errorf("listen for the local relay at {}: the relay listens on IPv4 only",
                  listenAddress);
  }
  auto listener = TcpListener::Listen(listenAddress);
  if (!listener.ok()) {
    return Wrapf(listener.error(), "listen for the local relay at {}", listenAddress);
  }
  auto server = std::make_shared<Server>();
  server->credentials = credentials;
  // Derived once here; every session then uses it both to check requests and to sign answers.
  server->key = stun::LongTermKey(credentials.Username, kRealm, credentials.Password);
  server->limits = limits;
  server->listener = std::move(*listener);
  try {
    // Comes after the fields above are filled in, because the new thread reads them without a
    // lock.
    server->acceptThread = StartThread([server] { server->acceptLoop(); });
  } catch (const std::system_error& e) {
    server->listener->Close();
    return Wrap(Error(e.what()), "start the local relay");
  }
  std::unique_ptr<Relay> relay(new Relay());
  relay->port_ = server->listener->Port();
  relay->server_ = std::move(server);
  return relay;
}

Relay::~Relay() { (void)Close(); }

Status Relay::Close() {
  if (!server_) return OK();
  // Taking the pointer out makes a later call, such as the destructor's after an explicit Close(),
  // return at once.
  auto server = std::move(server_);
  server->listener->Close();
  // Joined before the connections are closed: once the accept thread has ended, nothing can add to
  // the set, so the loop below reaches them all.
  if (server->acceptThread.joinable()) server->acceptThread.join();
  std::unique_lock<std::mutex> lock(server->mu);
  server->closing = true;
  for (const auto& c : server->conns) c->Close();
  // The wait releases mu, which serve() needs in order to erase its entry and signal. It returns
  // when the last connection has gone.
  server->idle.wait(lock, [&] { return server->conns.empty(); });
  return OK();
}

}  // namespace tavrel::localrelay
