#include "service/session_hooks.h"

#include "service/service.h"

namespace tavrel::service {

std::optional<session::Handle> claimPrestart(Service&, const StartSessionRequest&) { return std::nullopt; }
std::string openSessionTools(Service& svc, const Context& ctx, const std::string& sessionID,
                             const catalog::Capsule& capsule) {
  return svc.openSessionTools(ctx, sessionID, capsule);
}
void closeSessionTools(Service& svc, const std::string& sessionID) { svc.closeSessionTools(sessionID); }
void announceSessionPageOpen(Service&, const std::string&, const std::string&, const session::Handle&) {}
void startHealthWatch(Service&, sessionProbe, const session::Handle&) {}
void startDesktopSaves(Service&, const session::Handle&) {}
void reportSessionStart(Service& svc, const Error& outcome, Duration elapsed, const StartSessionRequest& req,
                        const session::Handle& handle) {
  svc.reportSessionStart(Background(), outcome, elapsed, req.CapsuleID, outcome ? nullptr : &handle);
}

void stopHealthWatch(Service&, const std::string&) {}
void stopDesktopSaves(Service&, const std::string&) {}
void saveToDesktop(Service&, const std::string&) {}
void reportSessionEnd(Service& svc, const std::string& endReason, bool savingStop, const session::Handle& handle,
                      const runner::WarnedStopResult& result) {
  svc.reportSessionEnd(endReason, savingStop, handle, result);
}

void stopAnyPrestart(Service&, const std::string&) {}
void waitForSessionToolsCloses(Service& svc, const Context& ctx) { svc.waitForSessionToolsCloses(ctx); }
Status closeAgentBridge(Service& svc, const Context& ctx) {
  // Its close waits for the model calls in flight, within ctx.
  if (std::shared_ptr<agentbridge::Bridge> bridge = svc.takeAgentBridge()) return bridge->Close(ctx);
  return OK();
}
void stopUsageReports(Service& svc) { svc.stopUsageReports(Background()); }

}  // namespace tavrel::service
