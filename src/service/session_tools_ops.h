// The service's side of the session tools: the route and ID token that
// came with remote access, opening and closing tools around sessions, the
// wait for pending closes at quit, and the media-unit balance.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sessiontools/manager.h"
#include "sessiontools/sessiontools.h"

namespace tavrel::service {

// What remote access hands over for the session tools.
struct SessionToolsAccess {
  std::string billingStatusUrl;
  std::string billingStatusPath;
  std::string idToken;
  std::optional<sessiontools::Route> route;  // from the bootstrap's session-tools block
};

inline constexpr Duration kMediaUnitsTimeout = std::chrono::seconds(10);

struct SessionToolsState {
  sessiontools::HttpDoer client;  // set at construction; empty: HttpDo
  // Starts a close task (tests); empty: a thread of its own.
  std::function<void(std::function<void()>)> startTask;

  std::once_flag made;
  std::shared_ptr<sessiontools::Manager> manager;

  // The remembered access, under the service lock.
  std::optional<SessionToolsAccess> access;

  // Pending background closes; shared with the close tasks, which may
  // outlive the service.
  struct closeCount {
    std::mutex mu;
    std::condition_variable done;
    int pending = 0;  // mu
    void begin() {
      std::lock_guard lock(mu);
      ++pending;
    }
    void end() {
      std::lock_guard lock(mu);
      --pending;
      done.notify_all();
    }
  };
  std::shared_ptr<closeCount> closes = std::make_shared<closeCount>();
};

}  // namespace tavrel::service
