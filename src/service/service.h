// The application service: the one object that owns the catalog, settings,
// project store and runners, and answers every request of the window and the
// headless harness, from start-up to exit. Its state: service/service_state.h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "notices/notices.h"
#include "orchestration/desktop_documents.h"
#include "orchestration/health_watch.h"
#include "project/showcase.h"
#include "remote/agent_model.h"
#include "remote/ai_notices.h"
#include "remote/ravek_account.h"
#include "remote/remote_access.h"
#include "reporting/usage_reports.h"
#include "service/app_state.h"
#include "service/prestart.h"
#include "service/runtime_ops.h"
#include "service/update_ops.h"
#include "service/welcome.h"
#include "session/files.h"
#include "session/preview_objects.h"
#include "sessiontools/sessiontools.h"

namespace tavrel::service {

// Provider name to runner. Loops over it go through runnerKeys.
using RunnerMap = std::map<std::string, std::shared_ptr<runner::CapsuleRunner>>;

// A Worker's cached accepted catalog merged onto `base`; an error when none can be read.
using WorkerCatalogSource =
    std::function<Result<catalog::Catalog>(const std::string& workerURL, const catalog::Catalog& base)>;

// What construction may be given instead of its defaults (tests).
struct Options {
  WorkerCatalogSource workerCatalog;       // empty: the settings' Worker's release-catalog cache
  std::string desktopOpener = "xdg-open";  // opens the path it is given with the desktop's app for it
  Clock* clock = nullptr;                  // of usage reports and the status reads; none: the real one
  std::string executable;                  // the Tavrel updates replace; empty: the running executable
  pid_t processID = 0;                     // the install helper waits for it; 0: this one
  ravekaccount::HttpDoer ravekClient;      // Ravek and Firebase; empty: the default client
  std::string secureTokenURL;              // Firebase addresses; empty: the public endpoints
  std::string customTokenURL;
  std::shared_ptr<platform::CredentialStore> credentials;  // empty: the Secret Service, else a file
};

class Service {
 public:
  explicit Service(Options options = {});
  ~Service();  // closes the agent bridge first: its handlers call back into the service
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  struct State;  // the state and inner steps, for the service's own files and tests
  State& state() const { return *s_; }

  // ---- Snapshots and parts (each snapshot is a copy under the lock) ----
  catalog::Catalog catalogSnapshot() const;
  RunnerMap runnerSnapshot() const;
  settings::Settings appliedSnapshot() const;
  const catalog::HostPlatform& host() const;
  const project::Store& projects() const;

  // Opens a path with the desktop's app for it ("": nothing); fails clearly.
  Status OpenPath(const std::string& path) const;
  // Ends all it runs within `ctx` (sessions in parallel); failures one a line.
  Status Shutdown(const Context& ctx);

  // ---- Settings, the application state and the welcome dialog ----
  // The saved settings, read again, with the derived values filled in.
  settings::Settings Settings() const;
  // Validates and saves; rebuilds catalog and runners once no session runs.
  Status SaveSettings(const settings::Settings& input);
  // Never fails: trouble is reported inside the record.
  service::AppState AppState(const Context& ctx) const;
  // The catalog in use with launch abilities.
  catalog::Catalog Catalog() const;
  // Background task at window start: starts the country question.
  void PrepareWelcomeDialog();
  // Empty once the welcome is done. Never fails.
  service::WelcomeDialog WelcomeDialog(const Context& ctx);
  // Welcome done, usage reports on exactly when `share`; the settings after.
  Result<settings::Settings> AnswerWelcome(bool share);
  // At quit: waits, within `ctx`, for a country question under way.
  void waitForWelcomeQuestion(const Context& ctx);

  // ---- Usage reports, app updates and notices ----
  // Called once at window start; a second call only logs.
  void StartUsageReports(const UsageReportOptions& options);
  // An error carries the status the check got to (As<appupdate::Status>()).
  Result<appupdate::Status> CheckForAppUpdate(const Context& ctx, const std::string& version);
  // Downloads and verifies the offered update; gives the prepared version.
  Result<std::string> PrepareAppUpdate(const Context& ctx);
  // Hands the update to the install helper; refused while any app runs.
  Status InstallAppUpdate();
  void SetAppUpdateProgressListener(AppUpdateProgressFunc listener);
  // Logs (and deletes) what the install helper of the last update noted.
  void LogLastUpdateInstall();
  Result<std::string> WindowsOnARMDownloadURL() const;
  Result<std::vector<notices::Notice>> CheckNotices(const Context& ctx, const std::string& version) const;

