// The user's choice of the managed runtime's size. This computer offers no
// choice: the machine takes its sizes from the environment or the defaults,
// so only the all-zero choice is accepted.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/json.h"
#include "runtime/managed_machine.h"

namespace tavrel::runtime {

// What the runtime lets the user choose of its size, for the window. Here
// nothing: the zero value.
struct RuntimeResources {
  bool Supported = false;
  int64_t DefaultMemoryMB = 0;
  int64_t MinMemoryMB = 0;
  int64_t MaxMemoryMB = 0;
  int64_t DefaultDiskGB = 0;
  int64_t MinDiskGB = 0;
  int64_t MaxDiskGB = 0;
};

// {"supported", "defaultMemoryMb", "minMemoryMb", "maxMemoryMb",
// "defaultDiskGb", "minDiskGb", "maxDiskGb"}.
inline Json ToJson(const RuntimeResources& r) {
  Json j = Json::object();
  j["supported"] = r.Supported;
  j["defaultMemoryMb"] = r.DefaultMemoryMB;
  j["minMemoryMb"] = r.MinMemoryMB;
  j["maxMemoryMb"] = r.MaxMemoryMB;
  j["defaultDiskGb"] = r.DefaultDiskGB;
  j["minDiskGb"] = r.MinDiskGB;
  j["maxDiskGb"] = r.MaxDiskGB;
  return j;
}

// No error for 0 and 0; else "this computer does not support choosing the
// runtime's memory or disk".
inline Status ValidateRuntimeResources(const RuntimeResourceChoice& choice) {
  if (choice.MemoryMB == 0 && choice.DiskGB == 0) return OK();
  return Error("this computer does not support choosing the runtime's memory or disk");
}

}  // namespace tavrel::runtime
