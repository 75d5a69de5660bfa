// The session model configuration, the AI endpoint check and the agent
// bridge's statistics.
#include "remote/agent_model.h"

#include <arpa/inet.h>

#include <chrono>

#include "base/fs.h"
#include "base/host_aliases.h"
#include "base/http_client.h"
#include "base/json_record.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/contract.h"

namespace tavrel::service {

namespace {

// Takes literal addresses only: inet_pton resolves no names, so a host name gives false.
bool unspecifiedOrLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return a == 0 || (a >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && (v6.s6_addr[12] == 127 || (v6.s6_addr[12] == 0 && v6.s6_addr[13] == 0 &&
                                                                  v6.s6_addr[14] == 0 && v6.s6_addr[15] == 0));
  }
  return false;
}

}  // namespace

TAVREL_JSON_WRITER(AgentConnectionStatus,
    f("provider", r.Provider)("model", r.Model)("baseUrl", r.BaseURL)
     (JsonAlways)("configured", r.Configured)("local", r.Local)("reachable", r.Reachable)
     ("ready", r.Ready)
     (JsonOmitEmpty)("state", r.State)("userMessage", r.UserMessage)("error", r.Error)
     ("diagnostics", r.Diagnostics))

bool producerVersionAtLeast(std::string_view version, std::string_view minimum) {
  if (minimum.empty() || !semver::IsValid(version) || !semver::IsValid(minimum)) return false;
  // A pre-release sorts below its release, so v1.13.0-rc.1 does not reach v1.13.0.
  return semver::Compare(version, minimum) >= 0;
}

Result<std::string> agentModelsURL(std::string_view base) {
  std::string u = TrimSpace(base);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.empty()) return Error("AI endpoint URL is required");
  // Tested after the slashes are gone, so ".../models/" does not get a second "/models".
  if (u.ends_with("/models")) return u;
  return u + "/models";
}

std::string agentEndpointHost(std::string_view base) {
  std::string u = TrimSpace(base);
  if (u.empty()) return "";
  // Without a scheme, the "localhost" of "localhost:8080" could be read as the scheme instead of
  // the host.
  if (u.find("://") == std::string::npos) u = "http://" + u;
  auto parsed = url::Parse(u);
  if (!parsed) return "";
  std::string host = ToLowerASCII(parsed->hostname);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool agentEndpointLooksLocal(const settings::Settings& s) {
  const std::string provider = ToLowerASCII(TrimSpace(s.AgentProvider));
  for (std::string_view word : {"local", "ollama", "lmstudio"}) {
    // A part of the name is enough, so "My-OLLAMA" matches. The provider decides before the
    // address is looked at, even when that address is remote.
    if (provider.find(word) != std::string::npos) return true;
  }
  const std::string host = agentEndpointHost(s.AgentBaseURL);
  if (host.empty()) return false;
  if (host == "localhost" || host == kDockerHostAlias || host == kPodmanHostAlias) return true;
  return unspecifiedOrLoopbackIP(host);
}

}  // namespace tavrel::service
