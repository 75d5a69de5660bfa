// The places where a session's launch and stop meet the desktop-save
// watches. Each does nothing until its part is built.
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

// ---- Launch ----
void startDesktopSaves(Service& svc, const session::Handle& handle);

// ---- Stop ----
void stopDesktopSaves(Service& svc, const std::string& sessionID);
// Saves the project's document back to its desktop file, if it has one.
void saveToDesktop(Service& svc, const std::string& projectID);

}  // namespace tavrel::service
