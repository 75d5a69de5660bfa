// An engine's "ready" answer, kept for a minute: the engine's facts do not
// change between two calls, and asking costs a third of a second. Only a
// ready answer is kept, and only for the same key (the client that gave
// it); Forget drops it, and an answer asked for before a Forget is not kept
// either. Every failed command of the engine forgets it, and an operation
// that fails where the engine may be at fault asks again with Recheck, so a
// kept answer never hides an engine that stopped. Readers that show the
// answer (the state reads) ask for one no older than a few seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "runtime/results.h"

namespace tavrel::runtime {

class keptReady {
 public:
  static constexpr auto kKept = std::chrono::seconds(60);

  // The kept answer for `key` when it is younger than `maxAge`, with the
  // capsule's id and image, or `ask`'s (kept when it is ready).
  RuntimeStatus Get(const std::string& key, const catalog::Capsule& capsule,
                    const std::function<RuntimeStatus()>& ask,
                    std::chrono::steady_clock::duration maxAge = kKept);
  // Drops the kept answer and asks again.
  RuntimeStatus Recheck(const std::string& key, const catalog::Capsule& capsule,
                        const std::function<RuntimeStatus()>& ask);
  void Forget();
  // How often the answer was dropped: what was built on it before is stale.
  uint64_t Drops() const { return drops_.load(); }

 private:
  struct answer {
    std::chrono::steady_clock::time_point at;
    std::string key;
    RuntimeStatus status;
  };
  std::mutex mu_;
  std::optional<answer> kept_;  // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_; counts Forget
  std::atomic<uint64_t> drops_{0};
};

}  // namespace tavrel::runtime
