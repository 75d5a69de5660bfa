// Per-session tools that Ravek provides for the account: opened before a
// capsule starts (the launch value goes to the capsule as it is), closed
// with the lease token when the session ends; and the account's balance of
// media units.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ravekcallable/ravekcallable.h"

namespace tavrel::sessiontools {

using HttpDoer = ravekcallable::HttpDoer;

// The session-tools route from the Kovaro bootstrap.
struct Route {
  std::string url;
  std::string openPath;
  std::string closePath;

  // The address must be HTTPS on the billing-status address's origin and
  // both paths valid callable paths.
  Status Validate(const std::string& billingStatusURL) const;
  bool operator==(const Route&) const = default;
};
Json ToJson(const Route& r);
Status FromJson(const Json& j, Route& r);

// The media-unit balance as the page sees it.
struct MediaUnits {
  bool known = false;
  int64_t units = 0;
};
Json ToJson(const MediaUnits& m);

struct mediaUnitsAnswer {
  int64_t units = 0;
  bool known = false;
};

class Client {
 public:
  HttpDoer HTTP;  // empty: HttpDo

  // The launch value for the session; "" when Ravek gives the empty value.
  Result<std::string> Open(const Context& ctx, const Route& route, const std::string& idToken,
                           const std::string& sessionID) const;
  Status Close(const Context& ctx, const Route& route, const std::string& leaseToken) const;
  Result<mediaUnitsAnswer> MediaUnits(const Context& ctx, const std::string& billingStatusURL,
                                      const std::string& billingStatusPath, const std::string& idToken) const;
};

// The non-blank lease token of a launch value.
Result<std::string> LeaseToken(const std::string& launchValue);

}  // namespace tavrel::sessiontools
