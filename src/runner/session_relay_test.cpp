/*
 * Follows a session relay from its plan to the spliced bytes. The planning tests give
 * planSessionRelays plain strings and check the addresses it rewrites. The connection tests run
 * startSessionRelay, waitAtGate or relayOnce over real loopback sockets, against either the
 * sessiongate relays or a gate that sends a scripted reply. An echo listener stands in for
 * Tavrel's own, so bytes read back on the app's side have crossed the splice both ways. Tests with
 * running connectors wait until enough connections are parked before the app connects.
 */
#include "runner/session_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/http_server.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "sessiongate/relays.h"
#include "sessiongate/test_support.h"

namespace tavrel::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PlanSessionRelaysTest, RewritesAliasAddressesOnly) {
  // Empty routes mean that no plan is expected; those cases also want both addresses back as they
  // were.
  struct planCase {
    const char* what;
    std::string upload, model;
    std::string wantUpload, wantModel;
    std::vector<std::string> routes;  // "name address target"
  };
  const planCase cases[] = {
      {"upload on the alias, public model",
       "http://host.containers.internal:43123/project-upload/0a1b?x=1",
       "https://api.example.com/v1",
       "http://127.0.0.1:29186/project-upload/0a1b?x=1",
       "https://api.example.com/v1",
       {"upload 127.0.0.1:29186 127.0.0.1:43123"}},
      {"both on the alias",
       "http://host.containers.internal:43123/project-upload/t",
       "http://host.containers.internal:40001/v1",
       "http://127.0.0.1:29186/project-upload/t",
       "http://127.0.0.1:29187/v1",
       {"upload 127.0.0.1:29186 127.0.0.1:43123", "model 127.0.0.1:29187 127.0.0.1:40001"}},
      {"another host's alias is not ours",
       "http://host.docker.internal:43123/u",
       "http://127.0.0.1:5000/v1",
       "http://host.docker.internal:43123/u",
       "http://127.0.0.1:5000/v1",
       {}},
      {"nothing set", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    // planSessionRelays rewrites its arguments in place, so it gets copies of the constant case.
    std::string upload = c.upload, model = c.model;
    auto plan = planSessionRelays(upload, model);
    ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().message();
    EXPECT_EQ(upload, c.wantUpload) << c.what;
    EXPECT_EQ(model, c.wantModel) << c.what;
    if (c.routes.empty()) {
      // Having nothing to relay is a success with an empty optional, not an error. The token and
      // route checks below would dereference that empty optional, hence the continue.
      EXPECT_FALSE(plan->has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(plan->has_value()) << c.what;
    std::vector<std::string> routes;
    for (const auto& r : (*plan)->routes)
      routes.push_back(r.name + " " + r.address + " " + r.target);
    EXPECT_EQ(routes, c.routes) << c.what;
    // regex_match must match the whole string, so a token longer than 64 digits fails as well.
    EXPECT_TRUE(std::regex_match((*plan)->token, std::regex("[0-9a-f]{64}"))) << c.what;
  }
}

TEST(PlanSessionRelaysTest, FailuresNameTheRouteAndChangeNothing) {
  std::string upload = "http://host.containers.internal/project-upload/t";
  std::string model = "http://host.containers.internal:40001/v1";
  auto plan = planSessionRelays(upload, model);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(),
            "relay the session's upload URL: host.containers.internal names no port");
  EXPECT_EQ(upload, "http://host.containers.internal/project-upload/t");

  upload = "http://host.containers.internal:43123/u";
  // The unclosed bracket makes the model address unparsable while the upload address is one that
  // could be rewritten. The upload must still come back unchanged, which holds the rule that both
  // addresses are rewritten or neither.
  model = "http://[::1/v1";
  plan = planSessionRelays(upload, model);
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.error().message(), StartsWith("relay the session's model URL: "));
  EXPECT_EQ(upload, "http://host.containers.internal:43123/u");
}

TEST(QuoteByteTest, WritesCharacterLiterals) {
  // Bytes from 0x80 up are taken as code points: 0xe9 is printable and comes out as its two UTF-8
  // bytes, while 0x85 is a control character and comes out as an escape.
  const std::pair<unsigned char, const char*> cases[] = {
      {'R', "'R'"},     {'\n', "'\\n'"},   {0, "'\\x00'"},      {'\'', "'\\''"},
      {'\\', "'\\\\'"}, {0x7f, "'\\x7f'"}, {0x85, "'\\u0085'"}, {0xe9, "'\xc3\xa9'"},
  };
  for (const auto& [b, want] : cases) EXPECT_EQ(quoteByte(b), want) << int(b);
}

// Echoes what it reads until the end of the stream, on each connection.
class echoServer {
 public:
  echoServer() {
    listener_ = std::move(*TcpListener::Listen("127.0.0.1:0"));
    // Accepts until the destructor closes the listener, which makes Accept fail and ends the
    // thread.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        // A thread per connection lets several connections held open at once be echoed. The thread
        // keeps its own reference to the connection and is detached, so the destructor does not
        // wait for it.
        std::thread([conn = *c] {
          char buf[4096];
          for (;;) {
            auto n = conn->Read(buf, sizeof buf);
            // A read of 0 is the end of the peer's stream; the half-close after the loop passes
            // that end back once the whole echo is written.
            if (!n.ok() || *n == 0) break;
            if (!conn->Write(std::string_view(buf, *n)).ok()) break;
          }
          (void)conn->CloseWrite();
        }).detach();
      }
    });
  }
  ~echoServer() {
    // Closing comes first, since the join would otherwise wait on a blocked Accept.
    listener_->Close();
    thread_.join();
  }
  std::string address() const { return listener_->Address(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
};

using sessiongate::testing::readUpTo;
using sessiongate::testing::streamEnds;

// The session's gate as the gate program runs it: the parking handler on
// the published port and one app-side listener per route.
class gate {
 public:
  explicit gate(const std::string& token) {
    relays_ = *sessiongate::NewRelays(token, {"upload"});
    // The handler holds its own reference to the relays, so they live as long as the server can
    // call it.
    server_ = std::move(*HttpServer::Start(
        [r = relays_](HttpServerRequest& req, HttpResponseWriter& w) { r->serveWaiting(req, w); }));
    appListener_ = std::move(*TcpListener::Listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)relays_->Serve("upload", *appListener_); });
  }
  // Serve runs on the listener in its own thread, so the listener is closed before the join.
  ~gate() {
    appListener_->Close();
    serving_.join();
  }
  std::string address() const { return server_->Address(); }
  sessiongate::Relays& relays() { return *relays_; }
  std::shared_ptr<NetConn> appConnect() {
    return *DialTCP(Background(), appListener_->Address(), std::chrono::seconds(5));
  }
  // Polls for up to 1000 waits of 5 ms, about five seconds, because the connectors park on their
  // own threads. A failed ASSERT here returns from this helper but does not stop the calling test.
  void waitParked(size_t n) {
    for (int i = 0; i < 1000 && relays_->parked("upload") != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(relays_->parked("upload"), n);
  }

 private:
  std::shared_ptr<sessiongate::Relays> relays_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<TcpListener> appListener_;
  std::thread serving_;
};

