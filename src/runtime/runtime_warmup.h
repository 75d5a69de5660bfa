// The machine's life outside the setup: the warm-up at program start
// (WarmRuntime) and the stop at quit (ShutdownRuntime), both methods of
// ManagedMachine (managed_runtime.h), and how a "machine stop"
// answer is judged.
//
// The warm-up only ever starts an existing, current machine, through the
// setup itself; it never installs a client from nothing, creates or
// rebuilds a machine. The shutdown keeps the machine's disk.
#pragma once

#include <string_view>

namespace tavrel::runtime {

// True when a "machine stop" answer (combined output) says there was
// nothing to stop: "not running", "not currently running" or "already
// stopped", or the machine does not exist (managedMachineIsGone); by
// substring, without regard to case.
bool managedMachineStopIsAlreadyStopped(std::string_view combined);

}  // namespace tavrel::runtime
