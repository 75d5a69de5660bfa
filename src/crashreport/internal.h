// Helpers shared by the crash files and the native reports, and seen by
// the tests.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace tavrel::crashreport::internal {

// The marker of the last look at the operating system's reports.
inline constexpr std::string_view kNativeMarkerName = "native-checked-at";
// The running process's crash output.
inline constexpr std::string_view kCurrentName = "current.txt";

// The 16-character UTC stamp of crash file names: 20250102T030405Z.
std::string FileStamp(Time t);

// Makes the crash folder (mode 0700) and returns it.
Result<std::string> MakeCrashDir(const std::string& dataDir);

// The modification time of a stat result.
Time ModTime(const struct stat& st);

// What the native collection reads and notes.
Result<Time> ReadNativeMarker(const std::string& path);
Status WriteNativeMarker(const std::string& path, Time t);

struct NativeReport {
  std::string path;
  Time modified;
};
// The report folders, in the order they are searched.
std::vector<std::string> WERDirs();
// The executable's reports changed after `since`, oldest first.
std::vector<NativeReport> NativeCrashReports(std::string_view exeName, Time since);
// The summary of one report file (UTF-16 LE with its mark, or bytes).
Result<std::string> ReadNativeReport(const std::string& path);

// The summary of a report's bytes: UTF-16 LE after its byte-order mark,
// else the bytes as they are.
std::string SummarizeWERBytes(std::string_view data);

// Most bytes read of one report.
inline constexpr size_t kMaxNativeReportBytes = 4 * 1024 * 1024;

}  // namespace tavrel::crashreport::internal
