// Crash-report delivery: every crash file waiting in the data folder goes to
// Ravek's log endpoint as one log record, with personal paths taken out of
// its text, and is deleted once Ravek has it.
//
// raveklog (a component of its own) finds the log endpoint and builds and
// posts the records. This side is one crash-sending step, run by the
// usage-report loop after each usage send while usage reports are open.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "raveklog/raveklog.h"

namespace tavrel::telemetry {
class Client;
}


namespace tavrel::service {

// What the open usage reports hand the crash-sending step.
struct CrashSendInputs {
  const telemetry::Client* client = nullptr;  // the open usage client, or none
  std::string dataDir;
  std::string version;
  raveklog::HttpDoer ravekHTTP;  // 15-second limit, no redirects followed
};

// The crash sender's memory between steps. `mu` is never held across
// network or file work.
struct CrashSendState {
  std::mutex mu;
  std::optional<raveklog::Target> ravekLog;  // kept until a post fails
  std::string lastCrashError;                // "" after a success
  std::set<std::string> skipped;             // reports logged as unreadable
};

// The text of a crash report: a regular file, opened without following a
// link. Anything else is an error.
Result<std::string> readCrashReport(const std::string& path);

}  // namespace tavrel::service