  // ---- Runtime readiness and setup, capsule packages and chosen apps ----
  // Every runner's readiness for the capsule ("" is "document-tavrel").
  std::vector<runner::RuntimeStatus> RuntimeStatus(const Context& ctx, const std::string& capsuleID);
  // "", "auto" or an unknown provider is "managed"; failures in the result.
  Result<runner::RuntimeSetupResult> SetupRuntime(const Context& ctx, const std::string& capsuleID,
                                                  const std::string& provider);
  Result<runner::RuntimeSetupResult> EnableRuntimePrerequisite(const Context& ctx, const std::string& capsuleID);
  Result<runner::RuntimeSetupResult> DeclineRuntimePrerequisite(const Context& ctx, const std::string& capsuleID);
  Status RestartForRuntimePrerequisite(const Context& ctx);
  // Stops the machine-disk download of every runtime setup of the capsule.
  void StopRuntimeSetup(const std::string& capsuleID);
  std::vector<runner::CapsuleStatus> CapsuleStatus(const Context& ctx, const std::string& capsuleID,
                                                   const std::string& provider) const;
  // Whether the package the project last ran is installed.
  Result<bool> RememberedVersionInstalled(const Context& ctx, const std::string& projectID,
                                          const std::string& provider);
  // Runner failures are in the result; a later bookkeeping error carries it.
  Result<runner::PullResult> PullCapsule(const Context& ctx, const std::string& capsuleID, const std::string& provider);
  Result<runner::RemoveResult> RemoveCapsule(const Context& ctx, const std::string& capsuleID,
                                             const std::string& provider);
  // Stops every download of the capsule and forgets it as a chosen app.
  Status StopDownload(const std::string& capsuleID);
  void SetAppDownloadProgressListener(AppDownloadProgressFunc listener);
  // Chosen or downloaded capsules, in catalog order. Never fails.
  std::vector<std::string> KeptApps() const;
  // Chosen capsules with no downloaded package, in chosen order.
  std::vector<std::string> WaitingApps() const;
  // Replaces the chosen apps (order and repeats kept) / adds one.
  Status ChooseApps(const std::optional<std::vector<std::string>>& capsuleIDs);
  Status ChooseApp(const std::string& capsuleID);

  // ---- Projects: creation, files, forks, imports, exports, restore points ----
  // Routes the source file to a capsule and fills the template defaults.
  Result<project::Project> CreateProject(const Context& ctx, project::CreateRequest req) const;
  // A project of the first file, the others added in order.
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
  Result<project::Project> ImportProjectFile(const Context& ctx, const std::string& projectID,
                                             const std::string& path) const;
  Result<project::Project> ForkProjectFromCapture(const Context& ctx, const std::string& projectID,
                                                  const std::string& snapshotID) const;
  Result<project::Project> ForkProjectForShowcase(const Context& ctx, const std::string& projectID,
                                                  const std::string& actionID) const;
  Result<std::vector<project::FileEntry>> ListProjectFiles(const std::string& projectID) const;
  Result<project::ProjectShowcase> GetProjectShowcase(const Context& ctx, const std::string& projectID) const;
  Result<project::ProjectFilePreview> GetProjectShowcasePreview(const Context& ctx, const std::string& projectID) const;
  Result<project::ProjectFilePreview> GetProjectShowcaseFilePreview(const Context& ctx, const std::string& projectID,
                                                                    const std::string& fileID) const;
  Result<project::ProjectArtifactVerification> VerifyProjectArtifacts(const Context& ctx,
                                                                      const std::string& projectID) const;
  // The file's small picture as a data URL, or "".
  Result<std::string> ProjectFilePicture(const std::string& projectID, const std::string& area,
                                         const std::string& areaPath);
  // Opens the file with this computer's app for it; programs are refused.
  Status OpenProjectFile(const std::string& projectID, const std::string& area, const std::string& areaPath) const;
  Result<project::Project> ImportProjectArchive(const Context& ctx, const std::string& path) const;
  Result<project::Project> ImportProjectFolder(const Context& ctx, const std::string& path) const;
  Result<std::string> ExportProjectFile(const Context& ctx, const std::string& projectID, const std::string& area,
                                        const std::string& areaPath, const std::string& target) const;
  Result<std::string> ExportProjectFilesBundle(const Context& ctx, const std::string& projectID,
                                               const std::vector<project::FileSelection>& files,
                                               const std::string& target) const;
  Result<std::string> ExportProjectArchive(const Context& ctx, const std::string& projectID,
                                           const std::string& target) const;
  Result<std::string> ExportProjectSupportBundle(const Context& ctx, const std::string& projectID,
                                                 const std::string& target) const;
  Result<project::Snapshot> CreateSnapshot(const Context& ctx, const std::string& projectID,
                                           const std::string& name) const;
  // Refused while a session of the project is registered.
  Result<project::Project> RestoreSnapshot(const Context& ctx, const std::string& projectID,
                                           const std::string& snapshotID) const;
  // The project (linked, new, or of `placing`'s app) for a desktop file.
  Result<DesktopOpen> OpenDesktopDocument(const Context& ctx, const std::string& path,
                                          const DesktopPlacingApps& placing);
  void SetDesktopSaveListener(DesktopSaveListener listener);
  // The project's preview objects (its session document and blobs).
  Result<std::vector<session::PreviewObject>> ProjectPreviewObjects(const std::string& projectID) const;
  Result<UniqueFd> OpenProjectPreviewObject(const std::string& projectID, const std::string& name) const;
  Result<std::string> ExportProjectCaptureFile(const Context& ctx, const std::string& projectID,
                                               const std::string& captureID, const std::string& filePath,
                                               const std::string& target) const;

