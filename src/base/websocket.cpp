#include "base/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <variant>

#include "base/net_conn.h"
#include "base/text.h"

namespace tavrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<net::ssl::stream<tcp::socket>>;

const Error& ErrWebSocketClosed() {
  static const Error e("websocket: close");
  return e;
}

struct WebSocket::Impl {
  net::io_context io;
  std::optional<net::ssl::context> tls;
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> ws;
  int fd = -1;

  template <class F>
  void Visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&ws)) {
      f(**p);
    } else if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&ws)) {
      f(**t);
    }
  }
  void Shutdown() {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

// Turns a failed call into an error, preferring the context's.
Error CallError(const Context& ctx, std::string_view what, const boost::system::error_code& ec) {
  if (Error e = ctx.Err()) return Error::WithCause(fmt::format("websocket: {}: {}", what, e.message()), e);
  return Errorf("websocket: {}: {}", what, ec.message());
}

// Moves a connected NetConn's socket into an Asio socket (a duplicate of
// the descriptor; the NetConn may go away after).
Status AdoptSocket(NetConn& conn, tcp::socket& sock) {
  int fd = ::dup(conn.fd());
  if (fd < 0) return Wrap(ErrnoError(), "duplicate the connection");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("adopt the connection: {}", ec.message());
  }
  return OK();
}

template <class Stream>
void ConfigureStream(Stream& s, uint64_t maxMessage) {
  s.read_message_max(maxMessage);
  s.auto_fragment(false);
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->Shutdown();
}

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Context& ctx, const std::string& url,
                                                   const WebSocketDialOptions& options) {
  const std::string what = fmt::format("dial {}", url);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf("websocket: {}: {}", what, parsed.error().message());
  const std::string scheme = ToLowerASCII(std::string(parsed->scheme()));
  if (scheme != "ws" && scheme != "wss") {
    return Errorf("websocket: {}: unsupported scheme {}", what, Quote(scheme));
  }
  const bool secure = scheme == "wss";
  std::string host(parsed->encoded_host_address());
  std::string port(parsed->port());
  std::string hostHeader = host + (port.empty() ? "" : ":" + port);
  if (port.empty()) port = secure ? "443" : "80";
  std::string bareHost = host;
  if (bareHost.size() >= 2 && bareHost.front() == '[') bareHost = bareHost.substr(1, bareHost.size() - 2);
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto [hctx, cancel] = WithTimeout(ctx, options.handshake_timeout);
  ScopedCancel cancelGuard(cancel);
  auto conn = DialTCP(hctx, host + ":" + port, options.handshake_timeout);
  if (!conn.ok()) {
    if (Error e = ctx.Err()) return Error::WithCause(fmt::format("websocket: {}: {}", what, e.message()), e);
    return Wrapf(conn.error(), "websocket: {}", what);
  }

  auto impl = std::make_unique<Impl>();
  tcp::socket sock(impl->io);
  TAVREL_TRY(AdoptSocket(**conn, sock));
  impl->fd = sock.native_handle();
  (*conn).reset();

  ContextHook hook(hctx, [p = impl.get()] { p->Shutdown(); });
  boost::system::error_code ec;
  websocket::response_type res;
  auto decorate = [&](websocket::request_type& r) {
    for (const auto& [name, value] : options.headers) r.insert(name, value);
  };
  if (secure) {
    impl->tls.emplace(net::ssl::context::tls_client);
    impl->tls->set_default_verify_paths(ec);
    impl->tls->set_verify_mode(options.tls_verify ? net::ssl::verify_peer : net::ssl::verify_none);
    auto s = std::make_unique<TlsStream>(std::move(sock), *impl->tls);
    SSL_set_tlsext_host_name(s->next_layer().native_handle(), bareHost.c_str());
    if (options.tls_verify) s->next_layer().set_verify_callback(net::ssl::host_name_verification(bareHost));
    s->next_layer().handshake(net::ssl::stream_base::client, ec);
    if (ec) return CallError(hctx, what, ec);
    ConfigureStream(*s, options.max_message_bytes);
    s->set_option(websocket::stream_base::decorator(decorate));
    s->handshake(res, hostHeader, target, ec);
    impl->ws = std::move(s);
  } else {
    auto s = std::make_unique<PlainStream>(std::move(sock));
    ConfigureStream(*s, options.max_message_bytes);
    s->set_option(websocket::stream_base::decorator(decorate));
    s->handshake(res, hostHeader, target, ec);
    impl->ws = std::move(s);
  }
  hook.Disarm();
  HttpHeaders headers;
  for (const auto& f : res) headers.Add(std::string(f.name_string()), std::string(f.value()));
  if (ec) {
    if (hctx.Done()) return CallError(hctx, what, ec);
    int status = res.result_int();
    if (status != 0 && status != 101) {
      return Error::WithPayload(fmt::format("websocket: {}: bad handshake (status {})", what, status),
                                WebSocketRefusal{status, headers});
    }
    return CallError(hctx, what, ec);
  }
  std::unique_ptr<WebSocket> out(new WebSocket(std::move(impl)));
  out->responseHeaders_ = std::move(headers);
  return out;
}

