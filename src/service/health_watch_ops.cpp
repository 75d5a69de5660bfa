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
#include "service/service.h"

namespace tavrel::service {

// ---- Page-open news ----

// ---- The service's side ----

void Service::SetSessionHealthListener(SessionHealthListener listener) {
  healthWatches_.setListener(std::move(listener));
}

void Service::SetSessionPageOpenListener(SessionPageOpenListener listener) {
  pageOpenNews_.set(std::move(listener));
}

void Service::startHealthWatch(sessionProbe probe, const session::Handle& handle) {
  healthWatches_.start(std::move(probe), handle);
  // A stop that came first found no watch to end.
  if (!GetSession(handle.SessionID)) healthWatches_.stop(handle.SessionID);
}

void Service::stopHealthWatch(const std::string& sessionID) { healthWatches_.stop(sessionID); }

void Service::announceSessionPageOpen(const std::string& projectID, const std::string& capsuleID,
                                      const session::Handle& handle) {
  SessionPageOpen news{.ProjectID = projectID, .CapsuleID = capsuleID, .Handle = handle};
  news.Handle.SessionToken.clear();
  pageOpenNews_.announce(news);
}

}  // namespace tavrel::service