  // ---- Remote access, AI notices, the Brannoc account, session tools ----
  // A failed configuration or refresh carries the status inside its error.
  Result<TavrelRemoteConnectionStatus> ConfigureTavrelRemoteAccess(const Context& ctx,
                                                                   const TavrelRemoteAccess& access);
  TavrelRemoteConnectionStatus TavrelRemoteStatus() const;
  Status ClearTavrelRemoteAccess(const Context& ctx);
  // Starts the bridge without credentials; one serving the Worker stays.
  Status PrepareOfflineTavrelAI(const Context& ctx);
  Result<CatalogSourceStatus> RefreshRemoteCatalog(const Context& ctx);
  AgentConnectionStatus CheckAgentConnection(const Context& ctx) const;
  // A copy of the bridge's statistics, and whether there is a bridge.
  std::pair<agentbridge::ModelRequestStats, bool> AgentBridgeModelRequestStats() const;
  void SetAIServiceNoticeListener(AIServiceNoticeListener listener);
  // The notice the latest model request stands for, or the empty one.
  service::AIServiceNotice AIServiceNotice() const;
  // The Brannoc account: remote/ravek_account.h tells what each does.
  Result<ravekaccount::Status> RavekAccountStatus(const std::string& projectID);
  Result<std::string> RavekAccountIDToken(const Context& ctx, const std::string& projectID, const std::string& apiKey);
  Result<ravekaccount::Status> SignInRavekAccount(const Context& ctx, ravekaccount::PageOpener open,
                                                  const ravekaccount::RavekAccountSignIn& in);
  void CancelRavekAccountSignIn();
  Status SignOutRavekAccount(const std::string& projectID);
  Result<sessiontools::MediaUnits> MediaUnits(const Context& ctx);
  // Closes the leases an earlier run left open, in the background.
  void CloseLeftoverSessionTools();
  // Waits for the pending lease closes, at most until `ctx` ends.
  void waitForSessionToolsCloses(const Context& ctx);

