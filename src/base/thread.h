// Threads that Tavrel starts. Each one runs with an alternate signal stack
// of its own, so that a fatal signal on it (a stack overflow too) reaches
// the crash handlers, which run on that stack and leave a crash file.
//
//   StartThread([=] { serve(conn); }).detach();
//
// Every thread of the program is started this way, never by std::thread
// directly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

namespace tavrel {

// Gives the calling thread an alternate signal stack for as long as it
// lives, unless the thread has one already. Silent: a thread without one
// only loses the report of a stack overflow.
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

  // The usable size of each stack.
  static size_t Size();

 private:
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
};

// std::thread(f, args...) whose body runs under a ThreadSignalStack. Throws
// std::system_error as std::thread does.
template <typename F, typename... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [fn = std::forward<F>(f), tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable {
        ThreadSignalStack stack;
        std::apply(fn, std::move(tuple));
      });
}

// Background tasks counted, so that their owner can wait for every one of
// them before it goes. Each task runs on a thread of its own (StartThread),
// detached; the count outlives the group, so a task may end after it.
//
//   tasks_.Go([this] { runPrestart(); });
//   ...
//   tasks_.Wait();  // in the owner's destructor
class TaskGroup {
 public:
  // Starts `f`. Throws std::system_error as std::thread does; nothing is
  // counted then.
  template <typename F>
  void Go(F&& f) {
    std::shared_ptr<counter> c = count_;
    c->add(1);
    try {
      StartThread([c, fn = std::forward<F>(f)]() mutable {
        struct done {
          counter& c;
          ~done() { c.add(-1); }
        } d{*c};
        fn();
      }).detach();
    } catch (...) {
      c->add(-1);
      throw;
    }
  }
  // Blocks until every task started so far has returned.
  void Wait();

 private:
  struct counter {
    std::mutex mu;
    std::condition_variable zero;
    int running = 0;  // mu
    void add(int n);
  };
  std::shared_ptr<counter> count_ = std::make_shared<counter>();
};

}  // namespace tavrel
