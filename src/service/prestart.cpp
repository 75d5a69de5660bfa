// The runtime warm-up at window start and the start ahead of the app the
// page expects to be opened next.
#include "service/prestart.h"

#include <system_error>
#include <tuple>
#include <utility>

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "service/package_ops.h"
#include "service/internal.h"

namespace tavrel::service {

TAVREL_JSON_WRITER(PrestartResult, f("starting", r.Starting, JsonAlways)("reason", r.Reason))

prestarts::prestarts() {
  std::tie(warmed, closeWarmed) = WithCancel(Background());
  std::tie(life, endLife) = WithCancel(Background());
}

namespace {

constexpr std::string_view kWarmCapsule = "document-tavrel";

// The runner settings under which Tavrel's own runtime is the one in use.
bool ownRuntime(const settings::Settings& s) {
  const std::string p = TrimSpace(s.Provider);
  return p.empty() || p == runner::kManagedProvider || p == "auto";
}

PrestartResult refused(std::string_view reason) { return {.Starting = false, .Reason = std::string(reason)}; }

std::string inWholeSeconds(Duration d) { return FormatDuration(std::chrono::round<std::chrono::seconds>(d)); }

}  // namespace

// ---- The warm-up ----

void Service::State::finishWarm(bool ok) {
  std::call_once(prestart_.warmOnce, [&] {
    {
      std::lock_guard lock(prestart_.mu);
      prestart_.warmOK = ok;
    }
    prestart_.closeWarmed();
  });
}

Context Service::State::warmedChannel() const { return prestart_.warmed; }

// Run once on a background task as the window starts: starts the managed
// runtime's existing machine, never creating or downloading anything.
void Service::WarmRuntime() {
  // On every way out, in this order: the setup lock released, the cancel
  // function forgotten, the signal closed.
  bool ok = false;
  struct finishing {
    Service& svc;
    const bool& ok;
    ~finishing() { svc.state().finishWarm(ok); }
  } finish{*this, ok};

  {
    std::lock_guard lock(s_->mu_);
    if (s_->warmEnded_) return;  // the quit came first
  }
  auto [ctx, cancel] = WithCancel(s_->prestart_.life);
  {
    std::lock_guard lock(s_->mu_);
    if (s_->warmEnded_) return;
    s_->warmCancel_ = cancel;
  }
  struct forgetting {
    Service& svc;
    ~forgetting() { svc.stopWarmRuntime(); }
  } forget{*this};

  const RunnerMap runners = runnerSnapshot();
  // What an earlier run's stops and launches left goes first, on every
  // runner whose engine needs no start (the managed one's once it runs).
  auto removeLeftovers = [](const Context& c, const std::string& name, runner::CapsuleRunner& r) {
    auto* remover = runner::Ability<runner::LeftoverRemovalRunner>(r);
    if (remover == nullptr) return;
    if (Status st = remover->RemoveLeftoverSessions(c); !st) {
      Logf("{}: what an earlier run left is still there: {}", name, st.error().message());
    }
  };
  for (const auto& [name, r] : runners) {
    if (r && name != runner::kManagedProvider) removeLeftovers(ctx, name, *r);
  }
  if (!ownRuntime(Settings())) return;
  auto it = runners.find(std::string(runner::kManagedProvider));
  if (it == runners.end() || !it->second) return;
  auto* warmer = runner::Ability<runner::RuntimeWarmingRunner>(*it->second);
  if (warmer == nullptr) return;
  Result<catalog::Capsule> capsule = catalogSnapshot().Require(kWarmCapsule);
  if (!capsule) {
    Logf("runtime: not started as Tavrel opened: {}", capsule.error().message());
    return;
  }

  std::lock_guard setup(s_->runtimeSetupMu_);
  const SteadyTime start = s_->clock_->Steady();
  // The runner acts only on a machine that exists and is current: a
  // warm-up never creates one or downloads anything.
  runner::WarmedRuntime warmed = warmer->WarmRuntime(ctx, *capsule);
  // Whatever it did (installed a client, started the machine or failed),
  // the home screen reads the runtime again.
  s_->statusesChanged();
  if (!warmed.Started) return;
  s_->reports_.reportRuntimeSetup(ctx, start, warmed.Result);
  ok = warmed.Result.Success;
  if (ok) {
    Logf("runtime: started as Tavrel opened, in {}", inWholeSeconds(s_->clock_->Steady() - start));
    removeLeftovers(ctx, it->first, *it->second);
  } else {
    Logf("runtime: start as Tavrel opened did not finish ({}): {}", warmed.Result.State, warmed.Result.Message);
  }
}

// Cancels a warm-up under way; `forGood` (the quit) also keeps one that
// has not begun yet from beginning.
void Service::stopWarmRuntime(bool forGood) {
  CancelFunc cancel;
  {
    std::lock_guard lock(s_->mu_);
    if (forGood) s_->warmEnded_ = true;
    cancel = std::exchange(s_->warmCancel_, CancelFunc());
  }
  if (cancel) cancel();
}

// ---- The start ahead ----

// Launches the request's app in the background without registering it.
// Never fails: a refusal is answered with its reason.
PrestartResult Service::PrestartSession(const StartSessionRequest& req) {
  if (!TrimSpace(req.RestoreSnapshotID).empty() || !TrimSpace(req.RequestedDocument).empty() ||
      !req.StartingFiles.empty()) {
    return refused("only a project's plain Open is started ahead");
  }
  if (!ownRuntime(Settings())) return refused("only Tavrel's own runtime starts apps ahead");
  {
    std::lock_guard lock(s_->mu_);
    if (!s_->sessions_.empty()) return refused("an app is open already");
  }
  auto ps = std::make_shared<prestartedSession>();
  ps->req = req;
  std::tie(ps->done, ps->closeDone) = WithCancel(Background());
  std::tie(ps->dropped, ps->closeDropped) = WithCancel(s_->prestart_.life);
  {
    std::lock_guard lock(s_->prestart_.mu);
    if (s_->prestart_.current) return refused("an app is started ahead already");
    s_->prestart_.current = ps;
  }
  try {
    s_->prestart_.tasks.Go([this, ps] { s_->runPrestart(ps); });
  } catch (const std::system_error& e) {
    Logf("start ahead: project {} not started: {}", req.ProjectID, e.what());
    {
      std::lock_guard lock(s_->prestart_.mu);
      if (s_->prestart_.current == ps) s_->prestart_.current.reset();
    }
    ps->closeDone();
    return refused("the start ahead could not begin");
  }
  return {.Starting = true, .Reason = ""};
}

Result<Service::State::prestartTarget> Service::State::prestartTargetOf(const StartSessionRequest& req) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, projects_.Get(req.ProjectID));
  // No default app here: a project without one is not started ahead.
  const std::string capsuleID = req.CapsuleID.empty() ? p.CapsuleID : req.CapsuleID;
  TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, svc.catalogSnapshot().Require(capsuleID));
  return prestartTarget{std::move(p), std::move(capsule)};
}

