// Remote access records and the checks of what the page hands over.
#include "remote/remote_access.h"

#include <chrono>
#include <utility>

#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "raveklog/raveklog.h"
#include "runtime/registry_access.h"

namespace tavrel::service {

namespace {

using namespace std::chrono_literals;

// Limits on TURN access, each inclusive: exactly 25 hours, 8 servers or 16 URLs in one server
// still pass.
constexpr auto kTURNLongest = 25h;
constexpr size_t kTURNMaxBytes = 65536;
constexpr size_t kMaxICEServers = 8;
constexpr size_t kMaxRTCURLs = 16;
constexpr size_t kMaxRTCURLBytes = 2048;
constexpr size_t kMaxTURNUsername = 2048;
constexpr size_t kMaxTURNCredential = 4096;

// A missing key counts as success and leaves out untouched; a value that is present must decode.
Status decodeText(const Json& j, const char* key, std::string& out) {
  if (const Json* v = FindMember(j, key)) return DecodeValue(*v, out, key);
  return OK();
}

// The comparison is case-sensitive, so "TURN:host" is refused.
bool rtcURLScheme(std::string_view u) {
  return u.starts_with("stun:") || u.starts_with("turn:") || u.starts_with("turns:");
}

}  // namespace

// ---- Records ----

Status FromJson(const Json& j, TavrelRemoteAccess& out) {
  if (!j.is_object()) return internal::TypeError(j, "object", "remote access");
  TAVREL_TRY(decodeText(j, "firebaseIdToken", out.FirebaseIDToken));
  TAVREL_TRY(decodeText(j, "bootstrapToken", out.BootstrapToken));
  TAVREL_TRY(decodeText(j, "accessGrant", out.AccessGrant));
  // Missing and null both mean no registry access. The record is decoded into a local first, so a
  // failure leaves out.Registry as it was.
  if (const Json* v = FindMember(j, "registry"); v != nullptr && !v->is_null()) {
    runtime::RegistryAccess access;
    TAVREL_TRY(runtime::FromJson(*v, access));
    out.Registry = std::move(access);
  }
  TAVREL_TRY(decodeText(j, "turnConfig", out.TurnConfig));
  TAVREL_TRY(decodeText(j, "turnExpiresAt", out.TurnExpiresAt));
  if (const Json* v = FindMember(j, "sessionTools"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return internal::TypeError(*v, "object", "sessionTools");
    SessionToolsRoute route;
    TAVREL_TRY(decodeText(*v, "url", route.URL));
    TAVREL_TRY(decodeText(*v, "openPath", route.OpenPath));
    TAVREL_TRY(decodeText(*v, "closePath", route.ClosePath));
    out.SessionTools = std::move(route);
  }
  TAVREL_TRY(decodeText(j, "billingStatusUrl", out.BillingStatusURL));
  TAVREL_TRY(decodeText(j, "billingStatusPath", out.BillingStatusPath));
  return OK();
}

TAVREL_JSON_WRITER(TavrelRemoteConnectionStatus,
    f("configured", r.Configured, JsonAlways)("ready", r.Ready, JsonAlways)("state", r.State)
     ("workerUrl", r.WorkerURL)("bridgeBaseUrl", r.BridgeBaseURL)("userMessage", r.UserMessage)
     ("error", r.Error)("diagnostics", r.Diagnostics))

// ---- Pure checks ----

std::string bridgeWorkerURL(std::string_view workerURL) {
  std::string url = TrimSpace(workerURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool tavrelRemoteConfigured(const settings::Settings& s) {
  return !TrimSpace(s.TavrelWorkerURL).empty() && !TrimSpace(s.KovaroBootstrapURL).empty();
}

Status checkWorkerTransport(std::string_view workerURL) {
  auto u = url::Parse(bridgeWorkerURL(workerURL));
  if (!u) return u.error();
  // Credentials travel to this address, so plain http passes for a loopback host alone.
  if (u->scheme == "http" && !raveklog::isLoopback(u->hostname)) {
    return Errorf("tavrel worker URL must use https unless the Worker runs on this computer: {}",
                  Quote(bridgeWorkerURL(workerURL)));
  }
  return OK();
}

Result<std::vector<std::string>> decodeRTCURLs(const Json& raw) {
  std::vector<std::string> urls;
  if (raw.is_string()) {
    urls.push_back(raw.get<std::string>());
  } else if (raw.is_array()) {
    for (const Json& entry : raw) {
      if (!entry.is_string()) return Error("tavrel TURN access contains invalid URLs");
      urls.push_back(entry.get<std::string>());
    }
  } else {
    return Error("tavrel TURN access contains invalid URLs");
  }
  // An empty list is refused here, while a single text gives a list of one and goes on to the
  // checks below.
  if (urls.empty() || urls.size() > kMaxRTCURLs) return Error("tavrel TURN access contains invalid URLs");
  for (std::string& u : urls) {
    // Trimmed in place: the length and scheme checks see the text that is returned.
    u = TrimSpace(u);
    if (u.empty() || u.size() > kMaxRTCURLBytes || !rtcURLScheme(u)) {
      return Error("tavrel TURN access contains an invalid RTC URL");
    }
  }
  return urls;
}

// Checks run from cheap to costly: presence, size and expiry come before the JSON is parsed, so
// their errors win when the text is malformed too. The clock is passed in, which lets callers ask
// about a chosen moment.
Result<std::pair<std::string, Time>> normalizeRemoteTURNAccess(std::string_view text, std::string_view expiry,
                                                               const Time& now) {
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return Error("tavrel TURN access is missing");
  if (trimmed.size() > kTURNMaxBytes) return Error("tavrel TURN access is too large");
  auto expires = ParseRFC3339(TrimSpace(expiry));
  // With now at 10:00:00, an expiry of 10:01:00 is refused and 10:01:01 is accepted.
  if (!expires || expires->Sub(now) <= kTURNMinimumLeft) {
    return Error("tavrel TURN access expiration is invalid or expired");
  }
  if (expires->Sub(now) > kTURNLongest) return Error("tavrel TURN access expiration exceeds the supported lifetime");

  const Error invalid("tavrel TURN access is invalid");
  auto parsed = ParseJson(trimmed);
  if (!parsed || !parsed->is_object()) return invalid;
  const Json* servers = FindMember(*parsed, "iceServers");
  if (servers == nullptr || !servers->is_array() || servers->empty() || servers->size() > kMaxICEServers) {
    return invalid;
  }
  Json out = Json::array();
  bool credentialedRelay = false;
  for (const Json& server : *servers) {
    if (!server.is_object()) return invalid;
    std::string username, credential;
    if (Status st = decodeText(server, "username", username); !st) return invalid;
    if (Status st = decodeText(server, "credential", credential); !st) return invalid;
    const Json* rawURLs = FindMember(server, "urls");
    // A missing "urls" becomes a null value, which decodeRTCURLs refuses as neither text nor list.
    TAVREL_ASSIGN_OR_RETURN(std::vector<std::string> urls, decodeRTCURLs(rawURLs ? *rawURLs : Json()));
    username = TrimSpace(username);
    credential = TrimSpace(credential);
    // Exactly one of the two being blank is an error; both blank is fine, as for a STUN server.
    // Blank is judged after trimming, so a credential of " " counts as missing.
    if (username.empty() != credential.empty() || username.size() > kMaxTURNUsername ||
        credential.size() > kMaxTURNCredential) {
      return Error("tavrel TURN access has incomplete credentials");
    }
    if (!username.empty()) {
      // The relay URL and the credentials must sit in the same server entry; credentials on a STUN
      // entry do not make up for a bare TURN entry elsewhere.
      for (const std::string& u : urls) {
        if (u.starts_with("turn:") || u.starts_with("turns:")) credentialedRelay = true;
      }
    }
    // Built anew from the checked fields, so other keys of the server are dropped, "urls" is a
    // list even when one text came in, and blank credentials are left out.
    Json normalized = Json::object();
    normalized["urls"] = urls;
    if (!username.empty()) normalized["username"] = username;
    if (!credential.empty()) normalized["credential"] = credential;
    out.push_back(std::move(normalized));
  }
  if (!credentialedRelay) return Error("tavrel TURN access has no credentialed relay");
  Json doc = Json::object();
  doc["iceServers"] = std::move(out);
  // The expiry is returned as given, so whoever keeps the text has to check the time left again
  // before use.
  return std::pair<std::string, Time>{DumpJson(doc), *expires};
}

}  // namespace tavrel::service
