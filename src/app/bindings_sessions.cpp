// Operations on running sessions. They join as the service gains its
// session launch, stop and running-session operations.
#include "app/app.h"
#include "app/bindings.h"

namespace tavrel::app {

void bindSessionOperations(App& app) {
  bind::Unavailable(app.operations(),
                    {"StartSession",          "PrestartSession",         "GetSession",
                     "ListSessions",          "LinkSessions",            "UnlinkSessions",
                     "StopSession",           "StopSessionToReopen",     "ListFiles",
                     "GetSessionDocument",    "GetSessionTelemetry",     "GetSessionContext",
                     "StopAgentTurn",         "RequestSessionCapture",   "RestoreSessionSnapshot",
                     "UpdateSessionCapture",  "DeleteSessionCapture",    "ChooseFileAndUploadToSession",
                     "UploadSessionFile",     "DownloadSessionFile",     "CopySessionFile",
                     "ChooseSessionFileDownloadTarget", "SaveSessionFileAs", "DeleteSessionFile",
                     "RecordLaunchEvent",     "GetLogs"});
}

}  // namespace tavrel::app
