/*
 * Drives a relay running in the same process over real loopback sockets and checks its answers as
 * they appear on the wire. The fixture starts a relay on a port the system picks and derives one
 * signing key from fixed credentials. A small TCP client builds and sends the requests, and a UDP
 * socket plays the far peer. Order matters within a test: the client must be challenged before it
 * can sign, since signed requests carry the realm and nonce from that answer, and it needs an
 * allocation before permissions, channels or data. The last suite gives both roles to coturn's
 * programs instead.
 */
#include "localrelay/localrelay.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "base/net_conn.h"
#include "base/process.h"
#include "localrelay/stun.h"

namespace tavrel::localrelay {
namespace {

using stun::Address;
using stun::Builder;
using stun::Class;
using stun::Message;

TEST(ICEConfigTest, CompactRelayOnlyDocument) {
  // The whole text is compared, so key order and the absence of spaces count as well as the
  // values.
  EXPECT_EQ(ICEConfig("user1", "pass1", "127.0.0.1", 40000),
            R"({"iceServers":[{"urls":["turn:127.0.0.1:40000?transport=tcp"],)"
            R"("username":"user1","credential":"pass1"}],"iceTransportPolicy":"relay"})");
  auto v6 = ParseJson(ICEConfig("u", "p", "::1", 40000));
  ASSERT_TRUE(v6.ok());
  // Without the brackets the port could not be told from the colons of "::1".
  EXPECT_EQ((*v6)["iceServers"][0]["urls"][0], "turn:[::1]:40000?transport=tcp");
}

TEST(CredentialsTest, FreshHexPairs) {
  auto a = NewCredentials();
  auto b = NewCredentials();
  ASSERT_TRUE(a.ok() && b.ok());
  // regex_match must cover the whole string, so a longer or shorter value fails too.
  const std::regex hex32("[0-9a-f]{32}");
  for (const auto* c : {&*a, &*b}) {
    EXPECT_TRUE(std::regex_match(c->Username, hex32)) << c->Username;
    EXPECT_TRUE(std::regex_match(c->Password, hex32)) << c->Password;
  }
  // Each value holds 128 random bits, so two equal ones would mean reused randomness, not chance.
  EXPECT_NE(a->Username, a->Password);
  EXPECT_NE(a->Username, b->Username);
  EXPECT_NE(a->Password, b->Password);
}

TEST(RelayStartTest, RefusesBadSettings) {
  // Missing credentials are refused before any listening: the address in
  // use does not matter.
  auto busy = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  std::string taken = (*busy)->Address();
  for (const Credentials& c : {Credentials{"user", ""}, Credentials{"", "pass"}}) {
    auto r = Relay::Start(taken, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "start the local relay: credentials are required");
  }
  // With both credentials present the same address now gets as far as the listen, which fails
  // because `busy` still holds the port.
  auto inUse = Relay::Start(taken, {"user", "pass"});
  ASSERT_FALSE(inUse.ok());
  EXPECT_THAT(inUse.error().message(),
              ::testing::StartsWith("listen for the local relay at " + taken + ": "));
  // Port 0 can't be in use, so the refusal here comes from the address family alone.
  auto v6 = Relay::Start("[::1]:0", {"user", "pass"});
  ASSERT_FALSE(v6.ok());
  EXPECT_THAT(v6.error().message(), ::testing::HasSubstr("IPv4 only"));
}

// A UDP socket on the loopback standing in for the far peer.
class udpPeer {
 public:
  udpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // The zeroed port makes bind choose a free one, and getsockname below reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = stun::FromSockaddr(ss);
  }
  const Address& address() const { return address_; }
  void sendTo(const Address& to, std::string_view data) {
    socklen_t len = 0;
    sockaddr_storage ss = stun::ToSockaddr(to, len);
    ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // One datagram within 5 s, or "" (with its source).
  std::string receive(Address* from = nullptr) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout leaves `from` untouched. An empty datagram would also give "", so the tests send
    // only payloads with content.
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[2048];
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (from != nullptr) *from = stun::FromSockaddr(ss);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  UniqueFd fd_;
  Address address_;
};

// `text` must be a valid dotted quad, as the result of the conversion is not looked at.
Address ipv4(const char* text, uint16_t port) {
  Address a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.ip.data());
  a.port = port;
  return a;
}

// A TURN client over TCP, just enough to drive the server.
class turnClient {
 public:
  explicit turnClient(int port) {
    auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) conn_ = std::move(*c);
  }

