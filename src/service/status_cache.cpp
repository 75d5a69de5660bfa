/*
 * Serves statuses from slots, one per runner and capsule, and reads through the caller's function
 * when a slot is stale. A slot counts as fresh by its age, its owner, the generation that
 * changed() raises and the runner's count of dropped ready answers. The first get starts a thread
 * that repeats the kept read functions. Reads run under the slot's own mutex and never under mu_,
 * so a slow engine holds up only those who want that slot; where both are held, the slot's is
 * taken first.
 */
#include "service/status_cache.h"

#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/thread.h"

namespace tavrel::service {

namespace {

// A runner that keeps no ready answer counts 0 forever, so this check never makes its entries
// stale.
uint64_t readyDropsOf(runner::CapsuleRunner& r) {
  auto* kept = runner::Ability<runner::KeptReadyRunner>(r);
  return kept != nullptr ? kept->ReadyDrops() : 0;
}

std::pair<Context, CancelFunc> stopSignal() { return WithCancel(Background()); }

}  // namespace

runner::RuntimeStatus readyWithin(const Context& ctx, runner::CapsuleRunner& r, const catalog::Capsule& capsule,
                                  Duration maxAge) {
  if (auto* kept = runner::Ability<runner::KeptReadyRunner>(r)) return kept->EnsureReadyWithin(ctx, capsule, maxAge);
  return r.EnsureReady(ctx, capsule);
}

statusCache::statusCache(Clock& clock, Duration fresh)
    : statusCache(clock, fresh, stopSignal()) {}

statusCache::statusCache(Clock& clock, Duration fresh, std::pair<Context, CancelFunc> stop)
    : clock_(clock), fresh_(fresh), stop_(std::move(stop.first)), stopFunc_(std::move(stop.second)) {}

statusCache::~statusCache() { stop(); }

// stopped_ is set first, so no later get starts a thread. The join is made without mu_, which the
// refresher needs to finish its round.
void statusCache::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopFunc_();
  std::lock_guard join(joinMu_);
  if (refresher_.joinable()) refresher_.join();
}

std::optional<statusCache::entry> statusCache::fresh(const slot& s, runner::CapsuleRunner* owner) const {
  if (!s.value || s.generation != generation_) return std::nullopt;
  // An address can be reused once its runner is gone.
  if (s.owner.lock().get() != owner) return std::nullopt;
  // An entry exactly fresh_ old is already stale.
  if (clock_.Steady() - s.readAt >= fresh_) return std::nullopt;
  // The runner dropped the ready answer the entry was read on.
  if (owner != nullptr && readyDropsOf(*owner) != s.readyDrops) return std::nullopt;
  return s.value;
}

void statusCache::keep(slot& s, const std::shared_ptr<runner::CapsuleRunner>& owner, entry got, uint64_t generation,
                       const readFunc& read) {
  // Taken after the read: what the read itself dropped it has seen.
  const uint64_t drops = owner ? readyDropsOf(*owner) : 0;
  std::lock_guard lock(mu_);
  s.owner = owner;
  s.value = std::move(got);
  s.read = read;
  s.readAt = clock_.Steady();
  // A change during the read leaves the entry stale for the next caller.
  s.generation = generation;
  s.readyDrops = drops;
}

statusCache::entry statusCache::get(const Context& ctx, const std::shared_ptr<runner::CapsuleRunner>& owner,
                                    const std::string& capsuleKey, const readFunc& read) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    lastGet_ = clock_.Steady();
    if (!stopped_ && !refresher_.joinable()) {
      try {
        refresher_ = StartThread([this] { refreshLoop(); });
      } catch (const std::system_error& e) {
        Logf("home screen statuses: no background read, each is read when asked: {}", e.what());
        stopped_ = true;
      }
    }
    auto& held = slots_[{owner.get(), capsuleKey}];
    if (!held) held = std::make_shared<slot>();
    // The shared pointer keeps the slot alive if changed() erases it from the map during the read.
    s = held;
    if (auto kept = fresh(*s, owner.get())) return *kept;
  }
  std::lock_guard reading(s->reading);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto kept = fresh(*s, owner.get())) return *kept;  // read while this one waited
    // Noted before the read, so a change() during it leaves a mismatch.
    generation = generation_;
  }
  entry got = read(ctx, kReadyAge);
  // A read cut short may be incomplete, so it is returned but not kept.
  if (ctx.Done()) return got;
  keep(*s, owner, got, generation, read);
  return got;
}

void statusCache::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  // Entries of runners that are gone go with them.
  for (auto it = slots_.begin(); it != slots_.end();) {
    // A slot without a value has no owner yet and looks expired; it stays, as its first read may
    // be under way.
    it = it->second->owner.expired() && it->second->value ? slots_.erase(it) : std::next(it);
  }
}

void statusCache::refreshLoop() {
  while (clock_.Sleep(stop_, kRefresh)) refreshAll();
}

// Picks the slots under mu_, then reads them one after another without it.
void statusCache::refreshAll() {
  std::vector<std::shared_ptr<slot>> todo;
  {
    std::lock_guard lock(mu_);
    if (!lastGet_ || clock_.Steady() - *lastGet_ >= kReadersGone) return;  // nobody is reading
    for (const auto& [key, s] : slots_) {
      if (s->value && s->read && !s->owner.expired()) todo.push_back(s);
    }
  }
  for (const std::shared_ptr<slot>& s : todo) {
    std::lock_guard reading(s->reading);
    // The stop may have come while this waited for a caller's read.
    if (stop_.Done()) return;
    std::shared_ptr<runner::CapsuleRunner> owner;
    readFunc read;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      owner = s->owner.lock();
      read = s->read;
      generation = generation_;
    }
    if (!owner || !read) continue;
    // The engine asked afresh: a kept ready answer is what this read is
    // here to check.
    entry got = read(stop_, Duration::zero());
    if (stop_.Done()) return;
    keep(*s, owner, std::move(got), generation, read);
  }
}

}  // namespace tavrel::service
