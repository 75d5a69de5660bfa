// Stops of registered sessions, the service's shutdown, and the registry's
// look-ups, lists and link groups.
#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/text.h"
#include "service/internal.h"

namespace tavrel::service {

namespace {

constexpr std::string_view kEndClosed = "closed";
constexpr std::string_view kEndQuit = "tavrel_quit";
constexpr std::string_view kModeClose = "close";
constexpr std::string_view kModeRestart = "restart";

void newestFirst(std::vector<session::Handle>& handles) {
  std::stable_sort(handles.begin(), handles.end(),
                   [](const session::Handle& a, const session::Handle& b) { return b.StartedAt < a.StartedAt; });
}

}  // namespace

// ---- Stops ----

// The one stop: `endReason` is reported, `stopMode` ("close" or
// "restart") goes to the runner's saving stop.
runner::SavingStop Service::stopSessionSaving(const Context& ctx, const std::string& sessionID,
                                              const std::string& endReason, const std::string& stopMode) {
  {
    std::lock_guard lock(s_->mu_);
    if (!s_->sessions_.contains(sessionID)) return {};
  }
  s_->stopHealthWatch(sessionID);
  statusChange changed(*s_->statuses_);

  std::unique_lock<std::mutex> packageLock;
  session::Handle handle;
  std::shared_ptr<runner::CapsuleRunner> launchedOn;
  {
    // The capsule is known only from the handle, so it is read once more
    // under the capsule's lock: a stop that got there first has removed it.
    std::string capsuleID;
    {
      std::lock_guard lock(s_->mu_);
      auto it = s_->sessions_.find(sessionID);
      if (it == s_->sessions_.end()) return {};
      capsuleID = it->second.CapsuleID;
    }
    packageLock = s_->lockPackageOperation(capsuleID);
    std::lock_guard lock(s_->mu_);
    auto it = s_->sessions_.find(sessionID);
    if (it == s_->sessions_.end()) return {};
    handle = it->second;
    s_->sessions_.erase(it);
    if (auto kept = s_->sessionRunners_.find(sessionID); kept != s_->sessionRunners_.end()) {
      launchedOn = std::move(kept->second);
      s_->sessionRunners_.erase(kept);
    }
  }
  stopDesktopSaves(*this, sessionID);

  // On every way out from here: the tools close, the document goes back
  // to its desktop file, then the package lock is released.
  struct afterStop {
    Service& svc;
    const session::Handle& handle;
    std::unique_lock<std::mutex>& lock;
    ~afterStop() {
      svc.state().closeSessionTools(handle.SessionID);
      saveToDesktop(svc, handle.ProjectID);
      if (lock.owns_lock()) lock.unlock();
    }
  } after{*this, handle, packageLock};

  // The runner the session was launched on, even when the runner map was
  // rebuilt since.
  if (!launchedOn) {
    const RunnerMap runners = runnerSnapshot();
    auto it = runners.find(handle.Provider);
    if (it == runners.end() || !it->second) return {};
    launchedOn = it->second;
  }
  runner::CapsuleRunner& r = *launchedOn;

  runner::WarnedStopResult result;
  bool saving = false;
  runner::SavingStop failed;
  if (auto* savingStop = runner::Ability<runner::SavingStopRunner>(r)) {
    saving = true;
    runner::SavingStop stopped = savingStop->StopSessionSaving(ctx, sessionID, stopMode);
    if (stopped.Err) {
      failed = std::move(stopped);
    } else {
      result = std::move(stopped.Result);
    }
  } else if (Status st = r.StopSession(ctx, sessionID); !st) {
    failed = {.Result = {}, .Err = st.error()};
  }

  // Even a failed stop ends the session for Tavrel: it is no longer
  // registered, and what the runner could not remove it removes at its next
  // launch or at the quit. The project must not go on calling it running.
  if (!failed.Err) s_->reports_.reportSessionEnd(endReason, saving, handle, result);
  (void)s_->projects_.RecordSessionEnd(handle.ProjectID, sessionID, "stopped");
  s_->applySavedSettingsIfIdle();
  if (failed.Err) return failed;
  return {.Result = std::move(result), .Err = Error()};
}

// The stops of one registered session: a plain close, a close that keeps
// the app's answer, a stop before a reopen. An unregistered id is no
// error. A failed runner stop still leaves the session unregistered.
Status Service::StopSession(const Context& ctx, const std::string& sessionID) {
  runner::SavingStop stopped =
      stopSessionSaving(ctx, sessionID, std::string(kEndClosed), std::string(kModeClose));
  if (stopped.Err) return stopped.Err;
  return OK();
}

runner::SavingStop Service::StopSessionSaving(const Context& ctx, const std::string& sessionID) {
  return stopSessionSaving(ctx, sessionID, std::string(kEndClosed), std::string(kModeClose));
}

runner::SavingStop Service::StopSessionToReopen(const Context& ctx, const std::string& sessionID) {
  return stopSessionSaving(ctx, sessionID, std::string(kEndClosed), std::string(kModeRestart));
}

// ---- Shutdown ----

// runner order, the agent bridge and the usage reports. Every step runs;
// the failures are joined, one a line.
Status Service::Shutdown(const Context& ctx) {
  // The runtime warm-up and an app started ahead go first, so that
  // nothing new starts while the sessions stop.
  stopWarmRuntime(true);
  s_->quitPrestarts(ctx);
  // The home screen's background reads end with their engine commands: none
  // outlives the program, nor holds a call of the page that waits for it.
  s_->statuses_->stop();
  const std::vector<std::pair<std::string, std::shared_ptr<runner::CapsuleRunner>>> runners = s_->runnersInUse();

  std::mutex errorsMu;
  std::vector<Error> errors;
  {
    auto stop = [this, &ctx, &errorsMu, &errors](const std::string& id) {
      runner::SavingStop stopped = stopSessionSaving(ctx, id, std::string(kEndQuit), std::string(kModeClose));
      if (!stopped.Err) return;
      std::lock_guard lock(errorsMu);
      errors.push_back(Wrapf(stopped.Err, "stop session {}", id));
    };
    // Each session stops on a task of its own; those whose task cannot
    // start stop here, one after the other, beside the others.
    std::vector<std::thread> stoppers;
    std::vector<std::string> inPlace;
    for (const session::Handle& h : ListSessions()) {
      try {
        stoppers.push_back(StartThread(stop, h.SessionID));
      } catch (const std::system_error& e) {
        Logf("session {}: stops on the quit's own task: {}", h.SessionID, e.what());
        inPlace.push_back(h.SessionID);
      }
    }
    for (const std::string& id : inPlace) stop(id);
    for (std::thread& t : stoppers) t.join();
  }

  waitForSessionToolsCloses(ctx);
  for (const auto& [name, r] : runners) {
    auto* shutdown = runner::Ability<runner::RuntimeShutdownRunner>(*r);
    if (shutdown == nullptr) continue;
    if (Status st = shutdown->ShutdownRuntime(ctx); !st) errors.push_back(Wrapf(st.error(), "shutdown {} runtime", name));
  }
  // The bridge's close waits for the model calls in flight, within ctx.
  if (std::shared_ptr<agentbridge::Bridge> bridge = s_->takeAgentBridge()) {
    if (Status st = bridge->Close(ctx); !st) errors.push_back(Wrap(st.error(), "close tavrel remote bridge"));
  }
  s_->reports_.stopUsageReports(ctx);
  return Join(errors);
}

std::vector<std::pair<std::string, std::shared_ptr<runner::CapsuleRunner>>> Service::State::runnersInUse() const {
  std::vector<std::pair<std::string, std::shared_ptr<runner::CapsuleRunner>>> out;
  const auto add = [&out](const std::string& name, const std::shared_ptr<runner::CapsuleRunner>& r) {
    if (!r) return;
    for (const auto& [n, known] : out) {
      if (known == r) return;
    }
    out.emplace_back(name, r);
  };
  std::lock_guard lock(mu_);
  // Every name in runner order: the current runner of the name first, then
  // those replaced since their sessions launched.
  RunnerMap names = runners_;
  std::vector<std::pair<std::string, std::shared_ptr<runner::CapsuleRunner>>> launchedOn;
  for (const auto& [id, r] : sessionRunners_) {
    auto h = sessions_.find(id);
    if (h == sessions_.end() || !r) continue;
    names.try_emplace(h->second.Provider, r);
    launchedOn.emplace_back(h->second.Provider, r);
  }
  for (const std::string& name : runnerKeys(names)) {
    if (auto it = runners_.find(name); it != runners_.end()) add(name, it->second);
    for (const auto& [provider, r] : launchedOn) {
      if (provider == name) add(name, r);
    }
  }
  return out;
}

// ---- The registry ----

std::optional<session::Handle> Service::GetSession(const std::string& sessionID) const {
  std::lock_guard lock(s_->mu_);
  auto it = s_->sessions_.find(sessionID);
  if (it == s_->sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<session::Handle> Service::ListSessions() const {
  std::vector<session::Handle> out;
  {
    std::lock_guard lock(s_->mu_);
    out.reserve(s_->sessions_.size());
    for (const auto& [id, h] : s_->sessions_) out.push_back(h);
  }
  newestFirst(out);
  return out;
}

namespace {

// Sets the link group of every session of `ids`, all or none.
Result<std::vector<session::Handle>> relinkLocked(std::map<std::string, session::Handle>& sessions,
                                                  const std::vector<std::string>& ids, const std::string& group) {
  for (const std::string& id : ids) {
    if (!sessions.contains(id)) return Error("unknown session: " + id);
  }
  std::vector<session::Handle> out;
  for (const std::string& id : ids) {
    session::Handle& h = sessions.at(id);
    h.LinkGroupID = group;
    out.push_back(h);
  }
  newestFirst(out);
  return out;
}

}  // namespace

Result<std::vector<session::Handle>> Service::LinkSessions(const Context& ctx, const std::vector<std::string>& ids) {
  if (Error err = ctx.Err()) return err;
  const std::vector<std::string> unique = uniqueSessionIDs(ids);
  if (unique.size() < 2) return Error("at least two sessions are required");
  TAVREL_ASSIGN_OR_RETURN(const std::string group, newLinkID());
  std::lock_guard lock(s_->mu_);
  return relinkLocked(s_->sessions_, unique, group);
}

Result<std::vector<session::Handle>> Service::UnlinkSessions(const Context& ctx,
                                                             const std::vector<std::string>& ids) {
  if (Error err = ctx.Err()) return err;
  const std::vector<std::string> unique = uniqueSessionIDs(ids);
  if (unique.empty()) return std::vector<session::Handle>();
  std::lock_guard lock(s_->mu_);
  return relinkLocked(s_->sessions_, unique, "");
}

}  // namespace tavrel::service
