// AI service notices: short news for the window about why Tavrel AI is not
// answering (the Worker paused the service, a usage limit, a request over
// the budget, or no connection to the Worker yet). The bridge's model
// requests feed them; the desktop shell passes each one to the page.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agentbridge/agentbridge.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavrel::service {

inline constexpr std::string_view kNoticeServicePaused = "service_paused";
inline constexpr std::string_view kNoticeUsageLimitExceeded = "usage_limit_exceeded";
inline constexpr std::string_view kNoticeRequestCostExceedsBudget = "request_cost_exceeds_budget";
inline constexpr std::string_view kNoticeTavrelAIOffline = "tavrel_ai_offline";

// The file of the remembered upstream route, in the data folder.
inline constexpr std::string_view kUpstreamRouteFile = "agent-upstream-route.json";

// Both fields empty: there is no notice.
struct AIServiceNotice {
  std::string code;
  std::string message;
  bool empty() const { return code.empty() && message.empty(); }
  bool operator==(const AIServiceNotice&) const = default;
};
Json ToJson(const AIServiceNotice& n);

using AIServiceNoticeListener = std::function<void(const AIServiceNotice&)>;

// The notice the statistics stand for: the last refusal when the latest
// request was refused with one of the three refusal codes; else empty.
AIServiceNotice noticeForStats(const agentbridge::ModelRequestStats& stats);

// One notice a minute at most for the same code and message.
class aiServiceNotices {
 public:
  void setListener(AIServiceNoticeListener listener);
  // Tests set a clock; unset, the current time is used.
  void setClock(std::function<Time()> now);
  void observe(const agentbridge::ModelRequestStats& stats);
  void announce(const std::string& code, const std::string& message);
  void announceOffline();

 private:
  std::mutex mu_;
  AIServiceNoticeListener listener_;  // mu_
  AIServiceNotice last_;              // mu_
  Time lastAt_;                       // mu_
  std::function<Time()> now_;         // mu_
};

// The last upstream provider and model the Worker named for a model id.
struct lastUpstreamRoute {
  std::string tavrelModel;
  std::string provider;
  std::string model;
};
Json ToJson(const lastUpstreamRoute& r);
Status FromJson(const Json& j, lastUpstreamRoute& out);

}  // namespace tavrel::service
