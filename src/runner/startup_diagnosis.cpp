/*
 * Cleans up after a failed launch and turns what is left of it into one JSON receipt and one
 * error. finalizeFailedSession sets the order: cleanup, log scan, receipt, then the error, which
 * repeats the receipt's content and adds whether it was written. The scan runs from
 * summarizeStartupLog through scanLines and addLine to startupLifecycleEvents, all filling one
 * summary. Trouble with the removal, the scan or the receipt becomes a status word, so the
 * launch's own failure stays the cause that is reported.
 */
#include "runner/startup_diagnosis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "runner/ports.h"
#include "runtime/private_files.h"
#include "session/model.h"

namespace tavrel::runner {

namespace {

constexpr auto kCleanupBudget = std::chrono::seconds(30);
constexpr auto kClientExitWait = std::chrono::seconds(15);
constexpr size_t kReadBlock = 64 * 1024;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Looser than the native-pair-restart event, which needs the whole phrase "restarting native app
// and bridge". A line "[libre_run_app] restarting" therefore raises the count without adding an
// event.
bool reportsRestart(std::string_view line) {
  return contains(line, "[libre_run_app]") && contains(line, "restarting");
}

// Events are kept once each, while restartCount grows with every matching line: two equal restart
// lines give one event and a count of 2.
void addLine(startupLogSummary& summary, std::string_view line) {
  for (std::string& event : startupLifecycleEvents(line)) {
    if (std::find(summary.events.begin(), summary.events.end(), event) == summary.events.end()) {
      summary.events.push_back(std::move(event));
    }
  }
  if (reportsRestart(line)) ++summary.restartCount;
}

void addLineWithoutCR(startupLogSummary& summary, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  addLine(summary, line);
}

// Reads at most `limit` bytes line by line. False when a line outgrew the
// line limit or a read failed.
bool scanLines(countingReader& reader, int64_t limit, startupLogSummary& summary) {
  std::string pending;  // the line read so far, without its line feed
  std::string block(kReadBlock, '\0');
  int64_t left = limit;
  while (left > 0) {
    // Capping the request by what is left keeps the total within the limit even when the last
    // block is a partial one.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    Result<size_t> got = reader.Read(block.data(), want);
    if (!got.ok()) return false;
    if (*got == 0) break;
    left -= static_cast<int64_t>(*got);
    std::string_view data(block.data(), *got);
    while (!data.empty()) {
      size_t lf = data.find('\n');
      std::string_view piece = data.substr(0, lf);
      // Tested before anything is appended, so pending stays below the limit. With 262144 as the
      // limit, a line may hold 262143 bytes before its line feed, a carriage return included.
      if (pending.size() + piece.size() >= kStartupLogMaxLine) return false;
      if (lf == std::string_view::npos) {
        pending.append(piece);
        break;
      }
      // A line that lies whole within one block is examined in place; only a line spread over
      // several reads is copied into pending.
      if (pending.empty()) {
        addLineWithoutCR(summary, piece);
      } else {
        pending.append(piece);
        addLineWithoutCR(summary, pending);
        pending.clear();
      }
      data.remove_prefix(lf + 1);
    }
  }
  // The last line may lack a line feed, or may have been cut by the limit; what there is of it is
  // examined too.
  if (!pending.empty()) addLineWithoutCR(summary, pending);
  return true;
}

std::string removalOutcome(const CommandResult& removal) {
  if (removal.ExitCode == 0) return std::string(kContainerRemoved);
  if (containerAlreadyGone(removal.Stdout, removal.Stderr, removal.ExitCode)) {
    return std::string(kContainerAlreadyRemoved);
  }
  return std::string(kContainerCleanupFailed);
}

}  // namespace

TAVREL_JSON_WRITER(startupLogSummary,
    f("present", r.present, JsonAlways)("bytes", r.bytes)("scannedBytes", r.scannedBytes)
     ("scanTruncated", r.scanTruncated)("scanStatus", r.scanStatus, JsonAlways)("events", r.events)
     ("restartCount", r.restartCount))

Json ToJson(const startupFailureReceipt& r) {
  Json j = Json::object();
  j["schemaVersion"] = r.schemaVersion;
  j["recordedAt"] = FormatRFC3339Nano(r.recordedAt);
  j["provider"] = r.provider;
  j["stage"] = r.stage;
  j["elapsedMillis"] = r.elapsedMillis;
  j["processCleanup"] = r.processCleanup;
  j["containerCleanup"] = r.containerCleanup;
  j["log"] = ToJson(r.log);
  return j;
}

Result<size_t> countingReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    // Only successful reads add to the count, so after a failure count() still tells how far the
    // reading got.
    if (got >= 0) {
      count_ += got;
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) return ErrnoError();
  }
}

