// The reporting room: usage reports and crash delivery, behind one object
// the service owns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentbridge/agentbridge.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/catalog.h"
#include "reporting/crash_delivery.h"
#include "reporting/usage_reports.h"
#include "runner/contract.h"
#include "session/model.h"
#include "settings/settings.h"
#include "telemetry/schema.h"

namespace tavrel::service {

// The usage reports and the crash sending of one service. The service owns
// it and hands it its clock and a way to read the settings in force.
class Reports {
 public:
  Reports(Clock* clock, std::function<settings::Settings()> settings);
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  // One crash-sending step of the usage-report loop: up to 20 waiting crash
  // reports are delivered in order; the first failure ends the step and the
  // rest wait for the next one. A report that is a link, not a regular file
  // or unreadable is skipped (logged once) and stays. Nothing reaches the
  // caller.
  void sendCrashReports(const Context& ctx, const CrashSendInputs& in);
  // Called once by the shell at window start; applies the settings' choice.
  // A second call only logs.
  void StartUsageReports(const UsageReportOptions& options);
  // Opens usage reports (welcome done, reports on) or ends them and erases
  // what was kept (reports off); nothing before StartUsageReports or while
  // the welcome is not done.
  void applyAnalyticsChoice(const settings::Settings& s);
  // At quit: ends the send loop, waiting at most kUsageQuitWait within
  // `ctx`, then sends once more when the loop ended in time.
  void stopUsageReports(const Context& ctx);
  std::shared_ptr<telemetry::Client> usageClient() const;

  // The recorders; each does nothing while usage reports are closed and
  // never fails its caller.
  void recordUsage(std::string_view name, const telemetry::Values& fields);
  // True exactly once per mark and usage folder; false while closed.
  bool markFirstUsage(std::string_view mark);
  void recordUpdateStep(std::string_view step, const Error& err, std::string_view version);
  // Records one runtime setup begun at `start`.
  void reportRuntimeSetup(const Context& ctx, SteadyTime start, const runner::RuntimeSetupResult& result);
  void reportAppDownload(const Context& ctx, SteadyTime start, bool update, const catalog::Capsule& capsule,
                         const runner::PullResult& result);
  // After every start request (also a claimed start ahead): `started` is
  // the started session, none on failure; `requestedCapsuleID` is the
  // request's capsule, which may be empty.
  void reportSessionStart(const Context& ctx, const Error& err, Duration elapsed,
                          const std::string& requestedCapsuleID, const session::Handle* started);
  // After the one stop of a registered session; `how` is "closed" or
  // "tavrel_quit", `saving` whether the stop asked the app to save.
  void reportSessionEnd(std::string_view how, bool saving, const session::Handle& handle,
                        const runner::WarnedStopResult& result);
  // A crash report of source "data_loss" for a close that lost work.
  void recordDataLoss(const std::string& capsuleID, std::string_view how, const runner::WarnedStopResult& result);
  // Compares the AI bridge's statistics before and after one request.
  void recordAIRequest(const agentbridge::ModelRequestStats& previous,
                       const agentbridge::ModelRequestStats& current);

 private:
  // Delivers one report of that text and deletes it (also when Ravek
  // refuses it as malformed). Any other failed post drops the cached target.
  Status sendCrashReport(const Context& ctx, const std::string& reportPath, const std::string& text,
                         const raveklog::Target& target, const raveklog::HttpDoer& client, const std::string& home,
                         const std::string& version, const std::string& installID);
  void noteSkippedCrashReport(const std::string& path, const Error& err);
  // The cached log target, fetched from the settings' Kovaro bootstrap
  // when there is none.
  Result<raveklog::Target> ravekLogTarget(const Context& ctx, const raveklog::HttpDoer& client);
  // Logs the step's outcome when its text changed since the last step.
  void noteCrashSend(const Error& err);
  void openUsageReports(const settings::Settings& s);
  void endUsageReports();
  void sendUsageEvery(const Context& life, const Context& stop, const std::shared_ptr<telemetry::Client>& client);
  void sendUsage(const Context& ctx, const std::shared_ptr<telemetry::Client>& client);

  Clock* const clock_;
  const std::function<settings::Settings()> settings_;
  CrashSendState crashSend_;
  // Last of all, so that its loops end before anything they use goes.
  UsageReports usage_;
};

}  // namespace tavrel::service
