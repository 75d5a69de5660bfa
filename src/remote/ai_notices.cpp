/*
 * Turns the bridge's request statistics into notices, holds back quick repeats and hands the rest
 * to one listener. observe() either forgets the last notice or goes through announce(), which
 * announceOffline() also uses, so they share one repeat check under mu_. Reading and writing the
 * upstream route as JSON stands apart from this.
 */
#include "remote/ai_notices.h"

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "recordfile/recordfile.h"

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
  announce(notice.code, notice.message);
}

void aiServiceNotices::announce(const std::string& code, const std::string& message) {
  AIServiceNoticeListener listener;
  AIServiceNotice notice{code, message};
  {
    std::lock_guard lock(mu_);
    const Time now = now_ ? now_() : Time::Now();
    // The minute runs from the last notice passed on, since a dropped repeat leaves lastAt_ alone:
    // after one at 0 s, a repeat at 59 s is dropped and one at 60 s goes out. A different notice
    // replaces last_, so the first may then follow at once.
    if (notice == last_ && now.Sub(lastAt_) < kRepeatAfter) return;
    last_ = notice;
    lastAt_ = now;
    // Copied so that the call below runs without mu_; a listener that calls back into this object
    // would otherwise lock mu_ twice.
    listener = listener_;
  }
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

Status FromJson(const Json& j, lastUpstreamRoute& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "upstream route");
  // A missing key leaves its field as the caller had it.
  if (const Json* v = FindMember(j, "tavrelModel")) TAVREL_TRY(DecodeValue(*v, out.tavrelModel, "tavrelModel"));
  if (const Json* v = FindMember(j, "provider")) TAVREL_TRY(DecodeValue(*v, out.provider, "provider"));
  if (const Json* v = FindMember(j, "model")) TAVREL_TRY(DecodeValue(*v, out.model, "model"));
  return OK();
}

}  // namespace tavrel::service
