// What the open tabs do with a running session: its workspace files (also
// copied between two sessions, with the handoff written into both
// projects' traces), its captured states and session document, the agent's
// telemetry, context and turn stop, launch traces and the session's log;
// and the captured states a project keeps while no app of it runs.
//
// The registry and the runner map are read under the service lock; every
// runner call, capsule request and file operation runs outside it.
// The capsule actions that report a failure inside their answer give the
// error with that answer attached (As<T>()).
#include <chrono>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "service/service_state.h"
#include "session/capsule_http.h"
#include "session/captured_states.h"
#include "session/project_path.h"

namespace tavrel::service {

namespace {

using std::chrono::seconds;

constexpr seconds kSessionDocumentTimeout{15};
constexpr seconds kAgentReadTimeout{10};
constexpr seconds kAgentTurnStopTimeout{10};
constexpr seconds kCaptureTimeout{30};
constexpr seconds kRestoreTimeout{60};

constexpr std::string_view kCopyFolderPrefix = "brannoc-tavrel-session-copy-";
constexpr std::string_view kDropForCaptureUpdate = "a captured state of its project is changing";
constexpr std::string_view kDropForCaptureDelete = "a captured state of its project is being deleted";

session::Client capsuleClient(seconds limit) {
  return session::Client{.Timeout = std::chrono::duration_cast<Duration>(limit)};
}

// The capsule's answer alone, or its error with the answer attached, so
// that a caller that wants both still has them.
template <typename T>
Result<T> answerOrError(std::pair<T, Error> answer) {
  if (!answer.second) return std::move(answer.first);
  std::string text = answer.second.message();
  return Error::WithPayload(std::move(text), std::move(answer.first), answer.second);
}

// Removes the folder and everything in it when it goes out of scope.
struct removedFolder {
  std::string path;
  ~removedFolder() {
    if (Status st = RemoveAll(path); !st) Logf("remove the copy's temporary folder: {}", st.error().message());
  }
};

// ---- Session look-ups ----

struct sessionRunner {
  session::Handle handle;
  std::shared_ptr<runner::CapsuleRunner> runner;
};

Result<session::Handle> registeredSession(const Service& svc, const std::string& sessionID) {
  std::optional<session::Handle> h = svc.GetSession(sessionID);
  if (!h) return Error("unknown session: " + sessionID);
  return std::move(*h);
}

Result<sessionRunner> registeredSessionRunner(const Service& svc, const std::string& sessionID) {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(svc, sessionID));
  TAVREL_ASSIGN_OR_RETURN(std::shared_ptr<runner::CapsuleRunner> r, svc.state().sessionRunnerOf(h));
  return sessionRunner{std::move(h), std::move(r)};
}

// A failed touch never fails the operation that made it.
void touchQuietly(const Service& svc, const std::string& projectID) {
  if (projectID.empty()) return;
  if (Status st = svc.state().touchProject(projectID); !st) {
    Logf("touch project {}: {}", projectID, st.error().message());
  }
}

}  // namespace

// ---- Files ----

Result<std::vector<session::FileEntry>> Service::ListFiles(const Context& ctx, const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(sessionRunner s, registeredSessionRunner(*this, sessionID));
  return s.runner->ListFiles(ctx, s.handle);
}

// `choice` is "", "replace" or "keep-both". The session's project is
// touched unless the name was taken.
Result<session::FileTransfer> Service::UploadSessionFile(const Context& ctx, const std::string& sessionID,
                                                         const std::string& localPath, const std::string& folder,
                                                         const std::string& choice) const {
  TAVREL_ASSIGN_OR_RETURN(sessionRunner s, registeredSessionRunner(*this, sessionID));
  TAVREL_ASSIGN_OR_RETURN(session::FileTransfer t, s.runner->UploadFile(ctx, s.handle, localPath, folder, choice));
  if (!t.NameTaken) touchQuietly(*this, s.handle.ProjectID);
  return t;
}

Result<session::FileTransfer> Service::DownloadSessionFile(const Context& ctx, const std::string& sessionID,
                                                           const std::string& path,
                                                           const std::string& target) const {
  TAVREL_ASSIGN_OR_RETURN(sessionRunner s, registeredSessionRunner(*this, sessionID));
  TAVREL_ASSIGN_OR_RETURN(std::string clean, session::NormalizeProjectPath(path));
  const std::string local = session::DownloadTargetPath(clean, target);
  TAVREL_TRY(s_->projects_.CheckHostTarget(local));
  return s.runner->DownloadFile(ctx, s.handle, clean, local);
}

