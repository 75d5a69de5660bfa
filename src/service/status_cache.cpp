#include "service/status_cache.h"

namespace tavrel::service {

std::optional<statusCache::entry> statusCache::fresh(const slot& s, const runner::CapsuleRunner* owner) const {
  if (!s.value || s.generation != generation_) return std::nullopt;
  // An address can be reused once its runner is gone.
  if (s.owner.lock().get() != owner) return std::nullopt;
  if (std::chrono::steady_clock::now() - s.readAt >= recheck_) return std::nullopt;
  return s.value;
}

statusCache::entry statusCache::get(const Context& ctx, const std::shared_ptr<runner::CapsuleRunner>& owner,
                                    const std::string& capsuleKey, const std::function<entry()>& read) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto& held = slots_[{owner.get(), capsuleKey}];
    if (!held) held = std::make_shared<slot>();
    s = held;
    if (auto kept = fresh(*s, owner.get())) return *kept;
  }
  std::lock_guard reading(s->reading);
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (auto kept = fresh(*s, owner.get())) return *kept;  // read while this one waited
    generation = generation_;
  }
  entry got = read();
  if (ctx.Done()) return got;
  std::lock_guard lock(mu_);
  s->owner = owner;
  s->value = got;
  s->readAt = std::chrono::steady_clock::now();
  // A change during the read leaves the entry stale for the next caller.
  s->generation = generation;
  return got;
}

void statusCache::changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  // Entries of runners that are gone go with them.
  for (auto it = slots_.begin(); it != slots_.end();) {
    it = it->second->owner.expired() && it->second->value ? slots_.erase(it) : std::next(it);
  }
}

}  // namespace tavrel::service
