// Opens web addresses in the computer's browser, and local files and
// folders with the apps the desktop registers for them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrel::platform {

// An http or https address with a host, no user name or password, and no
// white space or control characters: the only addresses handed to the
// browser.
Status CheckWebAddress(std::string_view address);

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands the address to the browser without waiting for it; an address
  // that CheckWebAddress refuses is refused here.
  virtual Status OpenURL(const std::string& address) = 0;
};

// The desktop's browser through `program` (xdg-open), given the address as
// its one argument and run on a task of its own; its failure is logged.
std::shared_ptr<Opener> NewSystemOpener(std::string program = "xdg-open");

// ---- Local files and folders ----

// How long a desktop open may take before it counts as done: an opener
// that stays in the foreground with its viewer keeps running on its own.
inline constexpr Duration kDesktopOpenLimit = std::chrono::seconds(8);

// Whether a file is a program the desktop would run rather than show. On
// Windows it goes by the name's extension (executables, scripts,
// installers, shortcuts and the other types the shell runs), read as
// Windows reads the name (a stream after ":" and dots and spaces at the
// end left out); elsewhere by an execute bit in `mode` or a
// ".desktop" launcher.
bool IsWindowsProgramName(std::string_view name);
bool IsLinuxProgram(std::string_view name, mode_t mode);

// Refuses a file that IsLinuxProgram (or on Windows IsWindowsProgramName)
// takes for a program: "Tavrel doesn't start programs such as run.sh from a
// project. Use Show project folder to find it."
Status CheckNotAProgram(const std::string& path);

// The fixed starts of the clear messages a failed desktop open gives, for
// callers that tell them apart.
inline constexpr std::string_view kNoAppMessage = "This computer has no app that opens ";
inline constexpr std::string_view kNoDesktopMessage = "There is no desktop to show the folder in; it is at ";

// Opens a local file or folder through `program` (xdg-open), given the path
// as its one argument (a path beginning with "-" is passed as "./-..."),
// without a shell. The opener's output goes to the log, never into the
// error: a folder that does not open fails with "There is no desktop to
// show the folder in; it is at <path>.", a file with "This computer has no
// app that opens <name>.", a missing one with "<name> is not there any
// more.". After `limit` the open counts as done and the opener is left to
// run. An empty path does nothing.
Status OpenLocalPath(const std::string& program, const std::string& path, Duration limit = kDesktopOpenLimit);

}  // namespace tavrel::platform