Result<std::unique_ptr<WebSocket>> WebSocket::Accept(HttpServerRequest& req, HttpResponseWriter& w,
                                                     uint64_t max_message_bytes) {
  if (req.method != "GET" || !HeaderHasToken(req.headers.Get("Upgrade"), "websocket") ||
      !HeaderHasToken(req.headers.Get("Connection"), "upgrade") ||
      req.headers.Get("Sec-WebSocket-Key").empty()) {
    HttpError(w, "not a websocket handshake", 400);
    return Error("websocket: accept: not a websocket handshake");
  }
  TAVREL_ASSIGN_OR_RETURN(auto conn, w.Hijack());
  // Beast parses the handshake itself: give it the request as it came,
  // followed by anything the client sent right after it.
  std::string raw = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.target);
  for (const auto& [name, value] : req.headers) raw += name + ": " + value + "\r\n";
  raw += "\r\n";
  while (conn->Buffered() > 0) {
    char buf[4096];
    auto n = conn->Read(buf, std::min(sizeof buf, conn->Buffered()));
    if (!n.ok()) break;
    raw.append(buf, *n);
  }
  auto impl = std::make_unique<Impl>();
  tcp::socket sock(impl->io);
  TAVREL_TRY(AdoptSocket(*conn, sock));
  impl->fd = sock.native_handle();
  conn.reset();
  auto s = std::make_unique<PlainStream>(std::move(sock));
  ConfigureStream(*s, max_message_bytes);
  boost::system::error_code ec;
  ContextHook hook(req.context(), [p = impl.get()] { p->Shutdown(); });
  s->accept(net::buffer(raw), ec);
  hook.Disarm();
  impl->ws = std::move(s);
  if (ec) return Errorf("websocket: accept: {}", ec.message());
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

Status WebSocket::Write(const Context& ctx, std::string_view data, bool text) {
  ContextHook hook(ctx, [p = impl_.get()] { p->Shutdown(); });
  boost::system::error_code ec;
  impl_->Visit([&](auto& s) {
    s.text(text);
    s.write(net::buffer(data.data(), data.size()), ec);
  });
  if (ec) return CallError(ctx, "write", ec);
  return OK();
}

Result<WebSocketMessage> WebSocket::Read(const Context& ctx) {
  ContextHook hook(ctx, [p = impl_.get()] { p->Shutdown(); });
  boost::system::error_code ec;
  beast::flat_buffer buf;
  WebSocketMessage msg;
  websocket::close_reason reason;
  impl_->Visit([&](auto& s) {
    s.read(buf, ec);
    msg.text = s.got_text();
    reason = s.reason();
  });
  if (ec == websocket::error::closed) {
    return Error::WithCause(fmt::format("websocket: close {} {}", reason.code,
                                        Quote(std::string(reason.reason.data(), reason.reason.size()))),
                            ErrWebSocketClosed());
  }
  if (ec) return CallError(ctx, "read", ec);
  msg.data = beast::buffers_to_string(buf.data());
  return msg;
}

Status WebSocket::Close(const Context& ctx, int code, std::string_view reason) {
  auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
  ScopedCancel guard(cancel);
  ContextHook hook(cctx, [p = impl_.get()] { p->Shutdown(); });
  boost::system::error_code ec;
  websocket::close_reason why(static_cast<websocket::close_code>(code), std::string(reason));
  impl_->Visit([&](auto& s) { s.close(why, ec); });
  impl_->Shutdown();
  if (ec && ec != websocket::error::closed && ec != net::error::eof) return CallError(cctx, "close", ec);
  return OK();
}

}  // namespace tavrel