Status Service::State::prestartNeedsNoDownload(const Context& ctx, const StartSessionRequest& req) {
  TAVREL_ASSIGN_OR_RETURN(const prestartTarget target, prestartTargetOf(req));
  const RunnerMap runners = svc.runnerSnapshot();
  auto it = runners.find(chooseProvider(ctx, req.Provider, runners, target.capsule));
  if (it == runners.end() || !it->second) return Error("no runner for the app");
  runner::CapsuleRunner& r = *it->second;
  TAVREL_ASSIGN_OR_RETURN(const std::string policy, normalizePackagePolicy(req.PackagePolicy));
  if (policy == "remembered" && cachedProjectCapsuleStatus(ctx, r, target.project, target.capsule)) return OK();
  if (policy == "installed" || policy == "remembered") {
    std::optional<catalog::Capsule> previous = previousReleaseCapsule(target.capsule);
    if (previous && r.CapsuleStatus(ctx, *previous).Available) return OK();
  }
  if (r.CapsuleStatus(ctx, target.capsule).Available) return OK();
  return Errorf("{} isn't on this computer yet, and a start ahead never downloads", target.capsule.DisplayName);
}

bool Service::State::ownRuntimeReady(const Context& ctx, const StartSessionRequest& req) const {
  Result<prestartTarget> target = prestartTargetOf(req);
  if (!target) return false;
  const RunnerMap runners = svc.runnerSnapshot();
  auto it = runners.find(std::string(runner::kManagedProvider));
  return it != runners.end() && it->second && it->second->EnsureReady(ctx, target->capsule).Ready;
}

