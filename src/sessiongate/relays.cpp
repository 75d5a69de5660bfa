/*
 * Pairs app connections with connections that Tavrel parks in advance, one queue per relay name.
 * Serve accepts app connections, while serveWaiting checks an HTTP upgrade request and parks its
 * connection. When an app arrives, the oldest parked connection that is still usable gets a start
 * byte and the two are spliced. If none is parked, handOff waits for one until a deadline. Each
 * queue's mutex guards its connections and its count of waiting apps, and is not held while
 * sockets are written or closed.
 */
#include "sessiongate/relays.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace tavrel::sessiongate {

Result<std::shared_ptr<Relays>> Relays::New(std::string token,
                                            const std::vector<std::string>& names) {
  if (token.empty()) return Error("relays need a token");
  // Serve calls shared_from_this, so the object must be owned by a shared_ptr from the start.
  std::shared_ptr<Relays> relays(new Relays(std::move(token)));
  try {
    relays->threads_ = std::make_unique<ReadyThreads>();
  } catch (const std::system_error& e) {
    return Errorf("start the relays' threads: {}", e.what());
  }
  for (const auto& name : names) {
    // serveWaiting takes everything after the path prefix as the name, so a name must be non-empty
    // and free of slashes.
    if (name.empty() || name.find('/') != std::string::npos) {
      return Errorf("relay name {} must be a single path segment", Quote(name));
    }
    relays->waiting_.emplace(name, std::make_unique<queue>());
  }
  return relays;
}

// Takes no lock: the map is filled in New before the object is handed out, and the queues stay at
// fixed addresses behind their pointers.
Relays::queue* Relays::find(const std::string& name) {
  auto it = waiting_.find(name);
  return it == waiting_.end() ? nullptr : it->second.get();
}

size_t Relays::parked(const std::string& name) {
  queue* q = find(name);
  if (q == nullptr) return 0;
  std::lock_guard<std::mutex> lock(q->mu);
  return q->conns.size();
}

// Blocks its caller and returns only for an unknown name or when Accept fails.
Status Relays::Serve(const std::string& name, TcpListener& listener) {
  queue* q = find(name);
  if (q == nullptr) return Errorf("no relay is named {}", Quote(name));
  auto self = shared_from_this();
  for (;;) {
    auto app = listener.Accept();
    if (!app.ok()) return app.error();
    std::shared_ptr<NetConn> conn = std::move(*app);
    bool full = false, first = false;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      // The check and the increment share one lock, so several Serve loops on the same name cannot
      // exceed the limit together.
      full = q->appsWaiting >= appWaitingLimit_;
      first = q->appsWaiting == 0;
      if (!full) ++q->appsWaiting;
    }
    if (full) {
      Logf("tavrel-session-gate: relay {}: {} app connections wait already; closing the new one", name,
           appWaitingLimit_);
      conn->Close();
      continue;
    }
    // With nobody ahead of it and a connection parked, the start goes out
    // at once, so Tavrel's half gets going while the splice's task starts.
    if (std::shared_ptr<NetConn> host = first ? startParked(*q) : nullptr) {
      {
        std::lock_guard<std::mutex> lock(q->mu);
        --q->appsWaiting;
      }
      threads_->Run([conn, host] { Splice(*conn, *host); },
                    [name, conn, host](const std::system_error& e) {
                      Logf("tavrel-session-gate: relay {}: {}; closing the app's connection", name,
                           e.what());
                      conn->Close();
                      host->Close();
                    });
      continue;
    }
    // The task takes over the duty to lower appsWaiting. If it cannot be started, handOff never
    // runs, so the error callback lowers the count instead.
    threads_->Run([self, name, conn]() mutable { self->handOff(name, std::move(conn)); },
                  [self, name, conn, q](const std::system_error& e) {
                    Logf("tavrel-session-gate: relay {}: {}; closing the app's connection", name,
                         e.what());
                    conn->Close();
                    std::lock_guard<std::mutex> lock(q->mu);
                    --q->appsWaiting;
                  });
  }
}

