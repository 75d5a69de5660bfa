/*
 * Defines the desktop-save hooks with empty bodies, so calling them here changes nothing.
 */
#include "service/session_hooks.h"

#include "service/service.h"

namespace tavrel::service {

void startDesktopSaves(Service&, const session::Handle&) {}

void stopDesktopSaves(Service&, const std::string&) {}
void saveToDesktop(Service&, const std::string&) {}

}  // namespace tavrel::service
