#include "images/pull_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::images {
namespace {

using std::chrono::milliseconds;

// The reports a tally sent, and a clock moved by hand.
class ProgressRig {
 public:
  pullProgressSettings settings(int64_t declared,
                                std::function<std::optional<pullLayerSizes>()> readSizes = {}) {
    pullProgressSettings s;
    s.declared = declared;
    s.readSizes = std::move(readSizes);
    s.report = [this](const PullProgress& p) {
      std::lock_guard lock(mu_);
      reports_.push_back(p);
      cv_.notify_all();
    };
    s.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    return s;
  }

  void advance(milliseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

  std::vector<PullProgress> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // Waits (a few seconds at most) until `n` reports came.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reports_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_ = Time::FromUnix(1767225600, 0);
  std::vector<PullProgress> reports_;
};

// A size reader that answers only once released, and counts its calls.
struct GatedSizes {
  std::promise<std::optional<pullLayerSizes>> answer;
  std::shared_future<std::optional<pullLayerSizes>> gate = answer.get_future().share();
  std::atomic<int> calls{0};
  std::function<std::optional<pullLayerSizes>()> reader() {
    return [this] {
      ++calls;
      return gate.get();
    };
  }
};

TEST(PullProgress, WithoutReusedLayersTheDeclaredSizeIsTheTotal) {
  ProgressRig rig;
  pullProgressTally tally(rig.settings(1000));
  tally.layer("sha256:a", 10, 300, false);  // the first event is sent at once
  rig.advance(milliseconds(300));
  tally.layer("sha256:a", 50, 300, false);  // within the second: held back
  rig.advance(milliseconds(700));
  tally.layer("sha256:b", 5, -1, false);  // a second after the last report
  rig.advance(milliseconds(10));
  tally.layer("sha256:a", 300, 300, true);  // a completion goes at once
  // The layers' own totals add up to more than the declared size.
  rig.advance(milliseconds(10));
  tally.layer("sha256:c", 0, 900, true);
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{
                               {10, 1000}, {55, 1000}, {305, 1000}, {305, 1200}}));
}

TEST(PullProgress, UnknownDeclaredSizeReportsNoTotal) {
  ProgressRig rig;
  pullProgressTally tally(rig.settings(0));
  tally.layer("sha256:a", 10, 300, false);
  tally.layer("sha256:a", 300, 300, true);
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{{10, 0}, {300, 0}}));
}

TEST(PullProgress, ReusedLayerSwitchesToTheManifestSizes) {
  ProgressRig rig;
  GatedSizes sizes;
  auto tally = std::make_unique<pullProgressTally>(rig.settings(1000, sizes.reader()));
  tally->reuse("sha256:base");
  tally->reuse("sha256:base");  // reported again
  tally->reuse("sha256:other");  // neither starts a second reading
  // Nothing goes out while the sizes are read, completions included.
  tally->layer("sha256:app", 40, 100, false);
  rig.advance(milliseconds(2000));
  tally->layer("sha256:app", 60, 100, true);
  EXPECT_TRUE(rig.reports().empty());

  sizes.answer.set_value(pullLayerSizes{{"sha256:base", 5000}, {"sha256:app", 100}, {"sha256:top", 20}});
  ASSERT_TRUE(rig.waitFor(1));
  // The skipped layer is out of the total; only the manifest's layers count.
  EXPECT_EQ(rig.reports().back(), (PullProgress{60, 120}));
  rig.advance(milliseconds(1000));
  tally->layer("sha256:top", 20, 20, true);
  tally->layer("sha256:stray", 999, 999, true);  // not in the manifest
  tally.reset();
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{{60, 120}, {80, 120}, {80, 120}}));
  EXPECT_EQ(sizes.calls.load(), 1);
}

