#include "runner/ports.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "runtime/engine_commands.h"

namespace tavrel::runner {

namespace {

// A listening socket on 127.0.0.1:port, closed with the returned fd.
Result<UniqueFd> listenLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Wrap(ErrnoError(), "socket");
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Wrapf(ErrnoError(), "listen tcp 127.0.0.1:{}", port);
  }
  if (::listen(fd.get(), 1) != 0) return Wrapf(ErrnoError(), "listen tcp 127.0.0.1:{}", port);
  return fd;
}

// Whether a connection to 127.0.0.1:port is refused at once, as it is
// where nothing listens. A rootful engine forwards a published port by an
// address rewrite in the kernel, and one whose container went without its
// network's teardown leaves that rewrite behind: such a port is free to
// bind, yet its connections lead to whatever gate now holds the old
// container's address, or nowhere.
bool refusedAtOnce(int port) {
  constexpr int kWaitMs = 250;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNREFUSED;
}

}  // namespace

bool loopbackPortFree(int port) {
  // The probe's listener is closed before the connection is tried.
  if (!listenLoopback(port).ok()) return false;
  return refusedAtOnce(port);
}

Result<int> anyFreeLoopbackPort() {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, listenLoopback(0));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Wrap(ErrnoError(), "read the listener's port");
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

namespace {

// Uniform in [0, n), from a generator of its own seeded by the random device.
std::function<int(int)> uniformSource() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(*rng)); };
}

}  // namespace

sessionPortPicker::sessionPortPicker(Parts parts) : parts_(std::move(parts)) {
  if (!parts_.portFree) parts_.portFree = loopbackPortFree;
  if (!parts_.pagePort) parts_.pagePort = [](int port) { return pagePorts().contains(port); };
  if (!parts_.anyFreePort) parts_.anyFreePort = anyFreeLoopbackPort;
  if (parts_.clock == nullptr) parts_.clock = &RealClock();
  if (!parts_.random) parts_.random = uniformSource();
}

Result<int> sessionPortPicker::reserve() {
  // The draws and the reservations are made under the lock; each probe runs
  // outside it (where loopback connections hang it takes up to a quarter of
  // a second), its port held meanwhile so that no other pick probes or takes
  // the same one.
  std::unique_lock<std::mutex> lock(mu_);
  Time now = parts_.clock->Now();
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (now.Sub(it->second) >= kHoldTime) {
      it = reservations_.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 0; i < kAttempts; ++i) {
    int port = kLowest + parts_.random(kHighest - kLowest + 1);
    if (reservations_.count(port) != 0 || probing_.count(port) != 0 || parts_.pagePort(port)) continue;
    probing_.insert(port);
    lock.unlock();
    const bool free = parts_.portFree(port);
    lock.lock();
    probing_.erase(port);
    if (free) {
      reservations_[port] = now;
      return port;
    }
  }
  // The system's port is asked for under the lock (it costs one bind), so
  // that two picks never both take it.
  Result<int> port = parts_.anyFreePort();
  if (!port.ok()) return Wrap(port.error(), "reserve a session port");
  Logf("runtime: no free session port among {} tried in {}-{}; using {}", kAttempts, kLowest,
       kHighest, *port);
  reservations_[*port] = now;
  return *port;
}

sessionPortPicker& sessionPorts() {
  static sessionPortPicker* picker = new sessionPortPicker();
  return *picker;
}

sessionPagePorts::sessionPagePorts(std::function<int(int n)> random) {
  if (!random) random = uniformSource();
  constexpr int kRange = sessionPortPicker::kHighest - sessionPortPicker::kLowest + 1;
  std::set<int> drawn;
  while (static_cast<int>(drawn.size()) < kCount) {
    const int port = sessionPortPicker::kLowest + random(kRange);
    if (drawn.insert(port).second) order_.push_back(port);
  }
  ports_.assign(drawn.begin(), drawn.end());
}

bool sessionPagePorts::contains(int port) const {
  return std::binary_search(ports_.begin(), ports_.end(), port);
}

namespace {

// A page port's origin is used by one session after another, so nothing a
// page leaves there may reach the next: no service worker is ever
// installed on it (its script is refused; one would answer the next
// session's requests from what it kept), and the first page the server
// shows a browser drops the origin's storage and cache. The requests of
// another site count for nothing.
HttpHandler freshOrigin(HttpHandler handler, int port) {
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  return [handler = std::move(handler), cleared, port](HttpServerRequest& req, HttpResponseWriter& w) {
    if (req.headers.Has("Service-Worker")) {
      HttpError(w, "service workers are not served on this port", 403);
      return;
    }
    if (EqualFold(TrimSpace(req.headers.Get("Sec-Fetch-Mode")), "navigate") &&
        AddressedToLoopbackServer(req, "127.0.0.1", port) && !cleared->exchange(true)) {
      w.Header().Set("Clear-Site-Data", std::string(kClearPageOrigin));
    }
    handler(req, w);
  };
}

}  // namespace

Result<std::unique_ptr<HttpServer>> sessionPagePorts::start(HttpHandler handler, HttpServerOptions options) {
  // Under the lock, so that two starts never try the same port at once;
  // a try is one bind.
  std::lock_guard<std::mutex> lock(mu_);
  Error last;
  for (size_t i = 0; i < order_.size(); ++i) {
    const int port = order_[i];
    options.address = "127.0.0.1:" + std::to_string(port);
    Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(freshOrigin(handler, port), options);
    if (server.ok()) {
      // The port taken goes last: the next start tries the longest unused.
      order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(i));
      order_.push_back(port);
      return server;
    }
    last = server.error();
  }
  Error taken = Error::WithPayload(fmt::format("no page port is free: all {} of this run are taken: {}", order_.size(),
                                               last.message()),
                                   noFreePagePort{}, last);
  Logf("runtime: {}", taken.message());
  return taken;
}

sessionPagePorts& pagePorts() {
  static sessionPagePorts* ports = new sessionPagePorts();
  return *ports;
}

Result<bool> sessionRunning(const Context& ctx, std::mutex& mu, const SessionTable& sessions,
                            const CommandFunc& command, const std::string& sessionID) {
  std::optional<PredictionAnswer> answered;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(sessionID);
    if (it != sessions.end()) answered = it->second.predictionAnswered;
  }
  if (answered && answered->Closed()) return false;
  return sessionContainerExists(ctx, command, sessionID);
}

Result<bool> sessionContainerExists(const Context& ctx, const CommandFunc& command,
                                    const std::string& sessionID) {
  CommandResult r = command(ctx, containerStatusArgs(sessionID));
  if (r.ExitCode == 0) return true;
  std::string both = ToLowerASCII(r.Stdout + r.Stderr);
  if (both.find("no such container") != std::string::npos) return false;
  return Errorf("inspect session container {}: exit {}: {}", sessionID, r.ExitCode,
                TrimSpace(r.Stderr));
}

}  // namespace tavrel::runner
