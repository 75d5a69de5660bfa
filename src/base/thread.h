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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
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

namespace threadstart {
// Throws std::system_error (resource_unavailable_try_again), as std::thread
// does when the system has no thread left, while a refusal is set and
// answers true.
void Check();
// Tests only: makes StartThread fail while `refuse` answers true; an empty
// function makes every start succeed again.
void SetRefusal(std::function<bool()> refuse);
}  // namespace threadstart

// std::thread(f, args...) whose body runs under a ThreadSignalStack. Throws
// std::system_error as std::thread does.
template <typename F, typename... Args>
std::thread StartThread(F&& f, Args&&... args) {
  threadstart::Check();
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


// Tasks that each run on a thread of their own, taken from threads started
// ahead and waiting, so that handing work over costs a wake-up and not a
// thread start (which takes tens of microseconds). A helper thread starts
// a thread whenever none waits; a thread whose task has returned waits for
// the next one while fewer than `spares` wait, and ends otherwise, so a
// steady flow of tasks starts and ends no threads at all.
//
//   ReadyThreads splices(4);
//   splices.Run([=] { Splice(*a, *b); }, [=](const std::system_error&) { a->Close(); });
//
// The threads are detached: destroying the object lets the waiting ones
// end and lets tasks already handed over run to their end, and never waits
// for them.
class ReadyThreads {
 public:
  // Starts the helper, which starts the first waiting thread. Throws
  // std::system_error as std::thread does. `spares` is at least 1.
  explicit ReadyThreads(size_t spares = 4);
  ~ReadyThreads();
  ReadyThreads(const ReadyThreads&) = delete;
  ReadyThreads& operator=(const ReadyThreads&) = delete;

  // Runs `fn` on a waiting thread, or on one the helper starts for it;
  // never waits for a thread start. When no thread can be started for it,
  // `failed` runs on the helper thread instead.
  void Run(std::function<void()> fn,
           std::function<void(const std::system_error&)> failed = nullptr);

  // Threads waiting for a task now.
  size_t Waiting() const;

 private:
  struct task {
    std::function<void()> fn;
    std::function<void(const std::system_error&)> failed;
  };
  struct state {
    mutable std::mutex mu;
    std::condition_variable work;    // waiting threads
    std::condition_variable helper;  // the helper
    std::deque<task> tasks;          // handed over, no thread has taken them yet
    size_t spares = 1;  // the most threads that wait
    size_t waiting = 0;   // threads waiting for a task
    size_t starting = 0;  // threads the helper has started that have not begun to wait
    bool stopping = false;
    bool spareFailed = false;  // the last spare could not start; wait for the next task
    // Whether the helper has a thread to start (mu held).
    bool wantsThread() const;
  };
  static void worker(const std::shared_ptr<state>& st);
  static void help(const std::shared_ptr<state>& st);
  std::shared_ptr<state> st_ = std::make_shared<state>();
};

}  // namespace tavrel
