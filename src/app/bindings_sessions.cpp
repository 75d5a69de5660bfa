// Operations on sessions: launch, stop and the registry, and what the open
// tabs do with a running session (files, captured states, the agent's
// routes, launch traces, logs), with the dialog-driven ones that ask the
// user for a file first.
#include "app/app.h"
#include "app/bindings.h"
#include "session/preview_objects.h"

namespace tavrel::app {

namespace {

using Str = std::string;
using Ids = std::vector<std::string>;

// The stop's answer, or its error alone: the page never sees both.
Result<runner::WarnedStopResult> stopAnswer(runner::SavingStop stopped) {
  // The error is tested first, so a stop that fills in both parts answers with Err alone and its
  // Result is dropped.
  if (stopped.Err) return stopped.Err;
  // Result is a member, which a plain return would copy; the move hands it over, and stopped is
  // this function's own value.
  return std::move(stopped.Result);
}

}  // namespace

// Registers each operation under the name the page calls. The types given to bind::Op are those of
// the call's arguments, in order, and the handler receives them after the context. Renaming an
// operation or reordering its types therefore changes what the page must send.
void bindSessionOperations(App& app) {
  Operations& ops = app.operations();
  // The handlers run after this function has returned, so they capture these pointers by value.
  // The App and its service must outlive the registered handlers.
  service::Service* s = &app.service();
  // The dialog operations keep the App and ask it for dialogs() at each call, not once at binding.
  App* a = &app;

  bind::Op<service::StartSessionRequest>(
      ops, "StartSession",
      [s](const Context& ctx, const service::StartSessionRequest& req) { return s->StartSession(ctx, req); });
  // The handle, or null when no such session is registered.
  bind::Op<Str>(ops, "GetSession", [s](const Context&, const Str& id) -> Json {
    // An unknown id is an answer here and not a failure: asking for a session just stopped gives
    // null, while ListFiles fails with "unknown session".
    std::optional<session::Handle> h = s->GetSession(id);
    return h ? ToJson(*h) : Json();
  });
  bind::Op<>(ops, "ListSessions", [s](const Context&) { return Json(ToJsonValue(s->ListSessions())); });
  bind::Op<Ids>(ops, "LinkSessions", [s](const Context& ctx, const Ids& ids) { return s->LinkSessions(ctx, ids); });
  bind::Op<Ids>(ops, "UnlinkSessions",
                [s](const Context& ctx, const Ids& ids) { return s->UnlinkSessions(ctx, ids); });
  bind::Op<Str>(ops, "StopSession", [s](const Context& ctx, const Str& id) {
    return stopAnswer(s->stopSessionSaving(ctx, id, "closed", "close"));
  });
  // Differs from StopSession in the last argument alone, "restart" for "close"; both shape their
  // answer through stopAnswer.
  bind::Op<Str>(ops, "StopSessionToReopen", [s](const Context& ctx, const Str& id) {
    return stopAnswer(s->stopSessionSaving(ctx, id, "closed", "restart"));
  });


  // ---- While a session runs ----
  bind::Op<Str>(ops, "ListFiles", [s](const Context& ctx, const Str& id) { return s->ListFiles(ctx, id); });
  // All four arguments are strings, so the compiler catches no swap. A local draft.txt with folder
  // "notes" and an empty choice lands at notes/draft.txt.
  bind::Op<Str, Str, Str, Str>(
      ops, "UploadSessionFile",
      [s](const Context& ctx, const Str& id, const Str& local, const Str& folder, const Str& choice) {
        return s->UploadSessionFile(ctx, id, local, folder, choice);
      });
  bind::Op<Str, Str, Str>(ops, "DownloadSessionFile",
                          [s](const Context& ctx, const Str& id, const Str& path, const Str& target) {
                            return s->DownloadSessionFile(ctx, id, path, target);
                          });
  bind::Op<Str, Str>(ops, "DeleteSessionFile",
                     [s](const Context& ctx, const Str& id, const Str& path) { return s->DeleteSessionFile(ctx, id, path); });
  // The order is source session, path in it, target session, folder, choice. With an empty choice,
  // copying notes/draft.txt a second time does not fail: it answers nameTaken with the
  // keepBothName "draft (1).txt".
  bind::Op<Str, Str, Str, Str, Str>(ops, "CopySessionFile",
                                    [s](const Context& ctx, const Str& from, const Str& path, const Str& to,
                                        const Str& folder, const Str& choice) {
                                      return s->CopySessionFile(ctx, from, path, to, folder, choice);
                                    });
  bind::Op<Str>(ops, "GetSessionDocument",
                [s](const Context& ctx, const Str& id) { return s->GetSessionDocument(ctx, id); });
  bind::Op<Str>(ops, "GetSessionTelemetry",
                [s](const Context& ctx, const Str& id) { return s->GetSessionTelemetry(ctx, id); });
  bind::Op<Str>(ops, "GetSessionContext", [s](const Context& ctx, const Str& id) { return s->GetSessionContext(ctx, id); });
  bind::Op<Str>(ops, "StopAgentTurn", [s](const Context& ctx, const Str& id) { return s->StopAgentTurn(ctx, id); });
  bind::Op<Str>(ops, "RequestSessionCapture",
                [s](const Context& ctx, const Str& id) { return s->RequestSessionCapture(ctx, id); });
  bind::Op<Str, Str>(ops, "RestoreSessionSnapshot", [s](const Context& ctx, const Str& id, const Str& snapshot) {
    return s->RestoreSessionSnapshot(ctx, id, snapshot);
  });
  bind::Op<Str, Str, session::SessionCaptureMetadataUpdate>(
      ops, "UpdateSessionCapture",
      [s](const Context& ctx, const Str& id, const Str& capture, const session::SessionCaptureMetadataUpdate& u) {
        return s->UpdateSessionCapture(ctx, id, capture, u);
      });
  bind::Op<Str, Str>(ops, "DeleteSessionCapture", [s](const Context& ctx, const Str& id, const Str& capture) {
    return s->DeleteSessionCapture(ctx, id, capture);
  });
  // The event carries its session id itself; one for an unknown session that names no project
  // fails with "project id is required".
  bind::Op<project::LaunchEvent>(ops, "RecordLaunchEvent", [s](const Context& ctx, const project::LaunchEvent& e) {
    return s->RecordLaunchEvent(ctx, e);
  });
  // An unknown session gives an empty list, not an error.
  bind::Op<Str>(ops, "GetLogs", [s](const Context& ctx, const Str& id) { return s->Logs(ctx, id); });

  // ---- Dialog first; a cancelled dialog gives the empty transfer ----
  bind::Op<Str, Str>(ops, "ChooseFileAndUploadToSession",
                     [a, s](const Context& ctx, const Str& id, const Str& folder) -> Result<session::FileTransfer> {
                       TAVREL_ASSIGN_OR_RETURN(Str file, a->dialogs()->OpenFile(ctx, "Upload a file to the workspace"));
                       // Without this return the upload would be asked for a file with an empty
                       // path.
                       if (file.empty()) return session::FileTransfer{};
                       return s->UploadSessionFile(ctx, id, file, folder, "");
                     });
  bind::Op<Str, Str>(ops, "ChooseSessionFileDownloadTarget",
                     [a, s](const Context& ctx, const Str& id, const Str& path) -> Result<session::FileTransfer> {
                       TAVREL_ASSIGN_OR_RETURN(Str target,
                                               a->dialogs()->SaveFile(ctx, "Download workspace file", bind::LastElement(path, true)));
                       if (target.empty()) return session::FileTransfer{};
                       return s->DownloadSessionFile(ctx, id, path, target);
                     });
  bind::Op<Str, Str, Str>(
      ops, "SaveSessionFileAs",
      [a, s](const Context& ctx, const Str& id, const Str& path, const Str& wanted) -> Result<session::FileTransfer> {
        // Comes before the dialog, so a name that SaveName refuses fails without asking the user
        // anything. The name is only the dialog's suggestion: with "Final.txt" wanted and
        // saved.txt picked, the file goes to saved.txt.
        TAVREL_ASSIGN_OR_RETURN(Str name, session::SaveName(path, wanted));
        TAVREL_ASSIGN_OR_RETURN(Str target, a->dialogs()->SaveFile(ctx, "Download workspace file", name));
        if (target.empty()) return session::FileTransfer{};
        // A target picked in the dialog takes the same path as a plain download, so it too is
        // refused when it names the project store's own project.json.
        return s->DownloadSessionFile(ctx, id, path, target);
      });

  // Answers whether a start ahead was taken up, not how it ended: {"starting": true}, or false
  // with a reason, as for a request with a restoreSnapshotId. A start taken up can still be given
  // up later, and StartSession then opens the project as usual.
  bind::Op<service::StartSessionRequest>(ops, "PrestartSession",
                                         [s](const Context&, const service::StartSessionRequest& req) {
                                           return ToJson(s->PrestartSession(req));
                                         });

}

}  // namespace tavrel::app
