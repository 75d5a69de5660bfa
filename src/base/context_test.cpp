#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  EXPECT_TRUE(parent.Done());
  (void)cancelGrandchild;
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  (void)c2;
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  std::atomic<bool> fired{false};
  auto stop = ctx.AfterFunc([&] { fired = true; });
  EXPECT_TRUE(ctx.Wait(5s));
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(fired.load());
  EXPECT_FALSE(stop());  // already ran
  (void)cancel;
}

TEST(Context, DeadlineIsTheEarliestOfTheChain) {
  auto [outer, c1] = WithTimeout(Background(), 10s);
  auto [inner, c2] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  EXPECT_LE(*inner.Remaining(), std::chrono::nanoseconds(10s));
  (void)c1;
  (void)c2;
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  Context withValue = WithValue(Background(), "pull-progress", 7);
  auto [ctx, cancel] = WithCancel(withValue);
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value("pull-progress"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*detached.Value("pull-progress")), 7);
  EXPECT_EQ(detached.Value("other"), nullptr);
}

TEST(Context, AfterFuncStoppedBeforeCancelNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  auto stop = ctx.AfterFunc([&] { ++runs; });
  EXPECT_TRUE(stop());
  cancel();
  EXPECT_EQ(runs.load(), 0);
}

TEST(Context, WaitEitherTellsWhichEnded) {
  auto [signal, close] = WithCancel(Background());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_FALSE(WaitEither(signal, ctx));  // the deadline came first
  close();
  EXPECT_TRUE(WaitEither(signal, Background()));
  cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_TRUE(ctx.Wait(30s));
  t.join();
}

}  // namespace
}  // namespace tavrel
