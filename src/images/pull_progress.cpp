#include "images/pull_progress.h"

#include <algorithm>
#include <chrono>

#include "base/thread.h"

namespace tavrel::images {

namespace {
constexpr auto kReportInterval = std::chrono::seconds(1);
}  // namespace

pullProgressTally::pullProgressTally(pullProgressSettings settings) : settings_(std::move(settings)) {}

pullProgressTally::~pullProgressTally() {
  if (reader_.joinable()) reader_.join();
}

void pullProgressTally::layer(const std::string& id, int64_t current, int64_t total, bool completed) {
  std::lock_guard lock(mu_);
  layers_[id] = layerProgress{.done = current, .total = std::max<int64_t>(total, 0)};
  if (completed) {
    send();
    return;
  }
  const Time now = settings_.now ? settings_.now() : Time::Now();
  // Compared by adding, as the distance from the zero time overflows.
  if (now >= reported_.Add(kReportInterval)) send();
}

void pullProgressTally::reuse(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = layers_.find(id); it != layers_.end()) {
    it->second.done = std::max(it->second.done, it->second.total);
    return;
  }
  reused_[id] = true;
  // One reading per pull: a later skipped layer, or the first one reported
  // again, changes nothing the reading would tell.
  if (reused_.size() > 1 || reader_.joinable()) return;
  if (!settings_.readSizes) {
    // Nothing to read the sizes with: the total is unknown from now on.
    send();
    return;
  }
  reading_ = true;
  startReading();
}

void pullProgressTally::startReading() {
  reader_ = StartThread([this] {
    std::optional<pullLayerSizes> sizes = settings_.readSizes();
    std::lock_guard lock(mu_);
    sizes_ = std::move(sizes);
    reading_ = false;
    // Layers copied meanwhile count whole now that their sizes are known.
    for (const std::string& digest : copied_) layers_[digest] = wholeLayer(digest);
    send();
  });
}

void pullProgressTally::copying(const std::string& digest) {
  std::lock_guard lock(mu_);
  finishCopying();
  copyingNow_ = digest;
  layers_.try_emplace(digest, layerProgress{});
  // The sizes are read beside the stream, which goes on meanwhile; until
  // they come, the reports go on with the bytes known so far.
  if (!sizes_ && !reader_.joinable() && settings_.readSizes) startReading();
  send();
}

void pullProgressTally::copyingDone() {
  std::lock_guard lock(mu_);
  finishCopying();
}

void pullProgressTally::finishCopying() {
  if (copyingNow_.empty()) return;
  copied_.insert(copyingNow_);
  layers_[copyingNow_] = wholeLayer(copyingNow_);
  copyingNow_.clear();
  send();
}

pullProgressTally::layerProgress pullProgressTally::wholeLayer(const std::string& digest) const {
  int64_t size = 0;
  if (sizes_) {
    if (auto it = sizes_->find(digest); it != sizes_->end()) size = it->second;
  }
  return layerProgress{.done = size, .total = size};
}

void pullProgressTally::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

void pullProgressTally::send() {
  if (reading_ || ended_) return;
  auto [done, total] = count();
  if (sizes_ && total == 0) return;
  reported_ = settings_.now ? settings_.now() : Time::Now();
  if (settings_.report) settings_.report(PullProgress{.DoneBytes = done, .TotalBytes = total});
}

std::pair<int64_t, int64_t> pullProgressTally::count() const {
  int64_t done = 0, total = 0;
  if (sizes_) {
    for (const auto& [digest, size] : *sizes_) {
      if (reused_.contains(digest)) continue;
      total += size;
      if (auto it = layers_.find(digest); it != layers_.end()) done += it->second.done;
    }
    return {done, total};
  }
  int64_t layerTotals = 0;
  for (const auto& [id, progress] : layers_) {
    done += progress.done;
    layerTotals += progress.total;
  }
  if (settings_.declared > 0 && reused_.empty()) total = std::max(settings_.declared, layerTotals);
  return {done, total};
}

}  // namespace tavrel::images
