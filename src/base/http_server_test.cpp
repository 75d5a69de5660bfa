#include "base/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/http_client.h"
#include "base/http_headers.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

HttpRequest Req(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = 10s;
  return r;
}

// Reads from a raw connection until `marker` has arrived or the stream ends.
std::string ReadUntil(NetConn& c, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

std::string ReadToEnd(NetConn& c) {
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(HttpRouter, ChoosesByMethodAndLongestPath) {
  HttpRouter router;
  auto named = [](std::string name) {
    return [name](HttpServerRequest&, HttpResponseWriter& w) { HttpReply(w, 200, name); };
  };
  router.Handle("/", named("root"));
  router.Handle("GET /files/", named("files"));
  router.Handle("GET /files/special", named("special"));
  router.Handle("POST /upload", named("upload"));
  router.Handle("/any", named("any"));
  auto server = HttpServer::Start(router);
  ASSERT_TRUE(server.ok()) << server.error().message();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/elsewhere", 200, "root"},
      {"GET", "/files/a/b", 200, "files"},
      {"GET", "/files/special", 200, "special"},
      {"GET", "/files/special/more", 200, "files"},
      {"HEAD", "/files/x", 200, ""},
      {"POST", "/upload", 200, "upload"},
      {"DELETE", "/any", 200, "any"},
      {"PUT", "/files/a", 200, "root"},  // "/" takes every method
      {"GET", "/upload", 200, "root"},
  };
  for (const auto& c : cases) {
    auto res = HttpDo(Background(), Req(c.method, (*server)->URL() + c.path));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }

  HttpRouter bare;
  bare.Handle("GET /only", named("only"));
  auto server2 = HttpServer::Start(bare);
  ASSERT_TRUE(server2.ok());
  auto res = HttpDo(Background(), Req("GET", (*server2)->URL() + "/other"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");
  res = HttpDo(Background(), Req("POST", (*server2)->URL() + "/only"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->headers.Get("allow"), "GET");
}

TEST(HttpServer, ListensOnLoopbackAndReportsItsAddress) {
  auto server = HttpServer::Start([](HttpServerRequest& r, HttpResponseWriter& w) {
    HttpReply(w, 200, r.remote_address);
  });
  ASSERT_TRUE(server.ok());
  EXPECT_GT((*server)->Port(), 0);
  EXPECT_EQ((*server)->Address(), "127.0.0.1:" + std::to_string((*server)->Port()));
  auto res = HttpGet(Background(), (*server)->URL() + "/", 5s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body.rfind("127.0.0.1:", 0), 0u);

  auto bad = HttpServer::Start([](HttpServerRequest&, HttpResponseWriter&) {},
                               HttpServerOptions{.address = "localhost:0"});
  EXPECT_FALSE(bad.ok());
}

// The status line on the wire carries the standard reason phrase of every
// registered code, and none for a code without one.
TEST(HttpServer, StatusLinesCarryTheStandardReasonPhrase) {
  auto server = HttpServer::Start([](HttpServerRequest& r, HttpResponseWriter& w) {
    HttpReply(w, std::stoi(r.path.substr(1)), "");
  });
  ASSERT_TRUE(server.ok());
  const std::pair<int, std::string_view> cases[] = {
      {200, "OK"},
      {226, "IM Used"},
      {404, "Not Found"},
      {411, "Length Required"},
      {413, "Request Entity Too Large"},
      {418, "I'm a teapot"},
      {425, "Too Early"},
      {451, "Unavailable For Legal Reasons"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {509, ""},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {599, ""},
  };
  for (const auto& [code, phrase] : cases) {
    EXPECT_EQ(HttpStatusText(code), phrase) << code;
    auto conn = DialTCP(Background(), (*server)->Address(), 5s);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Write("GET /" + std::to_string(code) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
    std::string head = ReadUntil(**conn, "\r\n");
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 " + std::to_string(code) + " " + std::string(phrase));
  }
}

TEST(HttpServer, StreamsRequestAndResponseBodies) {
  // The handler reads the upload as it comes and answers in pieces; the
  // second piece is only written once the client has seen the first, so
  // nothing may wait for the whole body.
  std::promise<void> firstSeen;
  auto firstSeenFuture = firstSeen.get_future().share();
  auto server = HttpServer::Start([&](HttpServerRequest& r, HttpResponseWriter& w) {
    uint64_t total = 0, sum = 0;
    char buf[10000];
    for (;;) {
      auto n = r.ReadBody(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    w.Header().Set("Content-Type", "text/plain");
    ASSERT_TRUE(w.Write(fmt::format("{} {}\n", total, sum)).ok());
    ASSERT_TRUE(w.Flush().ok());
    if (firstSeenFuture.wait_for(10s) != std::future_status::ready) return;
    ASSERT_TRUE(w.Write("done\n").ok());
  });
  ASSERT_TRUE(server.ok());

  const uint64_t size = 3 * 1024 * 1024 + 17;
  uint64_t produced = 0, expectSum = 0;
  HttpRequest req = Req("POST", (*server)->URL() + "/echo");
  req.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min<uint64_t>(n, size - produced);
    for (size_t i = 0; i < k; ++i) {
      buf[i] = static_cast<char>((produced + i) * 7);
      expectSum += static_cast<unsigned char>(buf[i]);
    }
    produced += k;
    return k;
  };
  std::string streamed;
  bool signalled = false;
  req.body_sink = [&](std::string_view chunk) -> Status {
    streamed += chunk;
    if (!signalled && streamed.find('\n') != std::string::npos) {
      signalled = true;
      firstSeen.set_value();
    }
    return OK();
  };
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed, fmt::format("{} {}\ndone\n", size, expectSum));
  EXPECT_TRUE(res->body.empty());
}

TEST(HttpServer, ReadBodyLimitedRefusesLargerBodies) {
  auto server = HttpServer::Start([](HttpServerRequest& r, HttpResponseWriter& w) {
    auto body = r.ReadBodyLimited(10);
    if (!body.ok()) {
      HttpError(w, body.error().message(), Is(body.error(), ErrBodyTooLarge()) ? 413 : 400);
      return;
    }
    HttpReply(w, 200, *body);
  });
  ASSERT_TRUE(server.ok());
  for (auto [body, status] : {std::pair<std::string, int>{"0123456789", 200}, {"0123456789x", 413}}) {
    HttpRequest req = Req("POST", (*server)->URL() + "/");
    req.body = body;
    auto res = HttpDo(Background(), req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, status) << body;
  }
}

TEST(HttpServer, KeepsConnectionsAliveAndHonoursClose) {
  auto server = HttpServer::Start([](HttpServerRequest& r, HttpResponseWriter& w) {
    HttpReply(w, 200, r.path);
  });
  ASSERT_TRUE(server.ok());
  auto conn = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(conn.ok());
  // Two requests in one write: both are answered on the same connection.
  ASSERT_TRUE((*conn)->Write("GET /one HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .ok());
  std::string all = ReadToEnd(**conn);
  EXPECT_NE(all.find("Content-Length: 4\r\n\r\n/one"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("/two")) << all;
}

TEST(HttpServer, ClosesConnectionsWhoseHeadDoesNotArriveInTime) {
  HttpServerOptions opt;
  opt.read_header_timeout = 200ms;
  std::atomic<int> handled{0};
  auto server = HttpServer::Start([&](HttpServerRequest&, HttpResponseWriter& w) {
    ++handled;
    HttpReply(w, 200, "ok");
  }, opt);
  ASSERT_TRUE(server.ok());
  auto conn = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\nHost: x\r\n").ok());  // never finished
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[64];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().message();  // not our own 10 s deadline
  EXPECT_EQ(*n, 0u);                           // the server hung up
  EXPECT_EQ(handled.load(), 0);

  // A head that is too large is refused with 431.
  HttpServerOptions small;
  small.max_header_bytes = 1024;
  auto server2 = HttpServer::Start([](HttpServerRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, "ok");
  }, small);
  ASSERT_TRUE(server2.ok());
  HttpRequest req = Req("GET", (*server2)->URL() + "/");
  req.headers.Set("X-Big", std::string(4096, 'a'));
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 431);
}

TEST(HttpServer, BodyReadsFailOnceTheWholeRequestTimeHasPassed) {
  HttpServerOptions opt;
  opt.read_timeout = 200ms;
  std::atomic<bool> failed{false};
  auto server = HttpServer::Start([&](HttpServerRequest& r, HttpResponseWriter& w) {
    auto body = r.ReadBodyLimited(1 << 20);
    failed = !body.ok();
    HttpReply(w, body.ok() ? 200 : 500, body.ok() ? *body : "timed out");
  }, opt);
  ASSERT_TRUE(server.ok());
  auto conn = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab").ok());
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string answer = ReadUntil(**conn, "timed out");
  EXPECT_NE(answer.find(" 500 "), std::string::npos) << answer;
  EXPECT_TRUE(failed.load());
}

TEST(HttpServer, ShutdownLetsARequestInFlightFinish) {
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future();
  auto server = HttpServer::Start([&](HttpServerRequest&, HttpResponseWriter& w) {
    entered.set_value();
    releaseFuture.wait();
    HttpReply(w, 200, "finished");
  });
  ASSERT_TRUE(server.ok());
  // An idle kept-alive connection is closed by the shutdown at once.
  auto idle = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(idle.ok());

  auto call = std::async(std::launch::async, [&] { return HttpGet(Background(), (*server)->URL() + "/", 10s); });
  entered.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    Status s = (*server)->Shutdown(ctx);
    cancel();
    return s;
  });
  EXPECT_EQ(ReadToEnd(**idle), "");  // closed without an answer
  // New connections are refused while the request still runs.
  EXPECT_FALSE(HttpGet(Background(), (*server)->URL() + "/", 2s).ok());
  release.set_value();
  auto res = call.get();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, "finished");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(shutdown.get().ok());
}

TEST(HttpServer, ShutdownPastItsBoundClosesTheRest) {
  std::promise<void> entered;
  std::atomic<bool> handlerSawCancel{false};
  auto server = HttpServer::Start([&](HttpServerRequest& r, HttpResponseWriter&) {
    entered.set_value();
    handlerSawCancel = r.context().Wait(30s);
  });
  ASSERT_TRUE(server.ok());
  auto call = std::async(std::launch::async, [&] { return HttpGet(Background(), (*server)->URL() + "/", 30s); });
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  Status s = (*server)->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(Is(s.error(), ErrDeadlineExceeded())) << s.error().message();
  auto res = call.get();
  EXPECT_FALSE(res.ok());
  (*server).reset();  // waits for the handler
  EXPECT_TRUE(handlerSawCancel.load());
}

TEST(HttpServer, UpgradedConnectionEchoesBytesBothWays) {
  auto server = HttpServer::Start([](HttpServerRequest& r, HttpResponseWriter& w) {
    if (!HeaderHasToken(r.headers.Get("Upgrade"), "tavrel-echo")) {
      HttpError(w, "upgrade required", 426);
      return;
    }
    w.Header().Set("Upgrade", "tavrel-echo");
    w.Header().Set("Connection", "Upgrade");
    ASSERT_TRUE(w.WriteHeader(101).ok());
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // Echo until the client half-closes, then half-close back.
    char buf[4096];
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      if (!(*conn)->Write(std::string_view(buf, *n)).ok()) break;
    }
    (void)(*conn)->CloseWrite();
  });
  ASSERT_TRUE(server.ok());
  auto conn = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(conn.ok());
  // Bytes sent right behind the request head must not be lost.
  ASSERT_TRUE((*conn)->Write("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                             "Upgrade: tavrel-echo\r\n\r\nearly;")
                  .ok());
  std::string head = ReadUntil(**conn, "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: tavrel-echo\r\n"), std::string::npos);
  std::string rest = head.substr(head.find("\r\n\r\n") + 4);
  std::string big(1 << 20, 'z');
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE((*conn)->Write(big).ok());
    EXPECT_TRUE((*conn)->CloseWrite().ok());
  });
  std::string echoed = rest + ReadToEnd(**conn);
  writer.get();
  EXPECT_EQ(echoed, "early;" + big);
}

// A TCP echo peer: answers one connection, half-closes after the client's
// end of stream.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_.get(), nullptr, nullptr);
      if (c < 0) return;
      NetConn conn{UniqueFd(c)};
      char buf[4096];
      for (;;) {
        auto n = conn.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        if (!conn.Write(std::string_view(buf, *n)).ok()) break;
      }
      (void)conn.CloseWrite();
    });
  }
  ~EchoPeer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(Splice, RelaysAHijackedConnectionWithHalfClose) {
  EchoPeer peer;
  auto server = HttpServer::Start([&](HttpServerRequest&, HttpResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: relay\r\n"
                               "Connection: Upgrade\r\n\r\n")
                    .ok());
    auto backend = DialTCP(Background(), peer.Address(), 5s);
    ASSERT_TRUE(backend.ok());
    SpliceCounts counts = Splice(**conn, **backend);
    EXPECT_EQ(counts.aToB, counts.bToA);
  });
  ASSERT_TRUE(server.ok());
  auto conn = DialTCP(Background(), (*server)->Address(), 5s);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: relay\r\n"
                             "Connection: Upgrade\r\n\r\n")
                  .ok());
  std::string head = ReadUntil(**conn, "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u);
  ASSERT_TRUE((*conn)->Write("ping over the relay").ok());
  ASSERT_TRUE((*conn)->CloseWrite().ok());  // the peer sees the end, answers, and ends
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4) + ReadToEnd(**conn), "ping over the relay");
}