// An echo listener behind a running relay, its connectors all parked.
struct relayedEcho {
  // The order of these members matters: the plan needs the target's address, the gate the plan's
  // token, and the relay the gate's address. Destruction runs backwards, so the relay closes while
  // the gate and the target still exist.
  echoServer target;
  sessionRelayPlan plan{std::string(64, 'a'), {{"upload", "127.0.0.1:29186", target.address()}}};
  gate g{plan.token};
  std::unique_ptr<sessionRelay> relay = startSessionRelay("tavrel-demo-1", g.address(), plan);
  relayedEcho() { g.waitParked(kRelayConnectors); }
};

TEST(SessionRelayTest, CarriesAppConnectionsToTavrelsListener) {
  relayedEcho r;
  auto& g = r.g;
  auto& relay = r.relay;

  auto app = g.appConnect();
  ASSERT_TRUE(app->Write("PUT /project-upload/t HTTP/1.1\r\n").ok());
  EXPECT_EQ(readUpTo(*app, 32), "PUT /project-upload/t HTTP/1.1\r\n");
  // The connector that handed its connection on parks the next one.
  g.waitParked(kRelayConnectors);
  // More connections at once than there are connectors, each held open.
  std::vector<std::shared_ptr<NetConn>> more;
  // Six connections on top of the one already open outnumber the four connectors, so this passes
  // only if new connections are parked in place of those handed on.
  for (int i = 0; i < kRelayConnectors + 2; ++i) {
    more.push_back(g.appConnect());
    const std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(more.back()->Write(line).ok());
    EXPECT_EQ(readUpTo(*more.back(), line.size()), line);
  }
  g.waitParked(kRelayConnectors);

  // Closing the relay ends the parked connections but not the spliced one.
  relay->close();
  ASSERT_TRUE(app->Write("still here").ok());
  EXPECT_EQ(readUpTo(*app, 10), "still here");
  // Nothing is parked after the close, so the late connection can only run out of its wait; 300 ms
  // keeps that short.
  g.relays().setAppWait(std::chrono::milliseconds(300));
  auto late = g.appConnect();
  EXPECT_TRUE(streamEnds(*late)) << "a parked connection outlived the relay's close";
  EXPECT_EQ(g.relays().parked("upload"), 0u);
  closeSessionRelay(nullptr);
}

