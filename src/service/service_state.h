// The service's state and its inner steps, behind Service::state(): for the
// service's own files and its tests. The window and the harness use only
// service/service.h.
//
// Locks, in the order they are taken:
//   remoteAccessMu_ -> (a capsule's package lock) -> mu_
//   a capsule's package lock -> runtimeSetupMu_, chosenAppsMu_
// packageLocksMu_ is released before a package lock is taken. mu_ is held
// only for short copies and replacements, and for the settings rebuild;
// runners are always called outside it, on a copy of the runner map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentbridge/agentbridge.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/listener.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "filepicture/filepicture.h"
#include "orchestration/desktop_documents.h"
#include "orchestration/health_watch.h"
#include "orchestration/session_launch.h"
#include "project/export.h"
#include "project/store.h"
#include "releasecatalog/worker_client.h"
#include "remote/ai_notices.h"
#include "remote/ravek_account.h"
#include "reporting/reports.h"
#include "runner/contract.h"
#include "service/prestart.h"
#include "service/project_ops.h"
#include "service/runtime_ops.h"
#include "service/service.h"
#include "service/session_tools_ops.h"
#include "service/status_cache.h"
#include "service/update_ops.h"
#include "service/welcome.h"
#include "session/model.h"
#include "settings/settings.h"

namespace tavrel::service {

// The registry access remembered for one Worker address.
struct RememberedRegistryAccess {
  std::string workerURL;  // trimmed, trailing "/" removed
  runner::RegistryAccess access;
};

// Remote TURN access: the configuration text and when it expires.
struct RemoteTURN {
  std::string config;
  Time expiresAt;
};

struct Service::State {
  State(Service& owner, Options options);
  State(Service& owner, Options options, const settings::Store& store);
  State(Service& owner, Options options, const settings::Store& store, const settings::Settings& loaded);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The service whose state this is.
  Service& svc;

  // ---- Runners and the registry ----

  // The runner of that provider, or "unknown runtime provider: <name>".
  Result<std::shared_ptr<runner::CapsuleRunner>> runnerForProvider(const std::string& name) const;
  // The runner that launched a registered session (it stays the session's
  // to its end, whatever the runner map became since); for a session
  // registered without one, the runner of its provider.
  Result<std::shared_ptr<runner::CapsuleRunner>> sessionRunnerOf(const session::Handle& handle) const;
  // Reads the project and saves it unchanged, so its update time moves.
  Status touchProject(const std::string& projectID) const;
  // The package lock of one capsule, made on first use.
  std::shared_ptr<std::mutex> packageLock(const std::string& capsuleID);
  // Nothing registered and no launch under way; mu_ held.
  bool idleLocked() const { return sessions_.empty() && launching_.empty(); }
  // Whether a session of the project is registered or being launched.
  bool projectInUse(const std::string& projectID) const;
  // A launch under way for the project, from its start to its
  // registration (or failure).
  void beginLaunch(const std::string& projectID);
  void endLaunch(const std::string& projectID);
  // Named runners to shut down at quit: the runner map's and those the
  // registered sessions were launched on, in runner order.
  std::vector<std::pair<std::string, std::shared_ptr<runner::CapsuleRunner>>> runnersInUse() const;

  // ---- Settings ----

  // Called after a session left the registry or a launch ended: applies
  // settings saved while apps ran once none runs or launches any more.
  void applySavedSettingsIfIdle();
  // Remembers (or, without access, forgets) the registry access for one
  // Worker address and hands it to the managed runner. The access stays
  // remembered even when the runner refuses it.
  Status setRegistryAccess(const std::string& workerURL, const std::optional<runner::RegistryAccess>& access);
  // The rebuild of catalog and applied settings, and of the runners when
  // what they are built from changed; mu_ held.
  void applySettingsLocked(const settings::Settings& s);
  // What the runners are built from.
  struct runnerInputs {
    std::string binary;
    int64_t memoryMB = 0;
    int64_t diskGB = 0;
    std::string workerURL;
    bool devProviders = false;
    std::optional<runner::RegistryAccess> access;
    bool operator==(const runnerInputs& o) const;
  };
  runnerInputs runnerInputsLocked(const settings::Settings& s) const;
  // A copy of the remembered access when it is for this Worker; mu_ held.
  std::optional<runner::RegistryAccess> registryAccessForWorkerLocked(const std::string& workerURL) const;

  // ---- Application state ----

  // The runtime and capsule status of every runner, in runner order.
  void appStateStatuses(const Context& ctx, const catalog::Catalog& inUse, const std::string& capsuleID,
                        const RunnerMap& runners, service::AppState& out) const;
  // What the statuses of the home screen may have changed by (setup, pulls,
  // removals, sessions): the next state read asks the engines again.
  void statusesChanged() const { statuses_->changed(); }

