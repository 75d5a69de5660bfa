#include "base/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace tavrel {

namespace {

int64_t SteadyNs(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return !port.empty();
}

}  // namespace

const Error& ErrReadTimeout() {
  static const Error e("i/o timeout");
  return e;
}

NetConn::NetConn(UniqueFd fd, std::string readAhead)
    : fd_(std::move(fd)), readAhead_(std::move(readAhead)) {}

NetConn::~NetConn() = default;

Result<size_t> NetConn::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (readAheadPos_ < readAhead_.size()) {
    size_t k = std::min(n, readAhead_.size() - readAheadPos_);
    std::memcpy(buf, readAhead_.data() + readAheadPos_, k);
    readAheadPos_ += k;
    if (readAheadPos_ == readAhead_.size()) {
      readAhead_.clear();
      readAheadPos_ = 0;
    }
    return k;
  }
  for (;;) {
    int64_t deadline = deadlineNs_.load();
    if (deadline != 0) {
      int64_t left = deadline - SteadyNs(std::chrono::steady_clock::now());
      if (left <= 0) return Wrap(ErrReadTimeout(), "read");
      pollfd p{fd_.get(), POLLIN, 0};
      int waitMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1000));
      int r = ::poll(&p, 1, waitMs);
      if (r < 0 && errno != EINTR) return Wrap(ErrnoError(), "read");
      if (r <= 0) continue;  // re-check the deadline (it may have moved)
    }
    ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Wrap(ErrnoError(), "read");
  }
}

void NetConn::Unread(std::string_view bytes) {
  if (bytes.empty()) return;
  readAhead_ = std::string(bytes) + readAhead_.substr(readAheadPos_);
  readAheadPos_ = 0;
}

Status NetConn::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Wrap(ErrnoError(), "write");
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return OK();
}

Status NetConn::Writev(std::initializer_list<std::string_view> pieces) {
  iovec iov[8];
  size_t count = 0;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (count == std::size(iov)) return Error("write: too many pieces");
    iov[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
  }
  size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    ssize_t put = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Wrap(ErrnoError(), "write");
    }
    auto left = static_cast<size_t>(put);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return OK();
}

Status NetConn::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Wrap(ErrnoError(), "close the write side");
  return OK();
}

void NetConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

void NetConn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  deadlineNs_ = deadline ? std::max<int64_t>(SteadyNs(*deadline), 1) : 0;
}

std::string NetConn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string NetConn::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

Result<std::shared_ptr<NetConn>> DialTCP(const Context& ctx, const std::string& address,
                                         Duration timeout) {
  auto fail = [&](const Error& cause) { return Wrapf(cause, "dial tcp {}", address); };
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return fail(Error("missing port in address"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return fail(Error(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  Error last("no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
    if (!fd.valid()) {
      last = ErrnoError();
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Wrap(ErrnoError(), "connect");
      continue;
    }
    // Wait for the connection in short slices so the context is heard.
    bool connected = false;
    for (;;) {
      if (Error e = ctx.Err()) return fail(e);
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        last = Error("i/o timeout");
        break;
      }
      int waitMs = static_cast<int>(std::min<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1, 50));
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, waitMs);
      if (r < 0 && errno != EINTR) {
        last = ErrnoError();
        break;
      }
      if (r <= 0) continue;
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = Wrap(ErrnoError(soErr), "connect");
        break;
      }
      connected = true;
      break;
    }
    if (!connected) continue;
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_shared<NetConn>(std::move(fd));
  }
  return fail(last);
}

const Error& ErrListenerClosed() {
  static const Error e("use of closed network connection");
  return e;
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  auto fail = [&](const Error& cause) { return Wrapf(cause, "listen tcp {}", address); };
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return fail(Error("missing port in address"));
  char* end = nullptr;
  long portNumber = std::strtol(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != 0 || portNumber < 0 || portNumber > 65535) {
    return fail(Error("invalid port"));
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (host.empty() || host.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(portNumber));
    if (host.empty()) {
      in->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) {
      return fail(Error("the host must be an IP address"));
    }
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(portNumber));
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) {
      return fail(Error("the host must be an IP address"));
    }
    len = sizeof(sockaddr_in6);
  }
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(ErrnoError());
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return fail(Wrap(ErrnoError(), "bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Wrap(ErrnoError(), "listen"));
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(fd)));
}

TcpListener::~TcpListener() { Close(); }

