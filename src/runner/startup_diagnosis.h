// What a launch does when it fails after its container was started: it
// ends the session's container and engine client, scans the beginning of
// the session's log for the app's lifecycle markers, leaves a private JSON
// receipt beside the log, and reports one RuntimeError whose details carry
// the diagnosis. Nothing here can fail the diagnosis itself: every problem
// along the way shows only as a word in the details.
//
// Also here: containerAlreadyGone, by which every removal of a session's
// containers counts a container that no longer exists as removed.
#pragma once

#include "runner/rooms.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runtime/commands.h"

namespace tavrel::runner {

// Where a launch failed.
inline constexpr std::string_view kStageStartupHealth = "startup-health";
inline constexpr std::string_view kStageSessionProxy = "session-proxy";
inline constexpr std::string_view kStageAgentHealth = "agent-health";

// What became of the session's container.
inline constexpr std::string_view kContainerRemoved = "removed";
inline constexpr std::string_view kContainerAlreadyRemoved = "already-removed";
inline constexpr std::string_view kContainerCleanupFailed = "failed";

// The scan of a session log.
inline constexpr std::string_view kScanUnavailable = "unavailable";
inline constexpr std::string_view kScanComplete = "complete";
inline constexpr std::string_view kScanTruncated = "truncated";
inline constexpr std::string_view kScanFailed = "scan-failed";

// Only this much of a log is scanned, and no line may be longer than
// kStartupLogMaxLine bytes.
inline constexpr int64_t kStartupLogScanLimit = 1048576;
inline constexpr size_t kStartupLogMaxLine = 262144;

inline constexpr std::string_view kStartupFailureUserMessage =
    "Workspace could not finish starting. Retry, or export Support Diagnostics if it happens again.";

struct startupLogSummary {
  bool present = false;
  int64_t bytes = 0;
  int64_t scannedBytes = 0;
  bool scanTruncated = false;
  std::string scanStatus;
  std::vector<std::string> events;  // each once, in order of first appearance
  int64_t restartCount = 0;
};

struct startupFailureReceipt {
  int64_t schemaVersion = 1;
  Time recordedAt;
  std::string provider;
  std::string stage;
  int64_t elapsedMillis = 0;
  std::string processCleanup;    // endSessionProcess's outcome word
  std::string containerCleanup;  // removed, already-removed or failed
  startupLogSummary log;
};

// Zero counts, a false truncation flag and no events are left out.
Json ToJson(const startupLogSummary& s);
// Keys in the order of the record; recordedAt in UTC with its fraction's
// trailing zeros dropped.
Json ToJson(const startupFailureReceipt& r);

// Reads through a file descriptor it does not own, counting the bytes
// every read returns.
class countingReader {
 public:
  explicit countingReader(int fd) : fd_(fd) {}
  // Up to `n` bytes into `buf`; 0 at the end of the input. EINTR is
  // retried; another failure is an error.
  Result<size_t> Read(char* buf, size_t n);
  int64_t count() const { return count_; }

 private:
  int fd_;
  int64_t count_ = 0;
};

// Ends the failed session's container and engine client, examines its
// log, writes the receipt and returns the RuntimeError to report: the
// failure's own RuntimeError message (else "workspace startup failed
// during <stage>"), the fixed user message above, the failure's details
// plus "startupFailure". The failure stays in the returned error's chain.
// `removeContainer` is required; `process` and `cancelProcess` may be
// empty.
Error finalizeFailedSession(std::string_view provider, std::string_view stage, const Error& failure,
                            const Time& startedAt, const std::string& logPath,
                            const std::shared_ptr<Process>& process, const CancelFunc& cancelProcess,
                            const std::function<CommandResult(const Context&)>& removeContainer,
                            Clock& clock = RealClock());

struct FailedSessionCleanup {
  std::string containerCleanup;
  std::string processCleanup;
};

// Removes the container and ends the client on a context of its own
// (30 seconds, whatever became of the launch's), giving the client 15
// seconds on `clock` to exit by itself.
FailedSessionCleanup endFailedSession(const std::shared_ptr<Process>& process,
                                      const CancelFunc& cancelProcess,
                                      const std::function<CommandResult(const Context&)>& removeContainer,
                                      Clock& clock = RealClock());

// True when a removal that did not exit with 0 says the container is gone.
bool containerAlreadyGone(std::string_view stdOut, std::string_view stdErr, int exitCode);

// Scans the first kStartupLogScanLimit bytes of the log. Never fails.
startupLogSummary summarizeStartupLog(const std::string& logPath);

// The lifecycle events one log line reports, in the markers' order.
std::vector<std::string> startupLifecycleEvents(std::string_view line);

// The receipt's path: "startup-failure-" and 12 hex digits of the log
// path's SHA-256 in the log's folder, so one log always has one receipt.
std::string startupFailureReceiptPath(const std::string& logPath);

// Writes the receipt as a private file; "written" or "failed".
std::string writeStartupFailureReceipt(const std::string& logPath, const startupFailureReceipt& receipt);

}  // namespace tavrel::runner