TEST(SessionRelayTest, CarriesALargeUploadByteForByteAndItsEndBothWays) {
  relayedEcho r;
  std::string body(24 << 20, '\0');
  // 131 is odd, so the first term alone would repeat every 256 bytes; i / 4093 shifts the pattern
  // so that lost or swapped blocks show. Byte 4093, for example, is 119 + 1 = 120.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  auto app = r.g.appConnect();
  // The upload needs its own thread because the echo comes back while it is still being sent. If
  // nobody read the echo, the socket buffers could fill in both directions and block both ends.
  std::thread uploader([&] {
    ASSERT_TRUE(app->Write(body).ok());
    // The end of the upload reaches the listener, whose answer (the echo)
    // still comes back in full before its own end.
    ASSERT_TRUE(app->CloseWrite().ok());
  });
  std::string echoed;
  char chunk[64 * 1024];
  for (;;) {
    auto n = app->Read(chunk, sizeof chunk);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    echoed.append(chunk, *n);
  }
  uploader.join();
  EXPECT_EQ(echoed.size(), body.size());
  // Comparing inside EXPECT_TRUE keeps 24 MiB of data out of a failure message.
  EXPECT_TRUE(echoed == body) << "the echo differs from the upload";
  r.relay->close();
}

TEST(SessionRelayTest, RetriesARefusingGateOnTheDelayTable) {
  // The connector below offers another token, so this gate refuses every attempt.
  gate g("the-gate-token");
  LogCapture log;
  std::vector<Duration> waits;
  auto [ctx, cancel] = WithCancel(Background());
  relayParts parts;
  // Records the wait instead of sleeping. The eighth call cancels the context and reports a wait
  // cut short, which ends waitAtGate. Eight waits run past the five table entries and so show the
  // last one repeating.
  parts.sleep = [&](const Context&, Duration d) {
    waits.push_back(d);
    if (waits.size() == 8) cancel();
    return waits.size() < 8;
  };
  sessionRelayRoute route{"upload", "127.0.0.1:29186", "127.0.0.1:1"};
  waitAtGate(ctx, "tavrel-demo-2", g.address(), "another-token", route, parts);
  using std::chrono::milliseconds;
  EXPECT_THAT(waits, ElementsAre(milliseconds(200), milliseconds(500), milliseconds(1000),
                                 milliseconds(2000), milliseconds(5000), milliseconds(5000),
                                 milliseconds(5000), milliseconds(5000)));
  // Eight identical refusals must leave a single log line.
  EXPECT_THAT(log.Lines(),
              ElementsAre("session tavrel-demo-2: relay upload: the gate refused to wait: 401 "
                          "Unauthorized; still trying"));
}

