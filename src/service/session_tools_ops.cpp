// The session-tools operations of the service.
#include "service/session_tools_ops.h"

#include <functional>
#include <string_view>
#include <thread>

#include "base/thread.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "runner/launch_inputs.h"
#include "service/service_state.h"

namespace tavrel::service {

// Builds the manager on first use, and concurrent first callers wait for it. If building throws,
// the once flag stays unset and the next call tries again, so callers that must not throw catch
// here.
sessiontools::Manager& Service::State::sessionToolsManager() {
  std::call_once(sessionTools_.made, [this] {
    auto m = std::make_shared<sessiontools::Manager>();
    m->Client.HTTP = sessionTools_.client;
    m->Leases = std::make_shared<sessiontools::Leases>(JoinPath(settings_.Dir(), sessiontools::kLeaseFileName));
    sessionTools_.manager = std::move(m);
  });
  return *sessionTools_.manager;
}

// Replaces the remembered access as a whole. A route that fails validation is dropped while the
// URL, path and token stay; without a route, openSessionTools returns an empty string and
// MediaUnits an empty answer.
void Service::State::rememberSessionTools(const SessionToolsAccess& access) {
  SessionToolsAccess kept = access;
  if (kept.route) {
    if (Status s = kept.route->Validate(kept.billingStatusUrl); !s.ok()) {
      Logf("session tools: Ravek's bootstrap route is ignored: {}", s.error().message());
      kept.route.reset();
    }
  }
  std::lock_guard lock(mu_);
  sessionTools_.access = std::move(kept);
}

// Affects later opens and balance reads only: closeSessionTools works from the session ID and the
// manager, not from this access.
void Service::State::forgetSessionTools() {
  std::lock_guard lock(mu_);
  sessionTools_.access.reset();
}

std::string Service::State::openSessionTools(const Context& ctx, const std::string& sessionID,
                                             const catalog::Capsule& capsule) {
  if (!runner::TakesSessionTools(capsule)) return "";
  std::optional<sessiontools::Route> route;
  std::string idToken;
  {
    // Route and token are copied together under the lock, so they come from the same access, and
    // the lock is free again before Open runs.
    std::lock_guard lock(mu_);
    if (!sessionTools_.access || !sessionTools_.access->route) return "";
    route = sessionTools_.access->route;
    idToken = sessionTools_.access->idToken;
  }
  return sessionToolsManager().Open(ctx, *route, idToken, sessionID);
}

namespace {

// How long a close may run on its caller's task when no task of its own
// can be had.
constexpr Duration kInlineCloseLimit = std::chrono::seconds(10);

}  // namespace

// Runs `work` on a task of its own, or on the caller's when none can be started. The count taken
// here is given back once: by the task if it started, otherwise at the end of this function.
void Service::State::startSessionToolsTask(std::function<void(const Context&)> work, std::string_view what) noexcept {
  // Counted before the task starts, so that a quit right after waits for it.
  auto closes = sessionTools_.closes;
  closes->begin();
  auto task = [work, closes] {
    work(Background());
    closes->end();
  };
  try {
    if (sessionTools_.startTask) {
      sessionTools_.startTask(task);
    } else {
      StartThread(task).detach();
    }
    // The started task now owns the matching end(); falling through would run the work twice and
    // count it down twice.
    return;
  } catch (const std::exception& e) {
    Logf("session tools: {} runs here, since its task could not start: {}", what, e.what());
  }
  try {
    // The caller is held up here, so the work gets a deadline, unlike on its own task.
    auto [ctx, cancel] = WithTimeout(Background(), kInlineCloseLimit);
    ScopedCancel done(cancel);
    work(ctx);
  } catch (const std::exception& e) {
    Logf("session tools: {} failed: {}", what, e.what());
  }
  closes->end();
}

// Runs from a destructor in stopSessionSaving, where an escaping exception would end the program,
// so a failure is only logged.
void Service::State::closeSessionTools(const std::string& sessionID) noexcept {
  std::shared_ptr<sessiontools::Manager> manager;
  try {
    sessionToolsManager();
    // Read after the call above, which guarantees it is set. The task shares ownership and so does
    // not depend on this state's lifetime.
    manager = sessionTools_.manager;
  } catch (const std::exception& e) {
    Logf("session tools: session {}'s lease closes at the next start: {}", sessionID, e.what());
    return;
  }
  startSessionToolsTask([manager, sessionID](const Context& ctx) { manager->Close(ctx, sessionID); },
                        "the close of session " + sessionID + "'s lease");
}

// Shutdown calls this after joining its stop threads, so the closes they started are already
// counted.
void Service::waitForSessionToolsCloses(const Context& ctx) {
  auto closes = s_->sessionTools_.closes;
  // The wait below does not notice ctx ending by itself. Taking the mutex before notifying keeps
  // the wake-up from falling between the check of the condition and the sleep.
  auto stopWake = ctx.AfterFunc([closes] {
    std::lock_guard lock(closes->mu);
    closes->done.notify_all();
  });
  std::unique_lock lock(closes->mu);
  closes->done.wait(lock, [&] { return closes->pending == 0 || ctx.Done(); });
  bool left = closes->pending > 0;
  lock.unlock();
  stopWake();
  if (left) Logf("session tools: Tavrel quit before every lease closed; they close at the next start");
}

Result<sessiontools::MediaUnits> Service::MediaUnits(const Context& ctx) {
  std::optional<SessionToolsAccess> access;
  {
    std::lock_guard lock(s_->mu_);
    access = s_->sessionTools_.access;
  }
  // No access, no route or a blank path is no error: the caller gets default units and no request
  // is made.
  if (!access || !access->route || TrimSpace(access->billingStatusPath).empty()) return sessiontools::MediaUnits{};
  auto [callCtx, cancel] = WithTimeout(ctx, kMediaUnitsTimeout);
  ScopedCancel done(cancel);
  Result<sessiontools::mediaUnitsAnswer> answer = s_->sessionToolsManager().Client.MediaUnits(
      callCtx, access->billingStatusUrl, access->billingStatusPath, access->idToken);
  if (!answer) return Wrap(answer.error(), "ask Brannoc for your media units");
  return sessiontools::MediaUnits{answer->known, answer->units};
}

// Starts the close of the leases an earlier run left open, counted with
// the closes from the call on (no deadline of its own).
void Service::CloseLeftoverSessionTools() {
  // Counted with the closes, so that a quit soon after the start waits for
  // the pass as it waits for them.
  std::shared_ptr<sessiontools::Manager> manager;
  try {
    s_->sessionToolsManager();
    manager = s_->sessionTools_.manager;
  } catch (const std::exception& e) {
    Logf("session tools: leftover leases wait for the next start: {}", e.what());
    return;
  }
  // If no task can start, this pass runs on the caller under kInlineCloseLimit.
  s_->startSessionToolsTask([manager](const Context& ctx) { manager->CloseLeftovers(ctx); },
                        "the close of leftover leases");
}

}  // namespace tavrel::service
