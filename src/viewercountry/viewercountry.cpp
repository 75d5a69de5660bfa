/*
 * Turns one GET to the bootstrap's web site into a yes or no on asking for analytics consent.
 * AnalyticsNeedConsent cuts the configured address down to its origin, asks the fixed route there
 * under its own time limit, and maps the answer's consentFor to a Decision. Each step that fails
 * returns at once through needConsent, so a reported error always comes with consent needed.
 */
#include "viewercountry/viewercountry.h"


#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrel::viewercountry {

namespace {

// The site's answer; other keys are ignored.
struct answer {
  std::string country;     // only quoted in messages
  std::string consentFor;  // what needs consent in that country
};

// Keys match without regard to case, and a missing key leaves its member empty.
TAVREL_JSON_READER(answer, f("country", r.country)("consentFor", r.consentFor))

std::string statusLine(const HttpResponse& res) {
  std::string line = std::to_string(res.status);
  if (!res.reason.empty()) line += " " + res.reason;
  return line;
}

Decision needConsent(Error err) { return Decision{true, std::move(err)}; }

}  // namespace

// Trims first, so an address of blanks counts as none configured. The path, query and any user
// name and password are dropped.
Result<std::string> siteOrigin(std::string_view address) {
  const std::string trimmed = TrimSpace(address);
  if (trimmed.empty()) return Error("no Kovaro bootstrap is configured, so no site can classify the country");
  Result<url::Url> u = url::ParseReference(trimmed);
  if (!u.ok()) return Wrap(u.error(), "read the Kovaro bootstrap's address");
  if ((u->scheme != "https" && u->scheme != "http") || u->hostname.empty()) {
    return Errorf("the Kovaro bootstrap's address {} names no web site", Quote(trimmed));
  }
  return u->scheme + "://" + u->Host();
}

Decision AnalyticsNeedConsent(const Context& ctx, const HttpDoer& client, std::string_view bootstrapURL) {
  Result<std::string> origin = siteOrigin(bootstrapURL);
  if (!origin.ok()) return needConsent(origin.error());
  // Calling an empty std::function would throw, so this becomes an ordinary refusal.
  if (!client) return needConsent(Errorf("ask {} for the country's analytics rule: no HTTP client", *origin));

  auto [askCtx, cancel] = WithTimeout(ctx, kTimeout);
  ScopedCancel guard(cancel);

  HttpRequest req;
  req.method = "GET";
  req.url = *origin + std::string(kCountryRoute);
  req.headers.Set("Accept", "application/json");
  req.follow_redirects = false;
  req.max_body_bytes = kMaxAnswerBytes;
  // A long answer is cut, not refused: it still counts if its first JSON value ends within the
  // limit.
  req.allow_truncated_body = true;
  Result<HttpResponse> res = client(askCtx, req);
  if (!res.ok()) return needConsent(Wrapf(res.error(), "ask {} for the country's analytics rule", *origin));
  if (res->status != 200) {
    return needConsent(Errorf("{} answered the country's analytics rule with {}", *origin, statusLine(*res)));
  }

  answer a;
  Result<Json> value = ParseFirstJson(res->body);  // what follows is not read
  Status read = value.ok() ? FromJson(*value, a) : Status(value.error());
  if (!read.ok()) return needConsent(Wrapf(read.error(), "read {}'s country answer", *origin));

  // Consent for advertising alone leaves analytics free. The match is exact, so " none" falls
  // through to the unknown rule.
  if (a.consentFor == "none" || a.consentFor == "advertising") return Decision{false, Error()};
  if (a.consentFor == "analytics and advertising") return Decision{true, Error()};
  // Reached for a missing key, an empty text and a JSON null alike.
  if (a.consentFor.empty()) {
    return needConsent(Errorf("{} classified no country for analytics (country {})", *origin, Quote(a.country)));
  }
  return needConsent(Errorf("{} answered an analytics rule Tavrel doesn't know: {}", *origin, Quote(a.consentFor)));
}

}  // namespace tavrel::viewercountry
