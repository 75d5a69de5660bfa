// Threads that Tavrel starts. Each one runs with an alternate signal stack
// of its own, so that a fatal signal on it (a stack overflow too) reaches
// the crash handlers, which run on that stack and leave a crash file.
//
//   StartThread([=] { serve(conn); }).detach();
//
// Every thread of the program is started this way, never by std::thread
// directly.
#pragma once

#include <cstddef>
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

}  // namespace tavrel
