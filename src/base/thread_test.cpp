#include "base/thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavrel {
namespace {

stack_t currentAltStack() {
  stack_t st{};
  EXPECT_EQ(::sigaltstack(nullptr, &st), 0);
  return st;
}

TEST(TaskGroup, WaitReturnsOnlyOnceEveryTaskHasReturned) {
  TaskGroup tasks;
  tasks.Wait();  // none started: at once
  std::atomic<int> finished{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < 3; ++i) {
    tasks.Go([&] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
  }
  std::thread releaser = StartThread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    go = true;
  });
  tasks.Wait();
  EXPECT_EQ(finished, 3);
  releaser.join();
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

// A thread started with std::thread directly would have no signal stack of
// its own, so a stack overflow on it would leave no crash file.
TEST(StartThread, TheProgramStartsNoThreadAnyOtherWay) {
  const char* root = std::getenv("TAVREL_SOURCE_DIR");
  if (root == nullptr) GTEST_SKIP() << "TAVREL_SOURCE_DIR is not set";
  const std::regex direct(R"(std::j?thread\s*(\w+\s*)?[({])");
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "src")) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.ends_with("_test.cpp") || path.ends_with("base/thread.h")) continue;
    if (!path.ends_with(".cpp") && !path.ends_with(".h")) continue;
    std::ifstream in(path);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (line.find("thread") != std::string::npos && std::regex_search(line, direct)) found.push_back(path + ":" + std::to_string(n) + ": " + line);
    }
  }
  std::ostringstream list;
  for (const std::string& f : found) list << f << "\n";
  EXPECT_TRUE(found.empty()) << "start these with StartThread (base/thread.h):\n" << list.str();
}

}  // namespace
}  // namespace tavrel
