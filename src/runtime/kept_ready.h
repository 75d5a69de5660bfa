// An engine's "ready" answer, kept for a minute: the engine's facts do not
// change between two calls, and asking costs a third of a second. Only a
// ready answer is kept, and only for the same key (the client that gave
// it); Forget drops it, and an answer asked for before a Forget is not kept
// either. An operation that fails where the engine may be at fault asks
// again with Recheck, so a kept answer never hides an engine that stopped.
#pragma once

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

  // The kept answer for `key`, with the capsule's id and image, or `ask`'s
  // (kept when it is ready).
  RuntimeStatus Get(const std::string& key, const catalog::Capsule& capsule,
                    const std::function<RuntimeStatus()>& ask);
  // Drops the kept answer and asks again.
  RuntimeStatus Recheck(const std::string& key, const catalog::Capsule& capsule,
                        const std::function<RuntimeStatus()>& ask);
  void Forget();

 private:
  struct answer {
    std::chrono::steady_clock::time_point at;
    std::string key;
    RuntimeStatus status;
  };
  std::mutex mu_;
  std::optional<answer> kept_;  // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_; counts Forget
};

}  // namespace tavrel::runtime
