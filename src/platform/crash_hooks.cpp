#include "platform/crash_hooks.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace tavrel::platform {
namespace {

// Everything below runs in a signal handler or in a dying process: no
// allocation, no locks, only write(2) and what the C library promises to
// be safe there (backtrace is primed at install so that it is).

std::atomic<int> gCrashFd{-1};
std::atomic<bool> gHandling{false};
// The thread writing the report (0: none yet).
std::atomic<long> gHandlingThread{0};

struct FatalSignal {
  int number;
  const char* name;
  const char* what;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
    {SIGTRAP, "SIGTRAP", "trace trap"},
    {SIGSYS, "SIGSYS", "bad system call"},
};

struct sigaction gPrevious[NSIG];

// The alternate stack the handlers run on, so that a stack overflow can be
// reported.
alignas(64) char gAltStack[128 * 1024];

void writeFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Standard error and the crash output.
void writeBoth(const char* data, size_t size) {
  writeFd(STDERR_FILENO, data, size);
  int fd = gCrashFd.load();
  if (fd >= 0) writeFd(fd, data, size);
}

// A line built in a fixed buffer.
class Line {
 public:
  Line& text(const char* s) {
    while (*s != '\0' && len_ < sizeof(buf_)) buf_[len_++] = *s++;
    return *this;
  }
  Line& dec(unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
    return *this;
  }
  Line& sdec(long long v) {
    if (v < 0) text("-");
    return dec(v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                     : static_cast<unsigned long long>(v));
  }
  Line& hex(unsigned long long v) {
    text("0x");
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % 16];
      v /= 16;
    } while (v != 0);
    while (n > 0 && len_ < sizeof(buf_)) buf_[len_++] = digits[--n];
    return *this;
  }
  void emit() { writeBoth(buf_, len_); }

 private:
  char buf_[512];
  size_t len_ = 0;
};

void writeStack() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  Line()
      .text("\nstack of thread ")
      .dec(static_cast<unsigned long long>(::syscall(SYS_gettid)))
      .text(":\n")
      .emit();
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = gCrashFd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
}

const FatalSignal* findSignal(int sig) {
  for (const FatalSignal& s : kFatalSignals) {
    if (s.number == sig) return &s;
  }
  return nullptr;
}

void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const long self = static_cast<long>(::syscall(SYS_gettid));
  if (gHandling.exchange(true)) {
    if (gHandlingThread.load() == self) {
      // The handler we passed the first signal on to raised another one
      // (a sanitizer's report ends in abort): end the process with it.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
      ::raise(sig);
      return;
    }
    // Another thread is already writing its report; the process ends with
    // that one.
    for (;;) ::pause();
  }
  gHandlingThread.store(self);
  int savedErrno = errno;
  const FatalSignal* s = findSignal(sig);
  Line line;
  line.text("fatal error: signal ")
      .text(s != nullptr ? s->name : "?")
      .text(" (")
      .text(s != nullptr ? s->what : "unknown")
      .text(")");
  if (info != nullptr) {
    line.text(" code=").sdec(info->si_code);
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) {
      line.text(" addr=").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
  }
  line.text(" pid=").dec(static_cast<unsigned long long>(::getpid())).text("\n").emit();
  writeStack();

  // Hand the signal on to what handled it before. A fault happens again
  // when the handler returns; a signal that was sent must be sent again.
  struct sigaction previous = gPrevious[sig];
  if (previous.sa_handler == SIG_IGN) previous.sa_handler = SIG_DFL;
  ::sigaction(sig, &previous, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(sig);
  errno = savedErrno;
}

void writeText(const char* s) { writeBoth(s, std::strlen(s)); }

[[noreturn]] void onTerminate() {
  // No allocation here: the failure may be that memory ran out.
  if (std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    writeText("terminate called after throwing an instance of '");
    writeText(status == 0 && demangled != nullptr ? demangled : type->name());
    writeText("'\n");
    std::free(demangled);
    try {
      throw;
    } catch (const std::exception& e) {
      writeText("  what():  ");
      writeText(e.what());
      writeText("\n");
    } catch (...) {
    }
  } else {
    writeText("terminate called without an active exception\n");
  }
  // The abort's handler adds the stack, which still holds the throw.
  std::abort();
}

Status installHandlers() {
  // The first backtrace loads the unwinder; do it now rather than in a
  // signal handler.
  void* frame[1];
  (void)::backtrace(frame, 1);

  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ours{};
    ours.ss_sp = gAltStack;
    ours.ss_size = sizeof(gAltStack);
    if (::sigaltstack(&ours, nullptr) != 0) {
      return Wrap(ErrnoError(), "set up the crash handlers' stack");
    }
  }
  for (const FatalSignal& s : kFatalSignals) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(s.number, &action, &gPrevious[s.number]) != 0) {
      return Wrapf(ErrnoError(), "install the handler for {}", s.name);
    }
  }
  std::set_terminate(onTerminate);
  return OK();
}

class LinuxCrashHooks final : public CrashHooks {
 public:
  Status SetCrashOutput(int fd) override {
    std::call_once(installed_, [this] { installStatus_ = installHandlers(); });
    if (!installStatus_.ok()) return installStatus_;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return Wrap(ErrnoError(), "duplicate the crash output");
    int old = gCrashFd.exchange(own);
    if (old >= 0) ::close(old);
    return OK();
  }

 private:
  std::once_flag installed_;
  Status installStatus_;
};

}  // namespace

CrashHooks& HostCrashHooks() {
  static LinuxCrashHooks hooks;
  return hooks;
}

}  // namespace tavrel::platform
