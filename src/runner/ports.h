// Session ports and session presence.
//
// Every session is reached through one loopback port (and its picture
// relay through a second one). One picker serves the whole process: it
// hands out random ports of 61000-65535 that are free right now and keeps
// each one reserved for 30 minutes, so a port that a just-stopped session's
// engine is still releasing is never handed to the next session.
//
// The page shows a session's page from a third port, Tavrel's own server
// in front of the app. The page may frame nothing else, and its policy is
// fixed when it loads, before the sessions it will show have started; so
// those ports are drawn once per run, and the policy lists them.
#pragma once

#include "runner/rooms.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "runtime/commands.h"
#include "runner/session_table.h"

namespace tavrel::runner {

// Whether a TCP listener can be opened on 127.0.0.1 at `port` (it is
// closed again at once) and a connection to it is refused at once: a port
// whose connections the kernel still forwards elsewhere is not free.
bool loopbackPortFree(int port);
// A port the system assigns to a listener on 127.0.0.1 port 0.
Result<int> anyFreeLoopbackPort();

class sessionPortPicker {
 public:
  static constexpr int kLowest = 61000;
  static constexpr int kHighest = 65535;
  static constexpr int kAttempts = 64;
  static constexpr auto kHoldTime = std::chrono::minutes(30);

  // The replaceable parts; empty ones take the program's own (the system
  // checks, a uniform random source, the real clock, the run's page ports).
  struct Parts {
    std::function<bool(int)> portFree;
    std::function<bool(int)> pagePort;  // ports never handed out
    std::function<Result<int>()> anyFreePort;
    std::function<int(int n)> random;  // uniform in [0, n)
    Clock* clock = nullptr;
  };

  sessionPortPicker() : sessionPortPicker(Parts{}) {}
  explicit sessionPortPicker(Parts parts);

  // A port free now and not handed out within the hold time. After 64
  // draws that are busy or reserved, a system-assigned port (logged).
  // Error: "reserve a session port: <cause>". The free test runs outside
  // the picker's lock, so one slow test holds no other pick.
  Result<int> reserve();

 private:
  std::mutex mu_;
  Parts parts_;
  std::map<int, Time> reservations_;  // mu_
  std::set<int> probing_;             // mu_: ports whose free test runs now
};

// The picker of the process.
sessionPortPicker& sessionPorts();

// What the first page of a server on a page port clears of its origin in
// the browser, as the Clear-Site-Data header. Cookies are left alone: they
// belong to the host, 127.0.0.1, whatever the port, so dropping them would
// reach the pages of every session running.
inline constexpr std::string_view kClearPageOrigin = "\"cache\", \"storage\"";

// The ports of this run that sessions' pages are served on: kCount
// distinct random ports of 61000-65535, drawn when the set is made. A
// server started here listens on the one that has gone longest unused
// among those free now, so a new session's page rarely takes the origin
// of one that has just closed. Each server starts its origin afresh: it
// refuses service-worker scripts (403) and its first page to a browser
// (a navigation addressed to it) carries Clear-Site-Data: kClearPageOrigin.
class sessionPagePorts {
 public:
  static constexpr int kCount = 64;

  // `random` is uniform in [0, n); empty takes a random device's.
  explicit sessionPagePorts(std::function<int(int n)> random = {});

  // Sorted.
  const std::vector<int>& ports() const { return ports_; }
  bool contains(int port) const;

  // Starts a server on 127.0.0.1 at one of the ports; `options.address`
  // is ignored. Error: "no page port is free: all <n> of this run are
  // taken: <the last port's cause>", logged, with a noFreePagePort payload.
  Result<std::unique_ptr<HttpServer>> start(HttpHandler handler, HttpServerOptions options = {});

 private:
  std::vector<int> ports_;
  std::mutex mu_;
  std::vector<int> order_;  // mu_: the next one to try first
};

// The payload of the error when every page port is taken: only closing an
// app frees one, so a launch that fails so says that, not "retry".
struct noFreePagePort {};
inline constexpr std::string_view kNoFreePagePortUserMessage =
    "Every page port of this run is taken by an open app. Close an app, then open this one again.";

// The page ports of the process.
sessionPagePorts& pagePorts();

// Whether the session is still running: not when the capsule has answered
// its prediction; otherwise (also for an id not in the table) whether the
// engine still holds its container. `mu` is held only to copy the entry.
Result<bool> sessionRunning(const Context& ctx, std::mutex& mu, const SessionTable& sessions,
                            const CommandFunc& command, const std::string& sessionID);

// Whether the engine holds a container named by the session id, in any
// state. Error: "inspect session container <id>: exit <n>: <stderr>".
Result<bool> sessionContainerExists(const Context& ctx, const CommandFunc& command,
                                    const std::string& sessionID);

// Posts the prediction body to the capsule from a background task bound
// to `ctx` (no other time limit: the capsule answers when the session's run
// ends) and returns at once. The answer is closed when the capsule answers
// with a 2xx status; any other outcome leaves it open.
PredictionAnswer postSessionPrediction(const Context& ctx, const std::string& address,
                                       const Json& body);
// The background task of postSessionPrediction: posts and waits for the
// answer, closing `answer` on a 2xx status.
void awaitSessionPrediction(const Context& ctx, const std::string& address, const Json& body,
                            PredictionAnswer answer);

}  // namespace tavrel::runner