bool containerAlreadyGone(std::string_view stdOut, std::string_view stdErr, int exitCode) {
  if (exitCode == 0) return false;
  // Lower-casing lets one set of phrases match whatever case the engine prints, as in "Error:
  // Container Not Found".
  std::string text = ToLowerASCII(combinedOutput(stdOut, stdErr));
  return contains(text, "no such container") || contains(text, "no container with name") ||
         contains(text, "container does not exist") || contains(text, "container not found");
}

// The tests are independent and case-sensitive, and one line can pass several. "[libre_run_app]
// bootstrap failed with status 3; restarting native app and bridge" gives bootstrap-failed and
// then native-pair-restart.
std::vector<std::string> startupLifecycleEvents(std::string_view line) {
  std::vector<std::string> events;
  if (contains(line, "[agent_server] Listening on /tmp/session/app/app.sock")) {
    events.emplace_back("agent-socket-listening");
  }
  // The tag must open the untrimmed line, while white space at the end is ignored. The space in "
  // ready." keeps a line ending in "already." from matching.
  if (HasPrefix(line, "[agent_server] ") && HasSuffix(TrimSpace(line), " ready.")) {
    events.emplace_back("bootstrap-ready");
  }
  if (contains(line, "Libre bootstrap failed; requesting native-pair restart") ||
      (contains(line, "[libre_run_app] bootstrap failed with status") && contains(line, "restarting"))) {
    events.emplace_back("bootstrap-failed");
  }
  if (contains(line, "Libre bootstrap exceeded") && contains(line, "requesting native-pair restart")) {
    events.emplace_back("bootstrap-timeout");
  }
  if (contains(line, "[libre_run_app] bounded LibreOffice execution exceeded its limit")) {
    events.emplace_back("bounded-execution-timeout");
  }
  if (contains(line, "[libre_run_app]") && contains(line, "restarting native app and bridge")) {
    events.emplace_back("native-pair-restart");
  }
  if (contains(line, "[libre_run_app]") && contains(line, "restart limit") && contains(line, "reached")) {
    events.emplace_back("restart-limit-reached");
  }
  return events;
}

startupLogSummary summarizeStartupLog(const std::string& logPath) {
  startupLogSummary summary;
  // Set before the file is opened, so the early return below reports a log that is missing or
  // cannot be opened as unavailable and not present.
  summary.scanStatus = kScanUnavailable;
  UniqueFd fd(::open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return summary;
  summary.present = true;
  summary.bytes = st.st_size;
  // A log of exactly 1048576 bytes is not truncated; one byte more is.
  summary.scanTruncated = st.st_size > kStartupLogScanLimit;
  countingReader reader(fd.get());
  bool scanned = scanLines(reader, kStartupLogScanLimit, summary);
  summary.scannedBytes = reader.count();
  // A failed scan outranks truncation in the status word, though scanTruncated keeps its own
  // value. Events found before the failure stay in the summary.
  if (!scanned) {
    summary.scanStatus = kScanFailed;
  } else if (summary.scanTruncated) {
    summary.scanStatus = kScanTruncated;
  } else {
    summary.scanStatus = kScanComplete;
  }
  return summary;
}

std::string startupFailureReceiptPath(const std::string& logPath) {
  // Six raw digest bytes become the 12 hex digits of the name.
  std::string digest = Sha256Sum(logPath).substr(0, 6);
  return path::Join(path::Dir(logPath), "startup-failure-" + HexEncode(digest) + ".json");
}

std::string writeStartupFailureReceipt(const std::string& logPath, const startupFailureReceipt& receipt) {
  static const std::string failed = "failed";
  std::string data;
  try {
    data = DumpJson(ToJson(receipt), 2) + "\n";
  } catch (const std::exception&) {
    return failed;
  }
  // The temporary file is made in the receipt's own folder, so the final move stays within one
  // file system.
  std::string tmpl = path::Join(path::Dir(logPath), ".startup-failure-XXXXXX.tmp");
  // The 4 is the length of ".tmp", the suffix mkstemps must leave alone after the six X it
  // replaces.
  int raw = ::mkstemps(tmpl.data(), 4);
  if (raw < 0) return failed;
  ::fcntl(raw, F_SETFD, FD_CLOEXEC);
  UniqueFd fd(raw);
  // From here on the temporary file goes on every way out but the move.
  struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
      if (!keep) ::unlink(path.c_str());
    }
  } tmp{tmpl};
  // Permissions are settled while the file is still empty, before any of the receipt is written to
  // it.
  if (!securePrivateFile(tmp.path).ok()) return failed;
  // The data is synced before the move, so the receipt's name is not given to content that has yet
  // to reach the disk.
  if (!WriteAll(fd.get(), data) || ::fsync(fd.get()) != 0) return failed;
  // close can report a late write error, so its result counts. release() gives up ownership first,
  // or UniqueFd would close the same number again.
  if (::close(fd.release()) != 0) return failed;
  if (!replacePrivateFile(tmp.path, startupFailureReceiptPath(logPath)).ok()) return failed;
  // After the move the temporary name no longer belongs to this call, so the destructor must not
  // unlink it.
  tmp.keep = true;
  return "written";
}

FailedSessionCleanup endFailedSession(const std::shared_ptr<Process>& process,
                                      const CancelFunc& cancelProcess,
                                      const std::function<CommandResult(const Context&)>& removeContainer,
                                      Clock& clock) {
  auto [ctx, cancel] = WithTimeout(Background(), kCleanupBudget);
  ScopedCancel done(cancel);
  EndedSessionProcess ended =
      endSessionProcess(ctx, process, cancelProcess, kClientExitWait, removeContainer, clock);
  // The container's word comes first here. Both members are strings, so swapping them would still
  // compile.
  return FailedSessionCleanup{removalOutcome(ended.removal), ended.outcome};
}

Error finalizeFailedSession(std::string_view provider, std::string_view stage, const Error& failure,
                            const Time& startedAt, const std::string& logPath,
                            const std::shared_ptr<Process>& process, const CancelFunc& cancelProcess,
                            const std::function<CommandResult(const Context&)>& removeContainer,
                            Clock& clock) {
  // Cleanup runs before the clock is read and the log is scanned, so elapsedMillis includes the
  // time it took and the scan sees what was logged meanwhile.
  FailedSessionCleanup cleanup = endFailedSession(process, cancelProcess, removeContainer, clock);

  startupFailureReceipt receipt;
  receipt.recordedAt = clock.Now();
  receipt.provider = provider;
  receipt.stage = stage;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(receipt.recordedAt.Sub(startedAt));
  // A start later than now, as after a clock change, gives 0 and not a negative time.
  receipt.elapsedMillis = std::max<int64_t>(0, elapsed.count());
  receipt.processCleanup = cleanup.processCleanup;
  receipt.containerCleanup = cleanup.containerCleanup;
  receipt.log = summarizeStartupLog(logPath);
  std::string written = writeStartupFailureReceipt(logPath, receipt);

  session::RuntimeError diagnosed;
  // As also finds a RuntimeError that was wrapped. Its details are copied before "startupFailure"
  // is set, so the new diagnosis replaces an older entry of that name.
  const session::RuntimeError* own = failure.As<session::RuntimeError>();
  if (own != nullptr) diagnosed.Details = own->Details;
  Json startup = ToJson(receipt);
  // The error's copy drops the time and gains the write result; the file on disk has the time but
  // cannot hold the result of its own writing.
  startup.erase("recordedAt");
  startup["receipt"] = written;
  diagnosed.Details["startupFailure"] = std::move(startup);
  diagnosed.Message = own != nullptr && !own->Message.empty()
                          ? own->Message
                          : "workspace startup failed during " + std::string(stage);
  diagnosed.UserMessage = kStartupFailureUserMessage;
  // Comes after the general messages because it replaces both of them, whatever the stage or the
  // failure's own RuntimeError said.
  if (failure.As<noFreePagePort>() != nullptr) {
    // A retry cannot help a launch that found no page port free.
    diagnosed.Message = failure.message();
    diagnosed.UserMessage = kNoFreePagePortUserMessage;
  }
  // The text is taken before diagnosed is moved from; inside the call below the order of the two
  // arguments would not be fixed.
  std::string text = diagnosed.Error();
  return Error::WithPayload(std::move(text), std::move(diagnosed), failure);
}

}  // namespace tavrel::runner
