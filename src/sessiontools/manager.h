// The session-tools manager: opens a session's tools and records the lease
// at once, closes it when the session ends, and closes (or forgets) the
// leases a previous run left behind. It never fails a launch or a stop:
// trouble goes to the log.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "sessiontools/leases.h"
#include "sessiontools/sessiontools.h"

namespace tavrel::sessiontools {

inline constexpr Duration kOpenTimeout = std::chrono::seconds(5);
inline constexpr Duration kCloseTimeout = std::chrono::seconds(10);
// A lease older than this is forgotten without asking Ravek.
inline constexpr Duration kLeftoverAge = std::chrono::hours(24 * 7);

class Manager {
 public:
  sessiontools::Client Client;
  std::shared_ptr<sessiontools::Leases> Leases;
  Clock* Now = &RealClock();

  // The launch value, or "" when the session runs without tools.
  std::string Open(const Context& ctx, const Route& route, const std::string& idToken, const std::string& sessionID);
  // Closes the session's recorded lease, if any.
  void Close(const Context& ctx, const std::string& sessionID);
  // Closes every recorded lease younger than kLeftoverAge, one after
  // another in file order, and forgets the older ones.
  void CloseLeftovers(const Context& ctx);

 private:
  void closeLease(const Context& ctx, const Lease& lease);
};

}  // namespace tavrel::sessiontools