// Two connected ends over the loopback.
std::pair<std::shared_ptr<NetConn>, std::shared_ptr<NetConn>> tcpPair(TcpListener& l) {
  auto dialled = DialTCP(Background(), l.Address(), 5s);
  auto accepted = l.Accept();
  EXPECT_TRUE(dialled.ok() && accepted.ok());
  return {*dialled, *accepted};
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 7919) & 0xFF);
  return s;
}

TEST(Splice, CarriesMegabytesBothWaysAtOnceAndEachWayEndsOnItsOwn) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto [client, relayNear] = tcpPair(**listener);
  auto [relayFar, server] = tcpPair(**listener);
  // Bytes already read ahead on a relayed end go first.
  relayNear->Unread("early:");
  std::thread relay([near = relayNear, far = relayFar] {
    SpliceCounts counts = Splice(*near, *far);
    EXPECT_EQ(counts.aToB, 6 + (8u << 20));
    EXPECT_EQ(counts.bToA, (4u << 20) + 5);
  });
  const std::string up = pattern(8 << 20, 1), down = pattern(4 << 20, 2);
  std::thread uploader([&] {
    ASSERT_TRUE(client->Write(up).ok());
    ASSERT_TRUE(client->CloseWrite().ok());
  });
  std::thread serverSide([&] {
    std::thread sender([&] { ASSERT_TRUE(server->Write(down).ok()); });
    EXPECT_TRUE(ReadToEnd(*server) == "early:" + up);
    sender.join();
    // The upload has ended; the answer still goes the other way.
    ASSERT_TRUE(server->Write("done.").ok());
    ASSERT_TRUE(server->CloseWrite().ok());
  });
  EXPECT_TRUE(ReadToEnd(*client) == down + "done.");
  uploader.join();
  serverSide.join();
  relay.join();
}

