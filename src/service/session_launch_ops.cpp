// The service's side of a launch: one start request becomes a registered,
// running session.
#include "orchestration/session_launch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/crypto_random.h"
#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "releasecatalog/package_state.h"
#include "remote/agent_model.h"
#include "service/package_ops.h"
#include "service/internal.h"

namespace tavrel::service {

// ---- The model of a session ----

// ---- The launch ----

namespace {

// Starts from an empty object, so a runner that gave no diagnostics yields {} in the error's
// details and not null.
Json diagnosticsJson(const runner::Diagnostics& d) {
  Json j = Json::object();
  for (const auto& [k, v] : d) j[k] = v;
  return j;
}

// The last resort, used when neither the request nor the project names a capsule.
constexpr std::string_view kDefaultCapsule = "document-tavrel";

// Closes the planned session's tools on every way out until released.
class toolsLease {
 public:
  // An empty tools string means nothing was opened, and the destructor then closes nothing.
  toolsLease(Service& svc, std::string sessionID, std::string tools)
      : svc_(svc), sessionID_(std::move(sessionID)), tools_(std::move(tools)) {}
  // Closes by the planned ID, the one the tools were opened under, even if the runner gave the
  // session another.
  ~toolsLease() {
    if (!tools_.empty()) svc_.state().closeSessionTools(sessionID_);
  }
  // Empties only the lease's own copy; runSession still reads its local tools string afterwards.
  void keep() { tools_.clear(); }
  // A copy would close the same session's tools a second time, or close them after the original
  // was released.
  toolsLease(const toolsLease&) = delete;
  toolsLease& operator=(const toolsLease&) = delete;

