// Usage reports: whether the usage-event client is open for this run (only
// after the welcome was answered, never while the user turned reports off),
// the background loop that sends queued events and waiting crash reports
// every five minutes, its bounded stop at quit, and the recorders that turn
// what happened (program start, runtime setup, package download, session
// start and end, update steps, AI requests) into short coded events.
//
// No recorder ever fails its caller: a refused event is logged and dropped.
// Turning usage reports off erases the usage folder and every waiting crash
// report.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentbridge/agentbridge.h"
#include "base/context.h"
#include "base/error.h"
#include "releasecatalog/worker_client.h"
#include "runner/contract.h"
#include "session/model.h"
#include "telemetry/schema.h"

namespace tavrel::telemetry {
class Client;
}

namespace tavrel::service {

// One pass of the send loop every so often.
inline constexpr Duration kUsageSendEvery = std::chrono::seconds(300);
// How long the quit waits for the send loop.
inline constexpr Duration kUsageQuitWait = std::chrono::seconds(3);
// The limit of every request to Ravek and its bootstrap.
inline constexpr Duration kRavekTimeout = std::chrono::seconds(15);

// What the desktop shell hands usage reports at start.
struct UsageReportOptions {
  std::string DataDir;  // the folder of the settings file
  std::string Version;  // this build's version
  std::string Process;  // the running executable's base name; may be empty
};

// The usage-report state of one service. `choice` is taken before `mu` and
// never after it; `mu` is never held across file or network work.
struct UsageReports {
  UsageReports() = default;
  UsageReports(const UsageReports&) = delete;
  UsageReports& operator=(const UsageReports&) = delete;
  // Ends every loop still running and waits for it, so that none outlives
  // the service it reports for.
  ~UsageReports();

  std::mutex choice;
  mutable std::mutex mu;
  bool started = false;                       // mu
  std::shared_ptr<telemetry::Client> client;  // mu; none while closed
  CancelFunc stop;                            // mu; ends the open loop
  Context done;                               // mu; ends when that loop has ended
  std::string lastFlushError;                 // mu
  std::string dataDir, version, process;      // mu
  releasecatalog::HttpDoer ravekHTTP;         // mu
  // Ends the sends of every loop; only the destructor uses it.
  Context life;
  CancelFunc endLife;
  // Every loop started, with the signal that it has ended; ended ones are
  // joined at the next opening.
  struct Loop {
    Context done;
    std::thread thread;
  };
  std::vector<Loop> loops;  // mu
};

// ---- Field rules shared by the recorders ----

// The text when it is a usage code, else "other".
std::string codeOrOther(std::string_view text);
// Sets "app" only for an id that is a usage code.
void putApp(telemetry::Values& fields, std::string_view capsuleID);
// The "stage" of a failed setup from its diagnostics' step.
std::string setupStepStage(std::string_view step);
// The "stage" of a setup stopped at a host requirement.
std::string requirementStage(std::string_view requirement);
int64_t wholeSeconds(Duration d);
int64_t wholeMinutes(Duration d);

// ---- Event fields (none: nothing to record) ----

telemetry::Values updateStepUsage(std::string_view step, const Error& err, std::string_view version);
// Nothing for a successful setup that found the runtime already running.
std::optional<telemetry::Values> runtimeSetupUsage(const runner::RuntimeSetupResult& result, bool ctxEnded,
                                                   Duration elapsed);
// Comparing the model-request statistics before and after one request.
std::optional<telemetry::Values> aiRequestUsage(const agentbridge::ModelRequestStats& previous,
                                                const agentbridge::ModelRequestStats& current);
// The text of a data-loss crash report.
std::string dataLossReport(std::string_view capsuleID, std::string_view how,
                           const runner::WarnedStopResult& result);

}  // namespace tavrel::service
