// The facts and system services of the Windows computer that the managed
// runtime's host check reads and changes: the Windows build, the native
// processor, the time since boot, the presence of a system service, the
// running executable and the per-user RunOnce key.
//
// On this Linux build the same questions get this computer's own answers:
// no Windows build (0), the processor from uname, the time since boot from
// CLOCK_BOOTTIME, services from the systemd unit folders, the executable
// from /proc/self/exe, and a RunOnce entry as an XDG autostart entry that
// removes itself before it starts the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::platform {

// IsWow64Process2's native machine type of an ARM64 computer.
inline constexpr uint16_t kNativeMachineARM64 = 0xAA64;
// The Windows error of a service that does not exist.
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;

// The per-user RunOnce key, opened with the right to set values; closed
// when destroyed.
class RunOnceKey {
 public:
  virtual ~RunOnceKey() = default;
  // Makes the system start `program` once at the user's next sign-in: the
  // value `name` set to RunOnceCommand(program), which Windows removes as
  // it runs it.
  virtual Status SetProgram(std::string_view name, const std::string& program) = 0;
};

class WindowsHost {
 public:
  virtual ~WindowsHost() = default;
  // The build number of the running Windows (RtlGetVersion); 0 when there
  // is none or it cannot be read.
  virtual uint32_t BuildNumber() = 0;
  // Whether the computer's own processor is ARM64, whatever this build was
  // made for (IsWow64Process2 on the current process).
  virtual Result<bool> NativeProcessorIsARM64() = 0;
  // Milliseconds since the computer started (GetTickCount64).
  virtual uint64_t MillisecondsSinceBoot() = 0;
  // Whether the system service `name` exists (the service control manager,
  // opened with the connect right only). Errors: "open the service manager
  // to look for <name>: ...", "encode service name <name>: ...", "open
  // service <name>: ...".
  virtual Result<bool> ServicePresent(std::string_view name) = 0;
  // The full path of the running executable.
  virtual Result<std::string> ExecutablePath() = 0;
  // Creates or opens Software\Microsoft\Windows\CurrentVersion\RunOnce
  // of the current user.
  virtual Result<std::unique_ptr<RunOnceKey>> OpenRunOnce() = 0;
};

// This computer.
std::shared_ptr<WindowsHost> HostWindowsHost();

// The RunOnce value that starts `program`: its path in double quotes.
std::string RunOnceCommand(std::string_view program);

// The autostart entry that stands for a RunOnce value on this build: a
// desktop entry at `entryPath` whose command removes the entry, then
// starts `program`.
std::string RunOnceDesktopEntry(std::string_view name, std::string_view entryPath,
                                std::string_view program);

}  // namespace tavrel::platform
