/*
 * Turns the bridge's model request stats into notices for a listener, and keeps the last upstream
 * route on disk for offline use. Stats go through noticeForStats; observe then either clears the
 * remembered notice or hands the new one to announce, which drops quick repeats and calls the
 * listener. The listener, the clock and the last notice share one mutex. Apart from that, the
 * route is written as one JSON record under the settings directory and is given back only for the
 * model it was recorded for.
 */
#include "service/ai_notices.h"

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "recordfile/recordfile.h"
#include "service/service.h"

namespace tavrel::service {

namespace {

constexpr auto kRepeatAfter = std::chrono::seconds(60);

bool refusalCode(std::string_view code) {
  return code == kNoticeServicePaused || code == kNoticeUsageLimitExceeded ||
         code == kNoticeRequestCostExceedsBudget;
}

}  // namespace

TAVREL_JSON_WRITER(AIServiceNotice, f("code", r.code)("message", r.message))

AIServiceNotice noticeForStats(const agentbridge::ModelRequestStats& stats) {
  // Only a refusal of the latest request counts, so an older one gives no notice once
  // latestRefused is false. Refusals with other codes give an empty notice.
  if (!stats.latestRefused || !stats.lastRefusal || !refusalCode(stats.lastRefusal->code)) return {};
  return {stats.lastRefusal->code, stats.lastRefusal->message};
}

void aiServiceNotices::setListener(AIServiceNoticeListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

void aiServiceNotices::setClock(std::function<Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

void aiServiceNotices::observe(const agentbridge::ModelRequestStats& stats) {
  AIServiceNotice notice = noticeForStats(stats);
  if (notice.empty()) {
    // The next refusal is news again.
    std::lock_guard lock(mu_);
    last_ = {};
    return;
  }
  // announce takes mu_ itself, so it is called here without the lock.
  announce(notice.code, notice.message);
}

void aiServiceNotices::announce(const std::string& code, const std::string& message) {
  AIServiceNoticeListener listener;
  AIServiceNotice notice{code, message};
  {
    std::lock_guard lock(mu_);
    const Time now = now_ ? now_() : Time::Now();
    // The same notice at 0 s and 59 s is told once; at 60 s it is told again. A dropped repeat
    // leaves lastAt_ alone, so a lasting refusal is not silenced for good. Another code or message
    // passes at once.
    if (notice == last_ && now.Sub(lastAt_) < kRepeatAfter) return;
    last_ = notice;
    lastAt_ = now;
    listener = listener_;
  }
  // Called on a copy and outside the lock, so a listener may call setListener without a deadlock.
  if (listener) listener(notice);
}

void aiServiceNotices::announceOffline() {
  announce(std::string(kNoticeTavrelAIOffline), std::string(agentbridge::kOfflineMessage));
}

Json ToJson(const lastUpstreamRoute& r) {
  Json j = Json::object();
  j["tavrelModel"] = r.tavrelModel;
  j["provider"] = r.provider;
  j["model"] = r.model;
  return j;
}

// A missing member leaves its field as it was; a value that is not an object is an error.
Status FromJson(const Json& j, lastUpstreamRoute& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "upstream route");
  if (const Json* v = FindMember(j, "tavrelModel")) TAVREL_TRY(DecodeValue(*v, out.tavrelModel, "tavrelModel"));
  if (const Json* v = FindMember(j, "provider")) TAVREL_TRY(DecodeValue(*v, out.provider, "provider"));
  if (const Json* v = FindMember(j, "model")) TAVREL_TRY(DecodeValue(*v, out.model, "model"));
  return OK();
}

// ---- Service ----

void Service::SetAIServiceNoticeListener(AIServiceNoticeListener listener) {
  aiNotices_->setListener(std::move(listener));
}

service::AIServiceNotice Service::AIServiceNotice() const {
  auto [stats, present] = AgentBridgeModelRequestStats();
  if (!present) return {};
  return noticeForStats(stats);
}

std::string Service::upstreamRoutePath() const {
  return path::Join(settings_.Dir(), std::string(kUpstreamRouteFile));
}

void Service::rememberUpstreamRoute(const std::string& modelID, const std::string& provider,
                                    const std::string& upstreamModel) const {
  const std::string file = upstreamRoutePath();
  Status st = MakeDirs(path::Dir(file), 0700);
  if (st) st = recordfile::Write(file, DumpJson(ToJson(lastUpstreamRoute{modelID, provider, upstreamModel})), 0600);
  if (!st) Logf("offline use: the AI route was not recorded: {}", st.error().message());
}

agentbridge::UpstreamRoute Service::lastKnownUpstreamRoute(const std::string& modelID) const {
  auto bytes = ReadFile(upstreamRoutePath());
  if (!bytes) {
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
  // One record is kept for all models, so asking for another model gives an empty route.
  if (recorded.tavrelModel != modelID) return {};
  return {recorded.provider, recorded.model};
}

}  // namespace tavrel::service
