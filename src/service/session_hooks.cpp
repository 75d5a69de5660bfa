#include "service/session_hooks.h"

#include "service/service.h"

namespace tavrel::service {

std::optional<session::Handle> claimPrestart(Service&, const StartSessionRequest&) { return std::nullopt; }
void announceSessionPageOpen(Service&, const std::string&, const std::string&, const session::Handle&) {}
void startHealthWatch(Service&, sessionProbe, const session::Handle&) {}

void stopHealthWatch(Service&, const std::string&) {}

void stopAnyPrestart(Service&, const std::string&) {}

}  // namespace tavrel::service
