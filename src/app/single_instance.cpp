#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace tavrel::app {

namespace {

constexpr const char* kLockName = "tavrel.lock";
constexpr const char* kSocketName = "tavrel.sock";
// A hand-over message larger than this is refused.
constexpr size_t kMaxMessage = 1 << 20;
// How long the first instance waits for a connected second launch to send.
constexpr Duration kReadWait = std::chrono::seconds(5);
constexpr const char* kTaken = "ok\n";
// How long a second launch tries to reach a first that holds the lock but
// has no socket yet.
constexpr Duration kConnectWait = std::chrono::seconds(5);

int msLeft(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool waitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Errorf("the path of the hand-over socket {} is too long", path);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// True when the process at the other end of `fd` runs as our user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Everything the peer sends until it ends its side, within the limit and
// the deadline.
Result<std::string> readToEnd(int fd, SteadyTime deadline) {
  std::string data;
  char buf[8192];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) return Error("the other side sent nothing in time");
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError();
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxMessage) return Error("the message is too large");
  }
}

}  // namespace

struct SingleInstance::State {
  UniqueFd lock;
  UniqueFd listener;
  std::string socketPath;
  UniqueFd wakeRead, wakeWrite;
  std::thread thread;

  void handle(int conn, const SecondLaunchHandler& handler) const {
    if (!peerIsUs(conn)) {
      Logf("Tavrel refused a hand-over from another user");
      return;
    }
    auto message = readToEnd(conn, std::chrono::steady_clock::now() + kReadWait);
    if (!message) {
      Logf("Tavrel's second launch could not hand over its arguments: {}", message.error().message());
      return;
    }
    auto parsed = ParseJson(*message);
    std::vector<std::string> args;
    std::string workDir;
    if (parsed && parsed->is_object() && (*parsed)["args"].is_array()) {
      for (const Json& a : (*parsed)["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      if (auto wd = parsed->find("workDir"); wd != parsed->end() && wd->is_string()) workDir = wd->get<std::string>();
    } else {
      Logf("Tavrel's second launch sent a hand-over it cannot read");
      return;
    }
    handler(args, workDir);
    (void)WriteAll(conn, kTaken);
  }

  void serve(const SecondLaunchHandler& handler) const {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Logf("Tavrel stopped answering second launches: {}", ErrnoError().message());
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) continue;
      handle(conn.get(), handler);
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> s) : state_(std::move(s)) {}

SingleInstance::~SingleInstance() {
  if (state_->thread.joinable()) {
    (void)WriteAll(state_->wakeWrite.get(), "x");
    state_->thread.join();
  }
  // The socket goes while the lock is still held, so it never removes the
  // socket of a newer first instance.
  if (state_->listener.valid()) {
    state_->listener.reset();
    ::unlink(state_->socketPath.c_str());
  }
}

void SingleInstance::Serve(SecondLaunchHandler handler) {
  if (!state_->listener.valid() || state_->thread.joinable()) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    Logf("Tavrel cannot answer second launches: {}", ErrnoError().message());
    return;
  }
  state_->wakeRead.reset(wake[0]);
  state_->wakeWrite.reset(wake[1]);
  State* s = state_.get();
  state_->thread = StartThread([s, h = std::move(handler)] { s->serve(h); });
}

namespace {

// Sends the arguments to the first instance and waits for it to take them.
Status handOver(const std::string& socketPath, const std::vector<std::string>& args, const std::string& workDir,
                Duration answerWait) {
  TAVREL_ASSIGN_OR_RETURN(sockaddr_un addr, socketAddress(socketPath));
  const SteadyTime deadline = std::chrono::steady_clock::now() + answerWait;
  const SteadyTime connectBy = std::chrono::steady_clock::now() + std::min(answerWait, kConnectWait);
  UniqueFd conn;
  Error last;
  // The first instance binds its socket right after it took the lock; a
  // launch that comes in between finds no socket yet.
  for (;;) {
    conn.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!conn.valid()) return ErrnoError();
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    last = ErrnoError();
    if (std::chrono::steady_clock::now() >= connectBy) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!peerIsUs(conn.get())) return Error("its hand-over socket belongs to another user");

  Json message = Json::object();
  message["args"] = args;
  message["workDir"] = workDir;
  if (!WriteAll(conn.get(), DumpJson(message))) return ErrnoError();
  ::shutdown(conn.get(), SHUT_WR);
  TAVREL_ASSIGN_OR_RETURN(std::string answer, readToEnd(conn.get(), deadline));
  if (answer != kTaken) return Error("it closed the hand-over without taking the arguments");
  return OK();
}

}  // namespace

Result<UniqueFd> HoldInstanceLock(const std::string& dataDir) {
  TAVREL_TRY(MakeDirs(dataDir, 0700));
  const std::string lockPath = dataDir + "/" + kLockName;
  TAVREL_ASSIGN_OR_RETURN(UniqueFd lock, OpenNoFollow(lockPath, O_RDWR | O_CREAT, 0600));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Wrap(ErrnoError(), "take Tavrel's single-instance lock " + lockPath);
    return Errorf("another Tavrel is running on {}", dataDir);
  }
  return lock;
}

Result<std::unique_ptr<SingleInstance>> ClaimInstance(const std::string& dataDir,
                                                      const std::vector<std::string>& args,
                                                      const std::string& workDir, Duration answerWait) {
  TAVREL_TRY(MakeDirs(dataDir, 0700));
  const std::string lockPath = dataDir + "/" + kLockName;
  auto state = std::make_unique<SingleInstance::State>();
  state->socketPath = dataDir + "/" + kSocketName;
  TAVREL_ASSIGN_OR_RETURN(state->lock, OpenNoFollow(lockPath, O_RDWR | O_CREAT, 0600));

  while (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Wrap(ErrnoError(), "take Tavrel's single-instance lock " + lockPath);
    if (Status st = handOver(state->socketPath, args, workDir, answerWait); !st) {
      return Wrap(st.error(), "Tavrel is already running but did not answer");
    }
    return std::unique_ptr<SingleInstance>();
  }

  // The first instance. A socket left by a Tavrel that ended is stale: the
  // lock says nobody else listens there.
  auto addr = socketAddress(state->socketPath);
  if (!addr) {
    Logf("Tavrel cannot answer second launches: {}", addr.error().message());
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
  }
  ::unlink(state->socketPath.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Made 0600 from the start: the folder may be readable by others.
  const mode_t oldMask = ::umask(0177);
  const bool bound =
      listener.valid() && ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0;
  const int bindErrno = errno;
  ::umask(oldMask);
  if (!bound || ::listen(listener.get(), 16) != 0) {
    errno = bound ? errno : bindErrno;
    Logf("Tavrel cannot answer second launches: listen on {}: {}", state->socketPath, ErrnoError().message());
    if (bound) ::unlink(state->socketPath.c_str());
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
  }
  ::chmod(state->socketPath.c_str(), 0600);
  state->listener = std::move(listener);
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)));
}

}  // namespace tavrel::app
