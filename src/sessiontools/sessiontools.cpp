/*
 * Speaks to the session tools and billing endpoints through ravekcallable::Do and turns their
 * answers into checked values. Open returns a launch value only if it is empty or holds a lease
 * token, which LeaseToken can then extract again for recording and for Close. MediaUnits keeps a
 * failed call apart from an answer without a usable number.
 */
#include "sessiontools/sessiontools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace tavrel::sessiontools {

Json ToJson(const Route& r) {
  return Json{{"url", r.url}, {"openPath", r.openPath}, {"closePath", r.closePath}};
}

Status FromJson(const Json& j, Route& r) {
  JsonFields f(j);
  f("url", r.url)("openPath", r.openPath)("closePath", r.closePath);
  return f.status();
}

Json ToJson(const MediaUnits& m) { return Json{{"known", m.known}, {"units", m.units}}; }

Status Route::Validate(const std::string& billingStatusURL) const {
  // The account token is sent to this URL, so it has to share billing status's origin.
  if (!ravekcallable::OnOrigin(url, billingStatusURL)) {
    return Errorf("the session tools URL from Ravek's bootstrap must be HTTPS on billing status's origin: {}",
                  Quote(url));
  }
  for (const std::string* path : {&openPath, &closePath}) {
    if (!ravekcallable::PathPattern(*path)) {
      return Errorf("a session tools path from Ravek's bootstrap is invalid: {}", Quote(*path));
    }
  }
  return OK();
}

Result<std::string> LeaseToken(const std::string& launchValue) {
  Result<Json> doc = ParseJson(launchValue);
  if (doc && doc->is_object()) {
    const Json* token = FindMember(*doc, "leaseToken");
    // A token of blanks counts as missing, but an accepted one is returned untrimmed, just as it
    // was issued.
    if (token != nullptr && token->is_string() && !TrimSpace(token->get<std::string>()).empty()) {
      return token->get<std::string>();
    }
  }
  // Malformed JSON, a non-object and a missing token share this message, which leaves the launch
  // value out.
  return Error("Ravek's session tools launch value has no lease token");
}

Result<std::string> Client::Open(const Context& ctx, const Route& route, const std::string& idToken,
                                 const std::string& sessionID) const {
  if (TrimSpace(idToken).empty()) return Error("no Brannoc account token for session tools");
  TAVREL_ASSIGN_OR_RETURN(ravekcallable::Answer answer,
                          ravekcallable::Do(ctx, HTTP, route.url, route.openPath, idToken,
                                            Json{{"sessionId", sessionID}}));
  if (!answer.Succeeded()) return Errorf("Ravek didn't open the session's tools ({})", answer.Describe());
  Result<Json> body = ParseJson(answer.Body);
  if (body && body->is_object()) {
    const Json* value = FindMember(*body, "value");
    if (value != nullptr && value->is_string()) {
      std::string launch = value->get<std::string>();
      // Empty is a valid answer meaning no tools, so it skips the token check below.
      if (launch.empty()) return launch;
      // Checked here so that a launch value whose lease could not be closed later is never passed
      // on as a success.
      if (Result<std::string> token = LeaseToken(launch); !token) return token.error();
      return launch;
    }
  }
  return Error("Ravek's session tools answer has no launch value");
}

Status Client::Close(const Context& ctx, const Route& route, const std::string& leaseToken) const {
  // Sends no account token: the lease token in the body identifies what to close, so leftovers can
  // be closed without the account token that opened them.
  TAVREL_ASSIGN_OR_RETURN(ravekcallable::Answer answer,
                          ravekcallable::Do(ctx, HTTP, route.url, route.closePath, "",
                                            Json{{"leaseToken", leaseToken}}));
  if (!answer.Succeeded()) return Errorf("Ravek didn't close the session's tools ({})", answer.Describe());
  return OK();
}

Result<mediaUnitsAnswer> Client::MediaUnits(const Context& ctx, const std::string& billingStatusURL,
                                            const std::string& billingStatusPath,
                                            const std::string& idToken) const {
  TAVREL_ASSIGN_OR_RETURN(ravekcallable::Answer answer,
                          ravekcallable::Do(ctx, HTTP, billingStatusURL, billingStatusPath, idToken,
                                            Json{{"availableQuotaKey", "Quota Media Processing"}}));
  if (!answer.Succeeded()) {
    return Errorf("Ravek's billing status didn't answer with media units ({})", answer.Describe());
  }
  mediaUnitsAnswer out;
  Result<Json> body = ParseJson(answer.Body);
  // From here on an unusable body is not an error; the answer goes back without known being set.
  if (!body || !body->is_object()) return out;
  const Json* quota = FindMember(*body, "availableQuota");
  if (quota == nullptr || !quota->is_number()) return out;
  out.known = true;
  double n = quota->get<double>();
  // Integers are read as such, because a double is exact only up to 2^53. Unsigned values are
  // capped at INT64_MAX and negative ones become 0.
  if (quota->is_number_integer()) {
    out.units = quota->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(quota->get<uint64_t>(), INT64_MAX))
                                            : std::max<int64_t>(quota->get<int64_t>(), 0);
  } else if (n > 0) {
    // INT64_MAX is about 9.223e18, so capping from 9.2e18 keeps the cast in range. Fractions are
    // cut: 12.9 gives 12 and 0.5 gives 0.
    out.units = n >= 9.2e18 ? INT64_MAX : static_cast<int64_t>(std::trunc(n));
  }
  return out;
}

}  // namespace tavrel::sessiontools
