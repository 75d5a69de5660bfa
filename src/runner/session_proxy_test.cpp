/*
 * Tests the proxy's rules on plain values first, then a running proxy against a fake capsule,
 * small apps written here and a real browser. The rule tests call functions such as
 * directSessionRequest directly with tables of cases. SessionProxyTest starts a capsule and a
 * proxy before each of its tests; a test that needs another app shuts that proxy down and calls
 * startProxy with the new target. endlessNotFound and EchoApp play apps with WebSockets, paused
 * streams and bodies that do not end, and share state with their server threads under a mutex.
 */
#include "runner/session_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/websocket.h"
#include "runner/ports.h"
#include "runner/workspace_bridge.h"
#include "session/model.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::runner {
namespace {

using fakecapsule::FakeCapsule;
using fakecapsule::Reply;

// The guard comes first, in the order the injection writes the two; the page tests compare whole
// bodies, so a swapped order would fail them.
std::string bridgeWithGuard() {
  return std::string(repeatConnectGuardScript()) + std::string(workspaceBridgeScript());
}

// ---- The director ----

TEST(SessionProxyDirector, TokenGoesIntoQueryOrCookie) {
  // The query is decoded and encoded again, which sorts it by key. "k=2&k=1&sp=a+b" with the token
  // "t k" gives "k=2&k=1&session_token=t+k&sp=a+b": the two k values keep their order, and a space
  // is written as "+". A pair that cannot be decoded, such as "a=%zz", is dropped.
  struct Case {
    std::string name;
    std::string path;
    std::string query;
    bool websocket;
    std::string token;
    std::string wantQuery;
    std::string wantCookie;  // "" when no Cookie header
  };
  const std::vector<Case> cases = {
      {"empty token still re-encodes", "/", "b=2&a=1", false, "", "a=1&b=2", ""},
      {"plain request", "/x", "b=2&a=1&session_token=other", false, "tok", "a=1&b=2&session_token=tok", ""},
      {"values of one key keep order", "/x", "k=2&k=1&sp=a+b", false, "t k",
       "k=2&k=1&session_token=t+k&sp=a+b", ""},
      {"websocket upgrade", "/ws", "session_token=other&a=1", true, "tok", "a=1", "session_token=tok"},
      {"turn route", "/turn", "x=1", false, "tok", "x=1", "session_token=tok"},
      {"turn route with slash", "/webrtc/turn/", "", false, "tok", "", "session_token=tok"},
      {"turn compared exactly", "/TURN", "", false, "tok", "session_token=tok", ""},
      {"other turn-like path", "/api/turn", "", false, "tok", "session_token=tok", ""},
      {"malformed pairs dropped", "/", "a=%zz&b=1", false, "", "b=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxiedRequest r{"GET", c.path, c.query, {{"Host", "127.0.0.1:1"}, {"Accept-Encoding", "gzip"}}};
    if (c.websocket) {
      r.headers.Add("Connection", "Upgrade");
      // Written in mixed case to show that the comparison ignores it.
      r.headers.Add("Upgrade", "WebSocket");
    }
    directSessionRequest(r, "127.0.0.1:4242", c.token);
    EXPECT_EQ(r.rawQuery, c.wantQuery);
    EXPECT_EQ(r.headers.Get("Cookie"), c.wantCookie);
    // Comparing the whole list of values would reveal an old Host left beside the new one, which
    // Get could hide.
    EXPECT_EQ(r.headers.Values("Host"), std::vector<std::string>{"127.0.0.1:4242"});
    EXPECT_EQ(r.headers.Values("Accept-Encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(r.path, c.path);
  }
}

TEST(SessionProxyDirector, SessionCookieReplacesEveryOther) {
  // Two Cookie lines go in and one comes out. The token takes the place of the first
  // session_token, the second is dropped, and the other cookies keep their order.
  proxiedRequest r{"GET", "/ws", "", {}};
  r.headers.Add("Cookie", "session_token=other; theme=dark");
  r.headers.Add("Cookie", "session_token=second;lang=en");
  setSessionTokenCookie(r, "tok");
  EXPECT_EQ(r.headers.Values("Cookie"),
            std::vector<std::string>{"session_token=tok; theme=dark; lang=en"});

  // With no session_token to replace, the cookie is added at the end.
  proxiedRequest none{"GET", "/ws", "", {{"Cookie", "a=1"}}};
  setSessionTokenCookie(none, "tok");
  EXPECT_EQ(none.headers.Get("Cookie"), "a=1; session_token=tok");

  // An empty token changes nothing at all: even the two Cookie lines are not joined.
  proxiedRequest untouched{"GET", "/ws", "", {{"Cookie", "a=1"}, {"Cookie", "b=2"}}};
  setSessionTokenCookie(untouched, "");
  EXPECT_EQ(untouched.headers.Values("Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

// ---- The answer rules ----

TEST(SessionProxyAnswers, WhichAnswersGetTheBridge) {
  // A 206 carries part of a page and a 304 none, so neither gets the script. The content type is
  // searched for "text/html" without regard to case, which is why parameters and lists of types
  // match.
  struct Case {
    int status;
    std::string contentType;
    std::string query;
    bool want;
  };
  const std::vector<Case> cases = {
      {200, "text/html", "", true},
      {200, "TEXT/HTML; charset=utf-8", "a=1", true},
      {200, "application/xhtml+xml, text/html", "", true},
      {304, "text/html", "", false},
      {206, "text/html", "", false},
      {200, "text/plain", "", false},
      {200, "", "", false},
      {200, "text/html", "session_window=1", false},
      {200, "text/html", "session_window=", true},
      {200, "text/html", "session_window=&session_window=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.contentType + " ?" + c.query);
    HttpHeaders h;
    if (!c.contentType.empty()) h.Set("Content-Type", c.contentType);
    EXPECT_EQ(shouldInjectTavrelWorkspaceBridge(c.status, h, c.query), c.want);
  }
}

TEST(SessionProxyAnswers, ScriptGoesBeforeTheLastClosingBody) {
  // Of several closing tags the last one counts, in whatever letter case. The empty body and
  // "</body", one character short of the tag, check that the search copes with text shorter than
  // what it looks for.
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<html><BODY>x</BODY></html>", "<html><BODY>x[S]</BODY></html>"},
      {"<body>a</body><body>b</Body>c", "<body>a</body><body>b[S]</Body>c"},
      {"<p>no closing tag", "<p>no closing tag[S]"},
      {"", "[S]"},
      {"</body", "</body[S]"},
  };
  for (const Case& c : cases) EXPECT_EQ(insertBeforeClosingBody(c.body, "[S]"), c.want) << c.body;
}

TEST(SessionProxyAnswers, InjectionAndItsHeaders) {
  for (bool guard : {false, true}) {
    proxiedAnswer a{200, {}, "<html><body>hi</body></html>"};
    a.headers.Set("Content-Type", "text/html");
    // 28 is the true length of the page above, so a length that was not renewed after the
    // insertion would be caught.
    a.headers.Set("Content-Length", "28");
    a.headers.Set("Content-Security-Policy", "script-src 'none'");
    a.headers.Set("Content-Security-Policy-Report-Only", "default-src 'self'");
    a.headers.Set("ETag", "\"v1\"");
    a.headers.Set("Content-Encoding", "identity");
    // An unrelated header has to survive the removal of the others.
    a.headers.Set("X-App", "kept");
    injectTavrelWorkspaceBridge(a, guard);
    std::string script = guard ? bridgeWithGuard() : std::string(workspaceBridgeScript());
    EXPECT_EQ(a.body, "<html><body>hi" + script + "</body></html>");
    EXPECT_EQ(a.headers.Get("Content-Length"), std::to_string(a.body.size()));
    for (const char* gone : {"Content-Security-Policy", "Content-Security-Policy-Report-Only", "ETag",
                             "Content-Encoding"}) {
      EXPECT_FALSE(a.headers.Has(gone)) << gone;
    }
    EXPECT_EQ(a.headers.Get("X-App"), "kept");

    // A page with a bridge of its own keeps its bytes but loses the same
    // headers.
    proxiedAnswer again{200, {{"ETag", "x"}, {"Content-Length", "1"}}, a.body};
    injectTavrelWorkspaceBridge(again, guard);
    EXPECT_EQ(again.body, a.body);
    EXPECT_FALSE(again.headers.Has("ETag"));
    // The answer went in with a length of 1; it is corrected although the body was left as it was.
    EXPECT_EQ(again.headers.Get("Content-Length"), std::to_string(a.body.size()));
  }
}

TEST(SessionProxyAnswers, GuardGoesToOlderProducerReleases) {
  // Versions without the leading "v", without a patch number or with a prerelease suffix are not
  // taken as producer releases and give false, even when the number is above 1.19.0. A build
  // suffix does not matter: "v1.19.0+build.5" counts as v1.19.0.
  struct Case {
    std::string version;
    bool takesRepeats;
  };
  for (const Case& c : std::vector<Case>{{"v1.18.2", false},
                                         {"1.20.0", false},
                                         {"v1.20.0-rc.1", false},
                                         {"", false},
                                         {"v1.19", false},
                                         {"v1.19.0", true},
                                         {"v1.19.0+build.5", true},
                                         {"v2.0.0", true}}) {
    catalog::Capsule capsule;
    capsule.Version = c.version;
    EXPECT_EQ(pageTakesRepeatConnects(capsule), c.takesRepeats) << c.version;
  }
}

TEST(SessionProxyStart, RefusesTargetsWithoutSchemeOrHost) {
  for (const char* target : {"localhost:8080", "/only/a/path", "http://", "127.0.0.1"}) {
    auto p = startSessionAuthProxy(target, "tok", false);
    ASSERT_FALSE(p.ok()) << target;
    EXPECT_EQ(p.error().message(), "session proxy target must include scheme and host") << target;
  }
  // The unclosed bracket already fails in the URL parser, before scheme and host are looked at, so
  // the caller gets the parser's error.
  auto bad = startSessionAuthProxy("http://[::1", "tok", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), "session proxy target must include scheme and host");
}

// ---- End to end, against the fake capsule ----

class SessionProxyTest : public ::testing::Test {
 protected:
  // Distinct enough that a test can search a page for it and be sure that a hit is the token.
  static constexpr const char* kToken = "tv_secret-token";

  void SetUp() override {
    auto cap = FakeCapsule::Start();
    ASSERT_TRUE(cap.ok()) << cap.error().message();
    cap_ = std::move(*cap);
    // The slash at the end makes the fixture's tests run on a target that has to be trimmed; left
    // in, it would double the one that starts each path.
    startProxy(cap_->URL() + "/", true);
  }
  void TearDown() override {
    // A proxy may be shut down once, so a test that has done it and starts no other sets this
    // function to nullptr.
    if (proxy_.shutdown) proxy_.shutdown();
  }
  // Overwrites proxy_ without stopping the one before, so a test calls proxy_.shutdown() first.
  // The ASSERT leaves only this helper when the start fails, not the test that called it.
  void startProxy(const std::string& target, bool guard) {
    auto p = startSessionAuthProxy(target, kToken, guard);
    ASSERT_TRUE(p.ok()) << p.error().message();
    proxy_ = std::move(*p);
  }
  std::string targetHost() const { return cap_->URL().substr(std::string("http://").size()); }

  // A failed request is recorded as a test failure and gives an empty response, so the caller's
  // own checks still run and fail on its status or body.
  HttpResponse get(const std::string& pathAndQuery, HttpHeaders headers = {}) {
    HttpRequest req;
    req.url = proxy_.address + pathAndQuery;
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(10);
    auto res = HttpDo(Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpResponse{};
  }

  std::unique_ptr<FakeCapsule> cap_;
  sessionAuthProxy proxy_;
};

TEST_F(SessionProxyTest, PagesGetTheTokenAndTheBridge) {
  const std::string page = "<html><head></head><body><h1>App</h1></body></html>";
  cap_->On("GET", "/").Always(Reply::Text(200, page)
                                  .Header("Content-Type", "text/html; charset=utf-8")
                                  .Header("Content-Security-Policy", "default-src 'self'")
                                  .Header("ETag", "\"abc\"")
                                  .Header("Set-Cookie", "app=1"));
  ASSERT_TRUE(HasPrefix(proxy_.address, "http://127.0.0.1:"));

  // gzip is asked for here so that the check on the app's side can show it replaced by "identity".
  HttpResponse res = get("/?b=2&a=1", {{"Cookie", "theme=dark"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<html><head></head><body><h1>App</h1>" + bridgeWithGuard() + "</body></html>");
  EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size()));
  EXPECT_FALSE(res.headers.Has("Content-Security-Policy"));
  EXPECT_FALSE(res.headers.Has("ETag"));
  EXPECT_EQ(res.headers.Get("Set-Cookie"), "app=1");
  // The page must not learn the token, even though the proxy used it to fetch the page.
  EXPECT_EQ(res.body.find(kToken), std::string::npos);

  auto seen = cap_->RequestsTo("GET", "/");
  ASSERT_EQ(seen.size(), 1u);
  // Sorted by key, which puts session_token behind a and b.
  EXPECT_EQ(seen[0].query, std::string("a=1&b=2&session_token=") + kToken);
  // A plain request carries the token in the query, so the window's own cookies arrive untouched.
  EXPECT_EQ(seen[0].cookie, "theme=dark");
  EXPECT_EQ(seen[0].headers.Get("Host"), targetHost());
  EXPECT_EQ(seen[0].headers.Get("Accept-Encoding"), "identity");
  // The test connects over loopback and sent no such header itself, so the list holds this one
  // address.
  EXPECT_EQ(seen[0].headers.Get("X-Forwarded-For"), "127.0.0.1");

  // A session window's own page stays as the app wrote it.
  HttpResponse window = get("/?session_window=1");
  EXPECT_EQ(window.body, page);
  EXPECT_EQ(window.headers.Get("ETag"), "\"abc\"");
}

TEST_F(SessionProxyTest, TurnRouteFallback) {
  cap_->On("GET", "/webrtc/turn").Always(Reply::Json(200, {{"iceServers", Json::array()}}));
  cap_->On("GET", "/api/turn").Always(Reply::Text(404, "nope"));

  HttpResponse turn = get("/turn?x=1");
  // No reply is set up for "/turn": the fake capsule answers 404, which the proxy turns into the
  // fallback.
  EXPECT_EQ(turn.status, 200);
  EXPECT_EQ(turn.body, session::DefaultTurnConfig());
  EXPECT_EQ(turn.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(turn.headers.Get("Content-Length"), std::to_string(turn.body.size()));
  auto seen = cap_->RequestsTo("GET", "/turn");
  ASSERT_EQ(seen.size(), 1u);
  // On a TURN route the token travels as a cookie, and the query stays as the window sent it.
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].SessionCookie(), kToken);

  HttpResponse own = get("/webrtc/turn");
  // The app answers this TURN route itself with 200, so its own body passes and the fallback stays
  // out.
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"({"iceServers":[]})");

  // Routes are compared exactly, so neither other letter case nor a longer path turns a 404 into
  // the fallback.
  EXPECT_EQ(get("/TURN").status, 404);
  HttpResponse api = get("/api/turn");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "nope");
}

// An app whose every answer is a 404 head announcing a body that never
// comes.
class endlessNotFound {
 public:
  // The zeroed address has port 0, which lets the system pick a free one; getsockname then tells
  // which. Listening starts before the thread does, so a client can connect as soon as the
  // constructor returns.
  endlessNotFound() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      // One connection is served, which is enough for the one request of the test.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      // Announces 1000000000 bytes and sends three.
      const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 1000000000\r\n\r\nnot";
      (void)::write(c, head.data(), head.size());
      std::unique_lock<std::mutex> lock(mu_);
      // Holds the connection open until the destructor runs. Closing it earlier would give the
      // proxy an end of input, and a proxy that waits for the body would go unnoticed.
      done_.wait(lock, [this] { return finished_; });
      ::close(c);
    });
  }
  ~endlessNotFound() {
    {
      // Set under the mutex, so the thread cannot miss it between testing the flag and going to
      // sleep.
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    done_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that is still waiting because no client came; without it
    // this join would hang. The socket is closed afterwards, since the thread uses it until then.
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(SessionProxyTurn, TheFallbackNeverWaitsForTheAppsNotFoundBody) {
  endlessNotFound app;
  auto proxy = startSessionAuthProxy("http://127.0.0.1:" + std::to_string(app.port()), "tok", false);
  ASSERT_TRUE(proxy.ok()) << proxy.error().message();
  // A proxy that read the announced body would run into this limit of 10 seconds and fail the
  // check below.
  auto res = HttpGet(Background(), proxy->address + "/turn", std::chrono::seconds(10));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, session::DefaultTurnConfig());
  proxy->shutdown();
}

TEST_F(SessionProxyTest, OtherAnswersStreamThroughUnchanged) {
  // The body holds a closing body tag, but the type is not HTML, so nothing may be inserted.
  cap_->On("GET", "/notes.txt").Always(Reply::Text(200, "<body>plain</body>"));
  // HTML with status 206: the type alone is not enough for the bridge, and the ETag stays because
  // the bytes do.
  cap_->On("GET", "/page").Always(
      Reply::Text(206, "<body>part</body>").Header("Content-Type", "text/html").Header("ETag", "e"));
  cap_->On("POST", "/agent/files").Always(Reply::Json(201, {{"ok", true}}).Header("X-Upload", "done"));

  HttpResponse txt = get("/notes.txt");
  EXPECT_EQ(txt.status, 200);
  EXPECT_EQ(txt.body, "<body>plain</body>");
  HttpResponse partial = get("/page");
  EXPECT_EQ(partial.status, 206);
  EXPECT_EQ(partial.body, "<body>part</body>");
  EXPECT_EQ(partial.headers.Get("ETag"), "e");

  const std::string upload(3 << 20, 'u');  // larger than any single buffer
  // Once with a known length and once without, since the proxy passes the body on differently in
  // the two cases.
  for (bool chunked : {false, true}) {
    HttpRequest post;
    post.method = "POST";
    post.url = proxy_.address + "/agent/files?path=a%20b.bin";
    post.headers.Set("Content-Type", "application/octet-stream");
    size_t sent = 0;
    post.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
      // At the end of the upload k is 0, which tells the client that the body is complete.
      size_t k = std::min(n, upload.size() - sent);
      std::memcpy(buf, upload.data() + sent, k);
      sent += k;
      return k;
    };
    // A length of -1 stands for unknown and makes the client send chunks.
    post.body_length = chunked ? -1 : static_cast<int64_t>(upload.size());
    auto res = HttpDo(Background(), post);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->headers.Get("X-Upload"), "done");
  }
  auto seen = cap_->RequestsTo("POST", "/agent/files");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.bodySize, static_cast<int64_t>(upload.size()));
    // The path went out as "a%20b.bin"; decoding and encoding the query on the way must not change
    // its meaning.
    EXPECT_EQ(r.QueryValue("path"), "a b.bin");
    EXPECT_EQ(r.QueryValue("session_token"), kToken);
  }
}

