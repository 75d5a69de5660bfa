// The application service: the one object that owns the catalog in use,
// the settings, the project store and the runners, and answers every
// request of the window (and of the headless harness, which builds its
// own). It is built once at start-up and lives until the process exits.
//
// Locks, in the order they are taken:
//   remoteAccessMu_ -> (a capsule's package lock) -> mu_
//   a capsule's package lock -> runtimeSetupMu_, chosenAppsMu_
// packageLocksMu_ is released before a package lock is taken. mu_ is held
// only for short copies and replacements, and for the settings rebuild;
// runners are always called outside it, on a copy of the runner map.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentbridge/agentbridge.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "project/store.h"
#include "releasecatalog/worker_client.h"
#include "runner/contract.h"
#include "remote/agent_model.h"
#include "remote/ai_notices.h"
#include "service/app_state.h"
#include "filepicture/filepicture.h"
#include "project/export.h"
#include "service/project_ops.h"
#include "remote/remote_access.h"
#include "service/runtime_ops.h"
#include "remote/ravek_account.h"
#include "service/session_tools_ops.h"
#include "orchestration/session_launch.h"
#include "service/status_cache.h"
#include "orchestration/desktop_documents.h"
#include "orchestration/health_watch.h"
#include "service/prestart.h"
#include "service/welcome.h"
#include "service/update_ops.h"
#include "reporting/reports.h"
#include "notices/notices.h"
#include "session/captured_states.h"
#include "session/files.h"
#include "session/model.h"
#include "session/preview_objects.h"
#include "settings/settings.h"

namespace tavrel::service {

// Provider name to runner. Loops over it go through runnerKeys.
using RunnerMap = std::map<std::string, std::shared_ptr<runner::CapsuleRunner>>;

// The accepted Worker catalog cached for a Worker address, merged onto
// `base`; an error when none is cached (or the cache cannot be opened).
using WorkerCatalogSource =
    std::function<Result<catalog::Catalog>(const std::string& workerURL, const catalog::Catalog& base)>;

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

// What construction may be given instead of its defaults (tests).
struct Options {
  // Empty: the release-catalog cache of the settings' Worker.
  WorkerCatalogSource workerCatalog;
  // The program that opens a path with the application the desktop
  // registers for it, given the path as its one argument.
  std::string desktopOpener = "xdg-open";
  // The clock of usage reports (none: the real one).
  Clock* clock = nullptr;
  // The Tavrel that updates replace (empty: the running executable) and
  // the process the install helper waits for (0: this one).
  std::string executable;
  pid_t processID = 0;
  // Ravek and Firebase: the HTTP client (empty: the default client) and the
  // Firebase addresses (empty: the public endpoints).
  ravekaccount::HttpDoer ravekClient;
  std::string secureTokenURL;
  std::string customTokenURL;
  // Empty: the Secret Service, else the file in the settings' folder.
  std::shared_ptr<platform::CredentialStore> credentials;
};

class Service {
 public:
  explicit Service(Options options = {});
  // Closes the agent bridge first: its handlers call back into the service.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Snapshots (each takes mu_ only for the copy) ----
  catalog::Catalog catalogSnapshot() const;
  RunnerMap runnerSnapshot() const;
  settings::Settings appliedSnapshot() const;

  const catalog::HostPlatform& host() const { return host_; }
  const project::Store& projects() const { return projects_; }
  const settings::Store& settingsStore() const { return settings_; }

  // The runner of that provider, or "unknown runtime provider: <name>".
  Result<std::shared_ptr<runner::CapsuleRunner>> runnerForProvider(const std::string& name) const;
  // The runner that launched a registered session (it stays the session's
  // to its end, whatever the runner map became since); for a session
  // registered without one, the runner of its provider.
  Result<std::shared_ptr<runner::CapsuleRunner>> sessionRunnerOf(const session::Handle& handle) const;

  // Reads the project and saves it unchanged, so its update time moves.
  Status touchProject(const std::string& projectID) const;

  // Opens a file or folder with the application the desktop registers for
  // it (platform::OpenLocalPath). An empty path does nothing. A failure is
  // a clear message for the user; the opener's own output goes to the log.
  Status OpenPath(const std::string& path) const;

