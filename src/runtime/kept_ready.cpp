/*
 * Serves a readiness answer from one stored result when it can, and otherwise runs the caller's
 * ask with the mutex released, so a slow ask does not hold up other callers. Get notes the
 * generation before asking and stores a ready result only if Forget has not moved it meanwhile.
 */
#include "runtime/kept_ready.h"

#include <algorithm>

namespace tavrel::runtime {

RuntimeStatus keptReady::Get(const std::string& key, const catalog::Capsule& capsule,
                             const std::function<RuntimeStatus()>& ask,
                             std::chrono::steady_clock::duration maxAge) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    if (kept_ && kept_->key == key &&
        std::chrono::steady_clock::now() - kept_->at < std::min<std::chrono::steady_clock::duration>(maxAge, kKept)) {
      RuntimeStatus status = kept_->status;
      // The stored answer may have been asked for another capsule, so this caller's id and image
      // go into the copy.
      status.Diagnostics["capsuleId"] = capsule.ID;
      status.Diagnostics["image"] = capsule.Image;
      return status;
    }
  }
  RuntimeStatus status = ask();
  std::lock_guard lock(mu_);
  if (status.Ready && generation == generation_) {
    kept_ = answer{std::chrono::steady_clock::now(), key, status};
  } else if (!status.Ready && kept_) {
    kept_.reset();
    ++drops_;
  }
  return status;
}

RuntimeStatus keptReady::Recheck(const std::string& key, const catalog::Capsule& capsule,
                                 const std::function<RuntimeStatus()>& ask) {
  Forget();
  return Get(key, capsule, ask);
}

void keptReady::Forget() {
  std::lock_guard lock(mu_);
  kept_.reset();
  ++generation_;  // an answer asked for before now is not kept either
  ++drops_;
}

}  // namespace tavrel::runtime
