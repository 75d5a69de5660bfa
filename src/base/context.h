// Cancellation contexts.
//
// A Context is a cheap, copyable handle. It carries cancellation, an
// optional deadline and values, and is passed to every blocking call.
// Children are cancelled with their parents. Deadlines are measured on the
// steady clock; a deadline cancels the context at that moment (a shared
// timer thread fires it), so code only ever looks at cancellation.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   if (ctx.Wait(std::chrono::milliseconds(750))) return ctx.Err();
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace tavrel {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// Sentinels for a cancelled context and one whose deadline passed.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A background context: never cancelled, no deadline, no values.
  Context();

  // The cancellation error, or an empty Error while the context is live.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The effective deadline (the earliest of this context and its parents).
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline, or nullopt when there is none.
  std::optional<Duration> Remaining() const;

  // Blocks until the context is done or `d` has passed. True when done.
  bool Wait(Duration d) const;
  // Blocks until the context is done.
  void WaitDone() const;

  // A value stored under `key` by this context or a parent.
  const std::any* Value(const std::string& key) const;

  // Registers `fn` to run (once, on a timer thread or in the cancelling
  // thread) when the context is done; runs it at once when already done.
  // The returned function unregisters it; it returns true when it stopped
  // `fn` from running.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Context Background();
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  friend Context WithValue(const Context&, std::string, std::any);

  std::shared_ptr<State> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but not its cancellation or deadline.
Context WithoutCancel(const Context& parent);
Context WithValue(const Context& parent, std::string key, std::any value);

// Blocks until `signal` or `ctx` is done; true when `signal` is. A context
// that is only ever cancelled, never used for work, serves as a signal that
// closes once.
bool WaitEither(const Context& signal, const Context& ctx);

// Cancels on destruction: `ScopedCancel guard(cancel);`.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() {
    if (f_) f_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace tavrel