TEST_F(SessionProxyTest, RefusesRequestsMeantForOtherSites) {
  cap_->On("GET", "/").Always(Reply::Text(200, "ok"));
  const std::string port = proxy_.address.substr(proxy_.address.rfind(':') + 1);
  // The proxy's own port is needed in both Host and Origin. The origin "null", which browsers send
  // for sandboxed pages among others, is refused like a foreign one, while localhost is accepted
  // beside 127.0.0.1.
  struct Case {
    HttpHeaders headers;
    int want;
  };
  const std::vector<Case> cases = {
      {{{"Host", "evil.example:" + port}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get("/", c.headers).status, c.want) << c.headers.fields()[0].second;
  }
  // Two rows expect a 200 and two requests arrived, so the refused ones were stopped before they
  // reached the app.
  EXPECT_EQ(cap_->RequestsTo("GET", "/").size(), 2u);
}

TEST_F(SessionProxyTest, UnreachableAppIs502WithoutTheToken) {
  int deadPort = 0;
  {
    // Takes a free port and gives it up again at the end of the block, so that nothing listens
    // there when the proxy dials it.
    auto l = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    deadPort = (*l)->Port();
  }
  proxy_.shutdown();
  startProxy("http://127.0.0.1:" + std::to_string(deadPort), false);
  HttpResponse res = get("/anything");
  EXPECT_EQ(res.status, 502);
  // The line end comes from HttpError; the proxy's own text has none.
  EXPECT_EQ(res.body, "session proxy upstream error\n");

  HttpHeaders upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // Upgrades dial the app on a path of their own, so this case has to be checked apart from the
  // plain request.
  EXPECT_EQ(get("/ws", upgrade).status, 502);
}

// The app's WebSocket side: echoes messages and remembers how it was asked.
struct EchoApp {
  std::unique_ptr<HttpServer> server;
  // Guards the fields below, which the server's threads write and the tests read.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // query, cookie
  std::condition_variable cv;
  bool released = false;
  size_t endlessSent = 0;
  bool endlessDone = false;

  void start() {
    HttpRouter router;
    router.Handle("/ws", [this](HttpServerRequest& req, HttpResponseWriter& w) {
      {
        std::lock_guard<std::mutex> lock(mu);
        // Noted before the handshake is accepted, so even an upgrade that fails later counts as
        // one that reached the app.
        seen.emplace_back(req.query, req.headers.Get("Cookie"));
      }
      auto ws = WebSocket::Accept(req, w);
      if (!ws.ok()) return;
      // Echoes until a read or write fails, which happens when the other side closes.
      for (;;) {
        auto m = (*ws)->Read(Background());
        if (!m.ok()) return;
        if (!(*ws)->WriteText(Background(), "echo:" + m->data).ok()) return;
      }
    });
    // Half an answer, then the rest once the test has seen the first half.
    router.Handle("/events", [this](HttpServerRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html");
      w.Header().Set("Cache-Control", "no-store");
      if (!w.WriteHeader(200).ok() || !w.Write("first;").ok()) return;
      std::unique_lock<std::mutex> lock(mu);
      // Gives up after 10 seconds: a proxy that held back the first half then makes the test fail
      // on a missing "second" instead of hanging.
      if (!cv.wait_for(lock, std::chrono::seconds(10), [this] { return released; })) return;
      // Released before writing, because the reader's sink in the test takes the same mutex.
      lock.unlock();
      (void)w.Write("second");
    });
    // A page that never ends: written until the reader goes away (or, should
    // it read on and on, until far past any page's size).
    router.Handle("/endless", [this](HttpServerRequest&, HttpResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html");
      // Chunks of 65536 bytes, so the bound of 256 MiB below is reached after 4096 writes.
      const std::string chunk(64 << 10, 'x');
      size_t sent = 0;
      if (w.WriteHeader(200).ok() && w.Write("<html><body>").ok()) {
        while (sent < (size_t{256} << 20) && w.Write(chunk).ok()) sent += chunk.size();
      }
      // The amount is published once the writing is over; the test waits for endlessDone before it
      // reads endlessSent.
      std::lock_guard<std::mutex> lock(mu);
      endlessSent = sent;
      endlessDone = true;
      cv.notify_all();
    });
    router.Handle("/refuse", [](HttpServerRequest&, HttpResponseWriter& w) {
      HttpReply(w, 401, "who are you");
    });
    router.Handle("/turn", [](HttpServerRequest&, HttpResponseWriter& w) {
      HttpError(w, "404 page not found", 404);
    });
    auto s = HttpServer::Start(router);
    ASSERT_TRUE(s.ok());
    server = std::move(*s);
  }
};

TEST_F(SessionProxyTest, WebSocketUpgradePassesThrough) {
  EchoApp app;
  app.start();
  proxy_.shutdown();
  startProxy(app.server->URL(), false);
  const std::string ownOrigin = proxy_.address;
  const std::string wsBase = "ws://" + proxy_.address.substr(std::string("http://").size());

  WebSocketDialOptions opt;
  // A browser names the page's origin on a WebSocket, and the proxy accepts no other than its own.
  opt.headers.Set("Origin", ownOrigin);
  // A foreign token is planted both here and in the query, to show that the app gets neither.
  opt.headers.Set("Cookie", "session_token=other; theme=dark");
  auto ws = WebSocket::Dial(Background(), wsBase + "/ws?session_token=other&a=1", opt);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  for (const char* msg : {"one", "two"}) {
    ASSERT_TRUE((*ws)->WriteText(Background(), msg).ok());
    auto back = (*ws)->Read(Background());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->data, std::string("echo:") + msg);
  }
  {
    std::lock_guard<std::mutex> lock(app.mu);
    ASSERT_EQ(app.seen.size(), 1u);
    // The query token was removed and not replaced, since an upgrade carries the token as a
    // cookie.
    EXPECT_EQ(app.seen[0].first, "a=1");
    EXPECT_EQ(app.seen[0].second, std::string("session_token=") + kToken + "; theme=dark");
  }

  // The shutdown does not wait for, nor end, a connection already switched.
  proxy_.shutdown();
  // Keeps TearDown from calling shutdown a second time.
  proxy_.shutdown = nullptr;
  ASSERT_TRUE((*ws)->WriteText(Background(), "after").ok());
  auto back = (*ws)->Read(Background());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->data, "echo:after");
  EXPECT_TRUE((*ws)->Close(Background()).ok());
  // The open WebSocket lives on, but the listener is gone and a new request finds nobody.
  EXPECT_FALSE(HttpGet(Background(), ownOrigin + "/", std::chrono::seconds(5)).ok());
}