// A service that tells only its console lines: each layer counts whole,
// by the manifest's sizes, once the next line shows it copied. The sizes
// are read beside the lines, which are reported meanwhile.
TEST(PullProgress, ConsoleLinesCountWholeLayers) {
  ProgressRig rig;
  GatedSizes sizes;
  pullProgressTally tally(rig.settings(0, sizes.reader()));
  tally.copying("sha256:a");
  tally.copying("sha256:b");
  // Still reading: the lines are told with the bytes known so far.
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{{0, 0}, {0, 0}, {0, 0}}));
  sizes.answer.set_value(pullLayerSizes{{"sha256:a", 300}, {"sha256:b", 700}});
  ASSERT_TRUE(rig.waitFor(4));
  EXPECT_EQ(rig.reports().back(), (PullProgress{300, 1000}));  // the layer copied meanwhile
  tally.copyingDone();
  tally.copyingDone();  // later lines change nothing
  EXPECT_EQ(rig.reports().back(), (PullProgress{1000, 1000}));
  EXPECT_EQ(rig.reports().size(), 5u);
  EXPECT_EQ(sizes.calls.load(), 1);

  // Without sizes the bytes stay unknown, but the reports still come.
  ProgressRig blind;
  pullProgressTally unknown(blind.settings(0, [] { return std::optional<pullLayerSizes>(); }));
  unknown.copying("sha256:a");
  unknown.copyingDone();
  EXPECT_GE(blind.reports().size(), 2u);  // and one more when the reading ends
}

TEST(PullProgress, NothingIsReportedWhenEveryLayerIsPresent) {
  ProgressRig rig;
  GatedSizes sizes;
  {
    pullProgressTally tally(rig.settings(1000, sizes.reader()));
    tally.reuse("sha256:a");
    tally.reuse("sha256:b");
    sizes.answer.set_value(pullLayerSizes{{"sha256:a", 10}, {"sha256:b", 20}});
  }  // waits for the reading
  EXPECT_TRUE(rig.reports().empty());
}

TEST(PullProgress, SkippedAfterProgressCountsAsComplete) {
  ProgressRig rig;
  GatedSizes sizes;
  pullProgressTally tally(rig.settings(1000, sizes.reader()));
  tally.layer("sha256:a", 10, 300, false);
  tally.reuse("sha256:a");
  tally.layer("sha256:b", 0, 0, true);
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{{10, 1000}, {300, 1000}}));
  EXPECT_EQ(sizes.calls.load(), 0);
}

TEST(PullProgress, FailedSizeReadingLeavesTheTotalUnknown) {
  ProgressRig rig;
  GatedSizes sizes;
  pullProgressTally tally(rig.settings(1000, sizes.reader()));
  tally.layer("sha256:a", 10, 300, false);
  tally.reuse("sha256:b");
  sizes.answer.set_value(std::nullopt);
  ASSERT_TRUE(rig.waitFor(2));
  tally.layer("sha256:a", 300, 300, true);
  EXPECT_EQ(rig.reports(), (std::vector<PullProgress>{{10, 1000}, {10, 0}, {300, 0}}));

  // Without any reader the total is unknown from the first skipped layer.
  ProgressRig plain;
  pullProgressTally noReader(plain.settings(1000));
  noReader.reuse("sha256:b");
  noReader.layer("sha256:a", 7, 300, true);
  EXPECT_EQ(plain.reports(), (std::vector<PullProgress>{{0, 0}, {7, 0}}));
}

TEST(PullProgress, NothingIsSentAfterTheEnd) {
  ProgressRig rig;
  GatedSizes sizes;
  {
    pullProgressTally tally(rig.settings(1000, sizes.reader()));
    tally.reuse("sha256:a");
    tally.end();
    tally.layer("sha256:b", 10, 10, true);
    sizes.answer.set_value(pullLayerSizes{{"sha256:a", 10}, {"sha256:b", 10}});
  }
  EXPECT_TRUE(rig.reports().empty());
}

}  // namespace
}  // namespace tavrel::images
