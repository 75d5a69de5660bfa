// The gate's half of the session relays.
//
// Tavrel keeps connections parked at the gate, one queue per route: each
// arrives as "GET /.tavrel-gate/relay/<route>" with the session's relay
// token and an upgrade to "tavrel-gate-relay", is answered with 101 and
// waits. When the app opens a connection to the route's address inside the
// session's network, the gate takes the oldest parked connection that is
// still alive, sends it the start byte 'R' and splices the two byte for
// byte. An app connection that finds nothing parked within 30 seconds is
// closed, and one that would make more than kAppWaitingLimit of a route
// wait is closed at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/net_conn.h"
#include "base/thread.h"

namespace tavrel::sessiongate {

inline constexpr std::string_view kRelayPathPrefix = "/.tavrel-gate/relay/";
inline constexpr std::string_view kRelayProtocol = "tavrel-gate-relay";
inline constexpr char kRelayStart = 'R';
inline constexpr size_t kRelayQueueCapacity = 16;
inline constexpr auto kAppWait = std::chrono::seconds(30);
// App connections of one route waiting for a parked one; more are closed at
// once, so that an app opening thousands cannot use up the gate's threads.
inline constexpr size_t kAppWaitingLimit = 64;

class Relays : public std::enable_shared_from_this<Relays> {
 public:
  // Errors: "relays need a token"; "relay name %q must be a single path
  // segment" for an empty name or one holding "/".
  static Result<std::shared_ptr<Relays>> New(std::string token,
                                             const std::vector<std::string>& names);

  // Accepts the app's connections on one route's listener, each handed off
  // on a task of its own. Returns at once with "no relay is named %q" for
  // a name it does not hold, and otherwise only when accepting fails.
  Status Serve(const std::string& name, TcpListener& listener);

  // The HTTP handler for parking requests (every path under the relay
  // prefix): 404 for a route it does not hold, 403 for a foreign Host or
  // an Origin, 401 for a wrong token, 400 for another upgrade; otherwise
  // the connection is taken over, answered with 101 and parked.
  void serveWaiting(HttpServerRequest& req, HttpResponseWriter& w);

  // Pairs one app connection with a parked connection of the route and
  // splices them; closes the app connection when none comes in time.
  void handOff(const std::string& name, std::shared_ptr<NetConn> app);

  // How long an app connection waits for a parked one (tests shorten it).
  void setAppWait(Duration wait) { appWait_ = wait; }
  void setAppWaitingLimit(size_t limit) { appWaitingLimit_ = limit; }
  // Connections parked on the route now.
  size_t parked(const std::string& name);

 private:
  struct queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<NetConn>> conns;
    size_t appsWaiting = 0;  // app connections accepted and not yet paired or given up
  };

  explicit Relays(std::string token) : token_(std::move(token)) {}
  queue* find(const std::string& name);
  void park(queue& q, std::shared_ptr<NetConn> conn);
  // The oldest parked connection that still waits, sent its start; nullptr
  // once none is left.
  std::shared_ptr<NetConn> startParked(queue& q);

  // The threads the splices and the waiting app connections run on.
  std::unique_ptr<ReadyThreads> threads_;
  std::string token_;
  std::map<std::string, std::unique_ptr<queue>> waiting_;  // fixed after New
  Duration appWait_ = kAppWait;
  size_t appWaitingLimit_ = kAppWaitingLimit;
};

// NewRelays as the gate program calls it.
inline Result<std::shared_ptr<Relays>> NewRelays(std::string token,
                                                 const std::vector<std::string>& names) {
  return Relays::New(std::move(token), names);
}

// Whether a parked connection is still waiting: a peek that does not wait
// must find nothing to read. Data, the end of the stream or any other error
// means the connection is no longer usable.
bool stillWaiting(NetConn& conn);

// Whether a Host header names the loopback (127.0.0.0/8, ::1 or
// "localhost", with or without a port).
bool loopbackHost(std::string_view host);

}  // namespace tavrel::sessiongate