 private:
  Service& svc_;
  std::string sessionID_;
  std::string tools_;
};

// A launch whose caller went away in its package step: what the runtime
// said as its clients were killed is no news of the runtime.
Error launchCancelled(const Context& ctx, std::string_view step) {
  return session::NewRuntimeError("launch cancelled", "The launch was cancelled.",
                                  {{"step", std::string(step)}, {"message", ctx.Err().message()}});
}

// Works on its own copy, so the caller's configuration keeps its upstream fields and can be fitted
// again to another package, as the rollback does.
session::ModelConfig modelForPackage(session::ModelConfig m, const catalog::Capsule& capsule) {
  if (!producerVersionAtLeast(capsule.Version, kUpstreamRouteMinimumVersion)) {
    m.UpstreamProvider.clear();
    m.UpstreamModel.clear();
  }
  return m;
}

}  // namespace

// Picks the package in a fixed order: the project's remembered one, the installed fallback when
// only that is active, the catalog's if installed, the installed fallback again, and last a
// download of the catalog's. The runtime is set up first, since all of these ask the runner.
Result<Service::State::selectedPackage> Service::State::prepareManagedSession(
    const Context& ctx, runner::CapsuleRunner& r, bool remembered, bool installedOrRemembered, bool hasFallback,
    bool activeOnly, const project::Project& p, const catalog::Capsule& capsule,
    const std::optional<catalog::Capsule>& fallback) {
  runner::RuntimeSetupResult setup = setupRuntimeReported(ctx, r, capsule);
  // Cancellation is tested before the plain failure; otherwise a launch the caller gave up would
  // be reported as a broken runtime.
  if (!setup.Success && ctx.Done()) return launchCancelled(ctx, "runtime setup");
  if (!setup.Success) {
    return session::NewRuntimeError("managed runtime setup failed",
                                    runtimeFailureMessage(setup.UserMessage, setup.Message),
                                    {{"provider", setup.Provider},
                                     {"state", setup.State},
                                     {"message", setup.Message},
                                     {"diagnostics", diagnosticsJson(setup.Diagnostics)}});
  }
  if (remembered) {
    if (auto pinned = cachedProjectCapsuleStatus(ctx, r, p, capsule)) {
      return selectedPackage{std::move(pinned->Capsule), std::move(pinned->Status)};
    }
  }
  // Every use of *fallback below sits behind this flag, which is what keeps the dereference valid.
  const bool withFallback = hasFallback && fallback.has_value();
  // A missing fallback or one with the wrong digest gives nullopt, not an error, so the choice
  // moves on to the catalog's package.
  const auto installedFallback = [&]() -> std::optional<selectedPackage> {
    runner::CapsuleStatus st = r.CapsuleStatus(ctx, *fallback);
    if (!st.Available || !verifyCapsulePackageDigest(*fallback, st)) return std::nullopt;
    return selectedPackage{*fallback, std::move(st)};
  };
  // Here the fallback wins even if the catalog's package is installed too. With v1.1.0 active,
  // v1.2.0 in the catalog, nothing pending and policy "installed", v1.1.0 runs and nothing is
  // downloaded.
  if (installedOrRemembered && withFallback && activeOnly) {
    if (auto chosen = installedFallback()) return std::move(*chosen);
  }
  runner::CapsuleStatus status = r.CapsuleStatus(ctx, capsule);
  if (!status.Available) {
    // Reached when the catalog's package is absent: these two policies prefer an older installed
    // package to a download. Without a usable one, they download as well.
    if (installedOrRemembered && withFallback) {
      if (auto chosen = installedFallback()) return std::move(*chosen);
    }
    // An installed fallback makes this download an update; without one it is reported as a first
    // install.
    const bool update = withFallback && r.CapsuleStatus(ctx, *fallback).Available;
    runner::PullResult pull = pullCapsuleReported(ctx, r, capsule, update);
    if (!pull.Success && ctx.Done()) return launchCancelled(ctx, "capsule install");
    if (!pull.Success) {
      return session::NewRuntimeError("managed capsule install failed",
                                      runtimeFailureMessage(pull.UserMessage, pull.Message),
                                      {{"provider", pull.Provider},
                                       {"capsuleId", pull.CapsuleID},
                                       {"image", pull.Image},
                                       {"message", pull.Message},
                                       {"diagnostics", diagnosticsJson(pull.Diagnostics)}});
    }
    // Built from the pull's answer without asking the runner again. The pull's diagnostics must
    // come along, because the digest check below judges this status.
    status = runner::CapsuleStatus{.Provider = pull.Provider,
                                   .CapsuleID = capsule.ID,
                                   .Image = capsule.Image,
                                   .State = std::string(runner::kCapsuleAvailable),
                                   .Available = true,
                                   .Message = pull.Message,
                                   .UserMessage = "Workspace is available",
                                   .Diagnostics = pull.Diagnostics};
  }
  // Unlike the fallback's check, a mismatch here ends the launch, as there is no further package
  // to turn to.
  TAVREL_TRY(verifyCapsulePackageDigest(capsule, status));
  return selectedPackage{capsule, std::move(status)};
}

// Does everything up to a running app but registers nothing: the caller must hand the result to
// openStartedSession. The checks that need no runner come first, so a bad request fails before any
// setup or download.
Result<startedSession> Service::State::runSession(const Context& ctx, bool announce, const StartSessionRequest& req) {
  // Appearance: the request's, checked, else the settings' as they are.
  std::string appearance = svc.Settings().Appearance;
  // A blank request counts as none. The trimmed text is compared, so " brannoc-dark " is accepted,
  // while the error quotes the text as it was sent.
  if (std::string asked = TrimSpace(req.Appearance); !asked.empty()) {
    if (asked != "brannoc-dark" && asked != "brannoc-light") {
      return Errorf("unknown launch appearance {}", Quote(req.Appearance));
    }
    appearance = asked;
  }

  TAVREL_ASSIGN_OR_RETURN(project::Project proj, projects_.Get(req.ProjectID));
  const std::string restoreID = TrimSpace(req.RestoreSnapshotID);
  // True only if the project itself holds this restore point. Then it is restored here; any other
  // ID is passed on to the app in the launch request.
  const bool restoreHere = !restoreID.empty() && std::any_of(proj.Snapshots.begin(), proj.Snapshots.end(),
                                                             [&](const project::Snapshot& s) { return s.ID == restoreID; });

  std::string capsuleID = req.CapsuleID;
  if (capsuleID.empty()) capsuleID = proj.CapsuleID;
  if (capsuleID.empty()) capsuleID = std::string(kDefaultCapsule);
  TAVREL_ASSIGN_OR_RETURN(const catalog::Capsule catalogCapsule, svc.catalogSnapshot().Require(capsuleID));
  TAVREL_TRY(ensureCapsuleRuntimeCompatible(catalogCapsule));
  TAVREL_TRY(requireCapsuleUsable(catalogCapsule));

  // Files are read before the lock: a slow or stuck read must not hold up
  // the app's other launches, downloads and stops.
  const modelFiles files = readModelFiles(req.Model);
  // Held until this function returns, so the choice, the download, the start and the package
  // record of one launch form one step. It is keyed by the catalog's ID, whichever package ends up
  // running.
  std::unique_lock<std::mutex> packageLock = lockPackageOperation(catalogCapsule.ID);

  // The launch works on a snapshot, and the shared pointer taken from it keeps the runner alive if
  // the service's map is replaced meanwhile.
  const RunnerMap runners = svc.runnerSnapshot();
  const std::string provider = chooseProvider(ctx, req.Provider, runners, catalogCapsule);
  auto runnerIt = runners.find(provider);
  if (runnerIt == runners.end()) return Error("unknown runtime provider: " + provider);
  const std::shared_ptr<runner::CapsuleRunner> chosen = runnerIt->second;
  runner::CapsuleRunner& r = *chosen;

  // Resolved before the runtime setup, so a wrong model configuration fails without a download.
  TAVREL_ASSIGN_OR_RETURN(const session::ModelConfig baseModel, modelConfig(ctx, provider, req.Model, files));

  // The package to run.
  TAVREL_ASSIGN_OR_RETURN(const std::string policy, normalizePackagePolicy(req.PackagePolicy));
  const releasecatalog::PackageStateStore store = releasecatalog::NewPackageStateStore("");
  // Read once, before the launch changes anything; the fallback and the rollback below both go by
  // this state.
  const std::optional<releasecatalog::PackageState> record = store.State(catalogCapsule.ID);
  catalog::Capsule selected = catalogCapsule;
  runner::CapsuleStatus status;
  if (provider == runner::kManagedProvider) {
    std::optional<catalog::Capsule> fallback = previousReleaseCapsule(catalogCapsule);
    bool activeOnly = false;
    // A recorded active package that differs from the catalog's replaces the previous release as
    // fallback. With v1.1.0 active and v1.2.0 pending, activeOnly stays false, so an installed
    // v1.2.0 is tried first.
    if (record && record->Active && !sameCapsulePackage(*record->Active, catalogCapsule)) {
      fallback = record->Active;
      activeOnly = !record->Pending.has_value();
    }
    TAVREL_ASSIGN_OR_RETURN(selectedPackage chosenPackage,
                            prepareManagedSession(ctx, r, policy == "remembered",
                                                  policy == "installed" || policy == "remembered",
                                                  fallback.has_value(), activeOnly, proj, catalogCapsule, fallback));
    selected = std::move(chosenPackage.capsule);
    status = std::move(chosenPackage.status);
  } else {
    // Other providers never download here: they run the catalog's package unless the project's
    // remembered one is found.
    if (policy == "remembered") {
      if (auto pinned = cachedProjectCapsuleStatus(ctx, r, proj, catalogCapsule)) {
        selected = std::move(pinned->Capsule);
        status = std::move(pinned->Status);
      }
    }
    // An empty Provider marks a status not yet filled in. An unavailable package is not refused
    // here; its digest is just not checked, and the run gives the answer.
    if (status.Provider.empty()) status = r.CapsuleStatus(ctx, selected);
    if (status.Available) TAVREL_TRY(verifyCapsulePackageDigest(selected, status));
  }
  // Checked again because the selected package may be an older one than the catalog's entry
  // checked above.
  TAVREL_TRY(requireCapsuleUsable(selected));

  // The restore point goes into the working area only now that the launch
  // has passed every check that could refuse it.
  if (restoreHere) {
    // Replaces proj as well, so the document and starting files below are resolved against the
    // restored project.
    TAVREL_ASSIGN_OR_RETURN(proj, projects_.RestoreSnapshot(ctx, proj.ID, restoreID));
  }

  TAVREL_ASSIGN_OR_RETURN(const std::string document, requestedDocumentPath(req.RequestedDocument, proj, selected));
  TAVREL_ASSIGN_OR_RETURN(const std::string starting, startingFilesInput(req.StartingFiles, proj, selected));

  TAVREL_ASSIGN_OR_RETURN(const std::string token, session::NewToken());
  // The ID is worked out before the app exists, so that its tools can be opened under it and
  // passed in the launch request.
  const std::string plannedID = session::IDFor(selected.ID, token);
  const std::string tools = openSessionTools(ctx, plannedID, selected);
  // Taken directly after the opening, so each error return from here on closes the tools.
  toolsLease lease(svc, plannedID, tools);

  runner::RunOptions options;
  options.Capsule = selected;
  // A restore point already restored above is left out, so that the app is not asked to restore it
  // again.
  options.Request = launchRequest(launchInputs{.project = &proj,
                                               .catalogCapsuleID = catalogCapsule.ID,
                                               .model = modelForPackage(baseModel, selected),
                                               .restoreSnapshotID = restoreHere ? "" : restoreID,
                                               .theme = themeForAppearance(appearance),
                                               .requestedDocument = document,
                                               .startingFiles = starting,
                                               .hostOrigin = req.HostOrigin,
                                               .hostKeptKeys = req.HostKeptKeys,
                                               .devicePixelRatio = req.DevicePixelRatio,
                                               .sessionToken = token,
                                               .sessionTools = tools});
  if (announce) {
    // Captures copies, so the callback does not depend on this function's locals. It names the
    // catalog's capsule ID, also when another package runs.
    options.OnPageOpen = [this, projectID = proj.ID, capsule = catalogCapsule.ID](const session::Handle& h) {
      announceSessionPageOpen(projectID, capsule, h);
    };
  }

  // Only a failure of the pending package itself may roll the update back. If v1.2.0 is pending
  // but the installed v1.1.0 was selected, a failed start says nothing about v1.2.0.
  const bool pendingIsThis = record && record->Pending && sameCapsulePackage(*record->Pending, catalogCapsule) &&
                             sameCapsulePackage(selected, catalogCapsule);
  Result<session::Handle> launched = r.RunSession(ctx, options);
  if (!launched) {
    const Error runErr = launched.error();
    // The first test also proves that record holds a value, so reading record->Previous after it
    // is valid.
    if (!pendingIsThis || !record->Previous) return runErr;
    // A pending update that fails to start goes back to the package that
    // worked before it.
    const catalog::Capsule previous = *record->Previous;
    // The failure is recorded before the older package is tried. Each way out from here puts the
    // first error in front, so the reason for the rollback is not lost.
    Status failed = store.Fail(runErr.message(), Time::Now(), catalogCapsule);
    statusesChanged();  // the update's hint goes
    if (!failed) return Join({runErr, Wrap(failed.error(), "record capsule update rollback")});
    if (Status st = requireCapsuleUsable(previous); !st) {
      return Join({runErr, Wrap(st.error(), "rollback package rejected")});
    }
    // The rollback uses only what is still installed and starts no download.
    runner::CapsuleStatus previousStatus = r.CapsuleStatus(ctx, previous);
    if (!previousStatus.Available) {
      return Join({runErr, Error("verified rollback capsule package is no longer installed")});
    }
    // Token, tools and files stay as planned; only the package and its model change. The model is
    // fitted from baseModel, since the one in the request may already have lost its upstream
    // fields.
    options.Capsule = previous;
    options.Request.Model = modelForPackage(baseModel, previous);
    launched = r.RunSession(ctx, options);
    if (!launched) return Join({runErr, Wrap(launched.error(), "rollback launch failed")});
    // From here on selected and status must describe what really runs: the commit test and the
    // project's package entry read them.
    selected = previous;
    status = std::move(previousStatus);
  }
  const session::Handle handle = *launched;

  // Only the catalog's own package is committed, so launching a remembered or older one leaves the
  // record as it was.
  if (provider == runner::kManagedProvider && !TrimSpace(catalogCapsule.CatalogID).empty() &&
      sameCapsulePackage(selected, catalogCapsule)) {
    // The app is already running but not registered, so it is stopped on a failed commit; nothing
    // else would know of it.
    if (Status st = store.Commit(Time::Now(), catalogCapsule); !st) {
      (void)r.StopSession(ctx, handle.SessionID);
      return Wrap(st.error(), pendingIsThis ? "confirm capsule update" : "record launched capsule package");
    }
  }

  if (status.Provider.empty()) status = r.CapsuleStatus(ctx, selected);
  std::optional<project::CapsulePackage> pkg = capsulePackageFromStatus(Time::Now(), selected, status);
  // Must come after the last error return: once released, the tools stay open for the session.
  lease.keep();

  // The tools were opened under the planned ID, so under another session ID they would not be
  // found at the session's stop.
  if (!tools.empty() && handle.SessionID != plannedID) {
    Logf("session tools: session {} runs as {}; its lease closes now", plannedID, handle.SessionID);
    closeSessionTools(plannedID);
  }

  // Saving the start in the project is handed back as a callable, so the caller can do it once the
  // session is registered.
  return startedSession{
      .handle = handle,
      .runner = chosen,
      .record = [this, projectID = proj.ID, sessionID = handle.SessionID, capsule = catalogCapsule.ID,
                 pkg = std::move(pkg)]() { return projects_.RecordSessionStart(projectID, sessionID, capsule, pkg); }};
}

// Registers the session before its watches start and writes the project's record last.
void Service::State::openStartedSession(const startedSession& started) {
  {
    // The block ends the lock before the health watch and the desktop saves start, so neither is
    // called with mu_ held.
    std::lock_guard lock(mu_);
    // What the launch told is the launch's answer alone, not the session's.
    session::Handle& kept = sessions_[started.handle.SessionID] = started.handle;
    kept.Notices.clear();
    sessionRunners_[started.handle.SessionID] = started.runner;
  }
  // Stays empty for a runner that cannot tell whether a session runs. Otherwise it holds the
  // shared pointer too, because presence is a bare pointer into that runner.
  sessionProbe probe;
  if (auto* presence = runner::Ability<runner::SessionPresenceRunner>(*started.runner)) {
    probe = [owner = started.runner, presence, id = started.handle.SessionID](const Context& ctx) {
      return presence->SessionRunning(ctx, id);
    };
  }
  startHealthWatch(std::move(probe), started.handle);
  startDesktopSaves(svc, started.handle);
  // A failed record is ignored: the app is running and registered, so the launch still counts as a
  // success.
  if (started.record) (void)started.record();
}

Result<session::Handle> Service::State::startSession(const Context& ctx, const StartSessionRequest& req) {
  // A launch changes what the home screen shows, also when it fails (a
  // setup, a download or a package record on its way).
  statusChange changed(*statuses_);
  // An error returns here, before anything is registered.
  TAVREL_ASSIGN_OR_RETURN(startedSession started, runSession(ctx, true, req));
  openStartedSession(started);
  return started.handle;
}

Result<session::Handle> Service::StartSession(const Context& ctx, const StartSessionRequest& req) {
  const auto began = std::chrono::steady_clock::now();
  // From here to its registration the launch counts as a running session
  // of its project: settings wait for it, deletes and restores refuse.
  s_->beginLaunch(req.ProjectID);
  // The lambda joins both ways to a session, claimed from the start ahead or newly launched, so
  // that the launch count and the report follow either one, failed or not.
  Result<session::Handle> out = [&]() -> Result<session::Handle> {
    if (std::optional<session::Handle> claimed = s_->claimPrestart(ctx, req)) return *claimed;
    return s_->startSession(ctx, req);
  }();
  // Comes after the session is registered, which leaves no moment when the project seems to have
  // nothing running.
  s_->endLaunch(req.ProjectID);
  const Duration elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
  // The caller's context tells a launch the user cancelled from one that
  // failed, whatever error the cancelled step gave.
  s_->reports_.reportSessionStart(ctx, out ? Error() : out.error(), elapsed, req.CapsuleID, out ? &*out : nullptr);
  return out;
}

}  // namespace tavrel::service
