// The built gate program, started as a child on the loopback in front of
// the fake capsule: proxying, the routes it hides, the relays with
// Tavrel's own connectors, the picture relay, and its setup failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/net_conn.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/websocket.h"
#include "gate/gate.h"
#include "localrelay/stun.h"
#include "runner/session_relay.h"
#include "sessiongate/test_support.h"
#include "testing/fakecapsule/fake_capsule.h"

// Runs the built gate as a child process and judges it from outside, by raw sockets, HTTP and
// WebSocket clients, its log and its exit code. A gateProgram picks a loopback port, launches the
// program and waits for the listening line in its log, so a test's first request finds the port
// open. GateFrontTest puts a fake capsule behind the gate and compares what the client got with
// what the app recorded. Tests that need no app point the gate at a port where nothing listens.
// The setup failures are run without gateProgram, because those runs are expected to end by
// themselves.
extern char** environ;

namespace tavrel::gate {
namespace {

using fakecapsule::FakeCapsule;
using fakecapsule::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The gate gets this through its environment and the connectors get it through their plan; a
// parked connection is accepted only when both sides hold the same value.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Port 0 lets the kernel choose. The listener goes out of scope on return, which leaves the number
// for the gate or a test listener to bind. A failed listen is recorded as a test failure and gives
// 0.
int freePort() {
  auto l = TcpListener::Listen("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  return l.ok() ? (*l)->Port() : 0;
}

// The log checks search for this exact spelling, so it has to match how the gate prints its
// addresses.
std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// Our environment without the gate's variables, plus `extra`.
std::vector<std::string> gateEnv(const std::vector<std::string>& extra) {
  // A relay token or picture relay credential inherited from the caller's shell would change the
  // outcome of the setup cases that expect it to be missing. Since the inherited ones are dropped
  // first, a gate variable in `extra` is the only one of its name.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!HasPrefix(*e, "TAVREL_SESSION_GATE_")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// One running gate program; stopped at the end of the test.
class gateProgram {
 public:
  // Returns once the gate listens. When it does not come up, the failure is recorded with the log
  // and the constructor still returns, so the test body goes on against a gate that is not there.
  gateProgram(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    port_ = freePort();
    // Placed before the caller's flags because parsing stops at the first argument that is not a
    // flag.
    args.insert(args.begin(), {"-listen", loopback(port_)});
    Command cmd{TAVREL_GATE_PROGRAM, std::move(args), gateEnv(env), ""};
    auto started = StartProcess(Background(), cmd, dir_ / "gate.log");
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (!started.ok()) return;
    process_ = *started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A program that has already ended stops the wait at once, so a bad start does not cost the
    // full 15 seconds.
    while (std::chrono::steady_clock::now() < until && !process_.Ended()) {
      // The address is part of the match, so the line a relay prints for its own port does not
      // count as the gate being ready.
      if (log().find("listening on " + loopback(port_)) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the gate did not start:\n" << log();
  }
  ~gateProgram() {
    // Nothing is left to do when the test has already called stop().
    if (!process_.Ended()) (void)process_.Stop(Background(), std::chrono::seconds(2));
  }

  // Asks the program to end (SIGTERM, as the container engine does) and
  // gives its exit code.
  int stop() {
    EXPECT_TRUE(process_.Stop(Background(), std::chrono::seconds(5)).ok());
    // A plain exit with 0 leaves no ExitStatus in the error, so a null pointer is read as code 0.
    const ExitStatus* status = As<ExitStatus>(process_.ExitError());
    return status == nullptr ? 0 : status->code;
  }

  int port() const { return port_; }
  std::string address() const { return loopback(port_); }
  std::string url() const { return "http://" + address(); }
  std::string log() const {
    // Read afresh on each call, so lines written since the last one are seen. A file that cannot
    // be read gives "", which the start loop takes as not ready yet.
    auto text = ReadFile(dir_ / "gate.log");
    return text.ok() ? *text : "";
  }

 private:
  // Declared before process_ and so destroyed after it: the directory holding the log outlives the
  // process handle that writes there.
  testing::TempDir dir_;
  int port_ = 0;
  Process process_;
};

// Sends `head` (a request head with its blank line) to the gate as it
// stands and returns the whole answer (the gate is asked to close).
std::string sendRaw(const std::string& address, const std::string& head) {
  // A plain socket sends the bytes exactly as the test wrote them, which the odd targets such as
  // "\platform" and "/x/../platform" depend on.
  auto conn = DialTCP(Background(), address, std::chrono::seconds(5));
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return "";
  EXPECT_TRUE((*conn)->Write(head).ok());
  // The limit is 1 MiB, far above the answers read here, so it is the gate closing the connection
  // that ends the read.
  return sessiongate::testing::readUpTo(**conn, 1 << 20);
}

// A GET that asks for the connection to close (or, with `upgrade`, to
// switch to that protocol, closing when refused).
std::string fetch(const std::string& address, const std::string& target,
                  const std::string& extra = "", const std::string& upgrade = "") {
  std::string connection = upgrade.empty() ? "close" : "Upgrade, close";
  // The second field travels inside the first one's value: with "h2c" the request carries
  // "Connection: Upgrade, close" and, on the next line, "Upgrade: h2c".
  if (!upgrade.empty()) connection += "\r\nUpgrade: " + upgrade;
  // `extra` is pasted in between two fields, so each field in it must end with its own "\r\n".
  return sendRaw(address, "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + extra +
                              "Connection: " + connection + "\r\n\r\n");
}

int statusOf(const std::string& answer) {
  // "HTTP/1.1 " takes 9 characters and the code the next 3, so "HTTP/1.1 404" is the shortest
  // usable answer. Anything shorter, such as the empty string after a failed dial, gives 0, which
  // matches no expected status.
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

std::string bodyOf(const std::string& answer) {
  // Cuts at the first blank line and undoes no transfer coding, so exact comparison suits bodies
  // that arrive as they are.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Each test gets a new app and a new gate, so the app's request log starts empty and no test sees
// another's traffic.
class GateFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cap = FakeCapsule::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use app_ without
    // checking it.
    ASSERT_TRUE(cap.ok()) << cap.error().message();
    app_ = std::move(*cap);
    app_->On("GET", "/health-check").Always(Reply::Text(200, "healthy"));
    // The answer carries the number of body bytes the app received, which lets a test prove that a
    // large upload arrived whole.
    app_->On("POST", "/agent/prompt").Handle([](const fakecapsule::RecordedRequest& r) {
      return Reply::Text(201, "got " + std::to_string(r.bodySize)).Header("X-App", "yes");
    });
    // The app has to be up first, since its URL, with the port it was given, is the gate's
    // upstream.
    gate_ = std::make_unique<gateProgram>(std::vector<std::string>{"-upstream", app_->URL()});
  }

  // Declared before gate_, so the gate is stopped first and its upstream is still there while it
  // shuts down.
  std::unique_ptr<FakeCapsule> app_;
  std::unique_ptr<gateProgram> gate_;
};

TEST_F(GateFrontTest, PassesTheAppsRequestsAndAnswersThrough) {
  HttpRequest req;
  // The "%20" must reach the app still encoded: the recorded query is compared with this text byte
  // for byte.
  req.url = gate_->url() + "/health-check?x=1&y=a%20b";
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "healthy");
  auto seen = app_->RequestsTo("GET", "/health-check");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1&y=a%20b");
  // Added by the gate: the request above sets no such header, and the value is the client's own
  // address.
  EXPECT_EQ(seen[0].headers.Get("X-Forwarded-For"), "127.0.0.1");

  // Bodies both ways, with a length and chunked, and the app's own headers.
  std::string big(300 * 1024, 'b');
  HttpRequest post;
  post.method = "POST";
  post.url = gate_->url() + "/agent/prompt";
  post.body = big;
  res = HttpDo(Background(), post);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  // 300 * 1024 is 307200, so no byte was lost on the way.
  EXPECT_EQ(res->body, "got 307200");
  EXPECT_EQ(res->headers.Get("X-App"), "yes");

  size_t offered = 0;
  HttpRequest chunked;
  chunked.method = "POST";
  chunked.url = post.url;
  // A reader has no known length, which is why this body goes out chunked. It hands over what fits
  // until 100000 bytes are gone, then returns 0 for the end: with a buffer of 65536 the calls give
  // 65536, 34464 and 0.
  chunked.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min<size_t>(n, 100000 - offered);
    std::fill(buf, buf + k, 'c');
    offered += k;
    return k;
  };
  res = HttpDo(Background(), chunked);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "got 100000");

  // Fields for one hop only stay with the gate.
  app_->ClearLog();
  // X-Drop is named in Connection, which makes it a field for this hop, and Keep-Alive is one by
  // the rules of HTTP. X-Keep belongs to neither group and must pass, and the app must see the
  // client's Host "g" and not its own address.
  std::string hop = sendRaw(gate_->address(),
                            "GET /health-check HTTP/1.1\r\nHost: g\r\nX-Drop: 1\r\nX-Keep: 2\r\n"
                            "Keep-Alive: timeout=5\r\nConnection: close, X-Drop\r\n\r\n");
  EXPECT_EQ(statusOf(hop), 200) << hop;
  seen = app_->RequestsTo("GET", "/health-check");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.Has("X-Drop"));
  EXPECT_FALSE(seen[0].headers.Has("Keep-Alive"));
  EXPECT_EQ(seen[0].headers.Get("X-Keep"), "2");
  EXPECT_EQ(seen[0].headers.Get("Host"), "g");

  // A HEAD answer has a head only, and the connection stays usable.
  std::string head = sendRaw(gate_->address(),
                              "HEAD /health-check HTTP/1.1\r\nHost: g\r\n\r\n"
                              "GET /health-check HTTP/1.1\r\nHost: g\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200) << head;
  EXPECT_THAT(head, HasSubstr("Content-Length: 7")) << head;
  // Equal first and last positions mean that the body does not occur twice, as it would if the
  // HEAD answer carried one too. They are also equal when it is missing altogether, so the next
  // check pins it to the very end, behind the GET answer's head.
  EXPECT_EQ(head.find("healthy"), head.rfind("healthy")) << head;
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\nhealthy")) << head;
}

// The spellings differ in letter case, percent coding, dot segments, backslashes and query.
// "/%2570latform" becomes "/%70latform" after one decoding and "/platform" after the second, and
// "/platforms" shows that the rule goes by the start of the path.
TEST_F(GateFrontTest, HidesThePlatformRoutesInEveryDisguise) {
  for (const char* target :
       {"/platform/session/stop", "/Platform", "/%70latform", "/%2570latform", "/x/../platform",
        "/platforms", "/%5cplatform", "/platform?x=1"}) {
    std::string answer = fetch(gate_->address(), target);
    EXPECT_EQ(statusOf(answer), 404) << target << "\n" << answer;
    EXPECT_EQ(bodyOf(answer), "404 page not found\n") << target;
  }
  // The request line in absolute form is judged by its URL's path.
  std::string absolute = fetch(gate_->address(), "http://" + gate_->address() + "/platform");
  EXPECT_EQ(statusOf(absolute), 404) << absolute;
  // A backslash target never reaches the app either.
  EXPECT_NE(statusOf(fetch(gate_->address(), "\\platform")), 200);
  // Covers all requests recorded since SetUp, so one disguise that slipped through above fails
  // here even if the client was shown a 404.
  for (const auto& r : app_->Requests()) {
    EXPECT_EQ(ToLowerASCII(r.path).find("platform"), std::string::npos) << r.path;
  }

  // Near misses go to the app (which does not know them).
  for (const char* target : {"/plat", "/x/platform"}) {
    app_->ClearLog();
    EXPECT_EQ(statusOf(fetch(gate_->address(), target)), 404);
    // The gate and the app both answer 404, so the status cannot tell who spoke. The one recorded
    // request shows that the app did.
    EXPECT_EQ(app_->Requests().size(), 1u) << target;
  }
}

TEST_F(GateFrontTest, RefusesOtherUpgradesAndRelayRequestsWithoutRelays) {
  app_->ClearLog();
  // "/platform" gives 400 here and not the 404 of the hidden routes, so the gate judges the
  // upgrade before the path.
  for (const char* target : {"/health-check", "/platform"}) {
    std::string answer =
        fetch(gate_->address(), target, "", "h2c");
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_EQ(bodyOf(answer), "upgrade not allowed\n");
  }
  // This gate was started without -relay, so even a well-formed parking request gets the same 404
  // text as a hidden route and is not passed on to the app.
  std::string relay = fetch(gate_->address(), "/.tavrel-gate/relay/upload",
                          std::string("Authorization: Bearer ") + kToken + "\r\n",
                          "tavrel-gate-relay");
  EXPECT_EQ(statusOf(relay), 404) << relay;
  EXPECT_EQ(bodyOf(relay), "404 page not found\n");
  EXPECT_TRUE(app_->Requests().empty());
}

TEST(GateUpstreamTest, AnAppNotListeningYetIs502) {
  // freePort has let go of the port and nobody listens there, so the gate's connection to its
  // upstream is refused.
  gateProgram gate({"-upstream", "http://" + loopback(freePort())});
  std::string answer = fetch(gate.address(), "/health-check");
  EXPECT_EQ(statusOf(answer), 502) << answer;
  EXPECT_EQ(bodyOf(answer), "session gate upstream error\n");
  // The gate keeps running, and ends on SIGTERM though it handles it.
  EXPECT_EQ(statusOf(fetch(gate.address(), "/again")), 502);
  // SIGTERM is 15 on Linux, so the expected code is 143, the number a shell reports for a process
  // ended by that signal.
  EXPECT_EQ(gate.stop(), 128 + SIGTERM);
}

TEST(GateStreamTest, CarriesStreamedAnswersAndWebSocketsToTheApp) {
  // An app with a WebSocket echo route.
  auto app = HttpServer::Start([](HttpServerRequest& req, HttpResponseWriter& w) {
    // Only this path streams; a request for any other is treated as a WebSocket handshake, so the
    // path dialled below is free to choose.
    if (req.path == "/stream") {
      // An answer of unknown length, sent in pieces.
      for (char c : std::string("abc")) (void)w.Write(std::string(50000, c));
      return;
    }
    auto ws = WebSocket::Accept(req, w);
    if (!ws.ok()) return;
    for (;;) {
      auto m = (*ws)->Read(Background());
      // The echo ends when a read or a write fails, which is how the client's close finishes this
      // handler.
      if (!m.ok() || !(*ws)->WriteText(Background(), "echo " + m->data).ok()) return;
    }
  });
  ASSERT_TRUE(app.ok()) << app.error().message();
  gateProgram gate({"-upstream", (*app)->URL()});
  auto streamed = HttpGet(Background(), gate.url() + "/stream", std::chrono::seconds(10));
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  // Three different letters make a lost, repeated or swapped piece visible, where 150000 equal
  // bytes would only show the length.
  EXPECT_EQ(streamed->body, std::string(50000, 'a') + std::string(50000, 'b') + std::string(50000, 'c'));

  // One deadline covers the dial and both exchanges, so a message the gate does not carry fails
  // the test and does not hang it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  ScopedCancel guard(cancel);
  auto ws = WebSocket::Dial(ctx, "ws://" + gate.address() + "/agent/socket");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE((*ws)->WriteText(ctx, text).ok());
    auto m = (*ws)->Read(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->data, std::string("echo ") + text);
  }
  (void)(*ws)->Close(ctx);
}

// A TCP echo service standing in for one of Tavrel's listeners.
class echoService {
 public:
  echoService() {
    auto l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // The way out of the loop: the destructor closes the listener, and Accept then fails.
        if (!c.ok()) return;
        std::shared_ptr<NetConn> conn = *c;
        // A detached thread may outlive the service. It therefore captures only the connection,
        // shared so that it stays open, and not `this`.
        std::thread([conn] {
          char buf[4096];
          for (;;) {
            auto n = conn->Read(buf, sizeof buf);
            // The prefix is put on each read and not on each message, so "first" comes back as
            // "echo:first" when it arrives in one piece.
            if (!n.ok() || *n == 0 || !conn->Write("echo:" + std::string(buf, *n)).ok()) break;
          }
          conn->Close();
        }).detach();
      }
    });
  }
  ~echoService() {
    // Must come before the join, or the thread would stay blocked in Accept and the join would not
    // return.
    listener_->Close();
    thread_.join();
  }
  std::string address() const { return listener_->Address(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

TEST(GateRelayTest, TavrelsParkedConnectionsCarryTheAppsConnections) {
  echoService tavrel;
  const int uploadPort = freePort();
  gateProgram gate({"-upstream", "http://" + loopback(freePort()), "-relay",
                    "upload=" + loopback(uploadPort)},
                   {std::string("TAVREL_SESSION_GATE_RELAY_TOKEN=") + kToken});
  // Checked without a further wait: the gate has to log its relays before the listening line that
  // ends the constructor's wait.
  EXPECT_THAT(gate.log(), HasSubstr("tavrel-session-gate: relay upload listening on " +
                                    loopback(uploadPort)));

  // A parking request with another token is refused.
  std::string refused = fetch(gate.address(), "/.tavrel-gate/relay/upload",
                            "Authorization: Bearer nope\r\n", "tavrel-gate-relay");
  EXPECT_EQ(statusOf(refused), 401) << refused;

  // Names the relay, the address where the gate takes the app's connections, and the echo service
  // that the connector reaches for them.
  runner::sessionRelayPlan plan{kToken, {{"upload", loopback(uploadPort), tavrel.address()}}};
  auto relay = runner::startSessionRelay("tavrel-test-session", gate.address(), plan);

  // The app connects inside its namespace and reaches Tavrel's listener.
  for (const char* text : {"first", "second"}) {
    auto app = DialTCP(Background(), loopback(uploadPort), std::chrono::seconds(5));
    ASSERT_TRUE(app.ok()) << app.error().message();
    ASSERT_TRUE((*app)->Write(text).ok());
    // The connection stays open after the echo, so the read asks for the exact count: 5 for
    // "echo:" plus the text, 11 for "second". The second round needs another parked connection, as
    // the first one was used up.
    EXPECT_EQ(sessiongate::testing::readUpTo(**app, 5 + strlen(text)),
              std::string("echo:") + text);
    (*app)->Close();
  }
  relay->close();
}

TEST(GatePictureRelayTest, AllocatesOnTheLoopbackWithTheSessionsCredentials) {
  const std::string user = "0123456789abcdef0123456789abcdef";
  const std::string password = "fedcba9876543210fedcba9876543210";
  const int turnPort = freePort();
  gateProgram gate({"-upstream", "http://" + loopback(freePort()), "-turn-listen",
                    loopback(turnPort)},
                   {"TAVREL_SESSION_GATE_TURN_USERNAME=" + user,
                    "TAVREL_SESSION_GATE_TURN_PASSWORD=" + password});
  EXPECT_THAT(gate.log(), HasSubstr("tavrel-session-gate: picture relay listening on " +
                                    loopback(turnPort)));

  namespace stun = localrelay::stun;
  auto conn = DialTCP(Background(), loopback(turnPort), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // TCP keeps no message borders. Bytes read past the end of one answer stay here for the next
  // call.
  std::string pending;
  // A closed connection, a timeout or an unreadable answer gives an empty Message, left for the
  // checks after the call to judge.
  auto roundTrip = [&](const std::string& request) -> stun::Message {
    EXPECT_TRUE((*conn)->Write(request).ok());
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    for (;;) {
      // The length sits in the third and fourth byte of a STUN header, so fewer than 4 bytes
      // cannot tell where the message ends.
      if (pending.size() >= 4) {
        auto n = stun::FrameLength(pending);
        if (n.ok() && pending.size() >= *n) {
          auto m = stun::Parse(pending.substr(0, *n));
          pending.erase(0, *n);
          return m.ok() ? *m : stun::Message{};
        }
      }
      char buf[2048];
      auto got = (*conn)->Read(buf, sizeof buf);
      if (!got.ok() || *got == 0) return {};
      pending.append(buf, *got);
    }
  };

  stun::TransactionID id{};
  id[0] = 1;
  stun::Builder first(stun::kAllocate, stun::Class::Request, id);
  // The protocol number goes in the top byte and the other three stay zero: 17, UDP, becomes
  // 0x11000000.
  first.AddU32(stun::kRequestedTransport, 17u << 24);
  // The first request is unsigned on purpose. The refusal carries the realm and nonce that the
  // signed one must repeat.
  stun::Message challenge = roundTrip(first.Bytes());
  ASSERT_EQ(challenge.cls, stun::Class::Error);
  const auto* realm = challenge.Find(stun::kRealm);
  const auto* nonce = challenge.Find(stun::kNonce);
  ASSERT_TRUE(realm != nullptr && nonce != nullptr);
  EXPECT_EQ(realm->value, "tavrel");

  id[0] = 2;
  stun::Builder signed_(stun::kAllocate, stun::Class::Request, id);
  signed_.AddU32(stun::kRequestedTransport, 17u << 24);
  signed_.Add(stun::kUsername, user).Add(stun::kRealm, realm->value).Add(stun::kNonce, nonce->value);
  // The key is made from user, realm and password, so it fits only because the realm was checked
  // to be "tavrel" above.
  const std::string key = stun::LongTermKey(user, "tavrel", password);
  // Integrity is added last, since it covers the attributes that stand before it.
  stun::Message allocated = roundTrip(signed_.AddIntegrity(key).Bytes());
  ASSERT_EQ(allocated.cls, stun::Class::Success);
  const auto* relayed = allocated.Find(stun::kXorRelayedAddress);
  ASSERT_NE(relayed, nullptr);
  auto address = stun::DecodeXorAddress(relayed->value, allocated.id);
  ASSERT_TRUE(address.ok());
  // The relay picks the port, so only the host part can be fixed.
  EXPECT_THAT(address->String(), StartsWith("127.0.0.1:"));

  // coturn's own client relays through it as it would through coturn.
  if (!testing::HaveTool("turnutils_uclient") || !testing::HaveTool("turnutils_peer")) return;
  const int peerPort = freePort();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
  ScopedCancel guard(cancel);
  // The peer has to run before the client, whose packets are relayed to it and sent back.
  auto peer = StartProcess(
      ctx, Command{"turnutils_peer", {"-L", "127.0.0.1", "-p", std::to_string(peerPort)}, {}, ""},
      "");
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  RunOutput out = RunCommand(
      ctx, Command{"turnutils_uclient",
                   {"-t", "-c", "-n", "10", "-u", user, "-w", password, "-e", "127.0.0.1", "-r",
                    std::to_string(peerPort), "-p", std::to_string(turnPort), "127.0.0.1"},
                   {},
                   ""});
  (void)peer->Stop(Background(), std::chrono::seconds(2));
  EXPECT_TRUE(out.error.ok()) << out.stdOut << out.stdErr;
  EXPECT_THAT(out.stdOut + out.stdErr, HasSubstr("Total lost packets 0 (0.000000%)"));
}

TEST(GateSetupTest, EverySetupFailureEndsTheProgram) {
  const int busy = freePort();
  // Held until the test ends, so each case that names this port runs into a listener that is
  // already there.
  auto holder = TcpListener::Listen(loopback(busy));
  ASSERT_TRUE(holder.ok());
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string line;
  };
  const std::string relayTo = "upload=" + loopback(freePort());
  // The arguments are complete, with no -listen added, so each case must fail before the gate
  // serves. "upload" without an address fails with no token set, which shows that the form is
  // checked before the token; the empty name comes with a token, so only the name is at fault.
  const Case cases[] = {
      {{"-upstream", "127.0.0.1:5000"}, {}, 1,
       "tavrel-session-gate: upstream \"127.0.0.1:5000\" must be an absolute URL"},
      {{"-upstream", "/app"}, {}, 1,
       "tavrel-session-gate: upstream \"/app\" must be an absolute URL"},
      {{"-relay", "upload"}, {}, 1, "tavrel-session-gate: -relay \"upload\" must be name=address"},
      {{"-relay", "=127.0.0.1:29186"}, {std::string("TAVREL_SESSION_GATE_RELAY_TOKEN=") + kToken}, 1,
       "tavrel-session-gate: -relay \"=127.0.0.1:29186\" must be name=address"},
      {{"-relay", relayTo}, {}, 1,
       "tavrel-session-gate: relays need a token (TAVREL_SESSION_GATE_RELAY_TOKEN)"},
      {{"-relay", "a/b=" + loopback(freePort())}, {std::string("TAVREL_SESSION_GATE_RELAY_TOKEN=") + kToken},
       1, "tavrel-session-gate: relay name \"a/b\" must be a single path segment "
          "(TAVREL_SESSION_GATE_RELAY_TOKEN)"},
      {{"-relay", "upload=" + loopback(busy)}, {std::string("TAVREL_SESSION_GATE_RELAY_TOKEN=") + kToken},
       1, "tavrel-session-gate: relay upload: listen tcp"},
      {{"-turn-listen", loopback(freePort())}, {"TAVREL_SESSION_GATE_TURN_USERNAME=u"}, 1,
       "tavrel-session-gate: picture relay: start the local relay: credentials are required"},
      {{"-listen", loopback(busy)}, {}, 1, "tavrel-session-gate: listen on " + loopback(busy)},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus\nUsage of "},
  };
  for (const Case& c : cases) {
    // A case that wrongly starts up would serve on and on; the deadline turns that into a failure.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
    ScopedCancel guard(cancel);
    RunOutput out = RunCommand(ctx, Command{TAVREL_GATE_PROGRAM, c.args, gateEnv(c.env), ""});
    EXPECT_EQ(ExitCodeOf(out.error), c.code) << c.line << "\n" << out.stdErr;
    EXPECT_THAT(out.stdErr, HasSubstr(c.line)) << out.stdErr;
    // The pattern has to match all of stderr, so a second log line fails the case. Code 2 also
    // prints the usage, which takes many lines, and is left out.
    if (c.code == 1) {
      // One dated line: "YYYY/MM/DD HH:MM:SS tavrel-session-gate: ...".
      EXPECT_THAT(out.stdErr, ::testing::MatchesRegex(
                                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "tavrel-session-gate: [^\n]*\n"))
          << out.stdErr;
    }
  }
}

}  // namespace
}  // namespace tavrel::gate
