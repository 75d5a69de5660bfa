// Crash files: the crash reports that wait in the data folder's "crashes"
// folder until the service sends them to the maker's backend.
//
// The folder holds "current.txt" (the running process's crash output,
// empty unless it crashed), the crash files "crash-<stamp>[-<source>][-<n>].txt"
// (stamp: UTC as 20250102T030405Z) and "native-checked-at", the time the
// operating system's crash reports were last looked at.
//
// Nothing is kept in memory between calls; every call may run on any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrel::platform {
class CrashHooks;
}

namespace tavrel::crashreport {

// The source that Source() gives a kept crash output of the process
// itself, whose file name names no source.
inline constexpr std::string_view kProcessSource = "process";

// The sources Tavrel's callers record under.
inline constexpr std::string_view kNativeSource = "native";
inline constexpr std::string_view kWindowSource = "window";
inline constexpr std::string_view kDataLossSource = "data_loss";

// A recorded report holds at most this many bytes of text.
inline constexpr size_t kMaxReportBytes = 65536;

// The crash folder of a data folder.
std::string Dir(const std::string& dataDir);

// Keeps the crash output of the run before as a crash file (when that run
// crashed), makes "current.txt" the process's crash output from now on and
// returns the waiting crash files. The overload takes the hooks to use.
Result<std::vector<std::string>> Install(const std::string& dataDir);
Result<std::vector<std::string>> Install(const std::string& dataDir, platform::CrashHooks& hooks);

// The waiting crash files, oldest first (a missing folder has none).
Result<std::vector<std::string>> Pending(const std::string& dataDir);

// Records a report under `source`, dated `crashedAt`; the text is cut after
// kMaxReportBytes bytes. Returns the new file's path.
Result<std::string> Record(const std::string& dataDir, std::string_view source,
                           std::string_view text, Time crashedAt);

// The source of a crash file (kProcessSource when its name names none).
std::string Source(std::string_view path);

// The crash time in a crash file's name.
Result<Time> CrashedAt(std::string_view path);

// Deletes one crash file; one already gone is no error.
Status Discard(const std::string& path);

// Deletes every waiting crash file and the native-report marker; leaves
// "current.txt" alone.
Status DiscardAll(const std::string& dataDir);

// The outcome of CollectNative: the number recorded counts also when the
// collection failed part way.
struct NativeCollection {
  int recorded = 0;
  Error error;
};

// Records a summary of every Windows Error Reporting report of the
// executable `exeName` filed since the last collection (the newest 20 at
// most) as a crash file with source "native", then notes `now` as the time
// of this collection. The first collection only notes the time.
NativeCollection CollectNative(const std::string& dataDir, std::string_view exeName, Time now);

// The short summary of a Windows Error Reporting report's text: the event,
// a fixed set of signature fields and the Windows version. Exposed for
// tests and tools.
std::string SummarizeWER(std::string_view reportText);

}  // namespace tavrel::crashreport