  // Ends what the service runs, within `ctx`: the warm-up and any app
  // started ahead, then every registered session stopped in parallel
  // (saving first where the runner can), then each runner's runtime in
  // runner order, the agent bridge and the usage reports. Every step runs;
  // the failures are joined, one a line.
  Status Shutdown(const Context& ctx);

  // The package lock of one capsule, made on first use.
  std::shared_ptr<std::mutex> packageLock(const std::string& capsuleID);

  // ---- Settings ----

  // The saved settings, read again, with the derived values filled in.
  settings::Settings Settings() const;
  // Validates and saves the settings (derived values left out; once the
  // welcome is done it stays done). While no session runs the catalog and
  // the runners are rebuilt from them at once; otherwise when the last
  // session stops.
  Status SaveSettings(const settings::Settings& input);
  // Called after a session left the registry or a launch ended: applies
  // settings saved while apps ran once none runs or launches any more.
  void applySavedSettingsIfIdle();
  // Remembers (or, without access, forgets) the registry access for one
  // Worker address and hands it to the managed runner. The access stays
  // remembered even when the runner refuses it.
  Status setRegistryAccess(const std::string& workerURL, const std::optional<runner::RegistryAccess>& access);

  // ---- Application state ----

  // Never fails: trouble is reported inside the record.
  service::AppState AppState(const Context& ctx) const;
  // The catalog in use with launch abilities.
  catalog::Catalog Catalog() const;

  // ---- Welcome dialog and crash-report delivery ----

  // Started as a background task at window start: while the welcome is not
  // done, starts the country question.
  void PrepareWelcomeDialog();
  // What the page's welcome dialog shows; the empty record once the welcome
  // is done. Never fails.
  service::WelcomeDialog WelcomeDialog(const Context& ctx);
  // Saves the user's answer (welcome done, usage reports on exactly when
  // `share`) and returns the settings read again.
  Result<settings::Settings> AnswerWelcome(bool share);
  // The country answer once known; true (ask) when `ctx` ends first.
  bool analyticsNeedConsent(const Context& ctx);
  // Starts the country question on the first call of the run; every call
  // returns the signal that ends when the answer is known.
  Context welcomeRegionAsked();
  // At quit: waits, within `ctx`, for a country question under way (it has
  // a limit of its own); returns at once when none was asked.
  void waitForWelcomeQuestion(const Context& ctx);

  // ---- Usage reports and crash delivery ----

  // Called once by the shell at window start; applies the settings' choice.
  // A second call only logs.
  void StartUsageReports(const UsageReportOptions& options);
  // The reporting room the service owns (tests drive it directly).
  Reports& reports() { return reports_; }

  // ---- App updates and notices (update_ops.cpp) ----

  // Checks the settings' Worker for a newer Tavrel and offers it. An error
  // carries the status the check got to (As<appupdate::Status>()).
  Result<appupdate::Status> CheckForAppUpdate(const Context& ctx, const std::string& version);
  // Downloads and verifies the offered update, one preparation at a time;
  // gives the prepared version.
  Result<std::string> PrepareAppUpdate(const Context& ctx);
  // Hands the prepared update to the install helper; refused while any app
  // runs. The caller quits after a success.
  Status InstallAppUpdate();
  // Where a preparation reports its download (none: it is logged).
  void SetAppUpdateProgressListener(AppUpdateProgressFunc listener);
  // Logs (and deletes) what the install helper of the last update noted.
  void LogLastUpdateInstall();
  Result<std::string> WindowsOnARMDownloadURL() const;
  Result<std::vector<notices::Notice>> CheckNotices(const Context& ctx, const std::string& version) const;
  Result<std::string> runningExecutable() const;
  Status runningInstallSupport() const;

  // ---- Runtime readiness, setup, capsule packages and chosen apps ----