Status Service::DeleteSessionFile(const Context& ctx, const std::string& sessionID, const std::string& path) const {
  TAVREL_ASSIGN_OR_RETURN(sessionRunner s, registeredSessionRunner(*this, sessionID));
  TAVREL_TRY(s.runner->DeleteFile(ctx, s.handle, path));
  touchQuietly(*this, s.handle.ProjectID);
  return OK();
}

// Downloads the file from one session and uploads it into another, then
// writes one handoff event (one id) into both projects' traces. A name
// taken in the target is answered without error and records nothing. A
// failed handoff record carries the upload's transfer
// (As<session::FileTransfer>()).
Result<session::FileTransfer> Service::CopySessionFile(const Context& ctx, const std::string& sourceSessionID,
                                                       const std::string& sourcePath,
                                                       const std::string& targetSessionID,
                                                       const std::string& targetFolder,
                                                       const std::string& choice) const {
  const std::string sourceID = TrimSpace(sourceSessionID), targetID = TrimSpace(targetSessionID);
  if (sourceID == targetID) return Error("source and target sessions must be different");
  TAVREL_ASSIGN_OR_RETURN(session::Handle source, registeredSession(*this, sourceID));
  TAVREL_ASSIGN_OR_RETURN(session::Handle target, registeredSession(*this, targetID));
  TAVREL_ASSIGN_OR_RETURN(std::string cleanSource, session::NormalizeProjectPath(sourcePath));

  std::string folder = TrimSpace(targetFolder);
  if (folder.empty()) {
    folder = path::Dir(cleanSource);
    if (folder == ".") folder.clear();
  }

  TAVREL_ASSIGN_OR_RETURN(std::string tempDir, MakeTempDir(kCopyFolderPrefix));
  removedFolder removeLater{tempDir};
  const std::string local = JoinPath(tempDir, path::Base(cleanSource));
  TAVREL_TRY(DownloadSessionFile(ctx, sourceID, cleanSource, local));
  TAVREL_ASSIGN_OR_RETURN(session::FileTransfer uploaded, UploadSessionFile(ctx, targetID, local, folder, choice));
  if (uploaded.NameTaken) return uploaded;

  project::HandoffEvent event;
  event.SourceProjectID = source.ProjectID;
  event.SourceSessionID = source.SessionID;
  event.SourceCapsuleID = source.CapsuleID;
  event.TargetProjectID = target.ProjectID;
  event.TargetSessionID = target.SessionID;
  event.TargetCapsuleID = target.CapsuleID;
  event.Path = uploaded.Path;
  event.Size = uploaded.Size;
  if (!source.LinkGroupID.empty() && source.LinkGroupID == target.LinkGroupID) event.LinkGroupID = source.LinkGroupID;
  auto recorded = s_->projects_.AppendHandoffEvent(source.ProjectID, event);
  Error handoffErr = recorded ? Error() : recorded.error();
  if (recorded && target.ProjectID != source.ProjectID) {
    event.HandoffID = recorded->HandoffID;
    auto second = s_->projects_.AppendHandoffEvent(target.ProjectID, event);
    if (!second) handoffErr = second.error();
  }
  if (handoffErr) {
    std::string text = handoffErr.message();
    return Error::WithPayload(std::move(text), uploaded, handoffErr);
  }
  touchQuietly(*this, source.ProjectID);
  return uploaded;
}

// ---- The capsule's own routes ----

Result<session::SessionDocument> Service::GetSessionDocument(const Context& ctx, const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return session::FetchSessionDocument(ctx, capsuleClient(kSessionDocumentTimeout), h.BaseURL, h.SessionToken);
}

Result<Json> Service::GetSessionTelemetry(const Context& ctx, const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return session::FetchTelemetry(ctx, capsuleClient(kAgentReadTimeout), h.BaseURL, h.SessionToken);
}

Result<Json> Service::GetSessionContext(const Context& ctx, const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return session::FetchContext(ctx, capsuleClient(kAgentReadTimeout), h.BaseURL, h.SessionToken);
}

Result<session::AgentTurnStopResult> Service::StopAgentTurn(const Context& ctx, const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return answerOrError(session::StopAgentTurn(ctx, capsuleClient(kAgentTurnStopTimeout), h.BaseURL, h.SessionToken));
}

Result<session::SessionCaptureResult> Service::RequestSessionCapture(const Context& ctx,
                                                                     const std::string& sessionID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return answerOrError(
      session::RequestSessionCapture(ctx, capsuleClient(kCaptureTimeout), h.BaseURL, h.SessionToken, ""));
}

Result<session::SessionSnapshotRestoreResult> Service::RestoreSessionSnapshot(const Context& ctx,
                                                                              const std::string& sessionID,
                                                                              const std::string& snapshotID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return answerOrError(session::RestoreSessionSnapshot(ctx, capsuleClient(kRestoreTimeout), h.BaseURL,
                                                       h.SessionToken, snapshotID));
}

