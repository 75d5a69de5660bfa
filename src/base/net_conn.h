// Raw TCP connections: a blocking stream with a read-ahead buffer, TCP
// dialling under a context, and the byte-for-byte splice of two connections
// with half-close.
//
// A NetConn is used by one reading thread and one writing thread at a time;
// Close() and CloseWrite() may be called from any thread and wake a blocked
// read or write. The descriptor itself is closed when the NetConn is
// destroyed, so a thread still inside a call never sees a reused number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace tavrel {

// Returned (wrapped) by a read that passed its deadline.
const Error& ErrReadTimeout();  // "i/o timeout"

class NetConn {
 public:
  // Takes the connected socket; `readAhead` holds bytes already taken off
  // the socket (by an HTTP parser, say) that reads must return first.
  explicit NetConn(UniqueFd fd, std::string readAhead = "");
  ~NetConn();
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  // Up to `n` bytes; 0 at the end of the stream. Fails with ErrReadTimeout
  // once the read deadline has passed.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data`.
  Status Write(std::string_view data);
  // Writes the pieces in order, in as few system calls as it can.
  Status Writev(std::initializer_list<std::string_view> pieces);
  // Ends the sending direction (shutdown(SHUT_WR)); the peer reads the end
  // of the stream while this side can still read.
  Status CloseWrite();
  // Ends both directions at once; blocked calls return with an error.
  void Close();

  // Reads after `deadline` fail with ErrReadTimeout; nullopt clears it.
  void SetReadDeadline(std::optional<SteadyTime> deadline);

  int fd() const { return fd_.get(); }
  // "127.0.0.1:port" of each end (empty when unknown).
  std::string LocalAddress() const;
  std::string RemoteAddress() const;
  // Puts bytes back in front of what reads return next (the reading thread
  // only).
  void Unread(std::string_view bytes);
  // Bytes still held in the read-ahead buffer.
  size_t Buffered() const { return readAhead_.size() - readAheadPos_; }

 private:
  UniqueFd fd_;
  std::string readAhead_;
  size_t readAheadPos_ = 0;
  std::atomic<int64_t> deadlineNs_{0};  // steady-clock ns; 0 = none
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" (IPv6 literals in brackets) within `timeout` and
// the context. Errors read "dial tcp <address>: <reason>".
Result<std::shared_ptr<NetConn>> DialTCP(const Context& ctx, const std::string& address,
                                         Duration timeout);

// A TCP listener. The address is "host:port" with an IPv4 or IPv6 literal
// (in brackets); an empty host (":29186") listens on every IPv4 interface,
// port 0 picks a free port. Close() may be called from any thread and
// wakes a blocked Accept().
class TcpListener {
 public:
  // Error: "listen tcp <address>: <reason>".
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection. Fails with ErrListenerClosed once Close() has run.
  Result<std::shared_ptr<NetConn>> Accept();
  void Close();
  // "host:port" as bound, and the port alone.
  std::string Address() const;
  int Port() const;

 private:
  explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

const Error& ErrListenerClosed();  // "use of closed network connection"

// Copies a→b and b→a until both directions have ended. When one direction's
// source ends (or fails), the destination's write side is half-closed, so
// the far peer sees the end of the stream while the other direction goes
// on; a destination that cannot half-close is closed. Returns once both
// copies have ended, with both connections closed. Runs one copy on a
// thread of its own and the other on the calling thread.
struct SpliceCounts {
  uint64_t aToB = 0;
  uint64_t bToA = 0;
};

// The kernel pipes a splice moves its bytes through (Linux), made ahead of
// the splice (while a connection waits for its start, say) so that making
// them does not delay the first bytes. Empty where the kernel offers none.
class SplicePipes {
 public:
  SplicePipes() = default;
  static SplicePipes Make();
  bool empty() const { return !read_[0].valid(); }

 private:
  friend struct SplicePipesAccess;
  UniqueFd read_[2], write_[2];  // one pipe each way
};

struct SpliceOptions {
  SplicePipes pipes;  // made by the splice when empty
  // Runs once on the splicing thread after the splice's first round has
  // moved the bytes already there, before it waits for more: work that
  // must not stand before the first bytes.
  std::function<void()> whenIdle;
};
SpliceCounts Splice(NetConn& a, NetConn& b, SpliceOptions options = {});

// Runs `fn` once when `ctx` is done, unless disarmed first. Unlike the bare
// Context::AfterFunc, Disarm() (and the destructor) waits for a running
// `fn` to return, so `fn` may use objects that die right after.
class ContextHook {
 public:
  ContextHook(const Context& ctx, std::function<void()> fn);
  ~ContextHook() { Disarm(); }
  ContextHook(const ContextHook&) = delete;
  ContextHook& operator=(const ContextHook&) = delete;
  void Disarm();

 private:
  struct Shared {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<Shared> shared_;
  std::function<bool()> stop_;
};

}  // namespace tavrel
