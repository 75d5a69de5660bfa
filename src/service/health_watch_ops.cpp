// The service's session health watches and page-open news.
#include "orchestration/health_watch.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/http_client.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "service/service_state.h"

namespace tavrel::service {

// ---- Page-open news ----

// ---- The service's side ----

void Service::SetSessionHealthListener(SessionHealthListener listener) {
  s_->healthWatches_.setListener(std::move(listener));
}

void Service::SetSessionPageOpenListener(SessionPageOpenListener listener) {
  s_->pageOpenNews_.set(std::move(listener));
}

// The watch is started before the session is looked up. Were the lookup done first, a stop landing
// between the two steps would find no watch to end, and the new watch would outlive its session.
void Service::State::startHealthWatch(sessionProbe probe, const session::Handle& handle) {
  healthWatches_.start(std::move(probe), handle);
  // A stop that came first found no watch to end.
  if (!svc.GetSession(handle.SessionID)) healthWatches_.stop(handle.SessionID);
}

void Service::State::stopHealthWatch(const std::string& sessionID) { healthWatches_.stop(sessionID); }

// Works on a copy of the handle, so clearing the token keeps it out of the announced news while
// the caller's handle still has it.
void Service::State::announceSessionPageOpen(const std::string& projectID, const std::string& capsuleID,
                                             const session::Handle& handle) {
  SessionPageOpen news{.ProjectID = projectID, .CapsuleID = capsuleID, .Handle = handle};
  news.Handle.SessionToken.clear();
  pageOpenNews_.announce(news);
}

}  // namespace tavrel::service
