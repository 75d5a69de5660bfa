// The Worker's routes, as every Worker client calls them: where each route
// is, which request headers it takes, how large its answer may be, and the
// two address rules. The catalog and usage-event routes keep the path of the
// configured Worker URL; release manifest, installers and notices use only
// the Worker's scheme and host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace tavrel::releasecatalog {

// ---- routes ----
inline constexpr std::string_view kCatalogV2Route = "/catalog/v2";
inline constexpr std::string_view kCatalogRoute = "/catalog";  // asked only after a 404 from v2
inline constexpr std::string_view kRuntimeInstalledFilesRoute = "/catalog/runtime-installed-files";
inline constexpr std::string_view kLatestReleaseRoute = "/downloads/latest.json";  // 404: no release
inline constexpr std::string_view kReleasesPrefix = "/downloads/releases/";
// Shown to users for the newest installer; never fetched.
inline constexpr std::string_view kLatestDownloadPrefix = "/downloads/latest/";
inline constexpr std::string_view kNoticesRoute = "/notices";
inline constexpr std::string_view kEventsRoute = "/events";  // 202 taken, 400 refused for good

// ---- answer size limits ----
inline constexpr int64_t kCatalogMaxBytes = 8388608;
// Also the largest size a catalog may pin for the list.
inline constexpr int64_t kRuntimeInstalledFilesMaxBytes = 65536;
inline constexpr int64_t kReleaseManifestMaxBytes = 1048576;
inline constexpr int64_t kNoticesMaxBytes = 65536;

// ---- headers ----
// Sent to the catalog routes with the signed-in user's credentials.
inline constexpr std::string_view kBootstrapHeader = "X-Tavrel-Bootstrap";
inline constexpr std::string_view kGrantHeader = "X-Tavrel-Grant";
// Answered with a catalog; they vouch for its bytes.
inline constexpr std::string_view kCatalogDigestHeader = "X-Tavrel-Catalog-Digest";
inline constexpr std::string_view kCatalogKeyIDHeader = "X-Tavrel-Catalog-Key-Id";
inline constexpr std::string_view kCatalogIDHeader = "X-Tavrel-Catalog-Id";
// Sent with an installer download ("1").
inline constexpr std::string_view kUpdateHeader = "X-Tavrel-Update";

// The Worker URL (trimmed) with its path's trailing "/" removed and
// `suffix` appended. Errors: "Tavrel Worker URL is invalid" (no scheme or
// host), "Tavrel Worker URL must not include credentials, query, or
// fragment".
Result<std::string> WorkerEndpoint(std::string_view workerURL, std::string_view suffix);

// The Worker's scheme and host. Error: "the Tavrel Worker URL %q is not an
// HTTP(S) origin" (the URL as passed). Path, query and user information of
// the setting are dropped.
Result<url::Url> WorkerOrigin(std::string_view workerURL);
// The origin's scheme, "://", host and `path`.
std::string OriginEndpoint(const url::Url& origin, std::string_view path);

// The usage-event address: the Worker URL trimmed of white space and of
// trailing "/", then "/events"; empty when there is no Worker URL.
std::string EventsEndpoint(std::string_view workerURL);

}  // namespace tavrel::releasecatalog
