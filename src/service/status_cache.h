// The runner and capsule statuses the home screen shows, read from the
// engines once and kept until something changes them: a setup, a pull or
// removal, a session starting or stopping (each calls changed()), a runner
// rebuilt (its entries belong to the old one), or the slow recheck.
// Callers arriving while an entry is being read wait for that one read.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "runner/contract.h"

namespace tavrel::service {

class statusCache {
 public:
  static constexpr auto kRecheck = std::chrono::seconds(30);

  struct entry {
    runner::RuntimeStatus runtime;
    runner::CapsuleStatus capsule;
  };

  explicit statusCache(std::chrono::steady_clock::duration recheck = kRecheck) : recheck_(recheck) {}

  // The statuses of `capsuleKey` on `owner`: the kept ones, or `read`'s,
  // kept unless `ctx` ended during the read.
  entry get(const Context& ctx, const std::shared_ptr<runner::CapsuleRunner>& owner,
            const std::string& capsuleKey, const std::function<entry()>& read);
  // Forgets every kept entry.
  void changed();

 private:
  struct slot {
    std::mutex reading;  // one read at a time
    std::weak_ptr<runner::CapsuleRunner> owner;
    std::optional<entry> value;
    std::chrono::steady_clock::time_point readAt;
    uint64_t generation = 0;
  };
  std::optional<entry> fresh(const slot& s, const runner::CapsuleRunner* owner) const;  // mu_ held

  const std::chrono::steady_clock::duration recheck_;
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::pair<const runner::CapsuleRunner*, std::string>, std::shared_ptr<slot>> slots_;
};

// Tells the cache of a change when the scope ends, however it ends.
class statusChange {
 public:
  explicit statusChange(statusCache& c) : c_(c) {}
  ~statusChange() { c_.changed(); }
  statusChange(const statusChange&) = delete;
  statusChange& operator=(const statusChange&) = delete;

 private:
  statusCache& c_;
};

}  // namespace tavrel::service
