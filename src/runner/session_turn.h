// The picture relay of a session, Tavrel's half: a loopback port from the
// session port picker and fresh TURN credentials, the gate program's
// arguments, and the app's ICE configuration. The gate
// program runs the TURN server itself (localrelay::Relay).
#pragma once

#include "runner/rooms.h"

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "localrelay/localrelay.h"
#include "runner/ports.h"

namespace tavrel::runner {

struct sessionTURN {
  int port = 0;  // the same number on the host's loopback and in the namespace
  localrelay::Credentials credentials;

  // "-turn-listen :<port>", closing the gate program's arguments.
  std::vector<std::string> gateCommandArgs() const;
  // The app's turn configuration: relayed candidates through 127.0.0.1.
  std::string iceConfig() const;
};

// The arguments of an absent plan are empty. The credentials reach the
// gate only through its env file (gate_container.h), never its command line.
std::vector<std::string> gateCommandArgs(const std::optional<sessionTURN>& plan);

// None when TAVREL_LOCAL_RELAY is exactly "0". Errors: "reserve the picture
// relay's port: %w", "make a local relay credential: %w".
Result<std::optional<sessionTURN>> planSessionTURN(sessionPortPicker& picker = sessionPorts());

}  // namespace tavrel::runner