Result<session::SessionCaptureMetadataResult> Service::UpdateSessionCapture(
    const Context& ctx, const std::string& sessionID, const std::string& captureID,
    const session::SessionCaptureMetadataUpdate& update) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return answerOrError(session::UpdateSessionCaptureMetadata(ctx, capsuleClient(kCaptureTimeout), h.BaseURL,
                                                             h.SessionToken, captureID, update));
}

Result<session::SessionCaptureDeleteResult> Service::DeleteSessionCapture(const Context& ctx,
                                                                          const std::string& sessionID,
                                                                          const std::string& captureID) const {
  TAVREL_ASSIGN_OR_RETURN(session::Handle h, registeredSession(*this, sessionID));
  return answerOrError(
      session::DeleteSessionCapture(ctx, capsuleClient(kCaptureTimeout), h.BaseURL, h.SessionToken, captureID));
}

// ---- The captured states a project keeps ----

// The captured states a project keeps, read and edited while no app of
// it needs to run. An edit drops the app started ahead for the project
// first and saves the project record after.
Result<session::SessionDocument> Service::GetProjectSessionDocument(const Context& ctx,
                                                                    const std::string& projectID) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  return session::ReadProjectSessionDocument(ctx, p.WorkingDir);
}

namespace {

// Drops the app started ahead for the project, runs the edit on its working
// folder and saves the record, which stamps its update time.
template <typename T, typename Edit>
Result<T> editProjectCaptures(const project::Store& store, const ProjectHooks& hooks, const Context& ctx,
                              const std::string& projectID, std::string_view dropReason, Edit edit) {
  if (hooks.dropStartAhead) hooks.dropStartAhead(ctx, projectID, dropReason);
  TAVREL_ASSIGN_OR_RETURN(project::Project p, store.Get(projectID));
  TAVREL_ASSIGN_OR_RETURN(T result, edit(p.WorkingDir));
  // Saved under the project's lock, so that a change saved meanwhile stays.
  auto saved = store.Update(projectID, [](project::Project&) -> Result<bool> { return true; });
  if (!saved) return saved.error();
  return result;
}

}  // namespace

Result<session::SessionCaptureMetadataResult> Service::UpdateProjectCapture(
    const Context& ctx, const std::string& projectID, const std::string& captureID,
    const session::SessionCaptureMetadataUpdate& update) const {
  return editProjectCaptures<session::SessionCaptureMetadataResult>(
      s_->projects_, s_->projectHooksSnapshot(), ctx, projectID, kDropForCaptureUpdate, [&](const std::string& dir) {
        return session::UpdateProjectSessionCaptureMetadata(ctx, dir, captureID, update);
      });
}

Result<session::SessionCaptureDeleteResult> Service::DeleteProjectCapture(const Context& ctx,
                                                                          const std::string& projectID,
                                                                          const std::string& captureID) const {
  return editProjectCaptures<session::SessionCaptureDeleteResult>(
      s_->projects_, s_->projectHooksSnapshot(), ctx, projectID, kDropForCaptureDelete,
      [&](const std::string& dir) { return session::DeleteProjectSessionCapture(ctx, dir, captureID); });
}

// ---- Launch traces and logs ----

// Appends the event to its project's launch trace; an event without a
// project takes the project (and capsule) of its registered session.
Result<project::LaunchEvent> Service::RecordLaunchEvent(const Context& ctx, const project::LaunchEvent& event) const {
  if (Error err = ctx.Err()) return err;
  project::LaunchEvent e = event;
  e.ProjectID = TrimSpace(event.ProjectID);
  if (e.ProjectID.empty() && !event.SessionID.empty()) {
    if (std::optional<session::Handle> h = GetSession(event.SessionID)) {
      e.ProjectID = h->ProjectID;
      if (e.CapsuleID.empty()) e.CapsuleID = h->CapsuleID;
    }
  }
  if (e.ProjectID.empty()) return Error("project id is required");
  return s_->projects_.AppendLaunchEvent(e.ProjectID, e);
}

Result<std::vector<runner::LogLine>> Service::Logs(const Context& ctx, const std::string& sessionID) const {
  std::optional<session::Handle> h = GetSession(sessionID);
  if (!h) return std::vector<runner::LogLine>{};
  TAVREL_ASSIGN_OR_RETURN(std::shared_ptr<runner::CapsuleRunner> r, s_->sessionRunnerOf(*h));
  return r->Logs(ctx, sessionID);
}

}  // namespace tavrel::service
