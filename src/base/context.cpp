#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace tavrel {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  // Immutable after creation.
  std::shared_ptr<State> valueParent;  // for Value() lookups
  std::string key;
  std::any value;
  bool hasValue = false;
  bool cancellable = false;  // can this context ever be done?
  std::optional<SteadyTime> deadline;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::vector<std::weak_ptr<State>> children;
  size_t pruneAt = 16;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 1;
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void cancelState(const StatePtr& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->err) return;
    s->err = err;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, err);
  }
}

// One thread for every deadline in the process. It is never destroyed, so
// contexts may be cancelled safely during static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  void Add(SteadyTime when, const StatePtr& s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Entry{when, s});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    StartThread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Entry top = queue_.top();
      if (std::chrono::steady_clock::now() < top.when) {
        cv_.wait_until(lock, top.when);
        continue;
      }
      queue_.pop();
      lock.unlock();
      if (auto s = top.state.lock()) cancelState(s, ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
};

// Links a new child to its parent's cancellation. Returns false when the
// parent was already done (the child is cancelled at once).
void linkChild(const StatePtr& parent, const StatePtr& child) {
  if (!parent->cancellable) return;
  Error parentErr;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      if (parent->children.size() >= parent->pruneAt) {
        std::vector<std::weak_ptr<Context::State>> live;
        for (auto& w : parent->children) {
          auto c = w.lock();
          if (c && !c->err) live.push_back(w);
        }
        parent->children.swap(live);
        parent->pruneAt = std::max<size_t>(16, parent->children.size() * 2);
      }
      parent->children.push_back(child);
    }
  }
  if (parentErr) cancelState(child, parentErr);
}

StatePtr newChild(const StatePtr& parent) {
  auto s = std::make_shared<Context::State>();
  s->valueParent = parent;
  s->cancellable = true;
  s->deadline = parent->deadline;
  return s;
}

const StatePtr& backgroundState() {
  static const StatePtr s = std::make_shared<Context::State>();
  return s;
}

}  // namespace

Context::Context() : state_(backgroundState()) {}

Context Background() { return Context(backgroundState()); }

Error Context::Err() const {
  if (!state_->cancellable) return Error();
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  return std::chrono::duration_cast<Duration>(left);
}

bool Context::Wait(Duration d) const {
  if (!state_->cancellable) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

void Context::WaitDone() const {
  if (!state_->cancellable) {
    // Never done: block forever, as a receive on a nil channel would.
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

const std::any* Context::Value(const std::string& key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->valueParent.get()) {
    if (s->hasValue && s->key == key) return &s->value;
  }
  return nullptr;
}

std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  if (!state_->cancellable) return [] { return true; };
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err) {
      id = 0;
    } else {
      id = state_->nextCallback++;
      state_->callbacks.emplace(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return [] { return false; };
  }
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    auto s = weak.lock();
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mu);
    return s->callbacks.erase(id) > 0;
  };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent.state_);
  linkChild(parent.state_, s);
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto p = weak.lock()) cancelState(p, ErrCanceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto s = newChild(parent.state_);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  linkChild(parent.state_, s);
  if (std::chrono::steady_clock::now() >= *s->deadline) {
    cancelState(s, ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(*s->deadline, s);
  }
  std::weak_ptr<Context::State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto p = weak.lock()) cancelState(p, ErrCanceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->valueParent = parent.state_;
  return Context(s);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = newChild(parent.state_);
  s->cancellable = parent.state_->cancellable;
  s->key = std::move(key);
  s->value = std::move(value);
  s->hasValue = true;
  linkChild(parent.state_, s);
  return Context(s);
}

bool WaitEither(const Context& signal, const Context& ctx) {
  if (signal.Done()) return true;
  auto [waiter, stopWaiting] = WithCancel(ctx);
  std::function<bool()> unregister = signal.AfterFunc(stopWaiting);
  waiter.WaitDone();
  unregister();
  stopWaiting();
  return signal.Done();
}

}  // namespace tavrel
