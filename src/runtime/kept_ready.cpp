#include "runtime/kept_ready.h"

namespace tavrel::runtime {

RuntimeStatus keptReady::Get(const std::string& key, const catalog::Capsule& capsule,
                             const std::function<RuntimeStatus()>& ask) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    if (kept_ && kept_->key == key && std::chrono::steady_clock::now() - kept_->at < kKept) {
      RuntimeStatus status = kept_->status;
      status.Diagnostics["capsuleId"] = capsule.ID;
      status.Diagnostics["image"] = capsule.Image;
      return status;
    }
  }
  RuntimeStatus status = ask();
  std::lock_guard lock(mu_);
  if (status.Ready && generation == generation_) {
    kept_ = answer{std::chrono::steady_clock::now(), key, status};
  } else if (!status.Ready) {
    kept_.reset();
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
}

}  // namespace tavrel::runtime