Result<prestartKey> Service::State::prestartKeyNow(const StartSessionRequest& req) const {
  TAVREL_ASSIGN_OR_RETURN(prestartTarget target, prestartTargetOf(req));
  prestartKey key;
  key.settings = svc.Settings();
  key.bridge = activeAgentBridgeForSettings(key.settings);
  key.bridgeReady = key.bridge != nullptr;
  if (!key.bridge) key.bridge = awaitingAgentBridgeForSettings(key.settings);
  key.capsule = std::move(target.capsule);
  return key;
}

void Service::State::runPrestart(const std::shared_ptr<prestartedSession>& ps) {
  Duration warmWait, unusedFor;
  {
    std::lock_guard lock(prestart_.mu);
    warmWait = prestart_.warmWait;
    unusedFor = prestart_.unusedFor;
  }
  std::optional<startedSession> started;
  prestartKey key;
  Error err = [&]() -> Error {
    {
      auto [waitCtx, cancel] = WithTimeout(ps->dropped, warmWait);
      ScopedCancel guard(cancel);
      if (!WaitEither(warmedChannel(), waitCtx)) {
        if (ps->dropped.Done()) return Error("it was dropped while it waited for the runtime");
        return Errorf("the runtime didn't start within {} of Tavrel opening", FormatDuration(warmWait));
      }
    }
    bool warm = false;
    {
      std::lock_guard lock(prestart_.mu);
      warm = prestart_.warmOK;
    }
    // A runtime the warm-up could not start (a fresh runtime root has no
    // machine to start) may have been set up since: then it starts ahead
    // all the same.
    if (!warm && !ownRuntimeReady(prestart_.life, ps->req)) return Error("the runtime isn't running");
    if (Status st = prestartNeedsNoDownload(prestart_.life, ps->req); !st) return st.error();
    Result<prestartKey> k = prestartKeyNow(ps->req);
    if (!k) return k.error();
    key = std::move(*k);
    beginLaunch(ps->req.ProjectID);
    Result<startedSession> launched = runSession(prestart_.life, false, ps->req);
    endLaunch(ps->req.ProjectID);
    if (!launched) return launched.error();
    started = std::move(*launched);
    Logf("start ahead: project {}'s app is running, waiting up to {} to be opened", ps->req.ProjectID,
         FormatDuration(unusedFor));
    return Error();
  }();

  bool abandoned = false;
  {
    std::lock_guard lock(prestart_.mu);
    ps->started = std::move(started);
    ps->key = std::move(key);
    ps->err = err;
    ps->finished = true;
    abandoned = ps->abandoned;
    if (!err && prestart_.current == ps) ps->stopExpiry = startPrestartExpiry(ps, unusedFor);
  }
  ps->closeDone();
  if (abandoned && !err) {
    stopPrestarted(ps, std::string(kDropForQuit));
    return;
  }
  if (err) {
    Logf("start ahead: project {} not started: {}", ps->req.ProjectID, err.message());
    dropPrestart(ps, "its start ended");
  }
}

CancelFunc Service::State::startPrestartExpiry(const std::shared_ptr<prestartedSession>& ps, Duration unusedFor) {
  auto [timer, cancel] = WithCancel(prestart_.life);
  try {
    prestart_.tasks.Go([this, ps, timer = timer, unusedFor] {
      if (timer.Wait(unusedFor)) return;
      dropPrestart(ps, fmt::format("unused for {}", FormatDuration(unusedFor)));
    });
  } catch (const std::system_error& e) {
    Logf("start ahead: project {}'s app waits until it is opened or Tavrel quits, since its timer could not start: {}",
         ps->req.ProjectID, e.what());
  }
  return cancel;
}

void Service::State::dropPrestartLater(const std::shared_ptr<prestartedSession>& ps, std::string reason,
                                       bool takenOff) {
  auto drop = [this, ps, reason = std::move(reason), takenOff] {
    if (takenOff) {
      stopPrestarted(ps, reason);
    } else {
      dropPrestart(ps, reason);
    }
  };
  try {
    prestart_.tasks.Go(drop);
  } catch (const std::system_error&) {
    drop();  // no task to be had: the caller's launch waits for the stop
  }
}

