/*
 * Takes a request from the window, adds the session token, sends it to the app and passes the
 * answer back, changed where a rule asks for it. startSessionAuthProxy fills a proxyState and
 * starts a server that calls serve for each request. serve checks the address, prepares the
 * request and hands it to forwardPlain or, for upgrades, forwardUpgrade; both send changed answers
 * through rewriteAnswer and writeWholeAnswer. The state is shared by the handler calls, and only
 * its port is written after the server has started.
 */
#include "runner/session_proxy.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/launch_inputs.h"
#include "runner/ports.h"
#include "runner/workspace_bridge.h"
#include "session/model.h"

namespace tavrel::runner {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kTokenName = "session_token";
// The client sees this fixed text whatever went wrong; the details go to the log.
constexpr std::string_view kUpstreamError = "session proxy upstream error";
constexpr Duration kShutdownGrace = std::chrono::seconds(5);
constexpr Duration kDialTimeout = std::chrono::seconds(30);
// A refused upgrade's answer, and a page the bridge script goes into, are
// read whole before they are passed on; an app that sends more is failed.
constexpr uint64_t kWholeAnswerLimit = 16 << 20;

// Fields that concern one connection only and never cross a proxy.
bool isHopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
      "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (std::string_view n : kNames) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

// The headers without the hop-by-hop fields and those the Connection
// header names.
HttpHeaders withoutHopByHop(const HttpHeaders& in) {
  // Connection may name further fields that end at this hop: with "Connection: close, X-Trace",
  // X-Trace is dropped as well. The names are collected first because a named field may stand
  // before the Connection header.
  std::vector<std::string> named;
  for (const std::string& v : in.Values("Connection")) {
    for (const std::string& token : Split(v, ",")) {
      std::string t = TrimSpace(token);
      if (!t.empty()) named.push_back(t);
    }
  }
  HttpHeaders out;
  for (const auto& [name, value] : in) {
    if (isHopByHop(name)) continue;
    bool listed = false;
    for (const std::string& n : named) listed = listed || EqualFold(n, name);
    if (!listed) out.Add(name, value);
  }
  return out;
}

// An error text may quote the request's URL, where the token is query-escaped, so both spellings
// are replaced: for the token "t k" also "t+k".
std::string redact(std::string text, std::string_view token) {
  if (token.empty()) return text;
  text = ReplaceAll(text, token, "[session token]");
  std::string escaped = url::QueryEscape(token);
  if (escaped != token) text = ReplaceAll(text, escaped, "[session token]");
  return text;
}

// Asked when the head arrives, before the client has been sent anything. It must be true wherever
// rewriteAnswer would change something, or that answer would already be streaming when the change
// is due.
bool answerNeedsWholeBody(int status, const HttpHeaders& headers, const proxiedRequest& out) {
  return (status == 404 && isTurnPath(out.path)) ||
         shouldInjectTavrelWorkspaceBridge(status, headers, out.rawQuery);
}

// The TURN fallback or the bridge injection, on an answer read whole.
void rewriteAnswer(proxiedAnswer& answer, const proxiedRequest& out, bool guard) {
  if (answer.status == 404 && isTurnPath(out.path)) {
    answer.status = 200;
    answer.body = turnFallbackBody();
    answer.headers.Set("Content-Type", "application/json");
    // The new body is plain JSON, so an encoding the app named for its own body would make the
    // client decode it wrongly.
    answer.headers.Del("Content-Encoding");
    answer.headers.Set("Content-Length", std::to_string(answer.body.size()));
    return;
  }
  if (shouldInjectTavrelWorkspaceBridge(answer.status, answer.headers, out.rawQuery)) {
    injectTavrelWorkspaceBridge(answer, guard);
  }
}

// Add rather than Set keeps repeated fields apart, such as several Set-Cookie lines.
void copyHeaders(const HttpHeaders& from, HttpResponseWriter& w) {
  for (const auto& [name, value] : from) w.Header().Add(name, value);
}

void writeWholeAnswer(HttpResponseWriter& w, const proxiedAnswer& answer) {
  copyHeaders(answer.headers, w);
  // Set after the copy, so the length of the body as it now stands replaces the one the app
  // announced.
  w.Header().Set("Content-Length", std::to_string(answer.body.size()));
  if (!w.WriteHeader(answer.status).ok()) return;
  (void)w.Write(answer.body);
}

void upstreamFailed(HttpResponseWriter& w) { HttpError(w, kUpstreamError, 502); }

std::string hostOnly(std::string_view remote) {
  size_t colon = remote.rfind(':');
  std::string_view h = colon == std::string_view::npos ? remote : remote.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

struct proxyState {
  sessionProxyConfig config;
  std::string scheme;      // "http"
  std::string targetHost;  // "127.0.0.1:<port>", as the Host header
  std::string dialAddress; // with the port filled in
  std::atomic<int> port{0};  // the proxy's own, once listening
};

// Only requests meant for this proxy: its own Host, and no Origin but its
// own (a page from elsewhere must not reach the app with the token).
bool addressedToProxy(const proxyState& s, const HttpServerRequest& req) {
  return AddressedToLoopbackServer(req, "127.0.0.1", s.port.load());
}

// An empty path becomes "/", since a request line needs a target; "/x" with the query "a=1" gives
// "/x?a=1".
std::string requestTarget(const proxiedRequest& out) {
  std::string t = out.path.empty() ? "/" : out.path;
  if (!out.rawQuery.empty()) t += "?" + out.rawQuery;
  return t;
}

void forwardPlain(const proxyState& s, HttpServerRequest& req, HttpResponseWriter& w,
                  const proxiedRequest& out) {
  // HttpDo drives the exchange through callbacks: on_head picks one of three ways (TURN fallback,
  // whole read, streaming), body_sink follows that choice, and the code after HttpDo finishes the
  // first two.
  HttpRequest up;
  up.method = out.method;
  up.url = s.scheme + "://" + s.targetHost + requestTarget(out);
  // A proxy taken from the environment would see the token in the URL, and a loopback port of this
  // host means another machine to it.
  up.use_environment_proxy = false;
  for (const auto& [name, value] : out.headers) {
    // The length travels as body_length below; a copied field could contradict it.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Expect")) continue;
    up.headers.Add(name, value);
  }
  // Testing for nonzero also takes in bodies of unknown length, such as chunked uploads. The
  // reader hands the body on piece by piece, so an upload is not held in memory.
  if (req.content_length != 0) {
    up.body_reader = [&req](char* buf, size_t n) { return req.ReadBody(buf, n); };
    up.body_length = req.content_length;
  }

  bool whole = false;
  bool turnFallback = false;
  proxiedAnswer answer;
  up.on_head = [&](const HttpResponse& head) -> Status {
    answer.status = head.status;
    answer.headers = withoutHopByHop(head.headers);
    // The fallback replaces the app's answer: its body is never read, so
    // however much it holds costs nothing.
    if (answer.status == 404 && isTurnPath(out.path)) {
      turnFallback = true;
      return Errorf("the TURN fallback replaces the answer");
    }
    // While whole is set nothing goes to the client, which leaves a 502 possible if the rest of
    // the body fails.
    whole = answerNeedsWholeBody(answer.status, answer.headers, out);
    if (whole) return OK();
    copyHeaders(answer.headers, w);
    return w.WriteHeader(answer.status);
  };
  // Past the limit the read ends; the client gets the 502 below.
  up.body_sink = [&](std::string_view chunk) -> Status {
    if (whole) {
      // Checked before appending, so the body stays within the limit of 16 << 20 = 16777216 bytes;
      // a page of exactly that size still passes.
      if (answer.body.size() + chunk.size() > kWholeAnswerLimit) {
        return Errorf("the page is larger than {} bytes", kWholeAnswerLimit);
      }
      answer.body.append(chunk);
      return OK();
    }
    return w.Write(chunk);
  };

  auto res = HttpDo(req.context(), up);
  // Must come before the check of res: on_head ended this exchange with an error of its own, which
  // would otherwise be logged and answered with a 502.
  if (turnFallback) {
    rewriteAnswer(answer, out, s.config.guardRepeatConnects);
    writeWholeAnswer(w, answer);
    return;
  }
  if (!res.ok()) {
    // The path is logged without the query, which may hold the token; the error text may quote the
    // URL, hence redact.
    Logf("session proxy: {} {}: {}", out.method, Quote(out.path),
         redact(res.error().message(), s.config.sessionToken));
    // After a streamed head has gone out the status can no longer change.
    if (!w.HeadSent()) upstreamFailed(w);
    return;
  }
  if (!whole) return;
  rewriteAnswer(answer, out, s.config.guardRepeatConnects);
  writeWholeAnswer(w, answer);
}

// An upgrade goes over a connection of its own: after the app's 101 the
// two connections are spliced byte for byte. Any other answer is read
// whole and passed on like a plain one.
void forwardUpgrade(const proxyState& s, HttpServerRequest& req, HttpResponseWriter& w,
                    proxiedRequest out) {
  // The request head is written by hand below and nothing follows it, so a body could not be
  // passed on.
  if (req.content_length != 0) {
    HttpError(w, "an upgrade request carries no body", 400);
    return;
  }
  // The connection dialed below is plain TCP without TLS, so an https target cannot be served
  // here.
  if (s.scheme != "http") {
    upstreamFailed(w);
    return;
  }
  // Taken from the original request, because serve has already removed the hop-by-hop fields from
  // out. Both fields are set again below, as this connection makes an upgrade of its own.
  const std::string upgradeType = req.headers.Get("Upgrade");
  auto dialed = DialTCP(req.context(), s.dialAddress, kDialTimeout);
  if (!dialed.ok()) {
    Logf("session proxy: {} {}: {}", out.method, Quote(out.path), dialed.error().message());
    upstreamFailed(w);
    return;
  }
  std::shared_ptr<NetConn> app = *dialed;
  // The reads and writes on this connection take no context, so closing it is what ends a blocked
  // read when the request is cancelled.
  ContextHook closeOnCancel(req.context(), [app] { app->Close(); });

  std::string head = out.method + " " + requestTarget(out) + " HTTP/1.1\r\n";
  out.headers.Set("Connection", "Upgrade");
  out.headers.Set("Upgrade", upgradeType);
  for (const auto& [name, value] : out.headers) {
    // Fields go into the head as raw text, where a line break in a value would start a new field,
    // so those that fail the check are left out.
    if (!ValidHeaderField(name, value)) continue;
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  if (!app->Write(head).ok()) {
    upstreamFailed(w);
    return;
  }

  http::response_parser<http::string_body> parser;
  // Beast's defaults, 8 KiB for the head and 8 MiB for a response body, are raised here to 1 MiB
  // and 16 MiB.
  parser.header_limit(1 << 20);
  parser.body_limit(kWholeAnswerLimit);
  std::string pending;  // read from the app, not yet parsed
  std::string rawHead;  // the answer's head as the app sent it
  char buf[16 * 1024];
  // Feeds the parser what is pending, reading more from the app when it
  // needs more. False when the answer cannot be read.
  auto advance = [&]() -> bool {
    if (!pending.empty()) {
      boost::system::error_code ec;
      // Asked before put, which may itself finish the head. The parser is not eager, so put stops
      // where the head ends: the bytes used belong to rawHead and the rest stays in pending.
      const bool headDone = parser.is_header_done();
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      if (!headDone) rawHead.append(pending, 0, used);
      pending.erase(0, used);
      if (!ec) return true;
      // need_more means that pending stops in the middle of an element, so the code goes on to
      // read; other errors are final.
      if (ec != http::error::need_more) return false;
    }
    auto n = app->Read(buf, sizeof buf);
    if (!n.ok()) return false;
    if (*n == 0) {
      boost::system::error_code ec;
      // An answer with neither a length nor chunks ends with its connection, so the end of input
      // can complete it. A body cut short makes put_eof report an error.
      parser.put_eof(ec);
      return !ec && parser.is_done();
    }
    pending.append(buf, *n);
    return true;
  };
  while (!parser.is_header_done()) {
    if (!advance()) {
      upstreamFailed(w);
      return;
    }
  }

  if (parser.get().result_int() == 101) {
    // A switched connection has to outlive the request's context; an armed hook would close it on
    // cancellation.
    closeOnCancel.Disarm();
    auto client = w.Hijack();
    if (!client.ok()) {
      app->Close();
      return;
    }
    std::shared_ptr<NetConn> window = *client;
    // The head goes out as the app sent it, since the client needs the Connection and Upgrade
    // fields that withoutHopByHop would drop. pending holds bytes that came in the same read as
    // the head; Splice would not see them again.
    if (!window->Writev({rawHead, pending}).ok()) {
      window->Close();
      app->Close();
      return;
    }
    Splice(*window, *app);
    return;
  }

  while (!parser.is_done()) {
    if (!advance()) {
      upstreamFailed(w);
      return;
    }
  }
  proxiedAnswer answer;
  answer.status = parser.get().result_int();
  HttpHeaders received;
  for (const auto& f : parser.get()) {
    received.Add(std::string(f.name_string()), std::string(f.value()));
  }
  // Transfer-Encoding goes here too, which fits the body: the parser has already joined its
  // chunks, and writeWholeAnswer sends a length.
  answer.headers = withoutHopByHop(received);
  answer.body = std::move(parser.get().body());
  rewriteAnswer(answer, out, s.config.guardRepeatConnects);
  writeWholeAnswer(w, answer);
}

void serve(const proxyState& s, HttpServerRequest& req, HttpResponseWriter& w) {
  if (!addressedToProxy(s, req)) {
    HttpError(w, "Forbidden", 403);
    return;
  }
  proxiedRequest out{req.method, req.path, req.query, req.headers};
  // Has to run while the Upgrade field is still there, because that field decides between cookie
  // and query for the token. Hop-by-hop fields are removed further down.
  directSessionRequest(out, s.targetHost, s.config.sessionToken);
  const bool upgrade = HeaderHasToken(req.headers.Get("Connection"), "upgrade") &&
                       !TrimSpace(req.headers.Get("Upgrade")).empty();
  std::string forwardedFor = hostOnly(req.remote_address);
  std::string priorFor = JoinStrings(out.headers.Values("X-Forwarded-For"), ", ");
  out.headers = withoutHopByHop(out.headers);
  if (!forwardedFor.empty()) {
    out.headers.Set("X-Forwarded-For",
                    priorFor.empty() ? forwardedFor : priorFor + ", " + forwardedFor);
  }
  if (upgrade) {
    forwardUpgrade(s, req, w, std::move(out));
  } else {
    forwardPlain(s, req, w, out);
  }
}

}  // namespace

// ---- Request rules ----

bool isWebSocketUpgrade(const HttpHeaders& requestHeaders) {
  return EqualFold(requestHeaders.Get("Upgrade"), "websocket");
}

bool isTurnPath(std::string_view path) {
  return path == "/turn" || path == "/turn/" || path == "/webrtc/turn" || path == "/webrtc/turn/";
}

bool shouldAuthenticateWithCookie(const proxiedRequest& request) {
  return isWebSocketUpgrade(request.headers) || isTurnPath(request.path);
}

void setSessionTokenCookie(proxiedRequest& request, std::string_view token) {
  if (token.empty()) return;
  std::vector<std::string> kept;
  bool found = false;
  for (const std::string& line : request.headers.Values("Cookie")) {
    for (const std::string& piece : Split(line, ";")) {
      std::string part = TrimSpace(piece);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      // Without "=" eq is npos and the whole piece is the name, so "flag" is passed on as "flag=".
      std::string name = TrimSpace(part.substr(0, eq));
      std::string value = eq == std::string::npos ? "" : TrimSpace(part.substr(eq + 1));
      if (name.empty() || !ValidHeaderField(name, "")) continue;
      if (name == kTokenName) {
        if (found) continue;
        found = true;
        value = std::string(token);
      }
      kept.push_back(name + "=" + value);
    }
  }
  if (!found) kept.push_back(std::string(kTokenName) + "=" + std::string(token));
  request.headers.Set("Cookie", JoinStrings(kept, "; "));
}

void directSessionRequest(proxiedRequest& request, std::string_view targetHost,
                          std::string_view sessionToken) {
  request.headers.Set("Host", std::string(targetHost));
  // The bridge is inserted into the page as text and nothing here decompresses, so the app is
  // asked for an unencoded body.
  request.headers.Set("Accept-Encoding", "identity");
  url::Url parsed;
  parsed.rawQuery = request.rawQuery;
  url::Values query = parsed.Query();
  if (!sessionToken.empty()) {
    if (shouldAuthenticateWithCookie(request)) {
      // A token the page put into the query itself must not travel beside the cookie.
      query.erase(std::string(kTokenName));
      setSessionTokenCookie(request, sessionToken);
    } else {
      query[std::string(kTokenName)] = {std::string(sessionToken)};
    }
  }
  request.rawQuery = url::EncodeQuery(query);
}

// ---- Answer rules ----

bool shouldInjectTavrelWorkspaceBridge(int status, const HttpHeaders& answerHeaders,
                                       std::string_view requestRawQuery) {
  if (status != 200) return false;
  url::Url parsed;
  parsed.rawQuery = std::string(requestRawQuery);
  url::Values query = parsed.Query();
  auto window = query.find("session_window");
  // Only the first value counts: "session_window=&session_window=1" still gets the bridge.
  if (window != query.end() && !window->second.empty() && !window->second.front().empty()) {
    return false;
  }
  return ToLowerASCII(answerHeaders.Get("Content-Type")).find("text/html") != std::string::npos;
}

void injectTavrelWorkspaceBridge(proxiedAnswer& answer, bool guardRepeatConnects) {
  if (answer.body.find(kWorkspaceBridgeMarker) == std::string::npos) {
    std::string script;
    if (guardRepeatConnects) script += repeatConnectGuardScript();
    script += workspaceBridgeScript();
    answer.body = insertBeforeClosingBody(answer.body, script);
  }
  answer.headers.Set("Content-Length", std::to_string(answer.body.size()));
  // A content policy could forbid the inserted script, and the ETag describes the app's bytes
  // rather than the changed page.
  for (std::string_view name : {"Content-Encoding", "Content-Security-Policy",
                                "Content-Security-Policy-Report-Only", "ETag"}) {
    answer.headers.Del(name);
  }
}

std::string insertBeforeClosingBody(std::string_view body, std::string_view script) {
  constexpr std::string_view kClose = "</body>";
  size_t at = std::string_view::npos;
  // Counts down from the last place where the tag fits. With 10 characters i starts at 4 and the
  // decrement in the condition makes 3 the first index tried. Below 7 characters it starts at 0
  // and the body of the loop is not entered, so the unsigned subtraction cannot wrap.
  for (size_t i = body.size() >= kClose.size() ? body.size() - kClose.size() + 1 : 0; i-- > 0;) {
    if (EqualFold(body.substr(i, kClose.size()), kClose)) {
      at = i;
      break;
    }
  }
  std::string out;
  out.reserve(body.size() + script.size());
  if (at == std::string_view::npos) {
    out.append(body).append(script);
  } else {
    out.append(body.substr(0, at)).append(script).append(body.substr(at));
  }
  return out;
}

std::string turnFallbackBody() { return session::DefaultTurnConfig(); }

bool pageTakesRepeatConnects(const catalog::Capsule& capsule) {
  // A version without a recognised producer release gives false, which leads callers to ask for
  // the guard.
  auto [release, found] = producerRelease(capsule.Version);
  return found && semver::Compare(release, "v1.19.0") >= 0;
}

// ---- The proxy ----

Result<sessionAuthProxy> startSessionAuthProxy(std::string_view target,
                                               std::string_view sessionToken,
                                               bool guardRepeatConnects) {
  std::string trimmed(target);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  TAVREL_ASSIGN_OR_RETURN(url::Url parsed, url::ParseReference(trimmed));
  if (parsed.scheme.empty() || parsed.hostname.empty()) {
    return Error("session proxy target must include scheme and host");
  }

  auto state = std::make_shared<proxyState>();
  state->config = {trimmed, std::string(sessionToken), guardRepeatConnects};
  state->scheme = parsed.scheme;
  // Scheme, host and port are what is used of the target; a path in it is not put before the
  // request's path.
  state->targetHost = parsed.Host();
  url::Url dial = parsed;
  if (dial.port.empty()) dial.port = parsed.scheme == "https" ? "443" : "80";
  state->dialAddress = dial.Host();

  HttpServerOptions options;
  options.read_header_timeout = std::chrono::seconds(10);
  // The window frames the session from here: one of the run's page ports.
  auto started = pagePorts().start(
      [state](HttpServerRequest& req, HttpResponseWriter& w) { serve(*state, req, w); }, options);
  if (!started.ok()) return started.error();
  std::shared_ptr<HttpServer> server = std::move(*started);
  // Known only once the server listens, when requests may already run on other threads; hence the
  // atomic.
  state->port = server->Port();

  sessionAuthProxy proxy;
  proxy.address = server->URL();
  // The captured pointer keeps the server alive after this function returns, and the server's
  // handler in turn holds the state.
  proxy.shutdown = [server] {
    auto [ctx, cancel] = WithTimeout(Background(), kShutdownGrace);
    (void)server->Shutdown(ctx);
    cancel();
    server->Close();
  };
  return proxy;
}

}  // namespace tavrel::runner
