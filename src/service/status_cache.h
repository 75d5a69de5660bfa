// The runner and capsule statuses the home screen shows, read from the
// engines and kept a few seconds, never longer: while anyone reads, a
// background read replaces every entry every two seconds, so a caller gets
// at once what is at most that far behind the engines. An entry goes at
// once when something changes it: a setup, a pull or removal, a session
// starting or stopping (each calls changed()), a runner rebuilt (its
// entries belong to the old one), or the runner dropping its kept ready
// answer (a failed engine command among the causes). Callers arriving while
// an entry is being read wait for that one read.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "runner/contract.h"

namespace tavrel::service {

class statusCache {
 public:
  // An entry older than this is read again by its caller.
  static constexpr Duration kFresh = std::chrono::seconds(5);
  // How often the background read replaces every entry...
  static constexpr Duration kRefresh = std::chrono::seconds(2);
  // ...while the last caller came at most this long ago.
  static constexpr Duration kReadersGone = std::chrono::seconds(30);
  // The oldest kept ready answer of a runner that a caller's read builds
  // on; the background read asks the engines afresh.
  static constexpr Duration kReadyAge = std::chrono::seconds(2);

  struct entry {
    runner::RuntimeStatus runtime;
    runner::CapsuleStatus capsule;
  };
  // Reads an entry; `readyAge` is how old a kept ready answer may be. It
  // is kept for the background reads, so it holds what it needs itself.
  using readFunc = std::function<entry(const Context& ctx, Duration readyAge)>;

  explicit statusCache(Clock& clock = RealClock(), Duration fresh = kFresh);
  ~statusCache();  // stop()
  statusCache(const statusCache&) = delete;
  statusCache& operator=(const statusCache&) = delete;

  // The statuses of `capsuleKey` on `owner`: the kept ones, or `read`'s,
  // kept unless `ctx` ended during the read.
  entry get(const Context& ctx, const std::shared_ptr<runner::CapsuleRunner>& owner,
            const std::string& capsuleKey, const readFunc& read);
  // Forgets every kept entry.
  void changed();
  // Ends the background reads for good (a read under way is cancelled and
  // waited for); callers still get entries, read by themselves.
  void stop();

 private:
  struct slot {
    std::mutex reading;  // one read at a time
    std::weak_ptr<runner::CapsuleRunner> owner;
    std::optional<entry> value;
    readFunc read;
    SteadyTime readAt;
    uint64_t generation = 0;
    uint64_t readyDrops = 0;  // the owner's, after the read
  };
  statusCache(Clock& clock, Duration fresh, std::pair<Context, CancelFunc> stop);
  std::optional<entry> fresh(const slot& s, runner::CapsuleRunner* owner) const;  // mu_ held
  void keep(slot& s, const std::shared_ptr<runner::CapsuleRunner>& owner, entry got, uint64_t generation,
            const readFunc& read);
  void refreshLoop();
  void refreshAll();

  Clock& clock_;
  const Duration fresh_;
  const Context stop_;
  const CancelFunc stopFunc_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::optional<SteadyTime> lastGet_;  // mu_
  bool stopped_ = false;               // mu_
  std::thread refresher_;              // started (under mu_) by the first get
  std::mutex joinMu_;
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

// The runner's ready answer no older than `maxAge` where it keeps one.
runner::RuntimeStatus readyWithin(const Context& ctx, runner::CapsuleRunner& r, const catalog::Capsule& capsule,
                                  Duration maxAge);

}  // namespace tavrel::service
