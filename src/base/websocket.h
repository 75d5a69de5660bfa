// WebSocket connections (Boost.Beast): a client that dials ws:// and
// wss:// addresses, and the server side of an upgrade taken from an
// HttpServer handler.
//
//   WebSocketDialOptions opt;
//   opt.headers.Set("Cookie", "session_token=" + token);
//   TAVREL_ASSIGN_OR_RETURN(auto ws, WebSocket::Dial(ctx, "ws://127.0.0.1:8080/agent", opt));
//   TAVREL_TRY(ws->WriteText(ctx, R"({"type":"prompt"})"));
//   TAVREL_ASSIGN_OR_RETURN(WebSocketMessage m, ws->Read(ctx));
//
// A WebSocket is not safe for overlapping calls: make one call at a time
// (a reader and a writer on different threads need a lock of their own).
// Every call takes a context: when it ends, the connection is
// shut down and the call returns the context's error. A connection that
// has failed stays failed. The client never goes through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/http_server.h"

namespace tavrel {

struct WebSocketMessage {
  bool text = true;
  std::string data;
};

struct WebSocketDialOptions {
  HttpHeaders headers;  // added to the handshake request (Cookie, Origin...)
  Duration handshake_timeout = std::chrono::seconds(30);
  uint64_t max_message_bytes = 16 << 20;
  bool tls_verify = true;
};

// Returned (wrapped) by Read once the peer closed the connection with a
// close frame; the message holds its code and reason.
const Error& ErrWebSocketClosed();  // "websocket: close"

// Returned (wrapped) by Dial when the server answered the handshake with
// something other than 101; the payload tells the status.
struct WebSocketRefusal {
  int status = 0;
  HttpHeaders headers;
};

class WebSocket {
 public:
  // Errors: "websocket: dial <url>: <reason>"; a refused handshake
  // carries a WebSocketRefusal payload.
  static Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const std::string& url,
                                                 const WebSocketDialOptions& options = {});
  // Answers a WebSocket upgrade request inside an HttpServer handler and
  // takes the connection over. Not a WebSocket request: 400 and an error.
  static Result<std::unique_ptr<WebSocket>> Accept(HttpServerRequest& req, HttpResponseWriter& w,
                                                   uint64_t max_message_bytes = 16 << 20);
  ~WebSocket();

  Status WriteText(const Context& ctx, std::string_view data) { return Write(ctx, data, true); }
  Status WriteBinary(const Context& ctx, std::string_view data) { return Write(ctx, data, false); }
  // The next whole message.
  Result<WebSocketMessage> Read(const Context& ctx);
  // Sends a close frame (code 1000 by default) and waits briefly for the
  // peer's; the connection is closed after.
  Status Close(const Context& ctx, int code = 1000, std::string_view reason = "");

  // The handshake answer's headers (client side).
  const HttpHeaders& ResponseHeaders() const { return responseHeaders_; }

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  Status Write(const Context& ctx, std::string_view data, bool text);
  std::unique_ptr<Impl> impl_;
  HttpHeaders responseHeaders_;
};

}  // namespace tavrel