// A gate that answers every connection with a fixed text and then keeps
// the connection open until the test ends.
class scriptedGate {
 public:
  // Serves one connection: it reads up to the blank line that ends the request head, sends the
  // reply, and closes at once when hangUp is set.
  explicit scriptedGate(std::string reply, bool hangUp = false) : reply_(std::move(reply)) {
    listener_ = std::move(*TcpListener::Listen("127.0.0.1:0"));
    thread_ = std::thread([this, hangUp] {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      conn_ = *c;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = conn_->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        head.append(buf, *n);
      }
      // Stored before the reply goes out, so the request is complete by the time relayOnce has
      // acted on the reply.
      request_ = head;
      (void)conn_->Write(reply_);
      if (hangUp) conn_->Close();
    });
  }
  ~scriptedGate() {
    listener_->Close();
    // A test may have joined the thread already. The connection is closed after the join because
    // the thread is what sets it.
    if (thread_.joinable()) thread_.join();
    if (conn_) conn_->Close();
  }
  std::string address() const { return listener_->Address(); }
  const std::string& request() const { return request_; }
  // Call join() first; the thread may not have stored the connection before then.
  NetConn& conn() { return *conn_; }
  void join() { thread_.join(); }

 private:
  std::string reply_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::shared_ptr<NetConn> conn_;
  std::string request_;
};

// Ends with the blank line, so whatever a case appends is read as the start byte and the app's
// first data.
constexpr char kSwitch[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavrel-gate-relay\r\n\r\n";

TEST(RelayOnceTest, SendsTheParkingRequestAndKeepsBytesAfterTheStart) {
  echoServer target;
  // The switch, the start byte and eleven bytes of data go out in one write, so they may arrive in
  // the same read as the answer's head and must not be lost with it.
  scriptedGate g(std::string(kSwitch) + "Rearly bytes");
  sessionRelayRoute route{"model", "127.0.0.1:29187", target.address()};
  ASSERT_TRUE(relayOnce(Background(), g.address(), "tok", route).ok());
  EXPECT_EQ(g.request(), "GET /.tavrel-gate/relay/model HTTP/1.1\r\nHost: " + g.address() +
                             "\r\nAuthorization: Bearer tok\r\nConnection: Upgrade\r\n"
                             "Upgrade: tavrel-gate-relay\r\n\r\n");
  // What came with the start reached the target, whose echo comes back.
  g.join();
  EXPECT_EQ(readUpTo(g.conn(), 11), "early bytes");
}

TEST(RelayOnceTest, NamesEachFailure) {
  // Takes a free port, notes its address and releases it, which leaves an address where nothing
  // listens.
  auto closed = TcpListener::Listen("127.0.0.1:0");
  std::string nowhere = (*closed)->Address();
  closed->reset();
  struct failCase {
    const char* what;
    std::string reply;  // empty: no gate at all
    std::string want;
    // Needed where no start byte follows the switch: the wait for it ends in EOF only when the
    // gate closes.
    bool hangUp = false;
  };
  const failCase cases[] = {
      {"no gate", "", "reach the session's gate: dial tcp " + nowhere},
      {"refused", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 20\r\n\r\nrelay token refused\n",
       "the gate refused to wait: 401 Unauthorized"},
      {"wrong start", std::string(kSwitch) + "X", "the gate sent 'X' instead of a start"},
      {"gate went away", std::string(kSwitch), "wait at the gate: EOF", true},
      {"garbage answer", "SSH-2.0-OpenSSH\r\n\r\n", "read the gate's answer: malformed HTTP"},
      {"target down", std::string(kSwitch) + "R",
       "reach Tavrel's upload listener: dial tcp " + nowhere},
  };
  for (const auto& c : cases) {
    // The target is unreachable in every case, but it only matters once 'R' has arrived.
    sessionRelayRoute route{"upload", "127.0.0.1:29186", nowhere};
    Status s;
    if (c.reply.empty()) {
      s = relayOnce(Background(), nowhere, "tok", route);
    } else {
      scriptedGate g(c.reply, c.hangUp);
      s = relayOnce(Background(), g.address(), "tok", route);
    }
    ASSERT_FALSE(s.ok()) << c.what;
    // Only the start is compared, which leaves the cause at the end of a dial error open.
    EXPECT_THAT(s.error().message(), StartsWith(c.want)) << c.what;
  }
}

}  // namespace
}  // namespace tavrel::runner