// An answer that is not a page is passed on as it comes, so event streams
// work: the app sends its second half only after the window got the first.
TEST_F(SessionProxyTest, AnswersStreamAsTheyCome) {
  EchoApp app;
  app.start();
  proxy_.shutdown();
  startProxy(app.server->URL(), true);

  HttpRequest req;
  // The answer is HTML, which would be read whole for the bridge. session_window=1 switches the
  // bridge off and so makes the proxy stream it.
  req.url = proxy_.address + "/events?session_window=1";
  req.timeout = std::chrono::seconds(20);
  std::string got;
  req.body_sink = [&](std::string_view chunk) -> Status {
    got.append(chunk);
    // Compares everything received so far, so it does not matter in how many pieces the first half
    // arrives.
    if (got == "first;") {
      std::lock_guard<std::mutex> lock(app.mu);
      app.released = true;
      app.cv.notify_all();
    }
    return OK();
  };
  auto res = HttpDo(Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(got, "first;second");
  EXPECT_EQ(res->headers.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(app.released);
}

// A page is read whole to take the bridge script, but only up to a bound:
// an app streaming an endless page gets its reader cut off, the window an
// error, and the proxy goes on serving.
TEST_F(SessionProxyTest, AnEndlessPageIsCutOff) {
  EchoApp app;
  app.start();
  proxy_.shutdown();
  startProxy(app.server->URL(), true);

  // Set up before the request, so that it catches the line the proxy logs when it gives up.
  LogCapture log;
  HttpResponse res = get("/endless");
  // The proxy had sent nothing to the window while it was collecting the page, so a proper error
  // status was still possible.
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "session proxy upstream error\n");
  {
    std::unique_lock<std::mutex> lock(app.mu);
    ASSERT_TRUE(app.cv.wait_for(lock, std::chrono::seconds(30), [&] { return app.endlessDone; }));
    // The proxy stops at 16 MiB, but the app can have written more into socket buffers by then. 64
    // MiB leaves room for that and still lies far below the 256 MiB the app would reach with a
    // reader that never stops.
    EXPECT_LT(app.endlessSent, size_t{64} << 20);
  }
  EXPECT_NE(log.Text().find("the page is larger than 16777216 bytes"), std::string::npos) << log.Text();
  // Shows that the same proxy still answers after it has cut off a page.
  EXPECT_EQ(get("/refuse").body, "who are you");
}

TEST_F(SessionProxyTest, UpgradesTheAppRefusesOrMeantForOthers) {
  EchoApp app;
  app.start();
  proxy_.shutdown();
  startProxy(app.server->URL(), false);
  const std::string wsBase = "ws://" + proxy_.address.substr(std::string("http://").size());

  WebSocketDialOptions foreign;
  foreign.headers.Set("Origin", "https://evil.example");
  auto refused = WebSocket::Dial(Background(), wsBase + "/ws", foreign);
  ASSERT_FALSE(refused.ok());
  const auto* why = As<WebSocketRefusal>(refused.error());
  ASSERT_NE(why, nullptr);
  // This 403 is the proxy's own; the request did not get as far as the app.
  EXPECT_EQ(why->status, 403);

  auto unauthorised = WebSocket::Dial(Background(), wsBase + "/refuse");
  ASSERT_FALSE(unauthorised.ok());
  why = As<WebSocketRefusal>(unauthorised.error());
  ASSERT_NE(why, nullptr);
  // Here the refusal comes from the app: its answer is read whole and handed to the window with
  // its status.
  EXPECT_EQ(why->status, 401);

  // A refused upgrade on a TURN route still gets the fallback.
  HttpHeaders upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  HttpResponse turn = get("/turn", upgrade);
  EXPECT_EQ(turn.status, 200);
  EXPECT_EQ(turn.body, session::DefaultTurnConfig());
  std::lock_guard<std::mutex> lock(app.mu);
  // The one dial to /ws was the foreign one, so an entry here would mean that the proxy had let it
  // through.
  EXPECT_TRUE(app.seen.empty());
}

// ---- In Chromium ----

// An app page that reports what its origin holds, then tries to leave a
// service worker and a stored value there. Once reported it asks `next`
// (on the app itself, past the proxy) where to go, and goes there.
std::string reportingPage(const std::string& next) {
  // next is placed between double quotes in the script, so it must not contain a quote or a
  // backslash. The page reads "left" before it writes it, and therefore reports what an earlier
  // visit stored rather than its own value.
  return R"(<!doctype html><html><body><script>
(async () => {
  const report = {visit: new URLSearchParams(location.search).get("visit"), stored: localStorage.getItem("left"),
                  workers: (await navigator.serviceWorker.getRegistrations()).length};
  try { await navigator.serviceWorker.register("/sw.js"); report.registered = "yes"; }
  catch (e) { report.registered = "no"; }
  localStorage.setItem("left", "by visit " + report.visit);
  await fetch("/report?" + new URLSearchParams(report));
  for (;;) {
    const to = await (await fetch(")" + next + R"(")).text();
    if (to) { location.href = to; return; }
    await new Promise((r) => setTimeout(r, 100));
  }
})();
</script></body></html>)";
}

