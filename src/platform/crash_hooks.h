// Where the process's fatal-error text goes when it dies.
//
// When the process dies of an unhandled failure (a fatal signal such as a
// segmentation fault or an abort, or a C++ exception that nobody caught),
// it writes a description of the failure and the stack of the failing
// thread to standard error. A crash output is a file that receives the
// same text as well, so that a program without a console keeps it for the
// next start.
//
// On this Linux build the hooks are signal handlers (on an alternate stack,
// so a stack overflow is reported too) and a terminate handler. After
// writing, they hand the failure on to whatever handled it before (the
// system's default: the process dies of the same signal).
#pragma once

#include "base/error.h"

namespace tavrel::platform {

class CrashHooks {
 public:
  virtual ~CrashHooks() = default;
  // From now on the fatal-error text also goes to the open file `fd`. The
  // hooks keep their own duplicate of it, so the caller closes `fd` when
  // it likes; a later call replaces the earlier file.
  virtual Status SetCrashOutput(int fd) = 0;
};

// The process's own hooks, installed on first use.
CrashHooks& HostCrashHooks();

}  // namespace tavrel::platform
