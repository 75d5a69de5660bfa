// Notices from the Worker for the users of one version on one platform: a
// warning about a known problem, a pointer to a web page, a nudge to update.
//
// The Worker is trusted for what a notice says, not for its form: at most
// five notices are kept, every text is clipped, only three levels and two
// kinds of action exist, and a link may point only to the maker's own web
// domains over HTTPS. Notices that break a rule are dropped one by one; a
// request or format failure gives no notices at all. Nothing is retried or
// kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tavrel::notices {

inline constexpr std::string_view kLevelInfo = "info";
inline constexpr std::string_view kLevelWarning = "warning";
inline constexpr std::string_view kLevelBlocking = "blocking";

inline constexpr std::string_view kActionLink = "link";
inline constexpr std::string_view kActionUpdate = "update";

inline constexpr size_t kMaxNotices = 5;
inline constexpr size_t kTitleMaxChars = 80;
inline constexpr size_t kMessageMaxChars = 600;
inline constexpr size_t kLabelMaxChars = 32;

// What a notice offers the user: a link to one of the maker's pages, or
// Tavrel's own update.
struct Action {
  std::string Kind;   // "link" or "update"
  std::string Label;  // never empty
  std::string URL;    // only for "link"; as the Worker sent it
};

// One notice as the user interface gets it.
struct Notice {
  std::string ID;     // never empty
  std::string Level;  // "info", "warning" or "blocking"
  std::string Title;  // never empty
  std::string Message;  // never empty
  std::optional<notices::Action> Action;
};

Json ToJson(const Action& a);
Json ToJson(const Notice& n);

// Sends one request and returns its answer.
using HttpDoer = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

// The time limit of a notices request when the caller gives no client.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

// Asks the Worker for the notices of `version` on `os`-`arch` ("windows",
// "amd64"). An empty Worker URL gives no notices and sends nothing. With
// an empty `client` the request goes out on its own with a 10-second limit.
// Without an error the list is never absent (no notices: empty).
Result<std::vector<Notice>> Check(const Context& ctx, const HttpDoer& client, std::string_view workerURL,
                                  std::string_view version, std::string_view os, std::string_view arch);

// True when `address` is an https link, without user information or port,
// to one of the maker's web domains or a subdomain of one.
bool BrannocLink(std::string_view address);

}  // namespace tavrel::notices