  // ---- Welcome dialog and app updates ----

  // The country answer once known; true (ask) when `ctx` ends first.
  bool analyticsNeedConsent(const Context& ctx);
  // Starts the country question on the first call of the run; every call
  // returns the signal that ends when the answer is known.
  Context welcomeRegionAsked();
  Result<std::string> runningExecutable() const;
  Status runningInstallSupport() const;

  // ---- Capsule packages and chosen apps ----

  // The capsule's package lock, held until the lock is dropped.
  std::unique_lock<std::mutex> lockPackageOperation(const std::string& capsuleID);
  // A session RuntimeError when the capsule has no image for this computer,
  // is revoked, or its revocation cannot be checked.
  Status requireCapsuleUsable(const catalog::Capsule& capsule) const;
  // The revocation entry of the capsule's package, if it is revoked.
  Result<std::optional<releasecatalog::AppliedRevocation>> capsuleRevocation(const catalog::Capsule& capsule) const;
  // The capsule of the previous verified Worker catalog, fitted to this
  // computer, when it names another package.
  std::optional<catalog::Capsule> previousReleaseCapsule(const catalog::Capsule& capsule) const;
  // The user's view of one package on one runner: the runner's answer with
  // record, digest check, update hints and availability laid over it.
  runner::CapsuleStatus capsuleStatusChain(const Context& ctx, runner::CapsuleRunner& r,
                                           const catalog::Capsule& capsule,
                                           const std::optional<releasecatalog::PackageState>& record,
                                           const std::optional<catalog::Capsule>& previous) const;
  runner::CapsuleStatus applyCapsuleAvailability(const catalog::Capsule& capsule,
                                                 const runner::CapsuleStatus& status) const;
  // The setup of one runtime: stoppable, one at a time, its machine-disk
  // download reported as the capsule's download progress.
  runner::RuntimeSetupResult setupRuntimeReported(const Context& ctx, runner::CapsuleRunner& r,
                                                  const catalog::Capsule& capsule);
  // The runner's pull, its progress reported as the capsule's.
  runner::PullResult pullCapsuleReported(const Context& ctx, runner::CapsuleRunner& r,
                                         const catalog::Capsule& capsule, bool update);
  Context withMachineDownload(const Context& ctx, const Context& stop, const std::string& capsuleID);
  Context withAppDownloadProgress(const Context& ctx, const std::string& capsuleID);
  Status forgetChosenApp(const std::string& capsuleID);
  using ChosenAppsChange =
      std::function<std::optional<std::vector<std::string>>(std::optional<std::vector<std::string>>)>;
  Status changeChosenApps(const ChosenAppsChange& change);
  // chosenAppsMu_ held by the caller.
  Result<std::optional<std::vector<std::string>>> readChosenApps() const;
  std::string chosenAppsPath() const;

  // ---- Projects and desktop documents ----

  // Set once at start-up, before any project operation runs.
  void setProjectHooks(ProjectHooks hooks);
  ProjectHooks projectHooksSnapshot() const;
  // Whether a registered session belongs to the project.
  bool projectSessionOpen(const std::string& projectID) const;
  DesktopSaves& desktopSaves() const { return *desktopSaves_; }
  // The handles of the project's registered sessions, oldest start first.
  std::vector<session::Handle> projectSessionHandles(const std::string& projectID) const;
  project::SupportBundleDiagnostics supportBundleDiagnostics(const Context& ctx,
                                                             const std::string& projectID) const;
  // The imported project with an inferred capsule saved, when it has none.
  Result<project::Project> withInferredProjectCapsule(const Context& ctx, project::Project p) const;

  // ---- Remote access, the agent bridge and AI notices ----

