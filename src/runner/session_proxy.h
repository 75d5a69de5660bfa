// The session proxy: a reverse proxy on a loopback port of the host between
// the window's web view and one session's app. It adds the session token to
// every request it forwards (the "session_token" query parameter, or a
// cookie of that name on WebSocket upgrades and the TURN routes), so the
// page the window loads from the proxy works without ever holding the
// token. On the way back it answers the app's missing TURN route with a
// one-server STUN configuration and puts the workspace bridge (and, for
// older capsules, the repeat-connect guard) into the app's HTML pages.
//
// Only requests addressed to the proxy itself are served: a Host other
// than 127.0.0.1:<port> or localhost:<port>, or an Origin other than the
// proxy's own, is refused with 403, so a web site cannot reach the app
// with the token through DNS rebinding or a cross-site WebSocket.
//
// The proxy listens on one of the run's page ports, so its origin was
// another session's before: as every server there, it refuses
// service-worker scripts and clears the origin with its first page
// (sessionPagePorts).
#pragma once

#include "runner/rooms.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_headers.h"
#include "catalog/catalog.h"

namespace tavrel::runner {

// What one proxy is started with; it never changes afterwards.
struct sessionProxyConfig {
  std::string targetBaseURL;  // "http://127.0.0.1:<published port>"
  std::string sessionToken;   // may be empty
  bool guardRepeatConnects = false;
};

// A running proxy. `shutdown` stops accepting, lets requests in flight
// finish for at most 5 seconds and closes the listener; WebSocket
// connections already switched over are not waited for. Call it once.
struct sessionAuthProxy {
  std::string address;  // "http://127.0.0.1:<port>"
  std::function<void()> shutdown;
};

// Starts a proxy in front of `target`. Errors: the target's parse error;
// "session proxy target must include scheme and host"; the listener's
// error. Nothing is left running on error.
Result<sessionAuthProxy> startSessionAuthProxy(std::string_view target,
                                               std::string_view sessionToken,
                                               bool guardRepeatConnects);

// True when the capsule's producer release is at least v1.19.0; the
// launches pass its negation as the guard flag.
bool pageTakesRepeatConnects(const catalog::Capsule& capsule);

// A request on its way to the app, as the proxy's rules see it.
struct proxiedRequest {
  std::string method;
  std::string path;      // as the window sent it, not unescaped
  std::string rawQuery;  // without "?"
  HttpHeaders headers;
};

// An app's answer, its body wholly read.
struct proxiedAnswer {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The upgrade header names a WebSocket (letter case ignored).
bool isWebSocketUpgrade(const HttpHeaders& requestHeaders);
// One of "/turn", "/turn/", "/webrtc/turn", "/webrtc/turn/" (exact).
bool isTurnPath(std::string_view path);
// WebSocket upgrades and the TURN routes carry the token as a cookie.
bool shouldAuthenticateWithCookie(const proxiedRequest& request);
// Gives the first "session_token" cookie the token, drops later ones (or
// appends one), and joins every cookie into one Cookie header. Nothing
// with an empty token.
void setSessionTokenCookie(proxiedRequest& request, std::string_view token);
// Prepares a request for the app: the target's Host, "Accept-Encoding:
// identity", the token in the query or a cookie, the query re-encoded in
// key order.
void directSessionRequest(proxiedRequest& request, std::string_view targetHost,
                          std::string_view sessionToken);

// An HTML answer with status 200 to a request without a non-empty
// "session_window" query value.
bool shouldInjectTavrelWorkspaceBridge(int status, const HttpHeaders& answerHeaders,
                                       std::string_view requestRawQuery);
// Puts the bridge (after the guard, when asked) before the page's last
// closing body tag unless the page carries one already; either way the
// answer loses its Content-Encoding, Content-Security-Policy(-Report-Only)
// and ETag headers and gets a fresh Content-Length.
void injectTavrelWorkspaceBridge(proxiedAnswer& answer, bool guardRepeatConnects);
// `script` directly before the last "</body>" (letter case ignored), else
// at the end.
std::string insertBeforeClosingBody(std::string_view body, std::string_view script);

// The fallback answer's body for the TURN routes.
std::string turnFallbackBody();

}  // namespace tavrel::runner
