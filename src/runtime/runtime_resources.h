// The user's choice of the managed runtime's size. This computer offers no
// choice: the machine takes its sizes from the environment or the defaults,
// so only the all-zero choice is accepted.
#pragma once

#include "base/error.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

// No error for 0 and 0; else "this computer does not support choosing the
// runtime's memory or disk".
inline Status ValidateRuntimeResources(const RuntimeResourceChoice& choice) {
  if (choice.MemoryMB == 0 && choice.DiskGB == 0) return OK();
  return Error("this computer does not support choosing the runtime's memory or disk");
}

}  // namespace tavrel::runtime