  // Every runner's readiness for the capsule ("" is "document-tavrel"), in
  // runner order; one "tavrel" status for a capsule the catalog lacks.
  std::vector<runner::RuntimeStatus> RuntimeStatus(const Context& ctx, const std::string& capsuleID);
  // Sets the runtime of `provider` up ("", "auto" or an unknown name is
  // "managed"). The runner's failure is inside the result.
  Result<runner::RuntimeSetupResult> SetupRuntime(const Context& ctx, const std::string& capsuleID,
                                                  const std::string& provider);
  Result<runner::RuntimeSetupResult> EnableRuntimePrerequisite(const Context& ctx, const std::string& capsuleID);
  Result<runner::RuntimeSetupResult> DeclineRuntimePrerequisite(const Context& ctx, const std::string& capsuleID);
  Status RestartForRuntimePrerequisite(const Context& ctx);
  // Stops the machine-disk download of every runtime setup of the capsule.
  void StopRuntimeSetup(const std::string& capsuleID);

  // The package status of the capsule on each runner of statusRunnerKeys.
  std::vector<runner::CapsuleStatus> CapsuleStatus(const Context& ctx, const std::string& capsuleID,
                                                   const std::string& provider) const;
  // Whether the package the project last ran is installed on one of the
  // runners of statusRunnerKeys.
  Result<bool> RememberedVersionInstalled(const Context& ctx, const std::string& projectID,
                                          const std::string& provider);
  // Downloads and removals report the runner's failure inside the result;
  // an error comes from refusals and the package-state bookkeeping. A
  // bookkeeping error after the runner acted carries the runner's result
  // (find it with As<runner::PullResult>() / As<runner::RemoveResult>()).
  Result<runner::PullResult> PullCapsule(const Context& ctx, const std::string& capsuleID,
                                         const std::string& provider);
  Result<runner::RemoveResult> RemoveCapsule(const Context& ctx, const std::string& capsuleID,
                                             const std::string& provider);
  // Stops every download of the capsule and forgets it as a chosen app.
  Status StopDownload(const std::string& capsuleID);
  void SetAppDownloadProgressListener(AppDownloadProgressFunc listener);

  // Capsules of the catalog that are chosen or recorded as downloaded, in
  // catalog order. Never fails.
  std::vector<std::string> KeptApps() const;
  // Chosen capsules with no downloaded package recorded, in chosen order.
  // Never fails.
  std::vector<std::string> WaitingApps() const;
  // Replaces the chosen apps (order and repeats kept; none stays none).
  Status ChooseApps(const std::optional<std::vector<std::string>>& capsuleIDs);
  // Adds one chosen app.
  Status ChooseApp(const std::string& capsuleID);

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

  // ---- Projects: creation, routing, forks, imports, exports, restore points ----
  // (project_ops.cpp, project_transfer_ops.cpp; the pieces in project_ops.h)

  // Set once at start-up, before any project operation runs.
  void setProjectHooks(ProjectHooks hooks);
  // Routes the source file to a capsule, checks a template against the
  // catalog and fills the template defaults, then creates the project.
  Result<project::Project> CreateProject(const Context& ctx, project::CreateRequest req) const;
  // A project of the first file, the others added in order. A later file
  // that fails leaves the project made so far.
  Result<project::Project> CreateProjectFromPaths(const Context& ctx, const std::string& capsuleID,
                                                  const std::vector<std::string>& paths) const;
  Result<std::vector<project::Project>> ListProjects() const;
  Result<project::Project> GetProject(const std::string& projectID) const;
  Result<project::Project> RenameProject(const Context& ctx, const std::string& projectID,
                                         const std::string& name) const;
  Result<project::Project> RememberProjectSessionPackage(const Context& ctx, const std::string& projectID,
                                                         const std::string& sessionID) const;
  // Refused while a session of the project is registered.
  Status DeleteProject(const Context& ctx, const std::string& projectID) const;
  // Adds the file; a project without a capsule gets the file's.
  Result<project::Project> ImportProjectFile(const Context& ctx, const std::string& projectID,
                                             const std::string& path) const;
  Result<project::Project> ForkProjectFromCapture(const Context& ctx, const std::string& projectID,
                                                  const std::string& snapshotID) const;
  Result<project::Project> ForkProjectForShowcase(const Context& ctx, const std::string& projectID,
                                                  const std::string& actionID) const;
  Result<std::vector<project::FileEntry>> ListProjectFiles(const std::string& projectID) const;
  Result<project::ProjectShowcase> GetProjectShowcase(const Context& ctx, const std::string& projectID) const;
  Result<project::ProjectFilePreview> GetProjectShowcasePreview(const Context& ctx,
                                                                const std::string& projectID) const;
  Result<project::ProjectFilePreview> GetProjectShowcaseFilePreview(const Context& ctx,
                                                                    const std::string& projectID,
                                                                    const std::string& fileID) const;
  Result<project::ProjectArtifactVerification> VerifyProjectArtifacts(const Context& ctx,
                                                                      const std::string& projectID) const;
  // The file's small picture as a data URL, or "".
  Result<std::string> ProjectFilePicture(const std::string& projectID, const std::string& area,
                                         const std::string& areaPath);
  // Opens the file with this computer's app for it; a program (an
  // executable, a script, a launcher) is refused and never handed over.
  Status OpenProjectFile(const std::string& projectID, const std::string& area,
                         const std::string& areaPath) const;

