/*
 * Exercises the relays over real loopback sockets, with the tests playing both outer ends. The
 * fixture runs an HTTP server whose handler parks connections, and a thread in which Serve accepts
 * app connections for the route "upload". A test parks with a hand-written upgrade request, dials
 * the listener as the app would, and then checks which parked connection gets the start byte and
 * what crosses the splice. The gate works on other threads, so tests poll the parked count or read
 * with a deadline before they rely on its state.
 */
#include "sessiongate/relays.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "sessiongate/test_support.h"

namespace tavrel::sessiongate {
namespace {

using ::testing::HasSubstr;

// Must contain letters: the upper-cased copy in the refusal cases has to differ from it.
constexpr char kToken[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

struct answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads one answer head (and a Content-Length body) off a raw connection.
answer readAnswer(NetConn& conn) {
  // One absolute deadline covers head and body together, so a silent server fails the test after 5
  // s instead of hanging it.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::string buf;
  char chunk[1024];
  size_t end;
  // Each round searches the whole buffer again, so a blank line split between two reads is still
  // found.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    auto n = conn.Read(chunk, sizeof chunk);
    // A stream that ends before the blank line gives status 0, which no expected status matches.
    if (!n.ok() || *n == 0) return {};
    buf.append(chunk, *n);
  }
  answer a;
  a.head = buf.substr(0, end + 4);
  // In "HTTP/1.1 101 ..." the status starts at offset 9, after eight characters of version and a
  // space.
  a.status = std::stoi(buf.substr(9, 3));
  std::string rest = buf.substr(end + 4);
  std::string lower = ToLowerASCII(a.head);
  size_t cl = lower.find("content-length: ");
  if (cl != std::string::npos) {
    // The header name, colon and space take 16 characters; stoul then stops at the line's carriage
    // return.
    size_t want = std::stoul(lower.substr(cl + 16));
    while (rest.size() < want) {
      auto n = conn.Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) break;
      rest.append(chunk, *n);
    }
    a.body = rest;
  } else {
    // A 101 has no Content-Length, and bytes read past its head already belong to the relay
    // stream. They go back so that a start byte arriving together with the head is still seen by
    // the next read.
    conn.Unread(rest);
  }
  conn.SetReadDeadline(std::nullopt);
  return a;
}

using testing::readUpTo;
using testing::streamEnds;

class RelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = NewRelays(kToken, {"upload", "model"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    relays_ = *r;
    // The handler holds its own shared_ptr, so the relays live at least as long as the handler
    // does.
    auto server =
        HttpServer::Start([relays = relays_](HttpServerRequest& req, HttpResponseWriter& w) {
          relays->serveWaiting(req, w);
        });
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    // Serve blocks until accepting fails, hence the thread. It writes served_, which may be read
    // only after the join.
    serving_ = std::thread([this] { served_ = relays_->Serve("upload", *listener_); });
  }

  void TearDown() override {
    // Closing comes before joining: the closed listener is what makes Serve return, and the join
    // would otherwise wait forever.
    listener_->Close();
    serving_.join();
    EXPECT_TRUE(Is(served_.error(), ErrListenerClosed())) << served_.error().message();
  }

  // The defaults form a request that gets parked, so a test changes just the part it is about.
  struct parkRequest {
    std::string route = "upload";
    std::string authorization = std::string("Bearer ") + kToken;
    std::string upgrade = "tavrel-gate-relay";
    std::string host;  // empty: the server's address
    // Pasted in front of the blank line as it stands, so each header in it must bring its own line
    // ending.
    std::string extra;

    parkRequest& withRoute(std::string v) {
      route = std::move(v);
      return *this;
    }
    parkRequest& withAuthorization(std::string v) {
      authorization = std::move(v);
      return *this;
    }
    parkRequest& withUpgrade(std::string v) {
      upgrade = std::move(v);
      return *this;
    }
    parkRequest& withHost(std::string v) {
      host = std::move(v);
      return *this;
    }
    parkRequest& withExtra(std::string v) {
      extra = std::move(v);
      return *this;
    }
  };

  std::pair<std::shared_ptr<NetConn>, answer> park(const parkRequest& p) {
    auto conn = DialTCP(Background(), server_->Address(), std::chrono::seconds(5));
    EXPECT_TRUE(conn.ok());
    std::string text = "GET /.tavrel-gate/relay/" + p.route + " HTTP/1.1\r\n";
    text += "Host: " + (p.host.empty() ? server_->Address() : p.host) + "\r\n";
    // An empty value leaves the header out altogether, which is how the "no token" case is made.
    if (!p.authorization.empty()) text += "Authorization: " + p.authorization + "\r\n";
    text += "Connection: Upgrade\r\nUpgrade: " + p.upgrade + "\r\n" + p.extra + "\r\n";
    EXPECT_TRUE((*conn)->Write(text).ok());
    answer a = readAnswer(**conn);
    return {*conn, a};
  }

  std::shared_ptr<NetConn> parked() {
    auto [conn, a] = park({});
    EXPECT_EQ(a.status, 101);
    return conn;
  }

  // Polls up to 500 times at 5 ms, about 2.5 s, because the count changes on the server's threads.
  void waitParked(size_t n) {
    for (int i = 0; i < 500 && relays_->parked("upload") != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(relays_->parked("upload"), n);
  }

  // A successful dial shows only that the system completed the connection; Serve may not have
  // accepted it yet.
  std::shared_ptr<NetConn> appConnect() {
    auto c = DialTCP(Background(), listener_->Address(), std::chrono::seconds(5));
    EXPECT_TRUE(c.ok());
    return *c;
  }

  std::shared_ptr<Relays> relays_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<TcpListener> listener_;
  std::thread serving_;
  Status served_;
};

TEST_F(RelaysTest, RefusesParkingRequestsInOrder) {
  struct refusal {
    const char* what;
    parkRequest request;
    int status;
    const char* body;
  };
  // Requests with two defects pin the order of the checks: the wrong token sent with a "websocket"
  // upgrade must give 401, not 400. The 403 cases carry a valid token and upgrade, so only the
  // Host or the Origin can be the cause.
  std::vector<refusal> cases = {
      {"unknown route", parkRequest().withRoute("files"), 404, "404 page not found\n"},
      {"route below a route", parkRequest().withRoute("upload/x"), 404, "404 page not found\n"},
      {"no token", parkRequest().withAuthorization(""), 401, "relay token refused\n"},
      {"wrong token before the upgrade is looked at",
       parkRequest().withAuthorization("Bearer nope").withUpgrade("websocket"), 401,
       "relay token refused\n"},
      {"token in other case", parkRequest().withAuthorization("Bearer " + ToUpperASCII(kToken)),
       401, "relay token refused\n"},
      {"lower-case scheme is not stripped",
       parkRequest().withAuthorization(std::string("bearer ") + kToken), 401,
       "relay token refused\n"},
      {"other upgrade", parkRequest().withUpgrade("websocket"), 400,
       "relay connections upgrade to tavrel-gate-relay\n"},
      {"rebound host name", parkRequest().withHost("attacker.example:8080"), 403,
       "relay requests come from the loopback only\n"},
      {"a page's origin", parkRequest().withExtra("Origin: http://127.0.0.1:5173\r\n"), 403,
       "relay requests come from the loopback only\n"},
  };
  for (const auto& c : cases) {
    auto [conn, a] = park(c.request);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
    EXPECT_THAT(a.head, HasSubstr("X-Content-Type-Options: nosniff")) << c.what;
  }
  EXPECT_EQ(relays_->parked("upload"), 0u);

  // The prefix is optional and the upgrade token's case free.
  auto [bare, a] = park(parkRequest().withAuthorization(kToken).withUpgrade(" Tavrel-Gate-Relay "));
  EXPECT_EQ(a.status, 101);
  // Comparing the whole head also shows that a 101 carries no further headers.
  EXPECT_EQ(a.head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavrel-gate-relay\r\n"
            "Connection: Upgrade\r\n\r\n");
  waitParked(1);
}

TEST_F(RelaysTest, HandsOneParkedConnectionToEachAppConnection) {
  auto host = parked();
  waitParked(1);
  auto app = appConnect();
  // Reading exactly one byte keeps the start byte apart from the app's data that follows.
  EXPECT_EQ(readUpTo(*host, 1), "R");
  ASSERT_TRUE(app->Write("from the app").ok());
  EXPECT_EQ(readUpTo(*host, 12), "from the app");
  ASSERT_TRUE(host->Write("from Tavrel").ok());
  EXPECT_EQ(readUpTo(*app, 11), "from Tavrel");
  // Half-closes travel: the app ends its side, Tavrel still answers.
  ASSERT_TRUE(app->CloseWrite().ok());
  // Only the direction from app to host has ended here; the next write shows that the other one
  // still carries data.
  EXPECT_TRUE(streamEnds(*host));
  ASSERT_TRUE(host->Write("last word").ok());
  EXPECT_EQ(readUpTo(*app, 9), "last word");
  host->Close();
  EXPECT_TRUE(streamEnds(*app));
  EXPECT_EQ(relays_->parked("upload"), 0u);
}

TEST_F(RelaysTest, SkipsParkedConnectionsThatWentAwayOrSpoke) {
  auto gone = parked();
  auto spoke = parked();
  auto alive = parked();
  // All three must be queued before the first two are spoiled, so that the gate meets them as
  // parked connections.
  waitParked(3);
  gone->Close();
  ASSERT_TRUE(spoke->Write("?").ok());
  auto app = appConnect();
  // The two older ones fail the peek, one by its ended stream and one by its unread "?", so the
  // third gets the start byte.
  EXPECT_EQ(readUpTo(*alive, 1), "R");
  ASSERT_TRUE(app->Write("ping").ok());
  EXPECT_EQ(readUpTo(*alive, 4), "ping");
}

TEST_F(RelaysTest, SeventeenthParkedConnectionClosesTheOldest) {
  std::vector<std::shared_ptr<NetConn>> conns;
  // Each request is answered before the next is sent, which lets the vector stand for the queue's
  // order.
  for (size_t i = 0; i < kRelayQueueCapacity; ++i) conns.push_back(parked());
  waitParked(kRelayQueueCapacity);
  conns.push_back(parked());
  // Waits for the closing itself, since the count is 16 both before the seventeenth arrives and
  // after the oldest is dropped.
  EXPECT_TRUE(streamEnds(*conns.front()));
  waitParked(kRelayQueueCapacity);
  // The next app connection gets the second oldest.
  auto app = appConnect();
  EXPECT_EQ(readUpTo(*conns[1], 1), "R");
}

TEST_F(RelaysTest, AppConnectionWithNothingParkedIsClosedAfterTheWait) {
  LogCapture log;
  relays_->setAppWait(std::chrono::milliseconds(100));
  auto app = appConnect();
  EXPECT_TRUE(streamEnds(*app));
  // The app can see its stream end before the log line is captured, so this allows it another 500
  // ms or so.
  for (int i = 0; i < 100 && log.Lines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(log.Text(), HasSubstr("tavrel-session-gate: relay upload: no connection from Tavrel "
                                    "within 100ms; closing the app's connection"));
}

TEST_F(RelaysTest, AppConnectionsPastTheWaitingLimitAreClosedAtOnce) {
  relays_->setAppWaitingLimit(3);
  LogCapture log;
  std::vector<std::shared_ptr<NetConn>> waiting;
  // These keep the default wait of 30 s, so when the extra one ends within the 5 s of streamEnds,
  // the limit closed it and not the wait.
  for (int i = 0; i < 3; ++i) waiting.push_back(appConnect());
  auto extra = appConnect();
  EXPECT_TRUE(streamEnds(*extra));
  EXPECT_THAT(log.Text(), HasSubstr("relay upload: 3 app connections wait already; closing the new one"));
  // The waiting ones are still served, and a paired one frees its place.
  auto host = parked();
  EXPECT_EQ(readUpTo(*host, 1), "R");
  // The first pairing brought the waiting count from 3 to 2, so this one fits as the third again.
  auto next = appConnect();
  auto second = parked();
  EXPECT_EQ(readUpTo(*second, 1), "R");
}

TEST(NewRelaysTest, ChecksTokenAndNames) {
  EXPECT_EQ(NewRelays("", {"upload"}).error().message(), "relays need a token");
  EXPECT_EQ(NewRelays("t", {"up/load"}).error().message(),
            "relay name \"up/load\" must be a single path segment");
  EXPECT_EQ(NewRelays("t", {""}).error().message(),
            "relay name \"\" must be a single path segment");
  auto r = NewRelays("t", {"upload"});
  ASSERT_TRUE(r.ok());
  auto l = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // Runs on the test's own thread because an unknown name returns before anything is accepted.
  EXPECT_EQ((*r)->Serve("model", **l).error().message(), "no relay is named \"model\"");
}

TEST(LoopbackHostTest, KnowsTheLoopback) {
  for (const char* host :
       {"127.0.0.1:61234", "127.1.2.3", "localhost:80", "LOCALHOST", "[::1]:80", "::1"}) {
    EXPECT_TRUE(loopbackHost(host)) << host;
  }
  // "127.0.0.1.nip.io" begins like a loopback address but is a domain name, so comparing prefixes
  // would not do.
  for (const char* host :
       {"", "10.0.0.1:80", "example.com", "127.0.0.1.nip.io:80", "[::2]:80", "0.0.0.0:80"}) {
    EXPECT_FALSE(loopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace tavrel::sessiongate
