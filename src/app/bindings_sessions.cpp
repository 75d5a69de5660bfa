// Operations on running sessions: launch, stop and the registry. The
// running-session operations join as the service gains them.
#include "app/app.h"
#include "app/bindings.h"

namespace tavrel::app {

namespace {

using Str = std::string;
using Ids = std::vector<std::string>;

// The stop's answer, or its error alone: the page never sees both.
Result<runner::WarnedStopResult> stopAnswer(runner::SavingStop stopped) {
  if (stopped.Err) return stopped.Err;
  return std::move(stopped.Result);
}

}  // namespace

void bindSessionOperations(App& app) {
  Operations& ops = app.operations();
  service::Service* s = &app.service();

  bind::Op<service::StartSessionRequest>(
      ops, "StartSession",
      [s](const Context& ctx, const service::StartSessionRequest& req) { return s->StartSession(ctx, req); });
  // The handle, or null when no such session is registered.
  bind::Op<Str>(ops, "GetSession", [s](const Context&, const Str& id) -> Json {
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
  bind::Op<Str>(ops, "StopSessionToReopen", [s](const Context& ctx, const Str& id) {
    return stopAnswer(s->stopSessionSaving(ctx, id, "closed", "restart"));
  });

  bind::Op<service::StartSessionRequest>(ops, "PrestartSession",
                                         [s](const Context&, const service::StartSessionRequest& req) {
                                           return ToJson(s->PrestartSession(req));
                                         });

  bind::Unavailable(ops, {"ListFiles", "GetSessionDocument", "GetSessionTelemetry",
                          "GetSessionContext", "StopAgentTurn", "RequestSessionCapture", "RestoreSessionSnapshot",
                          "UpdateSessionCapture", "DeleteSessionCapture", "ChooseFileAndUploadToSession",
                          "UploadSessionFile", "DownloadSessionFile", "CopySessionFile",
                          "ChooseSessionFileDownloadTarget", "SaveSessionFileAs", "DeleteSessionFile",
                          "RecordLaunchEvent", "GetLogs"});
}

}  // namespace tavrel::app