std::optional<session::Handle> Service::State::claimPrestart(const Context& ctx, const StartSessionRequest& req) {
  std::shared_ptr<prestartedSession> ps;
  {
    std::lock_guard lock(prestart_.mu);
    ps = prestart_.current;
  }
  if (!ps) return std::nullopt;
  if (!(ps->req == req)) {
    dropPrestartLater(ps, std::string(kDropForOtherApp), false);
    return std::nullopt;
  }
  if (!WaitEither(ps->done, ctx)) return std::nullopt;
  CancelFunc expiry;
  {
    std::lock_guard lock(prestart_.mu);
    if (prestart_.current != ps || ps->err || !ps->started) return std::nullopt;
    prestart_.current.reset();
    expiry = std::exchange(ps->stopExpiry, CancelFunc());
  }
  if (expiry) expiry();
  Result<prestartKey> key = prestartKeyNow(req);
  if (key && key->same(ps->key)) {
    openStartedSession(*ps->started);
    Logf("start ahead: project {} opened on its app started ahead", req.ProjectID);
    return ps->started->handle;
  }
  dropPrestartLater(ps, std::string(kDropForChangedLaunch), true);
  return std::nullopt;
}

void Service::State::dropPrestart(const std::shared_ptr<prestartedSession>& ps, const std::string& reason,
                                  const Context& within) {
  {
    std::lock_guard lock(prestart_.mu);
    if (prestart_.current != ps) return;
    prestart_.current.reset();
  }
  ps->closeDropped();
  if (!WaitEither(ps->done, within)) {
    std::lock_guard lock(prestart_.mu);
    if (!ps->finished) {
      // The start stops its app itself once it ends.
      ps->abandoned = true;
      Logf("start ahead: project {}'s start did not end in time; its app stops once it does ({})",
           ps->req.ProjectID, reason);
      return;
    }
  }
  CancelFunc expiry;
  bool running = false;
  {
    std::lock_guard lock(prestart_.mu);
    expiry = std::exchange(ps->stopExpiry, CancelFunc());
    running = ps->started.has_value() && !ps->err;
  }
  if (expiry) expiry();
  if (running) stopPrestarted(ps, reason, within);
}

void Service::State::stopPrestarted(const std::shared_ptr<prestartedSession>& ps, const std::string& reason,
                                    const Context& within) {
  // Never registered or recorded in the project: the stop goes to the
  // runner alone, and no session end is reported.
  const startedSession& s = *ps->started;
  auto [ctx, cancel] = WithTimeout(within, kPrestartStopLimit);
  ScopedCancel guard(cancel);
  if (Status st = s.runner->StopSession(ctx, s.handle.SessionID); !st) {
    Logf("start ahead: stop project {}'s app ({}): {}", ps->req.ProjectID, reason, st.error().message());
  } else {
    Logf("start ahead: stopped project {}'s app: {}", ps->req.ProjectID, reason);
  }
  closeSessionTools(s.handle.SessionID);
}

void Service::State::dropPrestartOf(const std::string& projectID, const std::string& reason) {
  std::shared_ptr<prestartedSession> ps;
  {
    std::lock_guard lock(prestart_.mu);
    ps = prestart_.current;
  }
  if (ps && ps->req.ProjectID == projectID) dropPrestart(ps, reason);
}

void Service::State::stopAnyPrestart(const std::string& reason, const Context& within) {
  std::shared_ptr<prestartedSession> ps;
  {
    std::lock_guard lock(prestart_.mu);
    ps = prestart_.current;
  }
  if (ps) dropPrestart(ps, reason, within);
}

void Service::State::quitPrestarts(const Context& within) {
  // What a start ahead waits on or launches with ends first, so that a
  // start under way gives up; one that already runs is stopped.
  prestart_.endLife();
  stopAnyPrestart(std::string(kDropForQuit), within);
}

void Service::State::endPrestarts() {
  quitPrestarts(Background());
  prestart_.tasks.Wait();
}

}  // namespace tavrel::service
