#include "base/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tavrel {

namespace {

size_t pageSize() {
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// The refusal tests set; read on every start.
struct startRefusal {
  std::atomic<bool> set{false};
  std::mutex mu;
  std::function<bool()> refuse;  // mu
};

startRefusal& refusal() {
  static startRefusal* r = new startRefusal;  // never destroyed: threads start at exit
  return *r;
}

}  // namespace

void threadstart::Check() {
  startRefusal& r = refusal();
  if (!r.set.load(std::memory_order_acquire)) return;
  std::function<bool()> refuse;
  {
    std::lock_guard lock(r.mu);
    refuse = r.refuse;
  }
  if (refuse && refuse()) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread start refused");
  }
}

void threadstart::SetRefusal(std::function<bool()> refuse) {
  startRefusal& r = refusal();
  std::lock_guard lock(r.mu);
  r.set.store(static_cast<bool>(refuse), std::memory_order_release);
  r.refuse = std::move(refuse);
}

size_t ThreadSignalStack::Size() {
  // Room for the crash handlers' backtrace and their fixed buffers.
  size_t size = 128 * 1024;
  long minimum = ::sysconf(_SC_SIGSTKSZ);
  if (minimum > 0) size = std::max(size, static_cast<size_t>(minimum) * 4);
  const size_t page = pageSize();
  return (size + page - 1) / page * page;
}

ThreadSignalStack::ThreadSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const size_t guard = pageSize();
  const size_t size = Size();
  void* mapping = ::mmap(nullptr, guard + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  // A guard page below the stack: a handler that overruns it faults
  // instead of writing over other memory.
  (void)::mprotect(mapping, guard, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + guard;
  ours.ss_size = size;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(mapping, guard + size);
    return;
  }
  mapping_ = mapping;
  mappingSize_ = guard + size;
}

ThreadSignalStack::~ThreadSignalStack() {
  if (mapping_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  (void)::sigaltstack(&off, nullptr);
  ::munmap(mapping_, mappingSize_);
}

void TaskGroup::counter::add(int n) {
  std::lock_guard lock(mu);
  running += n;
  if (running == 0) zero.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(count_->mu);
  count_->zero.wait(lock, [this] { return count_->running == 0; });
}


bool ReadyThreads::state::wantsThread() const {
  // A thread for every task handed over, and one waiting besides.
  const size_t coming = waiting + starting;
  return tasks.size() > coming || (!spareFailed && coming == tasks.size());
}

ReadyThreads::ReadyThreads(size_t spares) {
  st_->spares = std::max<size_t>(spares, 1);
  StartThread([st = st_] { help(st); }).detach();
}

ReadyThreads::~ReadyThreads() {
  std::lock_guard lock(st_->mu);
  st_->stopping = true;
  st_->work.notify_all();
  st_->helper.notify_all();
}

void ReadyThreads::Run(std::function<void()> fn,
                       std::function<void(const std::system_error&)> failed) {
  bool wake = false, help = false;
  {
    std::lock_guard lock(st_->mu);
    st_->tasks.push_back(task{std::move(fn), std::move(failed)});
    st_->spareFailed = false;
    wake = st_->waiting > 0;
    help = st_->wantsThread();
  }
  // Woken after the lock is let go, so the woken thread does not wait on it.
  if (wake) st_->work.notify_one();
  if (help) st_->helper.notify_one();
}

size_t ReadyThreads::Waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiting;
}

void ReadyThreads::worker(const std::shared_ptr<state>& st) {
  std::unique_lock lock(st->mu);
  --st->starting;
  for (;;) {
    if (!st->tasks.empty()) {
      task t = std::move(st->tasks.front());
      st->tasks.pop_front();
      const bool help = st->wantsThread();
      lock.unlock();
      if (help) st->helper.notify_one();
      t.fn();
      t = task{};  // what the task holds goes before the thread waits again
      lock.lock();
      continue;
    }
    if (st->stopping || st->waiting >= st->spares) return;
    ++st->waiting;
    st->work.wait(lock, [&] { return !st->tasks.empty() || st->stopping; });
    --st->waiting;
  }
}

void ReadyThreads::help(const std::shared_ptr<state>& st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    st->helper.wait(lock, [&] { return st->stopping || st->wantsThread(); });
    // Once stopping, only the tasks already handed over still get threads.
    if (st->stopping && st->tasks.size() <= st->waiting + st->starting) return;
    ++st->starting;
    lock.unlock();
    try {
      StartThread([st] { worker(st); }).detach();
      lock.lock();
    } catch (const std::system_error& e) {
      lock.lock();
      --st->starting;
      if (st->tasks.size() <= st->waiting + st->starting) {
        st->spareFailed = true;  // only a spare was missing
      } else {
        task t = std::move(st->tasks.back());
        st->tasks.pop_back();
        lock.unlock();
        if (t.failed) t.failed(e);
        t = task{};
        lock.lock();
      }
    }
  }
}

}  // namespace tavrel