  TavrelRemoteConnectionStatus tavrelRemoteStatusForSettings(const settings::Settings& s) const;
  // remoteAccessMu_ held by the caller.
  Status ensureAgentBridge(const Context& ctx, const std::string& workerURL, bool awaiting,
                           const agentbridge::Credentials& credentials);
  // The kept TURN access while a ready bridge serves the settings' Worker
  // and it has more than a minute left; else "".
  std::string remoteTURNConfigForSettings(const Time& now, const settings::Settings& s) const;
  std::optional<releasecatalog::RuntimeInstalledFiles> fetchRuntimeInstalledFiles(
      const Context& ctx, const std::string& workerURL, const releasecatalog::Credentials& creds,
      const releasecatalog::VerifiedDocument& doc) const;
  // The key file and the TURN file a launch may use, read before the launch
  // takes any lock; an error is kept for modelConfig to report if the file
  // is used.
  struct modelFiles {
    std::optional<Result<std::string>> key, turn;
  };
  modelFiles readModelFiles(const session::ModelConfig& requested) const;
  // The model configuration of a session about to start on `runnerName`:
  // through the bridge when one serves the settings' Worker, else from the
  // request and the settings (taking the key file and the TURN file from
  // `files`).
  Result<session::ModelConfig> modelConfig(const Context& ctx, const std::string& runnerName,
                                           const session::ModelConfig& requested,
                                           const modelFiles& files) const;
  Result<session::ModelConfig> modelConfig(const Context& ctx, const std::string& runnerName,
                                           const session::ModelConfig& requested) const {
    return modelConfig(ctx, runnerName, requested, readModelFiles(requested));
  }
  std::shared_ptr<agentbridge::Bridge> activeAgentBridgeForSettings(const settings::Settings& s) const;
  std::shared_ptr<agentbridge::Bridge> awaitingAgentBridgeForSettings(const settings::Settings& s) const;
  // The Worker's route for the model (within 5 seconds), remembered; the
  // remembered one when the Worker does not answer.
  agentbridge::UpstreamRoute agentUpstreamRoute(const Context& ctx, const agentbridge::Bridge& bridge,
                                                const std::string& model) const;
  // Removes the bridge from the service; the caller closes it.
  std::shared_ptr<agentbridge::Bridge> takeAgentBridge();
  std::shared_ptr<agentbridge::Bridge> agentBridgeSnapshot() const;
  // Tests set the notices' clock.
  aiServiceNotices& aiNotices() { return *aiNotices_; }
  // "agent-upstream-route.json" in the data folder. Failures are logged.
  void rememberUpstreamRoute(const std::string& modelID, const std::string& provider,
                             const std::string& upstreamModel) const;
  agentbridge::UpstreamRoute lastKnownUpstreamRoute(const std::string& modelID) const;
  std::string upstreamRoutePath() const;

  // ---- Session tools ----

  // Called when remote access is configured: the route is kept only when it
  // passes its check against the billing-status address.
  void rememberSessionTools(const SessionToolsAccess& access);
  void forgetSessionTools();
  // The launch value for the session request, or "" when the session runs
  // without tools. Called after the session id is made and before the
  // runner starts the capsule.
  std::string openSessionTools(const Context& ctx, const std::string& sessionID, const catalog::Capsule& capsule);
  // Starts a background close of the session's lease; never fails (with no
  // task to be had, the close runs here within a short limit).
  void closeSessionTools(const std::string& sessionID) noexcept;
  // Runs `work` on a task of its own, counted with the closes.
  void startSessionToolsTask(std::function<void(const Context&)> work, std::string_view what) noexcept;
  sessiontools::Manager& sessionToolsManager();

  // ---- Sessions: launch and registration ----

  Result<session::Handle> startSession(const Context& ctx, const StartSessionRequest& req);
  // The launch without registration; `announce` is false for a start ahead.
  Result<startedSession> runSession(const Context& ctx, bool announce, const StartSessionRequest& req);
  // Registers the session, starts its watches and records it in the project.
  void openStartedSession(const startedSession& started);
  // The package a managed launch runs and its status: the runtime set up,
  // then the project's package, an installed fallback, or the catalog's
  // package (downloaded when missing), digest-checked.
  struct selectedPackage {
    catalog::Capsule capsule;
    runner::CapsuleStatus status;
  };
  Result<selectedPackage> prepareManagedSession(const Context& ctx, runner::CapsuleRunner& r, bool remembered,
                                                bool installedOrRemembered, bool hasFallback, bool activeOnly,
                                                const project::Project& p, const catalog::Capsule& capsule,
                                                const std::optional<catalog::Capsule>& fallback);

  // ---- Warm-up and start ahead ----

  // The session started ahead for exactly this request, registered now;
  // none when there is no such session or it no longer fits (it is stopped
  // then, beside the caller's own launch). Waits, within `ctx`, for a start
  // ahead of the same request still under way.
  std::optional<session::Handle> claimPrestart(const Context& ctx, const StartSessionRequest& req);
  // Stop the app started ahead (of that project), waiting until it is
  // stopped.
  void dropPrestartOf(const std::string& projectID, const std::string& reason);
  // Gives up waiting for a start still under way once `within` ends.
  void stopAnyPrestart(const std::string& reason, const Context& within = Background());
  // At the quit: cancels a start ahead under way (and every later one),
  // then stops what was started, within `within`.
  void quitPrestarts(const Context& within);
  struct prestartTarget {
    project::Project project;
    catalog::Capsule capsule;
  };
  Result<prestartTarget> prestartTargetOf(const StartSessionRequest& req) const;
  Status prestartNeedsNoDownload(const Context& ctx, const StartSessionRequest& req);
  // Whether Tavrel's own runtime is ready now for the request's app.
  bool ownRuntimeReady(const Context& ctx, const StartSessionRequest& req) const;
  Result<prestartKey> prestartKeyNow(const StartSessionRequest& req) const;
  void runPrestart(const std::shared_ptr<prestartedSession>& ps);
  CancelFunc startPrestartExpiry(const std::shared_ptr<prestartedSession>& ps, Duration unusedFor);
  // Drops the session on a task of its own; `takenOff`: it is no longer
  // current, only its stop is left.
  void dropPrestartLater(const std::shared_ptr<prestartedSession>& ps, std::string reason, bool takenOff);
  void dropPrestart(const std::shared_ptr<prestartedSession>& ps, const std::string& reason,
                    const Context& within = Background());
  void stopPrestarted(const std::shared_ptr<prestartedSession>& ps, const std::string& reason,
                      const Context& within = Background());
  Context warmedChannel() const;
  void finishWarm(bool ok);
  // At destruction: ends the start ahead and waits for its tasks.
  void endPrestarts();