Result<std::shared_ptr<NetConn>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return Wrap(ErrListenerClosed(), "accept");
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      UniqueFd conn(fd);
      if (closed_.load()) return Wrap(ErrListenerClosed(), "accept");
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<NetConn>(std::move(conn));
    }
    if (closed_.load()) return Wrap(ErrListenerClosed(), "accept");
    // A connection that went away before it was taken is no failure of
    // the listener.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return Wrap(ErrnoError(), "accept");
  }
}

void TcpListener::Close() {
  // shutdown() wakes a thread blocked in accept(); the descriptor stays
  // open until the listener is destroyed.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::string TcpListener::Address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

int TcpListener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

namespace {

uint64_t CopyThenHalfClose(NetConn& from, NetConn& to) {
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (!to.Write(std::string_view(buf.data(), *n)).ok()) {
      // The destination is gone: nothing more can go this way, and the
      // source should learn it too.
      from.Close();
      break;
    }
    total += *n;
  }
  if (!to.CloseWrite().ok()) to.Close();
  return total;
}

// The copy on two threads, for when the kernel cannot splice.
SpliceCounts copyBothWays(NetConn& a, NetConn& b) {
  SpliceCounts counts;
  std::thread other = StartThread([&] { counts.bToA = CopyThenHalfClose(b, a); });
  counts.aToB = CopyThenHalfClose(a, b);
  other.join();
  return counts;
}

// Bytes already taken off `from`'s socket go first, by plain writes.
bool flushReadAhead(NetConn& from, NetConn& to, uint64_t& total) {
  char buf[4096];
  while (from.Buffered() > 0) {
    auto n = from.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return true;
    if (!to.Write(std::string_view(buf, *n)).ok()) return false;
    total += *n;
  }
  return true;
}

// One direction of a splice: socket to pipe to socket, the kernel moving
// the pages.
struct spliceWay {
  NetConn* from = nullptr;
  NetConn* to = nullptr;
  int pipeR = -1, pipeW = -1;
  size_t inPipe = 0;
  bool grown = false;
  bool sourceEnded = false;
  bool done = false;
  uint64_t total = 0;
  short wantFrom = 0, wantTo = 0;  // poll events this way waits for

  void finish(bool destinationFailed) {
    done = true;
    if (destinationFailed) {
      from->Close();
    }
    if (!to->CloseWrite().ok()) to->Close();
  }

  // Moves what it can without blocking, then notes what it waits for; a
  // way not done waits for something, unless it stopped after moving its
  // share of a round (true then), so the other way gets its turn.
  bool step() {
    wantFrom = wantTo = 0;
    if (done) return false;
    for (uint64_t start = total;;) {
      if (inPipe == 0 && !sourceEnded) {
        ssize_t r = ::splice(from->fd(), nullptr, pipeW, nullptr, kSpliceChunk,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
          inPipe = static_cast<size_t>(r);
          growFor(inPipe);
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && errno == EAGAIN) {
          wantFrom = POLLIN;
        } else {
          sourceEnded = true;  // the end of the stream, or a failed read
        }
      }
      if (inPipe > 0) {
        ssize_t r = ::splice(pipeR, nullptr, to->fd(), nullptr, inPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
          inPipe -= static_cast<size_t>(r);
          total += static_cast<uint64_t>(r);
          if (total - start >= kRoundShare) return true;
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
          wantTo = POLLOUT;
          return false;
        }
        finish(true);
        return false;
      }
      if (sourceEnded) finish(false);
      return false;
    }
  }

  // A pipe starts at the kernel's default size; one that fills at a go
  // carries a stream, and a larger one moves more a call. The default
  // stays when the larger one is refused.
  void growFor(size_t moved) {
    if (grown || moved < kGrowAt) return;
    grown = true;
    (void)::fcntl(pipeW, F_SETPIPE_SZ, kLargePipe);
  }

  static constexpr size_t kSpliceChunk = 1 << 20;
  static constexpr uint64_t kRoundShare = 8 << 20;
  static constexpr size_t kGrowAt = 32 * 1024;
  static constexpr int kLargePipe = 1 << 20;
};

// Holds SIGPIPE back on this thread while it lives: a splice into a socket
// whose peer has gone raises it, where a send would not.
class sigpipeHeld {
 public:
  sigpipeHeld() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~sigpipeHeld() {
    if (!wasPending_) {
      struct timespec zero {};
      while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeHeld(const sigpipeHeld&) = delete;
  sigpipeHeld& operator=(const sigpipeHeld&) = delete;

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

// Whether the kernel splices from this socket at all (an AF_UNIX or
// emulated socket may not).
bool spliceable(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM &&
         ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0 &&
         (ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
}

void runOnce(std::function<void()>& fn) {
  if (!fn) return;
  auto f = std::move(fn);
  fn = nullptr;
  f();
}

}  // namespace

struct SplicePipesAccess {
  static int read(const SplicePipes& p, int way) { return p.read_[way].get(); }
  static int write(const SplicePipes& p, int way) { return p.write_[way].get(); }
};

SplicePipes SplicePipes::Make() {
  SplicePipes made;
  for (int way = 0; way < 2; ++way) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return SplicePipes();
    made.read_[way] = UniqueFd(p[0]);
    made.write_[way] = UniqueFd(p[1]);
  }
  return made;
}

namespace {

// Both directions on the calling thread through two pipes; false (with
// nothing moved) when the kernel offers no splicing here.
bool spliceBothWays(NetConn& a, NetConn& b, SpliceOptions& options, SpliceCounts& counts) {
  if (!spliceable(a.fd()) || !spliceable(b.fd())) return false;
  if (options.pipes.empty()) options.pipes = SplicePipes::Make();
  if (options.pipes.empty()) return false;
  spliceWay ways[2];
  ways[0].from = &a;
  ways[0].to = &b;
  ways[1].from = &b;
  ways[1].to = &a;
  for (int i = 0; i < 2; ++i) {
    ways[i].pipeR = SplicePipesAccess::read(options.pipes, i);
    ways[i].pipeW = SplicePipesAccess::write(options.pipes, i);
  }
  sigpipeHeld held;
  for (auto& w : ways) {
    if (!flushReadAhead(*w.from, *w.to, w.total)) w.finish(true);
  }
  const int flagsA = ::fcntl(a.fd(), F_GETFL);
  const int flagsB = ::fcntl(b.fd(), F_GETFL);
  ::fcntl(a.fd(), F_SETFL, flagsA | O_NONBLOCK);
  ::fcntl(b.fd(), F_SETFL, flagsB | O_NONBLOCK);
  // Only a way whose socket became ready (or that stopped after its share)
  // moves again after a wait.
  bool ready[2] = {true, true};
  for (;;) {
    bool more[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      if (ready[i]) more[i] = ways[i].step();
    }
    if (ways[0].done && ways[1].done) break;
    runOnce(options.whenIdle);
    const short wantA = static_cast<short>(ways[0].wantFrom | ways[1].wantTo);
    const short wantB = static_cast<short>(ways[1].wantFrom | ways[0].wantTo);
    // A socket nothing waits on stays out, so its hang-up cannot spin us.
    pollfd p[2] = {{wantA != 0 ? a.fd() : -1, wantA, 0}, {wantB != 0 ? b.fd() : -1, wantB, 0}};
    const int r = ::poll(p, 2, more[0] || more[1] ? 0 : -1);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) {
      ready[0] = ready[1] = true;
      continue;
    }
    const short ended = POLLERR | POLLHUP | POLLNVAL;
    const short inA = static_cast<short>(p[0].revents & (POLLIN | ended));
    const short outA = static_cast<short>(p[0].revents & (POLLOUT | ended));
    const short inB = static_cast<short>(p[1].revents & (POLLIN | ended));
    const short outB = static_cast<short>(p[1].revents & (POLLOUT | ended));
    ready[0] = more[0] || (ways[0].wantFrom != 0 && inA != 0) || (ways[0].wantTo != 0 && outB != 0);
    ready[1] = more[1] || (ways[1].wantFrom != 0 && inB != 0) || (ways[1].wantTo != 0 && outA != 0);
  }
  ::fcntl(a.fd(), F_SETFL, flagsA);
  ::fcntl(b.fd(), F_SETFL, flagsB);
  counts.aToB = ways[0].total;
  counts.bToA = ways[1].total;
  return true;
}

}  // namespace

SpliceCounts Splice(NetConn& a, NetConn& b, SpliceOptions options) {
  SpliceCounts counts;
  if (!spliceBothWays(a, b, options, counts)) {
    // The copy has no first round of its own; what waits for it goes now.
    runOnce(options.whenIdle);
    counts = copyBothWays(a, b);
  }
  runOnce(options.whenIdle);
  a.Close();
  b.Close();
  return counts;
}

ContextHook::ContextHook(const Context& ctx, std::function<void()> fn)
    : shared_(std::make_shared<Shared>()) {
  shared_->fn = std::move(fn);
  std::weak_ptr<Shared> weak = shared_;
  stop_ = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->fn) s->fn();
    }
  });
}

void ContextHook::Disarm() {
  if (!shared_) return;
  if (stop_) stop_();
  std::lock_guard<std::mutex> lock(shared_->mu);
  shared_->fn = nullptr;
}

}  // namespace tavrel