  // The next frame from the server (a STUN message or ChannelData).
  std::string readFrame() {
    // One deadline covers the whole frame, so bytes that trickle in do not extend the wait.
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    while (true) {
      // TCP keeps no message boundaries, so frames are cut out of buf_. Four bytes are enough to
      // hold the length field of either a STUN message or ChannelData.
      if (buf_.size() >= 4) {
        auto n = stun::FrameLength(buf_);
        if (!n.ok()) return "";
        if (buf_.size() >= *n) {
          std::string frame = buf_.substr(0, *n);
          // Bytes past this frame stay for the next call. If one read brings two frames, the
          // second is returned later without touching the socket.
          buf_.erase(0, *n);
          return frame;
        }
      }
      char chunk[4096];
      auto got = conn_->Read(chunk, sizeof chunk);
      // End of stream, timeout and read error all end as "", which callers take as no frame.
      if (!got.ok() || *got == 0) return "";
      buf_.append(chunk, *got);
    }
  }

  // Takes the next frame as the answer without comparing transaction IDs, so no unread frame may
  // be pending when it is called.
  Message roundTrip(const std::string& request) {
    EXPECT_TRUE(conn_->Write(request).ok());
    auto m = stun::Parse(readFrame());
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : Message{};
  }

  stun::TransactionID nextID() {
    stun::TransactionID id{};
    // Only the first byte varies: 1 for the first request, then 2, and so on. IDs stay distinct
    // for 255 requests per client.
    id[0] = ++counter_;
    return id;
  }

  // A request signed with the long-term credentials (realm and nonce
  // taken from the server's first challenge).
  Builder signedRequest(uint16_t method, const std::string& user) {
    // No integrity is added yet. Callers append their own attributes first and then call finish,
    // because MESSAGE-INTEGRITY covers only what stands before it.
    Builder b(method, Class::Request, nextID());
    b.Add(stun::kUsername, user);
    b.Add(stun::kRealm, realm_);
    b.Add(stun::kNonce, nonce_);
    return b;
  }
  std::string finish(Builder b, const std::string& key) { return b.AddIntegrity(key).Bytes(); }

  // Sends an Allocate without credentials, which the server answers with an error holding its
  // realm and nonce. Both are kept for signedRequest, so this must run first on each client.
  Message challenge() {
    Builder b(stun::kAllocate, Class::Request, nextID());
    // The protocol number sits in the top byte and the other three are reserved: 17, UDP, becomes
    // 0x11000000.
    b.AddU32(stun::kRequestedTransport, 17u << 24);
    Message m = roundTrip(b.Bytes());
    if (const auto* r = m.Find(stun::kRealm)) realm_ = r->value;
    if (const auto* n = m.Find(stun::kNonce)) nonce_ = n->value;
    return m;
  }

  NetConn& conn() { return *conn_; }

 private:
  std::shared_ptr<NetConn> conn_;
  std::string buf_;
  std::string realm_, nonce_;
  uint8_t counter_ = 0;
};

