/*
 * Runs one crash-sending step: it lists the waiting files, gets the log target, then reads, posts
 * and deletes them one by one. A file that cannot be read is passed over, while a failed post or
 * delete ends the step. The cached target, the skipped paths and the last error text live in
 * `crashSend_` under its mutex, which is released before network or file work begins.
 */
#include "reporting/crash_delivery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "crashreport/crashreport.h"
#include "reporting/reports.h"
#include "telemetry/client.h"

namespace tavrel::service {

namespace {

// Reports delivered in one step at most.
constexpr size_t kCrashReportsPerStep = 20;
// The most of a report file that is read: written reports hold at most
// 64 KiB, and a crash output kept from an earlier run may be longer.
constexpr size_t kMaxCrashReadBytes = 4 << 20;

std::string userHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

void Reports::sendCrashReports(const Context& ctx, const CrashSendInputs& in) {
  if (in.client == nullptr || settings_().UsageReportsOff) return;
  auto pending = crashreport::Pending(in.dataDir);
  // An empty list counts as a success and returns before the target is looked up, so a step with
  // nothing to send makes no request.
  if (!pending) return noteCrashSend(pending.error());
  if (pending->empty()) return noteCrashSend(Error());
  auto target = ravekLogTarget(ctx, in.ravekHTTP);
  if (!target) return noteCrashSend(target.error());
  const std::string home = userHome();
  const std::string installID = in.client->InstallID();
  size_t sent = 0;
  for (const std::string& path : *pending) {
    // Skipped files do not count: with 2 unreadable and 25 readable files, the step still delivers
    // 20.
    if (sent == kCrashReportsPerStep) break;
    // A report that cannot be read as a file of its own is left where it
    // is and does not hold up the ones after it.
    auto text = readCrashReport(path);
    if (!text) {
      noteSkippedCrashReport(path, text.error());
      continue;
    }
    Status st = sendCrashReport(ctx, path, *text, *target, in.ravekHTTP, home, in.version, installID);
    if (!st) return noteCrashSend(st.error());
    ++sent;
  }
  noteCrashSend(Error());
}

Result<std::string> readCrashReport(const std::string& path) {
  // O_NOFOLLOW: a link is refused, so its target is never read.
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "read {}", path);
  // The check is made on the open descriptor, so it holds for the very file that is read, even if
  // the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  std::string text;
  Status read = ReadFdTo(fd.get(), [&](std::string_view chunk) -> Status {
    text.append(chunk);
    // Tested after the append, so exactly 4194304 bytes pass and one more fails.
    if (text.size() > kMaxCrashReadBytes) return Errorf("it is larger than {} bytes", kMaxCrashReadBytes);
    return OK();
  });
  if (!read) return Wrapf(read.error(), "read {}", path);
  return text;
}

void Reports::noteSkippedCrashReport(const std::string& path, const Error& err) {
  {
    std::lock_guard lock(crashSend_.mu);
    // `second` is false when the path is already in the set, so later steps skip it silently.
    if (!crashSend_.skipped.insert(path).second) return;
  }
  Logf("usage reports: crash report {} is skipped, since it cannot be read as a file: {}", path, err.message());
}

Status Reports::sendCrashReport(const Context& ctx, const std::string& reportPath, const std::string& text,
                                const raveklog::Target& target, const raveklog::HttpDoer& client,
                                const std::string& home, const std::string& version, const std::string& installID) {
  auto crashedAt = crashreport::CrashedAt(reportPath);
  const std::map<std::string, std::string> details = {
      {"arch", "amd64"},
      {"installId", installID},
      {"os", "windows"},
      {"sentByVersion", version},
      {"source", crashreport::Source(reportPath)},
  };
  TAVREL_ASSIGN_OR_RETURN(raveklog::Record record,
                          raveklog::CrashRecord(target.Service, text, crashedAt ? *crashedAt : Time::Now(),
                                                details, home));
  if (Status st = raveklog::Send(ctx, client, target, {record}); !st) {
    // A malformed record would be refused again at every step, so it falls through to the delete.
    // Other failures keep the file and drop the target, which makes the next step read the
    // bootstrap again.
    if (!Is(st.error(), raveklog::ErrMalformedRecord())) {
      std::lock_guard lock(crashSend_.mu);
      crashSend_.ravekLog.reset();
      return st;
    }
    Logf("usage reports: Ravek refused crash report {}, so it is deleted: {}", reportPath, st.error().message());
  }
  // A failed delete ends the step like a failed post, but keeps the cached target.
  return crashreport::Discard(reportPath);
}

Result<raveklog::Target> Reports::ravekLogTarget(const Context& ctx, const raveklog::HttpDoer& client) {
  {
    std::lock_guard lock(crashSend_.mu);
    if (crashSend_.ravekLog) return *crashSend_.ravekLog;
  }
  // An address of blanks alone counts as none.
  std::string address = TrimSpace(settings_().KovaroBootstrapURL);
  if (address.empty()) return Error("no Kovaro bootstrap is configured, so crash reports wait");
  TAVREL_ASSIGN_OR_RETURN(raveklog::Target target, raveklog::FetchTarget(ctx, client, address));
  std::lock_guard lock(crashSend_.mu);
  crashSend_.ravekLog = target;
  return target;
}

void Reports::noteCrashSend(const Error& err) {
  // Success is the empty text, which is also the initial value, so a first success logs nothing.
  std::string text = err ? err.message() : "";
  {
    std::lock_guard lock(crashSend_.mu);
    if (text == crashSend_.lastCrashError) return;
    crashSend_.lastCrashError = text;
  }
  if (err) {
    Logf("usage reports: crash reports not sent yet, kept for later: {}", text);
  } else {
    LogLine("usage reports: crash reports sending again");
  }
}

}  // namespace tavrel::service
