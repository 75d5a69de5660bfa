// tavrel-session-gate: the one door between the host and a gated app.
//
// The gate runs as the entrypoint of a session's gate container and owns
// the session's network namespace. It serves the session's published port
// with a reverse proxy to the app that passes pages, API calls and
// WebSocket connections through, refuses every other protocol upgrade and
// hides the app's platform routes ("/platform..."); it hosts the gate half
// of the session relays (sessiongate/relays.h) and, when asked, the
// picture relay (localrelay). Settings come from the command line and the
// environment; setup failures end the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/url.h"
#include "sessiongate/relays.h"

namespace tavrel::gate {

inline constexpr std::string_view kProgramName = "tavrel-session-gate";
inline constexpr std::string_view kBlockedPathPrefix = "/platform";
inline constexpr std::string_view kAllowedUpgrade = "websocket";
inline constexpr std::string_view kUpstreamError = "session gate upstream error";
inline constexpr std::string_view kRelayTokenVariable = "TAVREL_SESSION_GATE_RELAY_TOKEN";
inline constexpr std::string_view kTurnUsernameVariable = "TAVREL_SESSION_GATE_TURN_USERNAME";
inline constexpr std::string_view kTurnPasswordVariable = "TAVREL_SESSION_GATE_TURN_PASSWORD";

// The command line.
struct Flags {
  std::string listen = ":29185";
  std::string upstream = "http://127.0.0.1:5000";
  std::vector<std::string> relayFlags;  // "name=address", in order
  std::string turnListen;
};

// What parsing the command line came to.
struct ParsedFlags {
  Flags flags;
  // Set when the program must end at once: 0 after a help request, 2 for
  // a malformed command line; `message` is then what goes to standard
  // error (the complaint, if any, and the usage text).
  std::optional<int> exitCode;
  std::string message;
};

// The standard single-dash flag syntax: "-name value", "-name=value",
// "--name" alike; parsing stops at the first argument that is not a flag
// or after "--".
ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args);
std::string Usage(std::string_view program);

// The Upgrade header, trimmed, is empty or "websocket" (any case).
bool upgradeAllowed(const HttpServerRequest& req);
// Any of the request's escaped path, decoded path or raw target path,
// made canonical, begins with "/platform".
bool isPlatformRequest(const HttpServerRequest& req);
// The path of a request target: "" for "" and "*"; for an absolute URL
// with a host, its escaped path; else the target itself; cut before "?".
std::string requestTargetPath(std::string_view target);
// Unescaped up to four times, "\" as "/", cleaned below "/", lower case.
std::string canonicalPath(std::string_view p);
// Turns every valid %XX into its byte; everything else is kept as it is.
std::string lenientUnescape(std::string_view s);

// The front: relay parking requests to `relays` (404 without), refused
// upgrades 400, platform routes 404, everything else proxied to
// `upstream` (502 "session gate upstream error" when it fails).
HttpHandler Handler(const url::Url& upstream, std::shared_ptr<sessiongate::Relays> relays);

// The environment as the program sees it (getenv by default).
using Getenv = std::function<std::string(std::string_view name)>;

// Sets everything up and serves; returns only with the exit status after
// a malformed command line or a setup failure (its line logged).
int Run(const std::vector<std::string>& argv, const Getenv& getenv);

}  // namespace tavrel::gate
