// Remote access: what the signed-in user's access to the maker's services
// turns on. The page hands over one TavrelRemoteAccess record; the service
// starts (or re-credentials) the agent bridge for the settings' Worker,
// hands the registry access to the managed runner, keeps the TURN access
// and the catalog credentials, and reports the state as a
// TavrelRemoteConnectionStatus.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "runtime/results.h"
#include "settings/settings.h"

namespace tavrel::service {

// The session-tools route the page's sign-in hands over with the access.
struct SessionToolsRoute {
  std::string URL{};
  std::string OpenPath{};
  std::string ClosePath{};
};

struct TavrelRemoteAccess {
  std::string FirebaseIDToken{};
  std::string BootstrapToken{};
  std::string AccessGrant{};
  std::optional<runtime::RegistryAccess> Registry{};
  std::string TurnConfig{};     // {"iceServers":[...]} as text
  std::string TurnExpiresAt{};  // RFC 3339
  std::optional<SessionToolsRoute> SessionTools{};
  std::string BillingStatusURL{};
  std::string BillingStatusPath{};
};
// The credentials and the registry password never go back out.
Status FromJson(const Json& j, TavrelRemoteAccess& out);

// Remote states.
inline constexpr std::string_view kRemoteUnconfigured = "unconfigured";
inline constexpr std::string_view kRemoteAuthRequired = "auth-required";
inline constexpr std::string_view kRemoteStale = "stale";
inline constexpr std::string_view kRemoteReady = "ready";
inline constexpr std::string_view kRemoteOffline = "offline";
inline constexpr std::string_view kRemoteError = "error";

struct TavrelRemoteConnectionStatus {
  bool Configured = false;
  bool Ready = false;
  std::string State;
  std::string WorkerURL;
  std::string BridgeBaseURL;
  std::string UserMessage;
  std::string Error;
  std::map<std::string, std::string> Diagnostics;  // capsuleBaseUrl, upstreamRouteError
  bool operator==(const TavrelRemoteConnectionStatus&) const = default;
};
Json ToJson(const TavrelRemoteConnectionStatus& v);

// A Worker address as registry access and bridges compare it: trimmed, with
// every trailing "/" removed.
std::string bridgeWorkerURL(std::string_view workerURL);

// Both the Worker URL and the Kovaro bootstrap URL are set (after trimming).
bool tavrelRemoteConfigured(const settings::Settings& s);

// A Worker on another computer is reached over https only; plain http is
// for a Worker on this computer (a loopback host).
Status checkWorkerTransport(std::string_view workerURL);

// TURN access that expires within this is as good as none.
inline constexpr Duration kTURNMinimumLeft = std::chrono::seconds(60);

// The TURN access checked and rewritten in its normal form: the
// configuration text and its expiry.
Result<std::pair<std::string, Time>> normalizeRemoteTURNAccess(std::string_view text, std::string_view expiry,
                                                               const Time& now);
// A list of texts, or one text as a list of one.
Result<std::vector<std::string>> decodeRTCURLs(const Json& raw);

}  // namespace tavrel::service
