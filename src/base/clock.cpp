#include "base/clock.h"

#include <thread>

namespace tavrel {

namespace {

class SystemClock : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return !ctx.Wait(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

FakeClock::FakeClock(Time start) : start_(start) {}

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return start_.Add(offset_);
}

SteadyTime FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mu_);
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(offset_));
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  Duration wake = offset_ + d;
  ++sleepers_;
  cv_.notify_all();
  // Wake on Advance, and poll the context now and then so a cancellation
  // ends the sleep without any Advance.
  while (offset_ < wake) {
    if (ctx.Done()) {
      --sleepers_;
      cv_.notify_all();
      return false;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  --sleepers_;
  cv_.notify_all();
  return !ctx.Done();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    offset_ += d;
  }
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

size_t FakeClock::Sleepers() {
  std::lock_guard<std::mutex> lock(mu_);
  return sleepers_;
}

}  // namespace tavrel
