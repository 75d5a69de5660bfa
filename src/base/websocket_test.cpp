/*
 * Runs WebSocket clients against a real HttpServer in the same process, so that handshake, framing
 * and close are tested over actual connections. The fixture serves one route that echoes messages
 * behind a cookie check and one that accepts and then never answers. Each test dials a route and
 * checks what the client sees; the echo handler also passes its final read error back through a
 * promise, so the server's view of the close can be checked too.
 */
#include "base/websocket.h"

#include <gtest/gtest.h>

#include <future>

#include "base/http_client.h"
#include "base/http_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpRouter r;
    r.Handle("GET /agent", [this](HttpServerRequest& req, HttpResponseWriter& w) {
      if (req.headers.Get("Cookie") != "session_token=secret") {
        HttpError(w, "unauthorized", 401);
        return;
      }
      auto ws = WebSocket::Accept(req, w);
      if (!ws.ok()) return;
      // Echo every message with its kind until the client closes.
      for (;;) {
        auto m = (*ws)->Read(Background());
        if (!m.ok()) {
          // A promise takes one value, so a test may have only one accepted /agent connection that
          // ends in a read error. Handshakes refused with 401 return before this point and don't
          // count.
          serverEnd_.set_value(m.error().message());
          return;
        }
        Status s = m->text ? (*ws)->WriteText(Background(), "echo:" + m->data)
                           : (*ws)->WriteBinary(Background(), m->data);
        if (!s.ok()) return;
      }
    });
    r.Handle("GET /quiet", [](HttpServerRequest& req, HttpResponseWriter& w) {
      auto ws = WebSocket::Accept(req, w);
      if (!ws.ok()) return;
      (void)(*ws)->Read(req.context());  // never answers
    });
    auto s = HttpServer::Start(r);
    ASSERT_TRUE(s.ok());
    server_ = std::move(*s);
    url_ = "ws://" + server_->Address();
  }

  WebSocketDialOptions WithCookie() {
    WebSocketDialOptions opt;
    opt.headers.Set("Cookie", "session_token=secret");
    return opt;
  }

  std::unique_ptr<HttpServer> server_;
  std::string url_;
  std::promise<std::string> serverEnd_;
};

TEST_F(WebSocketTest, ExchangesMessagesAndCloses) {
  auto ws = WebSocket::Dial(Background(), url_ + "/agent", WithCookie());
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(Background(), R"({"type":"prompt","text":"hi"})").ok());
  auto m = (*ws)->Read(Background());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->text);
  EXPECT_EQ(m->data, R"(echo:{"type":"prompt","text":"hi"})");

  // The length is given because the first byte is NUL: built from the literal alone, the string
  // would be empty.
  std::string binary("\0\1\2\xff", 4);
  ASSERT_TRUE((*ws)->WriteBinary(Background(), binary).ok());
  m = (*ws)->Read(Background());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->text);
  EXPECT_EQ(m->data, binary);

  // 3 MiB stays under the default limit of 16 MiB on both sides. The reply is 5 bytes longer for
  // "echo:", 3145733 in all.
  std::string large(3 << 20, 'L');
  ASSERT_TRUE((*ws)->WriteText(Background(), large).ok());
  m = (*ws)->Read(Background());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), large.size() + 5);

  EXPECT_TRUE((*ws)->Close(Background(), 1000, "bye").ok());
  auto end = serverEnd_.get_future();
  // The wait is bounded so that a close the server never notices fails the test instead of hanging
  // it.
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end.get(), "websocket: close 1000 \"bye\"");
}

TEST_F(WebSocketTest, RefusedHandshakeTellsTheStatus) {
  auto ws = WebSocket::Dial(Background(), url_ + "/agent");  // no cookie
  ASSERT_FALSE(ws.ok());
  const auto* refusal = As<WebSocketRefusal>(ws.error());
  ASSERT_NE(refusal, nullptr) << ws.error().message();
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(ws.error().message(), "websocket: dial " + url_ + "/agent: bad handshake (status 401)");

  auto other = WebSocket::Dial(Background(), "http://" + server_->Address() + "/agent");
  EXPECT_FALSE(other.ok());
}

TEST_F(WebSocketTest, ContextEndsABlockedRead) {
  auto ws = WebSocket::Dial(Background(), url_ + "/quiet");
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // The /quiet handler sends nothing, so only this deadline can end the client's read.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto m = (*ws)->Read(ctx);
  cancel();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), ErrDeadlineExceeded())) << m.error().message();
  EXPECT_EQ(m.error().message(), "websocket: read: context deadline exceeded");
}

TEST(WebSocketAccept, RefusesPlainRequests) {
  auto server = HttpServer::Start([](HttpServerRequest& req, HttpResponseWriter& w) {
    EXPECT_FALSE(WebSocket::Accept(req, w).ok());
  });
  ASSERT_TRUE(server.ok());
  auto res = HttpGet(Background(), (*server)->URL() + "/", 5s);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "not a websocket handshake\n");
}

}  // namespace
}  // namespace tavrel
