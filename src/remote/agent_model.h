// The model configuration a session is started with, and the settings
// page's check of the AI endpoint. With remote access the capsule's agent
// talks to the agent bridge; otherwise to the endpoint of the settings.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "settings/settings.h"

namespace tavrel::service {

// The capsule version from which a release understands the upstream route.
inline constexpr std::string_view kUpstreamRouteMinimumVersion = "v1.13.0";

struct AgentConnectionStatus {
  std::string Provider;
  std::string Model;
  std::string BaseURL;
  bool Configured = false;
  bool Local = false;
  bool Reachable = false;
  bool Ready = false;
  std::string State;
  std::string UserMessage;
  std::string Error;
  std::map<std::string, std::string> Diagnostics;
  bool operator==(const AgentConnectionStatus&) const = default;
};
Json ToJson(const AgentConnectionStatus& v);

// Both texts valid versions in the "v1.2.3" form, and version >= minimum;
// false for an empty minimum.
bool producerVersionAtLeast(std::string_view version, std::string_view minimum);

// The endpoint's models address: trailing "/" removed, "/models" added
// unless it is there. "AI endpoint URL is required" for a blank one.
Result<std::string> agentModelsURL(std::string_view base);
// The host of a base address (a scheme is assumed when missing), lower
// case, without port and without one trailing "."; "" when none.
std::string agentEndpointHost(std::string_view base);
// By provider name (local, ollama, lmstudio) or by host (localhost, the
// container engines' host aliases, a loopback or unspecified address).
bool agentEndpointLooksLocal(const settings::Settings& s);

}  // namespace tavrel::service