// Gives 0 when the message has no error attribute, as in a success, and -1 when the attribute
// can't be decoded.
int errorCode(const Message& m) {
  const auto* e = m.Find(stun::kErrorCode);
  if (e == nullptr) return 0;
  auto d = stun::DecodeError(e->value);
  return d.ok() ? d->first : -1;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Relay::Start("127.0.0.1:0", creds_);
    // A fatal failure here skips the test body but not TearDown, which is why that checks relay_
    // for null.
    ASSERT_TRUE(r.ok()) << r.error().message();
    relay_ = std::move(*r);
  }
  void TearDown() override {
    if (relay_) {
      EXPECT_TRUE(relay_->Close().ok());
    }
  }

  // Allocates through `c`; returns the relayed address.
  Address allocate(turnClient& c) {
    c.challenge();
    Builder b = c.signedRequest(stun::kAllocate, creds_.Username);
    b.AddU32(stun::kRequestedTransport, 17u << 24);
    Message m = c.roundTrip(c.finish(std::move(b), key_));
    EXPECT_EQ(m.cls, Class::Success) << errorCode(m);
    // The answer is signed with the same key, which shows that the server derived it from the same
    // user, realm and password.
    EXPECT_TRUE(stun::CheckIntegrity(m, key_));
    const auto* relayed = m.Find(stun::kXorRelayedAddress);
    if (relayed == nullptr) return {};
    auto a = stun::DecodeXorAddress(relayed->value, m.id);
    return a.ok() ? *a : Address{};
  }

  // Needs an earlier challenge or allocate on `c` for the realm and nonce. The reply is returned
  // unchecked, so tests can expect a refusal.
  Message permit(turnClient& c, const Address& peer) {
    Builder b = c.signedRequest(stun::kCreatePermission, creds_.Username);
    b.AddXorAddress(stun::kXorPeerAddress, peer);
    return c.roundTrip(c.finish(std::move(b), key_));
  }

  Credentials creds_{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  // Built from creds_, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string key_ = stun::LongTermKey(creds_.Username, "tavrel", creds_.Password);
  std::unique_ptr<Relay> relay_;
};

TEST_F(RelayTest, ChallengesThenRefusesWrongCredentials) {
  turnClient c(relay_->Port());
  Message first = c.challenge();
  EXPECT_EQ(first.cls, Class::Error);
  EXPECT_EQ(errorCode(first), 401);
  ASSERT_NE(first.Find(stun::kRealm), nullptr);
  EXPECT_EQ(first.Find(stun::kRealm)->value, "tavrel");
  ASSERT_NE(first.Find(stun::kNonce), nullptr);

  struct attempt {
    const char* what;
    std::string user;
    std::string password;
  };
  // Each attempt is signed with a key made from its own user and password. In the last two the
  // password is right and the signature fits the name sent, so the name itself must be refused,
  // even when it differs only in case.
  const attempt refused[] = {
      {"wrong password", creds_.Username, "not-the-password"},
      {"other user", "someone-else", creds_.Password},
      {"user in other case", "0123456789ABCDEF0123456789ABCDEF", creds_.Password},
  };
  for (const auto& a : refused) {
    Builder b = c.signedRequest(stun::kAllocate, a.user);
    b.AddU32(stun::kRequestedTransport, 17u << 24);
    Message m =
        c.roundTrip(c.finish(std::move(b), stun::LongTermKey(a.user, "tavrel", a.password)));
    EXPECT_EQ(m.cls, Class::Error) << a.what;
    EXPECT_EQ(errorCode(m), 401) << a.what;
  }
  // A nonce the server never gave is stale.
  Builder b(stun::kAllocate, Class::Request, c.nextID());
  // Built by hand because signedRequest would put in the genuine nonce. User, realm and key are
  // all correct, leaving the nonce as the only reason for 438.
  b.Add(stun::kUsername, creds_.Username).Add(stun::kRealm, "tavrel");
  b.Add(stun::kNonce, std::string(32, '0'));
  b.AddU32(stun::kRequestedTransport, 17u << 24);
  EXPECT_EQ(errorCode(c.roundTrip(b.AddIntegrity(key_).Bytes())), 438);
}

TEST_F(RelayTest, AllocatesOnTheLoopbackOncePerConnection) {
  turnClient c(relay_->Port());
  Address relayed = allocate(c);
  EXPECT_EQ(relayed.family, AF_INET);
  // SameIP leaves the port out of account: 0 is given here, while the next line requires a nonzero
  // one.
  EXPECT_TRUE(relayed.SameIP(ipv4("127.0.0.1", 0)));
  EXPECT_NE(relayed.port, 0);

  Builder again = c.signedRequest(stun::kAllocate, creds_.Username);
  again.AddU32(stun::kRequestedTransport, 17u << 24);
  Message m = c.roundTrip(c.finish(std::move(again), key_));
  EXPECT_EQ(errorCode(m), 437);
  // A refusal after authentication is signed as well, unlike the first challenge, which precedes
  // any agreed user.
  EXPECT_TRUE(stun::CheckIntegrity(m, key_));

  // Refresh to 0 ends the allocation; a permission then has none to go to.
  Builder end = c.signedRequest(stun::kRefresh, creds_.Username);
  end.AddU32(stun::kLifetime, 0);
  EXPECT_EQ(c.roundTrip(c.finish(std::move(end), key_)).cls, Class::Success);
  EXPECT_EQ(errorCode(permit(c, ipv4("127.0.0.1", 5000))), 437);
}

