// One optional listener for a kind of news, set and called from any thread.
#pragma once

#include <functional>
#include <mutex>

namespace tavrel {

template <typename News>
class Listener {
 public:
  using Func = std::function<void(const News&)>;

  void set(Func listener) {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }

  // Hands the news to the listener, outside the lock; without one it is
  // dropped.
  void announce(const News& news) const {
    Func l;
    {
      std::lock_guard lock(mu_);
      l = listener_;
    }
    if (l) l(news);
  }

 private:
  mutable std::mutex mu_;
  Func listener_;  // mu_
};

}  // namespace tavrel