  // ---- Session health watch and page-open news ----

  // Called when a session is registered / first of all by its stop.
  void startHealthWatch(sessionProbe probe, const session::Handle& handle);
  void stopHealthWatch(const std::string& sessionID);
  // Tells the page that a launching session's page opened.
  void announceSessionPageOpen(const std::string& projectID, const std::string& capsuleID,
                               const session::Handle& handle);

  // ---- State (destroyed from the last up: the order matters) ----
  // The statuses kept for the home screen (its own lock).
  const std::shared_ptr<statusCache> statuses_;  // its background reads end first (~Service)
  catalog::Catalog catalog_;             // mu_
  const catalog::HostPlatform host_;     // read-only
  const project::Store projects_;        // read-only
  const settings::Store settings_;       // read-only
  settings::Settings applied_;           // mu_
  RunnerMap runners_;                    // mu_
  runnerInputs runnersBuiltFor_;         // mu_
  std::map<std::string, session::Handle> sessions_;  // mu_
  // The runner each registered session was launched on.
  std::map<std::string, std::shared_ptr<runner::CapsuleRunner>> sessionRunners_;  // mu_
  std::multiset<std::string> launching_;  // mu_: the projects of launches under way
  bool settingsPending_ = false;          // mu_: saved (or refreshed) while apps ran
  std::optional<RemoteTURN> remoteTURN_;                             // mu_
  std::optional<releasecatalog::Credentials> remoteCatalogCredentials_;  // mu_
  std::optional<RememberedRegistryAccess> registryAccess_;           // mu_
  std::mutex remoteAccessMu_;
  std::string catalogRefreshError_;  // mu_
  mutable std::string agentUpstreamError_;  // mu_
  // The notices go before the bridge, so that a bridge still held here
  // closes (and its handlers end) before the notices they feed go.
  const std::shared_ptr<aiServiceNotices> aiNotices_ = std::make_shared<aiServiceNotices>();
  std::shared_ptr<agentbridge::Bridge> agentBridge_;  // mu_
  mutable std::mutex mu_;
  std::mutex packageLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> packageLocks_;  // packageLocksMu_
  mutable std::mutex chosenAppsMu_;
  std::mutex runtimeSetupMu_;
  CancelFunc warmCancel_;  // mu_
  bool warmEnded_ = false;  // mu_: the quit came
  Listener<AppDownloadProgress> downloadProgress_;
  stoppableDownloads stoppablePulls_;             // own lock
  stoppableDownloads stoppableSetups_;            // own lock
  const std::string desktopOpener_;
  const WorkerCatalogSource workerCatalog_;  // read-only
  // Project operations.
  ProjectHooks projectHooks_;          // mu_
  filepicture::Cache filePictures_;    // own lock
  // Welcome dialog and crash-report delivery.
  const std::shared_ptr<WelcomeRegion> welcomeRegion_ = std::make_shared<WelcomeRegion>();
  // The Brannoc account and the session tools.
  RavekAccount ravekAccount_;
  SessionToolsState sessionTools_;  // access under mu_, the rest own locks
  // App updates and usage reports.
  Clock* const clock_;
  const std::string executable_;
  const pid_t processID_;
  AppUpdateState appUpdate_;
  // The warm-up signal, the start ahead and the health watches.
  prestarts prestart_;
  sessionHealthWatches healthWatches_;
  Listener<SessionPageOpen> pageOpenNews_;
  // Last of all, so that its loops end before anything they use goes.
  Reports reports_{clock_, [this] { return svc.Settings(); }};
  // The save watches use the whole service; they end first.
  const std::unique_ptr<DesktopSaves> desktopSaves_ = std::make_unique<DesktopSaves>();
};

}  // namespace tavrel::service