TEST_F(RelayTest, RefusesTcpRelaysAndUnknownAttributes) {
  turnClient c(relay_->Port());
  c.challenge();
  Builder tcp = c.signedRequest(stun::kAllocate, creds_.Username);
  // Protocol 6 is TCP, and the server relays UDP only.
  tcp.AddU32(stun::kRequestedTransport, 6u << 24);
  EXPECT_EQ(errorCode(c.roundTrip(c.finish(std::move(tcp), key_))), 442);
  Builder odd = c.signedRequest(stun::kAllocate, creds_.Username);
  // Attribute types below 0x8000 must be understood by the receiver, so an unknown 0x0042 has to
  // be refused rather than skipped. The 442 before it left no allocation behind, so this can't end
  // as 437.
  odd.AddU32(stun::kRequestedTransport, 17u << 24).Add(0x0042, "x");
  EXPECT_EQ(errorCode(c.roundTrip(c.finish(std::move(odd), key_))), 420);
}

TEST_F(RelayTest, PermitsLoopbackPeersOnly) {
  turnClient c(relay_->Port());
  allocate(c);
  struct peerCase {
    Address peer;
    int code;  // 0: accepted
  };
  Address v6loop;
  v6loop.family = AF_INET6;
  // Setting the last byte to 1 makes the address ::1.
  v6loop.ip[15] = 1;
  v6loop.port = 5000;
  const peerCase cases[] = {
      {ipv4("127.0.0.1", 5000), 0}, {ipv4("127.8.9.10", 5000), 0},
      {ipv4("8.8.8.8", 53), 403},   {ipv4("192.168.1.20", 5000), 403},
      {ipv4("0.0.0.0", 5000), 403}, {v6loop, 443},  // loopback, but the relay is IPv4
  };
  // All cases share one allocation, so this also shows that a refused peer does not end it.
  for (const auto& pc : cases) {
    Message m = permit(c, pc.peer);
    EXPECT_EQ(errorCode(m), pc.code) << pc.peer.String();
    EXPECT_EQ(m.cls, pc.code == 0 ? Class::Success : Class::Error) << pc.peer.String();
  }
  // A channel to a foreign peer is refused the same way.
  Builder b = c.signedRequest(stun::kChannelBind, creds_.Username);
  // The channel number fills the upper 16 bits: this is 0x4000, a valid number, so the refusal is
  // due to the peer.
  b.AddU32(stun::kChannelNumber, 0x40000000u);
  b.AddXorAddress(stun::kXorPeerAddress, ipv4("10.0.0.1", 5000));
  EXPECT_EQ(errorCode(c.roundTrip(c.finish(std::move(b), key_))), 403);
}

