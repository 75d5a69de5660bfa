// The gate's HTTP front: the request rules and the reverse proxy to the app.
//
// The proxy speaks HTTP/1.1 to the app over a connection of its own per
// request (the app is on the loopback of the same namespace), so the
// gate needs no HTTP client library and stays a small static program.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/path.h"
#include "base/text.h"
#include "gate/gate.h"

namespace tavrel::gate {

namespace http = boost::beast::http;

// ---- Request rules ----

bool upgradeAllowed(const HttpServerRequest& req) {
  std::string upgrade = TrimSpace(req.headers.Get("Upgrade"));
  return upgrade.empty() || EqualFold(upgrade, kAllowedUpgrade);
}

std::string lenientUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      if (auto byte = HexDecode(s.substr(i + 1, 2)); byte.ok()) {
        out += *byte;
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string canonicalPath(std::string_view p) {
  std::string s(p);
  for (int pass = 0; pass < 4; ++pass) {
    std::string next = lenientUnescape(s);
    if (next == s) break;
    s = std::move(next);
  }
  s = ReplaceAll(s, "\\", "/");
  return ToLowerASCII(path::Clean("/" + s));
}

std::string requestTargetPath(std::string_view target) {
  if (target.empty() || target == "*") return "";
  std::string out(target);
  if (target.front() != '/') {
    auto parsed = url::Parse(target);
    if (parsed.ok() && !parsed->hostname.empty()) out = parsed->rawPath;
  }
  size_t q = out.find('?');
  if (q != std::string::npos) out.resize(q);
  return out;
}

namespace {

// The request's path decoded, or as sent when it holds a bad escape.
std::string decodedPath(const HttpServerRequest& req) {
  auto decoded = url::PathUnescape(req.path);
  return decoded.ok() ? *decoded : req.path;
}

}  // namespace

bool isPlatformRequest(const HttpServerRequest& req) {
  std::vector<std::string> candidates = {req.path, decodedPath(req)};
  std::string fromTarget = requestTargetPath(req.target);
  if (!fromTarget.empty()) candidates.push_back(std::move(fromTarget));
  for (const std::string& c : candidates) {
    if (HasPrefix(canonicalPath(c), kBlockedPathPrefix)) return true;
  }
  return false;
}

// ---- The reverse proxy ----

namespace {

constexpr Duration kDialTimeout = std::chrono::seconds(30);
constexpr size_t kMaxAnswerHead = 1 << 20;

struct upstreamTarget {
  std::string dialAddress;  // "host:port"
  std::string rawPath;      // the upstream's own path, escaped ("" for none)
  std::string rawQuery;
};

// The upstream's path in front of the request's, with one slash between.
std::string joinPaths(std::string_view base, std::string_view req) {
  if (base.empty()) return req.empty() ? "/" : std::string(req);
  if (req.empty()) return std::string(base);
  const bool a = base.back() == '/';
  const bool b = req.front() == '/';
  if (a && b) return std::string(base) + std::string(req.substr(1));
  if (!a && !b) return std::string(base) + "/" + std::string(req);
  return std::string(base) + std::string(req);
}

std::string outgoingTarget(const upstreamTarget& up, const HttpServerRequest& req) {
  std::string t = joinPaths(up.rawPath, req.path);
  std::string query = up.rawQuery;
  if (!query.empty() && !req.query.empty()) query += "&";
  query += req.query;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string remoteHost(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string_view h = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Whether the request asks to switch protocols (a WebSocket, once the
// rules have let it through).
bool asksUpgrade(const HttpServerRequest& req) {
  return HeaderHasToken(req.headers.Get("Connection"), "upgrade") &&
         !TrimSpace(req.headers.Get("Upgrade")).empty();
}

// The request head for the app: the request's own fields without the
// hop-by-hop ones, the client added to X-Forwarded-For, the body framed
// again, and the connection closed after the answer (or upgraded).
std::string requestHead(const upstreamTarget& up, const HttpServerRequest& req, bool upgrade) {
  HttpHeaders out = WithoutHopByHop(req.headers);
  // The gate answers "100 Continue" itself when the body is first read.
  out.Del("Expect");
  std::string client = remoteHost(req.remote_address);
  if (!client.empty()) {
    std::string prior = JoinStrings(req.headers.Values("X-Forwarded-For"), ", ");
    out.Set("X-Forwarded-For", prior.empty() ? client : prior + ", " + client);
  }
  if (upgrade) {
    out.Set("Connection", "Upgrade");
    out.Set("Upgrade", TrimSpace(req.headers.Get("Upgrade")));
  } else {
    out.Set("Connection", "close");
  }
  if (req.content_length < 0) out.Set("Transfer-Encoding", "chunked");
  if (!out.Has("Host")) out.Set("Host", up.dialAddress);

  std::string head = req.method + " " + outgoingTarget(up, req) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : out) {
    if (!ValidHeaderField(name, value)) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  return head;
}

// Streams the request's body to the app, chunked when it came chunked.
Status sendBody(HttpServerRequest& req, NetConn& app) {
  if (req.content_length == 0) return OK();
  char buf[32 * 1024];
  for (;;) {
    TAVREL_ASSIGN_OR_RETURN(size_t n, req.ReadBody(buf, sizeof buf));
    if (n == 0) break;
    if (req.content_length < 0) {
      TAVREL_TRY(app.Writev({fmt::format("{:x}\r\n", n), std::string_view(buf, n), "\r\n"}));
    } else {
      TAVREL_TRY(app.Write(std::string_view(buf, n)));
    }
  }
  if (req.content_length < 0) TAVREL_TRY(app.Write("0\r\n\r\n"));
  return OK();
}

// Reads the app's answer off its connection: the head first (kept as
// sent, for an upgrade), then the body in pieces.
class answerReader {
 public:
  explicit answerReader(NetConn& app, bool head) : app_(app), isHead_(head) {}

  // Reads up to the end of the next final head (interim 1xx answers other
  // than 101 are skipped). False when the app sent no valid head.
  bool readHead() {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(static_cast<uint32_t>(kMaxAnswerHead));
      parser_->body_limit(boost::none);
      if (isHead_) parser_->skip(true);
      rawHead_.clear();
      while (!parser_->is_header_done()) {
        if (!pending_.empty()) {
          boost::system::error_code ec;
          size_t used = parser_->put(boost::asio::buffer(pending_), ec);
          rawHead_.append(pending_, 0, used);
          pending_.erase(0, used);
          if (ec && ec != http::error::need_more) return false;
          if (parser_->is_header_done()) break;
        }
        if (!readMore()) return false;
      }
      const int status = parser_->get().result_int();
      if (status >= 200 || status == 101) return true;
    }
  }

  int status() const { return parser_->get().result_int(); }
  HttpHeaders headers() const {
    HttpHeaders h;
    for (const auto& f : parser_->get()) {
      h.Add(std::string(f.name_string()), std::string(f.value()));
    }
    return h;
  }
  // The head as the app sent it, and what came after it so far.
  const std::string& rawHead() const { return rawHead_; }
  const std::string& pending() const { return pending_; }

  // Hands each piece of the body to `sink` until the body ends. False
  // when the app broke off or sent a malformed body.
  bool readBody(const std::function<Status(std::string_view)>& sink) {
    char out[32 * 1024];
    while (!parser_->is_done()) {
      bool needInput = pending_.empty();
      if (!needInput) {
        auto& body = parser_->get().body();
        body.data = out;
        body.size = sizeof out;
        boost::system::error_code ec;
        size_t used = parser_->put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::need_more) {
          ec = {};
          needInput = true;
        }
        if (ec) return false;
        const size_t got = sizeof out - parser_->get().body().size;
        if (got > 0 && !sink(std::string_view(out, got)).ok()) return false;
      }
      if (!needInput || parser_->is_done()) continue;
      auto n = app_.Read(readBuf_, sizeof readBuf_);
      if (!n.ok()) return false;
      if (*n == 0) {
        boost::system::error_code ec;
        parser_->put_eof(ec);
        return !ec && parser_->is_done();
      }
      pending_.append(readBuf_, *n);
    }
    return true;
  }

 private:
  bool readMore() {
    auto n = app_.Read(readBuf_, sizeof readBuf_);
    if (!n.ok() || *n == 0) return false;
    pending_.append(readBuf_, *n);
    return true;
  }

  NetConn& app_;
  bool isHead_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::string rawHead_;
  std::string pending_;
  char readBuf_[32 * 1024];
};

void upstreamFailed(HttpResponseWriter& w) { HttpError(w, kUpstreamError, 502); }

void proxy(const upstreamTarget& up, HttpServerRequest& req, HttpResponseWriter& w) {
  const bool upgrade = asksUpgrade(req);
  if (upgrade && req.content_length != 0) {
    HttpError(w, "an upgrade request carries no body", 400);
    return;
  }
  auto dialed = DialTCP(req.context(), up.dialAddress, kDialTimeout);
  if (!dialed.ok()) {
    Logf("{}: {} {}: {}", kProgramName, req.method, Quote(req.path), dialed.error().message());
    upstreamFailed(w);
    return;
  }
  std::shared_ptr<NetConn> app = *dialed;
  ContextHook closeOnCancel(req.context(), [app] { app->Close(); });

  if (!app->Write(requestHead(up, req, upgrade)).ok()) {
    upstreamFailed(w);
    return;
  }
  // A body the app stopped reading is no reason to lose its answer.
  Status sent = sendBody(req, *app);

  auto reader = std::make_unique<answerReader>(*app, req.method == "HEAD");
  if (!reader->readHead()) {
    if (!sent.ok()) Logf("{}: {} {}: {}", kProgramName, req.method, Quote(req.path), sent.error().message());
    upstreamFailed(w);
    return;
  }
  const int status = reader->status();
  HttpHeaders answer = reader->headers();

  if (status == 101) {
    if (!upgrade || !EqualFold(TrimSpace(answer.Get("Upgrade")),
                               TrimSpace(req.headers.Get("Upgrade")))) {
      upstreamFailed(w);
      return;
    }
    closeOnCancel.Disarm();
    auto client = w.Hijack();
    if (!client.ok()) {
      app->Close();
      return;
    }
    std::shared_ptr<NetConn> window = *client;
    if (!window->Writev({reader->rawHead(), reader->pending()}).ok()) {
      window->Close();
      app->Close();
      return;
    }
    reader.reset();
    Splice(*window, *app);
    return;
  }

  for (const auto& [name, value] : WithoutHopByHop(answer)) w.Header().Add(name, value);
  if (!w.WriteHeader(status).ok()) return;
  if (!reader->readBody([&w](std::string_view chunk) { return w.Write(chunk); })) {
    Logf("{}: {} {}: the app's answer broke off", kProgramName, req.method, Quote(req.path));
  }
}

}  // namespace

HttpHandler Handler(const url::Url& upstream, std::shared_ptr<sessiongate::Relays> relays) {
  auto up = std::make_shared<upstreamTarget>();
  url::Url dial = upstream;
  if (dial.port.empty()) dial.port = upstream.scheme == "https" ? "443" : "80";
  up->dialAddress = dial.Host();
  up->rawPath = upstream.rawPath;
  up->rawQuery = upstream.rawQuery;
  const bool plainHTTP = upstream.scheme == "http";

  return [up, relays, plainHTTP](HttpServerRequest& req, HttpResponseWriter& w) {
    if (HasPrefix(decodedPath(req), sessiongate::kRelayPathPrefix)) {
      if (relays) {
        relays->serveWaiting(req, w);
      } else {
        HttpError(w, "404 page not found", 404);
      }
      return;
    }
    if (!upgradeAllowed(req)) {
      HttpError(w, "upgrade not allowed", 400);
      return;
    }
    if (isPlatformRequest(req)) {
      HttpError(w, "404 page not found", 404);
      return;
    }
    if (!plainHTTP) {
      // The app inside the namespace speaks plain HTTP; the gate carries no
      // TLS client.
      upstreamFailed(w);
      return;
    }
    proxy(*up, req, w);
  };
}

}  // namespace tavrel::gate