TEST(Splice, APeerThatGoesAwayEndsItWithoutASignal) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto [client, relayNear] = tcpPair(**listener);
  auto [relayFar, server] = tcpPair(**listener);
  // The relay holds the only references to its ends, so they close once
  // it is done, as a relay's ends do: a client whose window was full when
  // the relay ended learns it from the reset.
  std::thread relay([near = std::move(relayNear), far = std::move(relayFar)] { Splice(*near, *far); });
  char buf[4096];
  ASSERT_TRUE(client->Write("first").ok());
  ASSERT_TRUE(server->Read(buf, sizeof buf).ok());
  server->Close();
  // Writes keep coming until the relay gives up on the gone destination
  // (raising SIGPIPE would end this process).
  std::string piece(64 * 1024, 'x');
  while (client->Write(piece).ok()) {
  }
  relay.join();
}

// Two connected ends of an AF_UNIX socket pair, which the kernel does not
// splice from: the splice copies through buffers instead.
std::pair<std::shared_ptr<NetConn>, std::shared_ptr<NetConn>> unixPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<NetConn>(UniqueFd(fds[0])), std::make_shared<NetConn>(UniqueFd(fds[1]))};
}

TEST(Splice, EitherWayOfMovingRunsWhenIdleOnceAfterTheWaitingBytesAndKeepsHalfClose) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  struct kind {
    const char* name;
    bool tcp;
    bool pipesAhead;
  };
  for (const kind k : {kind{"spliced", true, false}, kind{"spliced, pipes made ahead", true, true},
                       kind{"copied", false, false}}) {
    SCOPED_TRACE(k.name);
    auto [client, relayNear] = k.tcp ? tcpPair(**listener) : unixPair();
    auto [relayFar, server] = k.tcp ? tcpPair(**listener) : unixPair();
    const std::string up = pattern(3 << 20, 3);
    ASSERT_TRUE(client->Write("waiting").ok());
    std::atomic<int> idleRuns{0};
    std::string seenWhenIdle;
    std::promise<void> idled;
    SpliceOptions options;
    if (k.pipesAhead) {
      options.pipes = SplicePipes::Make();
      ASSERT_FALSE(options.pipes.empty());
    }
    options.whenIdle = [&, far = relayFar] {
      // The spliced ways have moved what was there; a copy has not begun.
      char buf[7] = {};
      const ssize_t n = ::recv(server->fd(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
      seenWhenIdle = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      if (++idleRuns == 1) idled.set_value();
    };
    std::thread relay([&, near = relayNear, far = relayFar] {
      SpliceCounts counts = Splice(*near, *far, std::move(options));
      EXPECT_EQ(counts.aToB, 7 + up.size());
      EXPECT_EQ(counts.bToA, 4u);
    });
    std::thread uploader([&, c = client] {
      ASSERT_TRUE(c->Write(up).ok());
      ASSERT_TRUE(c->CloseWrite().ok());
    });
    idled.get_future().wait();  // the server reads nothing before
    EXPECT_TRUE(ReadToEnd(*server) == "waiting" + up);
    // The upload's end reached the server; the other way is still open.
    ASSERT_TRUE(server->Write("done").ok());
    ASSERT_TRUE(server->CloseWrite().ok());
    EXPECT_EQ(ReadToEnd(*client), "done");
    uploader.join();
    relay.join();
    EXPECT_EQ(idleRuns, 1);
    if (k.tcp) EXPECT_EQ(seenWhenIdle, "waiting");
  }
}

TEST(HttpServer, HijackIsRefusedOnceAResponseBegan) {
  std::promise<std::string> why;
  auto server = HttpServer::Start([&](HttpServerRequest&, HttpResponseWriter& w) {
    (void)w.WriteHeader(200);
    auto conn = w.Hijack();
    why.set_value(conn.ok() ? "" : conn.error().message());
  });
  ASSERT_TRUE(server.ok());
  auto res = HttpGet(Background(), (*server)->URL() + "/", 5s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(why.get_future().get(), "http: the response has already begun");
}

}  // namespace
}  // namespace tavrel