  // An imported project that names no capsule gets one inferred from its
  // session document, its showcase or its working files.
  Result<project::Project> ImportProjectArchive(const Context& ctx, const std::string& path) const;
  Result<project::Project> ImportProjectFolder(const Context& ctx, const std::string& path) const;
  Result<std::string> ExportProjectFile(const Context& ctx, const std::string& projectID, const std::string& area,
                                        const std::string& areaPath, const std::string& target) const;
  Result<std::string> ExportProjectFilesBundle(const Context& ctx, const std::string& projectID,
                                               const std::vector<project::FileSelection>& files,
                                               const std::string& target) const;
  Result<std::string> ExportProjectArchive(const Context& ctx, const std::string& projectID,
                                           const std::string& target) const;
  // The bundle carries what only the running service knows: the telemetry
  // of the project's sessions, its capsule's package on every runner and
  // the state of the catalog source.
  Result<std::string> ExportProjectSupportBundle(const Context& ctx, const std::string& projectID,
                                                 const std::string& target) const;
  Result<project::Snapshot> CreateSnapshot(const Context& ctx, const std::string& projectID,
                                           const std::string& name) const;
  // Refused while a session of the project is registered. Stops the app
  // started ahead, restores, then saves back to the linked desktop file.
  Result<project::Project> RestoreSnapshot(const Context& ctx, const std::string& projectID,
                                           const std::string& snapshotID) const;
  // ---- Desktop documents (desktop_documents.cpp) ----

  // The project for a file opened from the desktop: the project linked to
  // it (brought up to date with the file unless a session of it runs), a
  // new project linked to it, or, for a file no catalog app routes, a plain
  // project of the app `placing` names for its extension. Refusals name the
  // file; those because no app takes it wrap ErrNoDesktopApp().
  Result<DesktopOpen> OpenDesktopDocument(const Context& ctx, const std::string& path,
                                          const DesktopPlacingApps& placing);
  // Replaces the listener of desktop-save news.
  void SetDesktopSaveListener(DesktopSaveListener listener);
  // Whether a registered session belongs to the project.
  bool projectSessionOpen(const std::string& projectID) const;
  DesktopSaves& desktopSaves() const { return *desktopSaves_; }

  // ---- Preview objects and captured-state files (preview_ops.cpp) ----

  // The project's preview objects (its session document and blobs).
  Result<std::vector<session::PreviewObject>> ProjectPreviewObjects(const std::string& projectID) const;
  // Opens one of them read-only; a name that is not one wraps
  // session::ErrNotPreviewObject().
  Result<UniqueFd> OpenProjectPreviewObject(const std::string& projectID, const std::string& name) const;
  // Copies an output file a captured state of the project kept to `target`.
  Result<std::string> ExportProjectCaptureFile(const Context& ctx, const std::string& projectID,
                                               const std::string& captureID, const std::string& filePath,
                                               const std::string& target) const;

