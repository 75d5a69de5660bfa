// The places where a session's launch, stop and the service's shutdown
// meet the parts that watch, report and serve sessions: health and
// desktop-save watches, session tools, apps started ahead, the runtime
// warm-up, usage reports and the agent bridge. Each does nothing (or
// answers "none") until its part is built.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "catalog/catalog.h"
#include "runner/contract.h"
#include "session/model.h"

namespace tavrel::service {

class Service;
struct StartSessionRequest;

// Whether the runner still runs the session.
using sessionProbe = std::function<Result<bool>(const Context&)>;

// ---- Launch ----
// A session started ahead for exactly this request, handed over.
std::optional<session::Handle> claimPrestart(Service& svc, const StartSessionRequest& req);
// Tells the page that the app's page opened before the app was ready.
void announceSessionPageOpen(Service& svc, const std::string& projectID, const std::string& capsuleID,
                             const session::Handle& handle);
void startHealthWatch(Service& svc, sessionProbe probe, const session::Handle& handle);
// Starts the session's desktop-save watch when its project is linked to a
// desktop file (desktop_documents.cpp, as are the two below).
void startDesktopSaves(Service& svc, const session::Handle& handle);

// ---- Stop ----
void stopHealthWatch(Service& svc, const std::string& sessionID);
void stopDesktopSaves(Service& svc, const std::string& sessionID);
// Saves the project's document back to its desktop file, if it has one;
// outcomes that need the user reach the desktop-save listener. Never fails.
void saveToDesktop(const Service& svc, const std::string& projectID);

// ---- Shutdown ----
// Drops the app started ahead, if any.
void stopAnyPrestart(Service& svc, const std::string& reason);

}  // namespace tavrel::service