TEST_F(RelayTest, CarriesDataBothWaysBySendAndByChannel) {
  turnClient c(relay_->Port());
  Address relayed = allocate(c);
  udpPeer peer;

  // Without a permission nothing passes to the client.
  peer.sendTo(relayed, "too early");

  // Had the early datagram been passed on, its frame would be read here, or by readFrame below, in
  // place of the expected one.
  ASSERT_EQ(permit(c, peer.address()).cls, Class::Success);
  Builder send(stun::kSend, Class::Indication, c.nextID());
  send.AddXorAddress(stun::kXorPeerAddress, peer.address()).Add(stun::kData_, "hello peer");
  // An indication gets no answer and carries no integrity, so it is written directly; roundTrip
  // would wait for a reply.
  ASSERT_TRUE(c.conn().Write(send.Bytes()).ok());
  Address from;
  EXPECT_EQ(peer.receive(&from), "hello peer");
  // The peer must see the relayed address as the source, since that is where it sends its replies.
  EXPECT_EQ(from, relayed);

  peer.sendTo(relayed, "hello client");
  auto data = stun::Parse(c.readFrame());
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->method, stun::kData);
  EXPECT_EQ(data->cls, Class::Indication);
  ASSERT_NE(data->Find(stun::kData_), nullptr);
  EXPECT_EQ(data->Find(stun::kData_)->value, "hello client");

  Builder bind = c.signedRequest(stun::kChannelBind, creds_.Username);
  bind.AddU32(stun::kChannelNumber, 0x40010000u);
  bind.AddXorAddress(stun::kXorPeerAddress, peer.address());
  ASSERT_EQ(c.roundTrip(c.finish(std::move(bind), key_)).cls, Class::Success);
  ASSERT_TRUE(c.conn().Write(stun::ChannelData(0x4001, "by channel", true)).ok());
  EXPECT_EQ(peer.receive(), "by channel");
  peer.sendTo(relayed, "back by channel");
  // Once the channel is bound, data from the same peer arrives as ChannelData instead of a Data
  // indication. The whole frame is compared, header included.
  EXPECT_EQ(c.readFrame(), stun::ChannelData(0x4001, "back by channel", true));
}

TEST_F(RelayTest, CloseEndsClientConnections) {
  turnClient c(relay_->Port());
  allocate(c);
  ASSERT_TRUE(relay_->Close().ok());
  EXPECT_EQ(c.readFrame(), "");
  // Leaves TearDown nothing to close a second time.
  relay_.reset();
}

// coturn's own test client and peer against this server: allocation,
// permissions, channels and data, as a real TURN implementation does them.
class CoturnClientTest : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CoturnClientTest, EchoesThroughTheRelay) {
  bool sendMethod = GetParam();
  if (!PathExists("/usr/bin/turnutils_uclient")) GTEST_SKIP() << "coturn is not installed";
  // A free UDP port on the loopback for coturn's echo peer.
  uint16_t peerPort = 0;
  {
    // The probe closes its socket at the end of this block, which frees the port for the echo
    // program.
    udpPeer probe;
    peerPort = probe.address().port;
  }
  // One 60 s limit spans both programs, and the guard cancels it on any way out, a failed ASSERT
  // included.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  ScopedCancel guard(cancel);
  auto echo = StartProcess(
      ctx,
      Command{
          "/usr/bin/turnutils_peer", {"-L", "127.0.0.1", "-p", std::to_string(peerPort)}, {}, ""},
      "");
  ASSERT_TRUE(echo.ok()) << echo.error().message();
  // Asks for 20 messages of 120 bytes over TCP, signed in with the fixture's credentials and sent
  // to the echo peer's port.
  std::vector<std::string> args = {"-t", "-c",
                                   "-n", "20",
                                   "-l", "120",
                                   "-u", creds_.Username,
                                   "-w", creds_.Password,
                                   "-e", "127.0.0.1",
                                   "-r", std::to_string(peerPort),
                                   "-p", std::to_string(relay_->Port())};
  // Selects Send indications; without it the client uses channels. The server address is
  // positional and comes last, after the options.
  if (sendMethod) args.insert(args.begin(), "-s");
  args.push_back("127.0.0.1");
  RunOutput out = RunCommand(ctx, Command{"/usr/bin/turnutils_uclient", args, {}, ""});
  (void)echo->Stop(Background(), std::chrono::seconds(2));
  // Both streams are joined so that the summary is found in either, and a failure shows everything
  // the client printed.
  std::string all = out.stdOut + out.stdErr;
  EXPECT_TRUE(out.error.ok()) << all;
  EXPECT_THAT(all, ::testing::HasSubstr("Total lost packets 0 (0.000000%)")) << all;
  EXPECT_THAT(all, ::testing::HasSubstr("Total transmit time")) << all;
}

// The second function turns the parameter into the test name's suffix, so a failure shows which
// method it concerns.
INSTANTIATE_TEST_SUITE_P(Methods, CoturnClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "send" : "channels"; });

}  // namespace
}  // namespace tavrel::localrelay
