/*
 * Turns a registry access record into a trimmed, checked copy, or into the first error found.
 * NormalizeRegistryAccess trims each field, then tests prefixes, credentials and expiry in that
 * order, leaving its input unchanged.
 */
#include "runtime/registry_access.h"

#include <chrono>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/text.h"

namespace tavrel::runtime {

namespace {

constexpr auto kMinimumValidity = std::chrono::seconds(15);

// A text of slashes alone becomes empty, which validRegistryPrefix then refuses.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool validPathSegment(std::string_view segment) {
  // A doubled or trailing slash shows up here as an empty segment.
  if (segment.empty()) return false;
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool validRegistryPrefix(std::string_view prefix) {
  if (prefix.find_first_of(" \\?#@") != std::string_view::npos) return false;
  if (prefix.find("://") != std::string_view::npos) return false;
  size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view host = prefix.substr(0, slash);
  std::string_view rest = prefix.substr(slash + 1);
  if (host.empty() || rest.empty()) return false;
  // This tells a host from a plain path: "registry/capsules" fails, "localhost:5000/tavrel/apps"
  // passes.
  if (host.find_first_of(".:") == std::string_view::npos) return false;
  for (const std::string& segment : Split(rest, "/")) {
    if (!validPathSegment(segment)) return false;
  }
  return true;
}

Result<RegistryAccess> NormalizeRegistryAccess(const RegistryAccess& access, const Time& now) {
  RegistryAccess a;
  // Blanks go first: in " /r.io/a/ " they hide the slashes from trimSlashes.
  a.SourcePrefix = trimSlashes(TrimSpace(access.SourcePrefix));
  a.GatewayPrefix = trimSlashes(TrimSpace(access.GatewayPrefix));
  a.Username = TrimSpace(access.Username);
  a.Password = TrimSpace(access.Password);
  a.ExpiresAt = TrimSpace(access.ExpiresAt);
  if (!validRegistryPrefix(a.SourcePrefix) || !validRegistryPrefix(a.GatewayPrefix)) {
    return Error("registry access prefixes must contain a valid registry host and repository path");
  }
  if (a.Username.empty() || a.Password.empty()) return Error("registry access credentials are required");
  auto expires = ParseRFC3339(a.ExpiresAt);
  // The time is read only once parsing has succeeded. The comparison is strict: an expiry exactly
  // 15 seconds ahead is refused, 16 seconds passes.
  if (!expires.ok() || !(*expires > now.Add(kMinimumValidity))) {
    return Error("registry access expiration is invalid or expired");
  }
  return a;
}

Result<RegistryAccess> NormalizeRegistryAccess(const RegistryAccess& access) {
  return NormalizeRegistryAccess(access, RealClock().Now());
}

// The JSON text holds the password in the clear, so the rule against logging it covers that text
// too.
TAVREL_JSON_RECORD(RegistryAccess,
    f(JsonAlways)("sourcePrefix", r.SourcePrefix)("gatewayPrefix", r.GatewayPrefix)
     ("username", r.Username)("password", r.Password)("expiresAt", r.ExpiresAt))

}  // namespace tavrel::runtime
