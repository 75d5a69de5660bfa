#include "base/thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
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

// Waits up to five seconds for `done`.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST(ReadyThreads, KeepsAThreadWaitingAndRunsEveryTaskOnAThreadOfItsOwn) {
  ReadyThreads threads(2);
  ASSERT_TRUE(eventually([&] { return threads.Waiting() == 1; }));
  // More tasks at once than spares: each gets a thread, none waits for
  // another to return, and each has an alternate signal stack.
  constexpr int kTasks = 6;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::atomic<int> withStack{0}, finished{0};
  std::set<std::thread::id> ids;
  for (int i = 0; i < kTasks; ++i) {
    threads.Run([&] {
      if ((currentAltStack().ss_flags & SS_DISABLE) == 0) ++withStack;
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++finished;
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started == kTasks; }));
    EXPECT_EQ(ids.size(), size_t{kTasks});
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return finished == kTasks; }));
  EXPECT_EQ(withStack, kTasks);
  // Threads whose tasks have returned wait for the next ones, as many as
  // the spares; the others end.
  EXPECT_TRUE(eventually([&] { return threads.Waiting() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(threads.Waiting(), 2u);
}

TEST(ReadyThreads, TasksHandedOverRunToTheirEndAfterTheThreadsAreDestroyed) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  {
    ReadyThreads threads(1);
    threads.Run([&started, released, &finished] {
      started.set_value();
      released.wait();
      finished = true;
    });
    started.get_future().wait();
  }  // returns without waiting for the task
  EXPECT_FALSE(finished);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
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
