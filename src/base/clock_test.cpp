#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepEndsOnlyWhenAdvancedPastWakeTime) {
  FakeClock clock;
  Time start = clock.Now();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Background(), 600s));
    done = true;
  });
  clock.WaitForSleepers(1);
  clock.Advance(599s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(clock.Now().Sub(start), 600s);
}

TEST(FakeClock, CancelledContextEndsSleep) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    clock.WaitForSleepers(1);
    c();
  });
  EXPECT_FALSE(clock.Sleep(ctx, 1h));
  t.join();
}

TEST(RealClock, SleepReturnsFalseWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(RealClock().Sleep(ctx, 10s));
}

}  // namespace
}  // namespace tavrel
