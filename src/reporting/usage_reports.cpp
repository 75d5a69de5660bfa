/*
 * Opens, feeds, sends and ends usage reports. Opening publishes a telemetry client and starts a
 * thread that flushes it, runs a crash-sending step and sleeps until the next round or a stop. The
 * recorders turn results into small field sets and hand them to the published client, if there is
 * one. State shared between threads sits in `usage_` under `mu`, which is released before sending,
 * erasing or joining; `choice` keeps one opening or ending from overlapping another.
 */
#include "reporting/usage_reports.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

#include "appupdate/appupdate.h"
#include "base/log.h"
#include "base/thread.h"
#include "crashreport/crashreport.h"
#include "runtime/host_facts.h"
#include "reporting/reports.h"
#include "telemetry/client.h"

namespace tavrel::service {

Reports::Reports(Clock* clock, std::function<settings::Settings()> settings)
    : clock_(clock), settings_(std::move(settings)) {}

// Cancelling `life` cuts short a send under way, and `stop` ends the sleep between rounds. The
// threads are joined after `mu` is released, because the loop takes `mu` itself and could
// otherwise never finish.
UsageReports::~UsageReports() {
  std::vector<Loop> running;
  {
    std::lock_guard lock(mu);
    if (stop) stop();
    if (endLife) endLife();
    running = std::move(loops);
  }
  for (Loop& loop : running) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

// ---- Field rules ----

std::string codeOrOther(std::string_view text) {
  // Text that is no valid code becomes the fixed word "other", so free text does not get into a
  // report through here.
  return telemetry::ValidCode(text) ? std::string(text) : "other";
}

void putApp(telemetry::Values& fields, std::string_view capsuleID) {
  // An invalid or empty ID leaves the field out altogether, unlike `codeOrOther`, which would
  // write "other".
  if (telemetry::ValidCode(capsuleID)) fields["app"] = std::string(capsuleID);
}

// An empty step, which is what a result without a "stage" diagnostic gives, also ends up as
// "other".
std::string setupStepStage(std::string_view step) {
  if (step == "disk-space") return "disk_short";
  if (step == "machine-image") return "disk_download";
  if (step == "machine-start") return "machine_start";
  return "other";
}

std::string requirementStage(std::string_view requirement) {
  if (requirement == runner::kRequirementWSLDisabled || requirement == runner::kRequirementWSLOutdated ||
      requirement == runner::kRequirementRestartPending) {
    return "wsl_off";
  }
  if (requirement == runner::kRequirementVirtualizationDisabled) return "virtualization_off";
  if (requirement == runner::kRequirementRosettaMissing) return "rosetta";
  if (requirement == runner::kRequirementWindowsUpdate) return "windows_update";
  if (requirement == runner::kRequirementWindowsOnARM) return "windows_on_arm";
  return "other";
}

int64_t wholeSeconds(Duration d) {
  // Fractions are cut off and negative spans become zero: 89.9 s gives 89, and -3 s gives 0.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

int64_t wholeMinutes(Duration d) {
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

telemetry::Values updateStepUsage(std::string_view step, const Error& err, std::string_view version) {
  telemetry::Values fields{{"step", std::string(step)}, {"outcome", std::string(err ? "failed" : "ok")}};
  if (telemetry::ValidVersion(version)) fields["to_version"] = std::string(version);
  return fields;
}

std::optional<telemetry::Values> runtimeSetupUsage(const runner::RuntimeSetupResult& result, bool ctxEnded,
                                                   Duration elapsed) {
  // A success that did not start the runtime is no setup, so nothing is recorded for it.
  if (result.Success && !result.StartedRuntime()) return std::nullopt;
  std::string outcome, stage;
  if (result.Success) {
    outcome = "ready";
    // Must come before the general requirement case, which would report a pending restart as
    // "needs_user". Its stage is still "wsl_off".
    stage = "none";
  } else if (result.Requirement == runner::kRequirementRestartPending) {
    outcome = "restart_needed";
    stage = requirementStage(result.Requirement);
  } else if (!result.Requirement.empty()) {
    outcome = "needs_user";
    stage = requirementStage(result.Requirement);
  } else {
    // An ended context matters only here: a success or a named requirement keeps its own outcome
    // even if the caller gave up meanwhile.
    outcome = ctxEnded ? "cancelled" : "failed";
    auto it = result.Diagnostics.find("stage");
    stage = setupStepStage(it == result.Diagnostics.end() ? "" : it->second);
  }
  return telemetry::Values{{"outcome", outcome}, {"stage", stage}, {"duration_s", wholeSeconds(elapsed)}};
}

std::optional<telemetry::Values> aiRequestUsage(const agentbridge::ModelRequestStats& previous,
                                                const agentbridge::ModelRequestStats& current) {
  // Compares counters, and the first that grew decides, in the order succeeded, refused, failed.
  // If succeeded goes from 5 to 6 and failed from 2 to 3, the result is "ok". No growth gives no
  // event.
  if (current.succeeded > previous.succeeded) return telemetry::Values{{"outcome", std::string("ok")}};
  if (current.refused > previous.refused) {
    telemetry::Values fields{{"outcome", std::string("refused")}};
    if (current.lastRefusal && telemetry::ValidCode(current.lastRefusal->code)) {
      fields["reason"] = current.lastRefusal->code;
    }
    return fields;
  }
  if (current.failed > previous.failed) return telemetry::Values{{"outcome", std::string("error")}};
  return std::nullopt;
}

// Of the errors only their number is written, not their text. The open document appears as
// "status/reason", or as "none" when the result has no live document.
std::string dataLossReport(std::string_view capsuleID, std::string_view how, const runner::WarnedStopResult& r) {
  std::string document = "none";
  if (r.LiveDocument) document = codeOrOther(r.LiveDocument->Status) + "/" + codeOrOther(r.LiveDocument->Reason);
  return fmt::format(
      "Tavrel's close did not keep the unsaved work in {} ({})\noutcome: {}\nsaved: {}\nended: {}\n"
      "open document: {}\nerrors: {}\n",
      codeOrOther(capsuleID), how, codeOrOther(r.Outcome), r.Saved, r.Ended, document, r.Errors.size());
}

// ---- Opening and ending ----

void Reports::StartUsageReports(const UsageReportOptions& options) {
  {
    // The lock ends with this block because `applyAnalyticsChoice` takes the same mutex. `life` is
    // made once here and shared by every loop opened later; turning reports off cancels a loop's
    // own `stop` and leaves `life` usable for the next opening.
    std::lock_guard lock(usage_.mu);
    if (usage_.started) {
      LogLine("usage reports: already started for this run");
      return;
    }
    usage_.started = true;
    usage_.dataDir = options.DataDir;
    usage_.version = options.Version;
    usage_.process = options.Process;
    usage_.ravekHTTP = appupdate::NewHttpClient(kRavekTimeout);
    auto [life, endLife] = WithCancel(Background());
    usage_.life = life;
    usage_.endLife = endLife;
  }
  applyAnalyticsChoice(settings_());
}

void Reports::applyAnalyticsChoice(const settings::Settings& s) {
  // Held for the whole opening or ending, so two settings changes in quick succession are applied
  // one after the other. `mu` could not serve for this, since both paths take it themselves.
  std::lock_guard choice(usage_.choice);
  {
    std::lock_guard lock(usage_.mu);
    if (!usage_.started) return;
  }
  if (!s.WelcomeDone) return;
  if (s.UsageReportsOff) {
    endUsageReports();
  } else {
    openUsageReports(s);
  }
}

std::shared_ptr<telemetry::Client> Reports::usageClient() const {
  std::lock_guard lock(usage_.mu);
  return usage_.client;
}

void Reports::openUsageReports(const settings::Settings& s) {
  std::string dataDir, version, process;
  {
    std::lock_guard lock(usage_.mu);
    // Settings may be applied again while reports are open; the existing client and its loop then
    // stay as they are.
    if (usage_.client) return;
    dataDir = usage_.dataDir;
    version = usage_.version;
    process = usage_.process;
  }
  auto schema = telemetry::LoadSchema();
  if (!schema) {
    Logf("usage reports: off for this run: {}", schema.error().message());
    return;
  }
  const runtime::HostFacts facts = runtime::ReadHostFacts();
  const auto context = telemetry::HostContext(*schema, version, "windows", "amd64", facts.OSVersion,
                                              facts.MemoryBytes, facts.FreeDiskBytes, false, false);
  auto opened = telemetry::Open(dataDir, s.TavrelWorkerURL, context);
  if (!opened) {
    Logf("usage reports: off for this run: {}", opened.error().message());
    return;
  }
  std::shared_ptr<telemetry::Client> client = std::move(*opened);
  // Done before the loop starts, so that reports collected from earlier runs are already waiting
  // at its first crash-sending step.
  if (!process.empty()) {
    crashreport::NativeCollection native = crashreport::CollectNative(dataDir, process, clock_->Now());
    if (native.error) Logf("usage reports: the OS's crash reports could not be read: {}", native.error.message());
    if (native.recorded > 0) Logf("usage reports: kept {} OS crash reports from earlier runs", native.recorded);
  }
  // Two signals in opposite directions: `stop` asks the loop to end, and `done` tells others that
  // it has ended.
  auto [stopCtx, stop] = WithCancel(Background());
  auto [done, closeDone] = WithCancel(Background());
  Context life;
  {
    // The client has to be published before the launch events below, because `recordUsage` looks
    // it up here and drops events when there is none.
    std::lock_guard lock(usage_.mu);
    usage_.client = client;
    usage_.stop = stop;
    usage_.done = done;
    life = usage_.life;
  }
  recordUsage("app_launch", {{"first", client->FirstRun()}});
  // An empty previous version is no update. Going from "1.4.1" to "1.4.2" records a first launch,
  // and starting "1.4.2" again does not.
  if (const std::string& previous = client->PreviousVersion(); !previous.empty() && previous != version) {
    recordUpdateStep("first_launch", Error(), version);
  }
  try {
    // The thread keeps its own share of the client, so it stays valid for a pass still running
    // after `endUsageReports` lets go of it.
    std::thread loop = StartThread([this, client, stopCtx = stopCtx, closeDone = closeDone, life] {
      // Signals `done` on whichever way the loop is left, which `stopUsageReports` and the
      // clearing of old loops rely on.
      ScopedCancel closeOnExit(closeDone);
      sendUsageEvery(life, stopCtx, client);
    });
    std::vector<UsageReports::Loop> ended;
    {
      std::lock_guard lock(usage_.mu);
      // Turning reports off does not join the old thread, so loops pile up until the next opening
      // collects the finished ones. Running loops move to the front and stay; the finished are
      // joined outside the lock. Destroying a joinable std::thread would terminate the process.
      auto finished = std::stable_partition(usage_.loops.begin(), usage_.loops.end(),
                                            [](const UsageReports::Loop& l) { return !l.done.Done(); });
      std::move(finished, usage_.loops.end(), std::back_inserter(ended));
      usage_.loops.erase(finished, usage_.loops.end());
      usage_.loops.push_back({done, std::move(loop)});
    }
    for (UsageReports::Loop& l : ended) l.thread.join();
  } catch (const std::system_error& e) {
    // Without a thread nobody else would signal `done`, and quitting would wait out its whole
    // limit. The client stays published, so events are still recorded.
    closeDone();
    Logf("usage reports: the send loop could not start: {}", e.what());
  }
}

void Reports::endUsageReports() {
  std::shared_ptr<telemetry::Client> client;
  CancelFunc stop;
  std::string dataDir;
  {
    std::lock_guard lock(usage_.mu);
    // Taking the client away first makes recorders do nothing and makes the loop's own check fail
    // before its next crash-sending step. The cleared `stop` makes a later `stopUsageReports`
    // return at once.
    client = std::move(usage_.client);
    stop = std::move(usage_.stop);
    usage_.client.reset();
    usage_.stop = nullptr;
    usage_.done = Context();
    dataDir = usage_.dataDir;
  }
  if (stop) stop();
  if (dataDir.empty()) {
    LogLine("usage reports: no data folder, so there is nothing kept to delete");
    return;
  }
  // With no open client, as when reports were already off at launch, the folder is erased by its
  // path instead.
  Status erased = client ? client->Erase() : telemetry::Erase(dataDir);
  if (!erased) Logf("usage reports: the usage folder could not be deleted: {}", erased.error().message());
  if (Status st = crashreport::DiscardAll(dataDir); !st) {
    Logf("usage reports: the crash reports could not be deleted: {}", st.error().message());
  }
}

// ---- Sending ----

void Reports::sendUsageEvery(const Context& life, const Context& stop,
                             const std::shared_ptr<telemetry::Client>& client) {
  // Sends run under `life` and the pause under `stop`, so a stop wakes a sleeping loop but lets a
  // send under way finish. The first round runs at once, without a pause before it.
  for (;;) {
    sendUsage(life, client);
    CrashSendInputs in;
    {
      // Copied under the lock, so the sends that follow need not hold it. The bare client pointer
      // stays valid through the caller's shared pointer.
      std::lock_guard lock(usage_.mu);
      in = CrashSendInputs{client.get(), usage_.dataDir, usage_.version, usage_.ravekHTTP};
    }
    // A pass whose reports were turned off meanwhile sends no crash reports.
    if (usageClient() == client) sendCrashReports(life, in);
    if (stop.Done() || !clock_->Sleep(stop, kUsageSendEvery)) return;
  }
}

void Reports::sendUsage(const Context& ctx, const std::shared_ptr<telemetry::Client>& client) {
  if (!client) return;
  Status st = client->Flush(ctx);
  std::string text = st ? "" : st.error().message();
  std::string before;
  {
    std::lock_guard lock(usage_.mu);
    // Swaps in the new text and compares it with the old one, so an outage that lasts many rounds
    // with the same message is logged once, as is its end.
    before = std::exchange(usage_.lastFlushError, text);
  }
  if (text == before) return;
  if (!st) {
    Logf("usage reports: not sent yet, kept for later: {}", text);
  } else {
    LogLine("usage reports: sending again");
  }
}

void Reports::stopUsageReports(const Context& ctx) {
  CancelFunc stop;
  Context done;
  std::shared_ptr<telemetry::Client> client;
  {
    std::lock_guard lock(usage_.mu);
    // Taking `stop` out makes a second call return at once, as it does when reports were never
    // opened.
    stop = std::move(usage_.stop);
    usage_.stop = nullptr;
    done = usage_.done;
    client = usage_.client;
  }
  if (!stop) return;
  auto [limit, cancelLimit] = WithTimeout(ctx, kUsageQuitWait);
  ScopedCancel releaseLimit(cancelLimit);
  stop();
  // `waiter` ends at whichever comes first, the time limit or the end of the loop, which cancels
  // it through `AfterFunc`.
  auto [waiter, stopWaiting] = WithCancel(limit);
  ScopedCancel releaseWaiter(stopWaiting);
  auto unregister = done.AfterFunc(stopWaiting);
  waiter.WaitDone();
  unregister();
  // Asks `done`, not `waiter`, since the latter has ended in both cases. The last flush runs after
  // the loop is gone, so the two do not overlap, and gets what is left of the same limit.
  if (done.Done()) {
    sendUsage(limit, client);
  } else {
    LogLine("usage reports: still sending at quit; the rest goes next run");
  }
}

// ---- Recording ----

void Reports::recordUsage(std::string_view name, const telemetry::Values& fields) {
  // The copied pointer keeps the client alive during the call, even if reports are turned off on
  // another thread.
  std::shared_ptr<telemetry::Client> client = usageClient();
  if (!client) return;
  if (Status st = client->Record(name, fields); !st) {
    Logf("usage reports: {} not kept: {}", name, st.error().message());
  }
}

bool Reports::markFirstUsage(std::string_view mark) {
  std::shared_ptr<telemetry::Client> client = usageClient();
  if (!client) return false;
  auto first = client->MarkFirst(mark);
  // A mark that could not be stored counts as not first.
  if (!first) {
    Logf("usage reports: {}", first.error().message());
    return false;
  }
  return *first;
}

void Reports::recordUpdateStep(std::string_view step, const Error& err, std::string_view version) {
  recordUsage("update_step", updateStepUsage(step, err, version));
}

void Reports::reportRuntimeSetup(const Context& ctx, SteadyTime start, const runner::RuntimeSetupResult& result) {
  auto fields = runtimeSetupUsage(result, static_cast<bool>(ctx.Err()), clock_->Steady() - start);
  if (fields) recordUsage("runtime_setup", *fields);
}

void Reports::reportAppDownload(const Context& ctx, SteadyTime start, bool update, const catalog::Capsule& capsule,
                                const runner::PullResult& result) {
  std::string outcome = "done";
  if (!result.Success) {
    // A download that failed after its context ended counts as cancelled and is not logged as a
    // failure.
    outcome = ctx.Err() ? "cancelled" : "failed";
    if (outcome == "failed") Logf("app download failed: {}: {}", capsule.ID, result.Reason);
  }
  telemetry::Values fields{
      {"outcome", outcome}, {"duration_s", wholeSeconds(clock_->Steady() - start)}, {"update", update}};
  putApp(fields, capsule.ID);
  recordUsage("app_download", fields);
}

void Reports::reportSessionStart(const Context& ctx, const Error& err, Duration elapsed,
                                 const std::string& requestedCapsuleID, const session::Handle* started) {
  telemetry::Values fields{{"duration_s", wholeSeconds(elapsed)}};
  if (err) {
    // Either the error itself or the ended context makes a cancellation, so an unrelated error
    // that surfaces after the caller gave up is not counted as failed.
    const bool cancelled = Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded()) || ctx.Err();
    fields["outcome"] = std::string(cancelled ? "cancelled" : "failed");
    putApp(fields, requestedCapsuleID);
  } else {
    fields["outcome"] = std::string("open");
    // Asked on success alone, so a failed start does not use up the mark for the first opened
    // session.
    fields["first"] = markFirstUsage("session_open");
    putApp(fields, started != nullptr ? started->CapsuleID : requestedCapsuleID);
  }
  recordUsage("session_start", fields);
}

void Reports::reportSessionEnd(std::string_view how, bool saving, const session::Handle& handle,
                               const runner::WarnedStopResult& result) {
  telemetry::Values fields{{"how", std::string(how)}};
  putApp(fields, handle.CapsuleID);
  // Without a start time the duration is left out, since a span counted from the zero time would
  // be meaningless.
  if (!handle.StartedAt.IsZero()) fields["duration_min"] = wholeMinutes(clock_->Now().Sub(handle.StartedAt));
  if (saving) fields["kept_work"] = result.KeptWork;
  recordUsage("session_end", fields);
  // Needs all three: an app that saves on close, a stop that asked for the save, and work that was
  // not kept.
  if (handle.SavesOnClose && saving && !result.KeptWork) recordDataLoss(handle.CapsuleID, how, result);
}

void Reports::recordDataLoss(const std::string& capsuleID, std::string_view how,
                             const runner::WarnedStopResult& result) {
  std::string dataDir;
  {
    std::lock_guard lock(usage_.mu);
    if (!usage_.client) return;
    dataDir = usage_.dataDir;
  }
  // The setting is asked as well as the client, because it can already be off while the client is
  // still open. What is written is a crash file, which leaves with a later crash-sending step
  // rather than as a usage event.
  if (settings_().UsageReportsOff) return;
  auto written = crashreport::Record(dataDir, crashreport::kDataLossSource, dataLossReport(capsuleID, how, result),
                                     clock_->Now());
  if (!written) {
    Logf("usage reports: the data-loss report for {} was not kept: {}", capsuleID, written.error().message());
  }
}

void Reports::recordAIRequest(const agentbridge::ModelRequestStats& previous,
                              const agentbridge::ModelRequestStats& current) {
  if (auto fields = aiRequestUsage(previous, current)) recordUsage("ai_request", *fields);
}

}  // namespace tavrel::service