  // The handles of the project's registered sessions, oldest start first.
  std::vector<session::Handle> projectSessionHandles(const std::string& projectID) const;
  project::SupportBundleDiagnostics supportBundleDiagnostics(const Context& ctx,
                                                             const std::string& projectID) const;
  // The imported project with an inferred capsule saved, when it has none.
  Result<project::Project> withInferredProjectCapsule(const Context& ctx, project::Project p) const;

  // ---- Remote access, the agent bridge and AI notices ----
  // (remote_access.cpp, agent_model.cpp, ai_notices.cpp)

  // Each of these reads the saved settings fresh. A failed configuration or
  // refresh carries the status to show inside its error (As<T>()).
  Result<TavrelRemoteConnectionStatus> ConfigureTavrelRemoteAccess(const Context& ctx,
                                                                   const TavrelRemoteAccess& access);
  TavrelRemoteConnectionStatus TavrelRemoteStatus() const;
  // Goes through every step even when forgetting the registry access fails.
  Status ClearTavrelRemoteAccess(const Context& ctx);
  // Starts the bridge without credentials (it refuses model calls until
  // access is configured); a bridge already serving the Worker stays.
  Status PrepareOfflineTavrelAI(const Context& ctx);
  Result<CatalogSourceStatus> RefreshRemoteCatalog(const Context& ctx);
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

  // The model configuration of a session about to start on `runnerName`:
  // through the bridge when one serves the settings' Worker, else from the
  // request and the settings (reading the key file and the TURN file).
  Result<session::ModelConfig> modelConfig(const Context& ctx, const std::string& runnerName,
                                           const session::ModelConfig& requested) const;
  std::shared_ptr<agentbridge::Bridge> activeAgentBridgeForSettings(const settings::Settings& s) const;
  std::shared_ptr<agentbridge::Bridge> awaitingAgentBridgeForSettings(const settings::Settings& s) const;
  // The Worker's route for the model (within 5 seconds), remembered; the
  // remembered one when the Worker does not answer.
  agentbridge::UpstreamRoute agentUpstreamRoute(const Context& ctx, const agentbridge::Bridge& bridge,
                                                const std::string& model) const;
  AgentConnectionStatus CheckAgentConnection(const Context& ctx) const;
  // A copy of the bridge's statistics, and whether there is a bridge.
  std::pair<agentbridge::ModelRequestStats, bool> AgentBridgeModelRequestStats() const;
  // Removes the bridge from the service; the caller closes it.
  std::shared_ptr<agentbridge::Bridge> takeAgentBridge();
  std::shared_ptr<agentbridge::Bridge> agentBridgeSnapshot() const;

  // The desktop shell's listener of AI service notices.
  void SetAIServiceNoticeListener(AIServiceNoticeListener listener);
  // The notice the latest model request stands for, or the empty one.
  service::AIServiceNotice AIServiceNotice() const;
  // Tests set the notices' clock.
  aiServiceNotices& aiNotices() { return *aiNotices_; }
  // "agent-upstream-route.json" in the data folder. Failures are logged.
  void rememberUpstreamRoute(const std::string& modelID, const std::string& provider,
                             const std::string& upstreamModel) const;
  agentbridge::UpstreamRoute lastKnownUpstreamRoute(const std::string& modelID) const;
  std::string upstreamRoutePath() const;
  // ---- Brannoc account (remote/ravek_account.h tells what each does) ----

  Result<ravekaccount::Status> RavekAccountStatus(const std::string& projectID) {
    return ravekAccount_.StatusOf(projectID);
  }
  Result<std::string> RavekAccountIDToken(const Context& ctx, const std::string& projectID,
                                          const std::string& apiKey) {
    return ravekAccount_.IDToken(ctx, projectID, apiKey);
  }
  Result<ravekaccount::Status> SignInRavekAccount(const Context& ctx, ravekaccount::PageOpener open,
                                                  const ravekaccount::RavekAccountSignIn& in) {
    return ravekAccount_.SignIn(ctx, std::move(open), in);
  }
  void CancelRavekAccountSignIn() { ravekAccount_.CancelSignIn(); }
  Status SignOutRavekAccount(const std::string& projectID) { return ravekAccount_.SignOut(projectID); }

