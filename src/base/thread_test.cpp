#include "base/thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace tavrel {
namespace {

stack_t currentAltStack() {
  stack_t st{};
  EXPECT_EQ(::sigaltstack(nullptr, &st), 0);
  return st;
}

TEST(StartThread, TheBodyGetsItsArgumentsAndRunsWithAnAlternateSignalStack) {
  std::string seen;
  bool hasStack = false;
  StartThread(
      [&](const std::string& a, int b) {
        seen = a + std::to_string(b);
        hasStack = (currentAltStack().ss_flags & SS_DISABLE) == 0;
      },
      std::string("x"), 7)
      .join();
  EXPECT_EQ(seen, "x7");
  EXPECT_TRUE(hasStack);
}

TEST(ThreadSignalStack, GivesAThreadWithoutOneAStackAndTakesItAwayAgain) {
  StartThread([] {
    // Set aside whatever stack the thread came with (a sanitizer gives
    // each thread one of its own).
    stack_t before = currentAltStack();
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ASSERT_EQ(::sigaltstack(&off, nullptr), 0);
    {
      ThreadSignalStack ours;
      stack_t now = currentAltStack();
      EXPECT_EQ(now.ss_flags & SS_DISABLE, 0);
      EXPECT_EQ(now.ss_size, ThreadSignalStack::Size());
      EXPECT_GE(now.ss_size, 64u * 1024);
      {
        ThreadSignalStack nested;  // a thread that has one keeps it
        EXPECT_EQ(currentAltStack().ss_sp, now.ss_sp);
      }
      EXPECT_EQ(currentAltStack().ss_sp, now.ss_sp);
    }
    EXPECT_NE(currentAltStack().ss_flags & SS_DISABLE, 0);
    if ((before.ss_flags & SS_DISABLE) == 0) {
      before.ss_flags = 0;
      ASSERT_EQ(::sigaltstack(&before, nullptr), 0);
    }
  }).join();
}

}  // namespace
}  // namespace tavrel
