// Loopback HTTP/1.1 servers: a router, streamed request and response
// bodies, a header read time-out, keep-alive, graceful shutdown with a
// bound, and hand-over of the raw connection for upgrades.
//
//   HttpRouter router;
//   router.Handle("GET /health", [](HttpServerRequest& r, HttpResponseWriter& w) {
//     HttpReply(w, 200, "ok\n");
//   });
//   TAVREL_ASSIGN_OR_RETURN(auto server, HttpServer::Start(router));
//   // server->URL() is "http://127.0.0.1:<port>"
//
// Thread model:
// - Each HttpServer owns one Boost.Asio io_context and one thread of its own
//   that runs it. That thread only accepts connections; it never runs a
//   handler and never reads a request.
// - Every accepted connection is served by a thread of its own with blocking
//   reads and writes: it reads a request head (Boost.Beast's parser), runs
//   the handler on that same thread, finishes the response, and waits for
//   the next request on a kept-alive connection. A handler that blocks for
//   minutes holds only its own connection's thread; other connections and
//   the acceptor go on.
// - Handlers may block on their request's context(): it is cancelled when
//   the server is closed (or a graceful shutdown runs out of time), and the
//   connection is shut down at the same moment, so blocked body reads and
//   writes return with an error.
// - After Hijack() the connection belongs to the handler. The server
//   forgets it: Shutdown() and Close() neither wait for it nor close it.
//   The handler may go on using it on its thread (Splice, a WebSocket) for
//   as long as it likes; connection threads keep what they use of the server
//   alive, so this may outlive the HttpServer object.
// - Shutdown(ctx) stops accepting, closes idle kept-alive connections,
//   lets requests in flight finish (their responses say "Connection:
//   close"), and returns when they have, or when ctx ends: then it closes
//   the rest as Close() does and returns ctx's error. The destructor calls
//   Close(), which waits for every handler not hijacked to return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/net_conn.h"

namespace tavrel {

struct HttpServerOptions {
  // Where to listen; port 0 picks a free port. Loopback by default.
  std::string address = "127.0.0.1:0";
  // From a connection's accept (or the first byte of a kept-alive
  // connection's next request) to the end of the request head.
  Duration read_header_timeout = std::chrono::seconds(10);
  // From the same start to the end of the request's body (zero: no limit).
  // Body reads past it fail.
  Duration read_timeout = Duration::zero();
  // How long a kept-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(120);
  // Largest request head; past it the answer is 431.
  size_t max_header_bytes = 1 << 20;
};

struct HttpConnState;  // internal: one connection's parser and writer

// A request as the handler sees it. The body is streamed: ReadBody reads
// what the client sends, ReadBodyLimited collects it through a limit.
class HttpServerRequest {
 public:
  std::string method;
  std::string target;  // as sent: "/a/b?x=1" (or absolute, to a proxy)
  std::string path;    // the target's path up to "?", not unescaped
  std::string query;   // after "?", not unescaped
  std::string host;    // the Host header
  HttpHeaders headers;
  std::string remote_address;  // "127.0.0.1:port"
  int version = 11;            // 10 or 11
  int64_t content_length = -1;  // -1 when not announced (chunked)

  // Cancelled when the server closes the connection under the handler.
  const Context& context() const { return ctx_; }

  // Up to `n` bytes of the body; 0 at its end.
  Result<size_t> ReadBody(char* buf, size_t n);
  // The whole body; a body longer than `limit` fails with ErrBodyTooLarge.
  Result<std::string> ReadBodyLimited(int64_t limit);

  explicit HttpServerRequest(HttpConnState* conn, Context ctx)
      : conn_(conn), ctx_(std::move(ctx)) {}

 private:
  HttpConnState* conn_;
  Context ctx_;
};

// Writes one response: status and headers once, then the body as it comes.
// Without a Content-Length header the body goes chunked. Writes are not
// buffered: each Write reaches the socket before it returns, so Flush only
// makes sure the head has gone.
class HttpResponseWriter {
 public:
  // Headers to send; changes after the head went out have no effect.
  HttpHeaders& Header() { return header_; }
  // Sends the head with `status` (the first call counts; later ones are
  // ignored). A 101 answer sends the head alone: take the connection with
  // Hijack() afterwards.
  Status WriteHeader(int status);
  // Sends the head with 200 first when it has not gone yet.
  Status Write(std::string_view data);
  Status Flush();
  bool HeadSent() const;
  int StatusCode() const;

  // Takes the connection out of the server: the caller gets the socket
  // with every byte the server had read past the request head, and the
  // server writes nothing more to it (write your own "101 Switching
  // Protocols" unless WriteHeader(101) already did). Fails when a response
  // other than 101 has begun or the request still has unread body bytes.
  Result<std::shared_ptr<NetConn>> Hijack();

  explicit HttpResponseWriter(HttpConnState* conn) : conn_(conn) {}

 private:
  HttpConnState* conn_;
  HttpHeaders header_;
};

using HttpHandler = std::function<void(HttpServerRequest&, HttpResponseWriter&)>;

// Sends a whole answer with Content-Length.
void HttpReply(HttpResponseWriter& w, int status, std::string_view body,
               std::string_view content_type = "text/plain; charset=utf-8");
// A plain-text error answer: the message and a line end, with
// "Content-Type: text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
void HttpError(HttpResponseWriter& w, std::string_view message, int status);

// Whether a request is meant for the loopback server at `ip`:`port` itself:
// Host names it ("<ip>:<port>" or "localhost:<port>") and every Origin is
// "http://" with one of those. A page of another site (DNS rebinding, a
// cross-site form) fails it.
bool AddressedToLoopbackServer(const HttpServerRequest& req, std::string_view ip, int port);

// Routes by method and path. A pattern is "[METHOD ]PATH": a PATH that ends
// in "/" matches every path below it ("/files/" matches "/files/a/b"),
// any other PATH matches exactly. Without a METHOD the route takes every
// method; "GET" takes HEAD as well. The longest matching PATH wins. A path
// matched only by routes of other methods is answered 405 with an Allow
// header; no match at all is 404 "404 page not found". Paths are compared
// as sent (not unescaped); a handler that guards a prefix should clean the
// path itself.
class HttpRouter {
 public:
  void Handle(std::string_view pattern, HttpHandler handler);
  void operator()(HttpServerRequest& req, HttpResponseWriter& w) const;

 private:
  struct Route {
    std::string method;  // empty: any
    std::string path;
    bool prefix = false;
    HttpHandler handler;
  };
  std::shared_ptr<std::vector<Route>> routes_ = std::make_shared<std::vector<Route>>();
};

class HttpServer {
 public:
  // Binds and starts serving at once.
  static Result<std::unique_ptr<HttpServer>> Start(HttpHandler handler,
                                                   HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;

  Status Shutdown(const Context& ctx);
  void Close();

  struct State;

 private:
  HttpServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel
