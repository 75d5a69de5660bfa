// An injectable clock.
//
// Every fixed wait of the system goes through a Clock, so tests can move time
// forward without sleeping. RealClock() is the process's clock; FakeClock is
// for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"

namespace tavrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC).
  virtual Time Now() = 0;
  // A monotonic reading, for measuring elapsed time.
  virtual SteadyTime Steady() = 0;
  // Waits `d` or until `ctx` is done. True when the whole wait passed,
  // false when the context ended it.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock; lives for the whole process.
Clock& RealClock();

// A clock that moves only when told to. Sleep() blocks until Advance() has
// moved the time past the sleeper's wake-up time, or the context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1767225600, 0));  // 2026-01-01
  Time Now() override;
  SteadyTime Steady() override;
  bool Sleep(const Context& ctx, Duration d) override;

  void Advance(Duration d);
  // Blocks until at least `n` sleepers are waiting (for lock-step tests).
  void WaitForSleepers(size_t n);
  size_t Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration offset_{0};
  Time start_;
  size_t sleepers_ = 0;
};

}  // namespace tavrel
