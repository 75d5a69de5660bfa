/*
 * Turns the TAVREL_LOCAL_RELAY setting into an optional relay plan whose single port number feeds
 * both the gate's listen argument and the app's ICE configuration, so the two agree.
 */
#include "runner/session_turn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

namespace tavrel::runner {

std::vector<std::string> sessionTURN::gateCommandArgs() const {
  return {"-turn-listen", fmt::format(":{}", port)};
}

std::string sessionTURN::iceConfig() const {
  return localrelay::ICEConfig(credentials.Username, credentials.Password, "127.0.0.1", port);
}

std::vector<std::string> gateCommandArgs(const std::optional<sessionTURN>& plan) {
  return plan ? plan->gateCommandArgs() : std::vector<std::string>{};
}

Result<std::optional<sessionTURN>> planSessionTURN(sessionPortPicker& picker) {
  const char* setting = std::getenv("TAVREL_LOCAL_RELAY");
  // The null test comes first because a string_view must not be built from a null pointer. An
  // unset variable, an empty one or "false" goes on to make a plan.
  if (setting != nullptr && std::string_view(setting) == "0") return std::optional<sessionTURN>();
  sessionTURN plan;
  auto port = picker.reserve();
  if (!port.ok()) return Wrap(port.error(), "reserve the picture relay's port");
  plan.port = *port;
  auto credentials = localrelay::NewCredentials();
  if (!credentials.ok()) return Wrap(credentials.error(), "make a local relay credential");
  plan.credentials = std::move(*credentials);
  return std::optional<sessionTURN>(std::move(plan));
}

}  // namespace tavrel::runner
