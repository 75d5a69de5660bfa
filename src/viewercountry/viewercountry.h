// Whether Tavrel must ask before it shares usage analytics, decided by the
// country the user is in. The web site that publishes the Kovaro bootstrap
// classifies the requesting viewer's country and answers what needs consent
// there; this is that one question and the rule on its answer.
//
// It errs on the side of asking: every failure, every unknown answer and a
// missing configuration mean that consent is needed. Nothing is retried or
// stored; the caller asks once per run on a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tavrel::viewercountry {

// The site's route that classifies the viewer's country.
inline constexpr std::string_view kCountryRoute = "/api/viewer-country";
// The whole exchange, on top of what the caller's client and context allow.
inline constexpr Duration kTimeout = std::chrono::seconds(5);
// The most of the answer that is read.
inline constexpr int64_t kMaxAnswerBytes = 4096;

// Sends one request and returns its answer. The caller's client has a
// 5-second limit and follows no redirects.
using HttpDoer = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

// The decision. Whenever Err is set, NeedConsent is true.
struct Decision {
  bool NeedConsent = true;
  Error Err;
};

// Asks the site of the Kovaro bootstrap at `bootstrapURL` what needs consent
// in the viewer's country. The client is required.
Decision AnalyticsNeedConsent(const Context& ctx, const HttpDoer& client, std::string_view bootstrapURL);

// The site's origin: scheme, "://" and host (with its port), without path,
// query or fragment.
Result<std::string> siteOrigin(std::string_view address);

}  // namespace tavrel::viewercountry