bool loopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  if (EqualFold(h, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

void Relays::serveWaiting(HttpServerRequest& req, HttpResponseWriter& w) {
  auto decoded = url::PathUnescape(req.path);
  std::string path = decoded.ok() ? *decoded : req.path;
  queue* q = nullptr;
  if (HasPrefix(path, kRelayPathPrefix)) q = find(path.substr(kRelayPathPrefix.size()));
  if (q == nullptr) {
    HttpError(w, "404 page not found", 404);
    return;
  }
  // Only Tavrel on the host's loopback parks connections here; a page in a
  // browser (a rebound name, any Origin) never may.
  if (!loopbackHost(req.host) || req.headers.Has("Origin")) {
    HttpError(w, "relay requests come from the loopback only", 403);
    return;
  }
  std::string auth = req.headers.Get("Authorization");
  // The scheme is optional; 7 is the length of the prefix with its space.
  if (HasPrefix(auth, "Bearer ")) auth = auth.substr(7);
  if (!ConstantTimeEqual(auth, token_)) {
    HttpError(w, "relay token refused", 401);
    return;
  }
  if (!EqualFold(TrimSpace(req.headers.Get("Upgrade")), kRelayProtocol)) {
    HttpError(w, "relay connections upgrade to tavrel-gate-relay", 400);
    return;
  }
  auto conn = w.Hijack();
  if (!conn.ok()) {
    Logf("tavrel-session-gate: take a relay connection: {}", conn.error().message());
    return;
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ";
  answer += kRelayProtocol;
  answer += "\r\nConnection: Upgrade\r\n\r\n";
  // The answer must be out before parking, because from then on another thread may send the start
  // byte on this connection.
  if (!(*conn)->Write(answer).ok()) {
    (*conn)->Close();
    return;
  }
  park(*q, std::move(*conn));
}

void Relays::park(queue& q, std::shared_ptr<NetConn> conn) {
  std::shared_ptr<NetConn> dropped;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    // A full queue gives up its oldest connection in favour of the new one.
    if (q.conns.size() >= kRelayQueueCapacity) {
      dropped = std::move(q.conns.front());
      q.conns.pop_front();
    }
    q.conns.push_back(std::move(conn));
  }
  q.cv.notify_one();
  if (dropped) dropped->Close();
}

// A parked peer must stay silent until it is started. Waiting data, a closed peer (recv gives 0)
// or a socket error all make it unusable; only "nothing to read yet" gives true. The peek leaves
// any byte in place.
bool stillWaiting(NetConn& conn) {
  if (conn.Buffered() > 0) return false;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Each round removes one connection, so the loop ends with a usable one or an empty queue. The one
// returned has already had its start byte and cannot be parked again.
std::shared_ptr<NetConn> Relays::startParked(queue& q) {
  for (;;) {
    std::shared_ptr<NetConn> host;
    {
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.conns.empty()) return nullptr;
      host = std::move(q.conns.front());
      q.conns.pop_front();
    }
    if (stillWaiting(*host) && host->Write(std::string_view(&kRelayStart, 1)).ok()) return host;
    host->Close();
  }
}

void Relays::handOff(const std::string& name, std::shared_ptr<NetConn> app) {
  queue* q = find(name);
  if (q == nullptr) {
    app->Close();
    return;
  }
  const Duration wait = appWait_;
  // Fixed once, so finding dead connections and waiting again does not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // This connection stops counting as waiting once it is paired or given up.
  struct waitingDone {
    queue& q;
    bool done = false;
    void operator()() {
      if (done) return;
      done = true;
      std::lock_guard<std::mutex> lock(q.mu);
      if (q.appsWaiting > 0) --q.appsWaiting;
    }
    ~waitingDone() { (*this)(); }
  } waiting{*q};
  for (;;) {
    {
      // The lock has to end with this block, since startParked locks the same mutex. The condition
      // also covers a connection parked before the wait began.
      std::unique_lock<std::mutex> lock(q->mu);
      if (!q->cv.wait_until(lock, deadline, [&] { return !q->conns.empty(); })) break;
    }
    std::shared_ptr<NetConn> host = startParked(*q);
    if (!host) continue;  // taken meanwhile, or none still waiting
    // Lowered before the splice, so a running pair takes no place in the waiting limit. The
    // destructor's later call then does nothing.
    waiting();
    Splice(*app, *host);
    return;
  }
  waiting();
  Logf(
      "tavrel-session-gate: relay {}: no connection from Tavrel within {}; closing the app's "
      "connection",
      name, FormatDuration(wait));
  app->Close();
}

}  // namespace tavrel::sessiongate
