#include "base/thread.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tavrel {

namespace {

size_t pageSize() {
  long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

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

}  // namespace tavrel