// A later session on the same page port sees nothing the earlier one's
// page left: no service worker and no stored value.
TEST(SessionProxyInChromium, ALaterSessionOnTheSamePortFindsNothingOfAnEarlierOne) {
  if (!tavrel::testing::HaveTool("chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/setup installs it)";
  auto cap = FakeCapsule::Start();
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  std::mutex mu;
  std::string next;  // mu: where the page goes once it has reported
  (*cap)->On("GET", "/").Always(Reply::Text(200, reportingPage((*cap)->URL() + "/next"))
                                    .Header("Content-Type", "text/html; charset=utf-8"));
  (*cap)->On("GET", "/sw.js").Always(Reply::Text(200, "self.addEventListener('install', () => {});")
                                         .Header("Content-Type", "text/javascript"));
  (*cap)->On("GET", "/report").Always(Reply::Empty(204));
  (*cap)->On("GET", "/next").Handle([&](const fakecapsule::RecordedRequest&) {
    std::lock_guard lock(mu);
    // The page's origin is the proxy while /next is fetched from the app directly. Without this
    // header the browser would keep the answer from the page.
    return Reply::Text(200, next).Header("Access-Control-Allow-Origin", "*");
  });
  auto reportOf = [&](const std::string& visit) {
    // Looks 600 times at intervals of 50 ms, about 30 seconds. When no report comes, the empty
    // record returned has no matching visit and the caller's ASSERT fails.
    for (int i = 0; i < 600; ++i) {
      for (const auto& r : (*cap)->RequestsTo("GET", "/report")) {
        if (r.QueryValue("visit") == visit) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fakecapsule::RecordedRequest{};
  };

  auto first = startSessionAuthProxy((*cap)->URL(), "tok", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // A fresh profile, so nothing stored by an earlier browser can show up in the first report.
  tavrel::testing::TempDir profile;
  Command c;
  c.program = "chromium";
  c.args = {"--headless", "--user-data-dir=" + profile.path(), "--no-first-run", "--disable-gpu",
            "--no-default-browser-check", first->address + "/?visit=1"};
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) c.args.insert(c.args.begin(), "--no-sandbox");
  auto browser = StartProcess(Background(), c, profile / "chromium.log");
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  // Stops the browser on whatever way the test ends. Declared after profile, it runs before that
  // directory is removed.
  ScopedCancel stopBrowser([&] { (void)browser->Stop(Background()); });

  const auto one = reportOf("1");
  ASSERT_EQ(one.QueryValue("visit"), "1") << ReadFile(profile / "chromium.log").value_or("");
  // getItem gives null for a missing key, and URLSearchParams turns that into the text "null".
  EXPECT_EQ(one.QueryValue("stored"), "null");
  EXPECT_EQ(one.QueryValue("workers"), "0");
  EXPECT_EQ(one.QueryValue("registered"), "no") << "a page installed a service worker on a page port";
  // A failed registration alone could have other causes; this shows that the request for the
  // script was stopped at the proxy.
  EXPECT_TRUE((*cap)->RequestsTo("GET", "/sw.js").empty()) << "the worker's script reached the app";

  // The session ends; a later one takes the same port (after every other
  // page port has had its turn).
  const std::string address = first->address;
  first->shutdown();
  Result<sessionAuthProxy> later = Error("not started");
  // Page ports are given out in turn, so within kCount starts the first one comes round again.
  // Proxies on other ports are shut down at once, and the matching one is left running by the
  // break.
  for (int i = 0; i < sessionPagePorts::kCount; ++i) {
    later = startSessionAuthProxy((*cap)->URL(), "tok", false);
    ASSERT_TRUE(later.ok()) << later.error().message();
    if (later->address == address) break;
    later->shutdown();
  }
  ASSERT_EQ(later->address, address);
  {
    std::lock_guard lock(mu);
    // The open page has been asking /next since its report; this answer sends it to the later
    // session on the same origin.
    next = address + "/?visit=2";
  }
  const auto two = reportOf("2");
  later->shutdown();
  ASSERT_EQ(two.QueryValue("visit"), "2") << ReadFile(profile / "chromium.log").value_or("");
  // The first visit stored "by visit 1" under this very origin, so "null" means that the value was
  // removed before the second page could read it.
  EXPECT_EQ(two.QueryValue("stored"), "null") << "the earlier session's stored value reached the later one";
  EXPECT_EQ(two.QueryValue("workers"), "0") << "the earlier session's service worker reached the later one";
}

}  // namespace
}  // namespace tavrel::runner