  // ---- Session tools (session_tools_ops.cpp) ----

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
  // Waits for the pending closes, at most until `ctx` ends.
  void waitForSessionToolsCloses(const Context& ctx);
  Result<sessiontools::MediaUnits> MediaUnits(const Context& ctx);
  // Starts the close of the leases an earlier run left open, counted with
  // the closes from the call on (no deadline of its own).
  void CloseLeftoverSessionTools();
  // Runs `work` on a task of its own, counted with the closes.
  void startSessionToolsTask(std::function<void(const Context&)> work, std::string_view what) noexcept;
  sessiontools::Manager& sessionToolsManager();

  // ---- Running-session operations (session_ops.cpp) ----
  // Each looks the session up in the registry ("unknown session: <id>"),
  // then calls the session's runner or its capsule outside the lock. The
  // capsule actions that report a failure inside their answer give the
  // error with that answer attached (As<T>()).

  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx, const std::string& sessionID) const;
  // `choice` is "", "replace" or "keep-both". The session's project is
  // touched unless the name was taken.
  Result<session::FileTransfer> UploadSessionFile(const Context& ctx, const std::string& sessionID,
                                                  const std::string& localPath, const std::string& folder,
                                                  const std::string& choice) const;
  Result<session::FileTransfer> DownloadSessionFile(const Context& ctx, const std::string& sessionID,
                                                    const std::string& path, const std::string& target) const;
  Status DeleteSessionFile(const Context& ctx, const std::string& sessionID, const std::string& path) const;
  // Downloads the file from one session and uploads it into another, then
  // writes one handoff event (one id) into both projects' traces. A name
  // taken in the target is answered without error and records nothing. A
  // failed handoff record carries the upload's transfer
  // (As<session::FileTransfer>()).
  Result<session::FileTransfer> CopySessionFile(const Context& ctx, const std::string& sourceSessionID,
                                                const std::string& sourcePath, const std::string& targetSessionID,
                                                const std::string& targetFolder, const std::string& choice) const;
  Result<session::SessionDocument> GetSessionDocument(const Context& ctx, const std::string& sessionID) const;
  Result<Json> GetSessionTelemetry(const Context& ctx, const std::string& sessionID) const;
  Result<Json> GetSessionContext(const Context& ctx, const std::string& sessionID) const;
  Result<session::AgentTurnStopResult> StopAgentTurn(const Context& ctx, const std::string& sessionID) const;
  Result<session::SessionCaptureResult> RequestSessionCapture(const Context& ctx,
                                                              const std::string& sessionID) const;
  Result<session::SessionSnapshotRestoreResult> RestoreSessionSnapshot(const Context& ctx,
                                                                       const std::string& sessionID,
                                                                       const std::string& snapshotID) const;
  Result<session::SessionCaptureMetadataResult> UpdateSessionCapture(
      const Context& ctx, const std::string& sessionID, const std::string& captureID,
      const session::SessionCaptureMetadataUpdate& update) const;
  Result<session::SessionCaptureDeleteResult> DeleteSessionCapture(const Context& ctx, const std::string& sessionID,
                                                                   const std::string& captureID) const;
  // The captured states a project keeps, read and edited while no app of
  // it needs to run. An edit drops the app started ahead for the project
  // first and saves the project record after.
  Result<session::SessionDocument> GetProjectSessionDocument(const Context& ctx,
                                                             const std::string& projectID) const;
  Result<session::SessionCaptureMetadataResult> UpdateProjectCapture(
      const Context& ctx, const std::string& projectID, const std::string& captureID,
      const session::SessionCaptureMetadataUpdate& update) const;
  Result<session::SessionCaptureDeleteResult> DeleteProjectCapture(const Context& ctx, const std::string& projectID,
                                                                   const std::string& captureID) const;
  // Appends the event to its project's launch trace; an event without a
  // project takes the project (and capsule) of its registered session.
  Result<project::LaunchEvent> RecordLaunchEvent(const Context& ctx, const project::LaunchEvent& event) const;
  // The session's log; none for a session that is not registered.
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx, const std::string& sessionID) const;

  // ---- Sessions: launch, stop, shutdown and the registry ----
  // (session_launch.cpp, session_stop.cpp; the pieces in session_launch.h)

  // Launches the app of the request and registers the running session.
  Result<session::Handle> StartSession(const Context& ctx, const StartSessionRequest& req);
  // The stops of one registered session: a plain close, a close that keeps
  // the app's answer, a stop before a reopen. An unregistered id is no
  // error. A failed runner stop still leaves the session unregistered.
  Status StopSession(const Context& ctx, const std::string& sessionID);
  runner::SavingStop StopSessionSaving(const Context& ctx, const std::string& sessionID);
  runner::SavingStop StopSessionToReopen(const Context& ctx, const std::string& sessionID);
  // The one stop: `endReason` is reported, `stopMode` ("close" or
  // "restart") goes to the runner's saving stop.
  runner::SavingStop stopSessionSaving(const Context& ctx, const std::string& sessionID,
                                       const std::string& endReason, const std::string& stopMode);
  std::optional<session::Handle> GetSession(const std::string& sessionID) const;
  // Newest start first.
  std::vector<session::Handle> ListSessions() const;
  // Puts the sessions into one new link group / takes them out of theirs.
  Result<std::vector<session::Handle>> LinkSessions(const Context& ctx, const std::vector<std::string>& ids);
  Result<std::vector<session::Handle>> UnlinkSessions(const Context& ctx, const std::vector<std::string>& ids);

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

  // ---- Runtime warm-up and start ahead (prestart.cpp) ----

  // Run once on a background task as the window starts: starts the managed
  // runtime's existing machine, never creating or downloading anything.
  void WarmRuntime();
  // Cancels a warm-up under way; `forGood` (the quit) also keeps one that
  // has not begun yet from beginning.
  void stopWarmRuntime(bool forGood = false);
  // Launches the request's app in the background without registering it.
  // Never fails: a refusal is answered with its reason.
  PrestartResult PrestartSession(const StartSessionRequest& req);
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

  // ---- Session health watch and page-open news (health_watch.cpp) ----

  // The desktop shell's listeners; each replaces any earlier one.
  void SetSessionHealthListener(SessionHealthListener listener);
  void SetSessionPageOpenListener(SessionPageOpenListener listener);
  // Called when a session is registered / first of all by its stop.
  void startHealthWatch(sessionProbe probe, const session::Handle& handle);
  void stopHealthWatch(const std::string& sessionID);
  // Tells the page that a launching session's page opened.
  void announceSessionPageOpen(const std::string& projectID, const std::string& capsuleID,
                               const session::Handle& handle);

 private:
  friend struct ServicePeer;  // tests
  Service(Options options, const settings::Store& store);
  Service(Options options, const settings::Store& store, const settings::Settings& loaded);

  // The rebuild of catalog and applied settings, and of the runners when
  // what they are built from changed; mu_ held.
  void applySettingsLocked(const settings::Settings& s);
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
  // The runtime and capsule status of every runner, in runner order.
  void appStateStatuses(const Context& ctx, const catalog::Catalog& inUse, const std::string& capsuleID,
                        const RunnerMap& runners, service::AppState& out) const;
  // What the statuses of the home screen may have changed by (setup, pulls,
  // removals, sessions): the next state read asks the engines again.
  void statusesChanged() const { statuses_->changed(); }
  // The statuses kept for the home screen (its own lock).
  const std::shared_ptr<statusCache> statuses_ = std::make_shared<statusCache>();

  // ---- State ----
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
  ProjectHooks projectHooksSnapshot() const;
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
  struct prestartTarget {
    project::Project project;
    catalog::Capsule capsule;
  };
  Result<prestartTarget> prestartTargetOf(const StartSessionRequest& req) const;
  Status prestartNeedsNoDownload(const Context& ctx, const StartSessionRequest& req);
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
  // Last of all, so that its loops end before anything they use goes.
  Reports reports_{clock_, [this] { return Settings(); }};
  // The save watches use the whole service; they end first.
  const std::unique_ptr<DesktopSaves> desktopSaves_ = std::make_unique<DesktopSaves>();
};

// A new service over the settings at settings::DefaultPath(). Never fails.
std::shared_ptr<Service> New(Options options = {});

}  // namespace tavrel::service
