#include "service/session_hooks.h"

#include "service/service.h"

namespace tavrel::service {

std::optional<session::Handle> claimPrestart(Service&, const StartSessionRequest&) { return std::nullopt; }
std::string openSessionTools(Service&, const Context&, const std::string&, const catalog::Capsule&) { return ""; }
void closeSessionTools(Service&, const std::string&) {}
void announceSessionPageOpen(Service&, const std::string&, const std::string&, const session::Handle&) {}
void startHealthWatch(Service&, sessionProbe, const session::Handle&) {}
void startDesktopSaves(Service&, const session::Handle&) {}
void reportSessionStart(Service&, const Error&, Duration, const StartSessionRequest&, const session::Handle&) {}

void stopHealthWatch(Service&, const std::string&) {}
void stopDesktopSaves(Service&, const std::string&) {}
void saveToDesktop(Service&, const std::string&) {}
void reportSessionEnd(Service&, const std::string&, bool, const session::Handle&, const runner::WarnedStopResult&) {}

void stopAnyPrestart(Service&, const std::string&) {}
void waitForSessionToolsCloses(Service&, const Context&) {}
Status closeAgentBridge(Service&, const Context&) { return OK(); }
void stopUsageReports(Service&) {}

}  // namespace tavrel::service
