// The service's AI service notices and the upstream route it remembers.
#include "remote/ai_notices.h"

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "recordfile/recordfile.h"
#include "service/service_state.h"

namespace tavrel::service {

// ---- Service ----

// The desktop shell's listener of AI service notices.
void Service::SetAIServiceNoticeListener(AIServiceNoticeListener listener) {
  s_->aiNotices_->setListener(std::move(listener));
}

// Worked out afresh from the current stats, so unlike the listener's notices it is given again for
// as long as the latest request stands refused.
service::AIServiceNotice Service::AIServiceNotice() const {
  auto [stats, present] = AgentBridgeModelRequestStats();
  if (!present) return {};
  return noticeForStats(stats);
}

std::string Service::State::upstreamRoutePath() const {
  return path::Join(settings_.Dir(), std::string(kUpstreamRouteFile));
}

// Writes one record for all models: after routes for A and then B, only B's is left. A failure is
// logged and not returned, as the caller already has the route in hand.
void Service::State::rememberUpstreamRoute(const std::string& modelID, const std::string& provider,
                                           const std::string& upstreamModel) const {
  const std::string file = upstreamRoutePath();
  Status st = MakeDirs(path::Dir(file), 0700);
  if (st) st = recordfile::Write(file, DumpJson(ToJson(lastUpstreamRoute{modelID, provider, upstreamModel})), 0600);
  if (!st) Logf("offline use: the AI route was not recorded: {}", st.error().message());
}

agentbridge::UpstreamRoute Service::State::lastKnownUpstreamRoute(const std::string& modelID) const {
  auto bytes = recordfile::Read(upstreamRoutePath());
  if (!bytes) {
    // A missing file just means that no route has been recorded yet, so it is not logged.
    if (!IsErrno(bytes.error(), ENOENT)) {
      Logf("offline use: the recorded AI route was not read: {}", bytes.error().message());
    }
    return {};
  }
  lastUpstreamRoute recorded;
  if (Status st = DecodeJson(*bytes, recorded); !st) {
    Logf("offline use: the recorded AI route was not read: {}", st.error().message());
    return {};
  }
  // A route recorded for another model could name the wrong provider, so it counts as none.
  if (recorded.tavrelModel != modelID) return {};
  return {recorded.provider, recorded.model};
}

}  // namespace tavrel::service
