// Where a session's launch and stop meet the desktop-save watches
// (desktop_documents.cpp).
#pragma once

#include <string>

#include "session/model.h"

namespace tavrel::service {

class Service;

// ---- Launch ----
// Starts the session's desktop-save watch when its project is linked to a
// desktop file.
void startDesktopSaves(Service& svc, const session::Handle& handle);

// ---- Stop ----
void stopDesktopSaves(Service& svc, const std::string& sessionID);
// Saves the project's document back to its desktop file, if it has one;
// outcomes that need the user reach the desktop-save listener. Never fails.
void saveToDesktop(const Service& svc, const std::string& projectID);

}  // namespace tavrel::service