  // ---- Sessions: launch, stop, the registry, warm-up, start ahead, health ----
  // Launches the app of the request and registers the running session.
  Result<session::Handle> StartSession(const Context& ctx, const StartSessionRequest& req);
  // Close, close keeping the app's answer, stop to reopen; unknown ids are ok.
  Status StopSession(const Context& ctx, const std::string& sessionID);
  runner::SavingStop StopSessionSaving(const Context& ctx, const std::string& sessionID);
  runner::SavingStop StopSessionToReopen(const Context& ctx, const std::string& sessionID);
  // `endReason` is reported; `stopMode` ("close", "restart") goes to the runner.
  runner::SavingStop stopSessionSaving(const Context& ctx, const std::string& sessionID, const std::string& endReason,
                                       const std::string& stopMode);
  std::optional<session::Handle> GetSession(const std::string& sessionID) const;
  // Newest start first.
  std::vector<session::Handle> ListSessions() const;
  // Puts the sessions into one new link group / takes them out of theirs.
  Result<std::vector<session::Handle>> LinkSessions(const Context& ctx, const std::vector<std::string>& ids);
  Result<std::vector<session::Handle>> UnlinkSessions(const Context& ctx, const std::vector<std::string>& ids);
  // Background task at window start: starts the managed runtime's machine.
  void WarmRuntime();
  // Cancels a warm-up; `forGood` (the quit) keeps a later one from beginning.
  void stopWarmRuntime(bool forGood = false);
  // Launches the request's app in the background without registering it.
  PrestartResult PrestartSession(const StartSessionRequest& req);
  // The desktop shell's listeners; each replaces any earlier one.
  void SetSessionHealthListener(SessionHealthListener listener);
  void SetSessionPageOpenListener(SessionPageOpenListener listener);

  // ---- Running sessions (each "unknown session: <id>" when not registered) ----
  Result<std::vector<session::FileEntry>> ListFiles(const Context& ctx, const std::string& sessionID) const;
  // `choice` is "", "replace" or "keep-both".
  Result<session::FileTransfer> UploadSessionFile(const Context& ctx, const std::string& sessionID,
                                                  const std::string& localPath, const std::string& folder,
                                                  const std::string& choice) const;
  Result<session::FileTransfer> DownloadSessionFile(const Context& ctx, const std::string& sessionID,
                                                    const std::string& path, const std::string& target) const;
  Status DeleteSessionFile(const Context& ctx, const std::string& sessionID, const std::string& path) const;
  Result<session::FileTransfer> CopySessionFile(const Context& ctx, const std::string& sourceSessionID,
                                                const std::string& sourcePath, const std::string& targetSessionID,
                                                const std::string& targetFolder, const std::string& choice) const;
  Result<session::SessionDocument> GetSessionDocument(const Context& ctx, const std::string& sessionID) const;
  Result<Json> GetSessionTelemetry(const Context& ctx, const std::string& sessionID) const;
  Result<Json> GetSessionContext(const Context& ctx, const std::string& sessionID) const;
  Result<session::AgentTurnStopResult> StopAgentTurn(const Context& ctx, const std::string& sessionID) const;
  Result<session::SessionCaptureResult> RequestSessionCapture(const Context& ctx, const std::string& sessionID) const;
  Result<session::SessionSnapshotRestoreResult> RestoreSessionSnapshot(const Context& ctx, const std::string& sessionID,
                                                                       const std::string& snapshotID) const;
  Result<session::SessionCaptureMetadataResult> UpdateSessionCapture(
      const Context& ctx, const std::string& sessionID, const std::string& captureID,
      const session::SessionCaptureMetadataUpdate& update) const;
  Result<session::SessionCaptureDeleteResult> DeleteSessionCapture(const Context& ctx, const std::string& sessionID,
                                                                   const std::string& captureID) const;
  // A project's captured states, while no app of it runs.
  Result<session::SessionDocument> GetProjectSessionDocument(const Context& ctx, const std::string& projectID) const;
  Result<session::SessionCaptureMetadataResult> UpdateProjectCapture(
      const Context& ctx, const std::string& projectID, const std::string& captureID,
      const session::SessionCaptureMetadataUpdate& update) const;
  Result<session::SessionCaptureDeleteResult> DeleteProjectCapture(const Context& ctx, const std::string& projectID,
                                                                   const std::string& captureID) const;
  // Appends to the project's launch trace (the session's, when it names none).
  Result<project::LaunchEvent> RecordLaunchEvent(const Context& ctx, const project::LaunchEvent& event) const;
  // The session's log; none for a session that is not registered.
  Result<std::vector<runner::LogLine>> Logs(const Context& ctx, const std::string& sessionID) const;

 private:
  // Deleted by the destructor, last: the state's ending loops still call in.
  State* const s_;
};

// A new service over the settings at settings::DefaultPath(). Never fails.
std::shared_ptr<Service> New(Options options = {});

}  // namespace tavrel::service
