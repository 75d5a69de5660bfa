// The picture relay: a private TURN server per session.
//
// A gated app streams its desktop by WebRTC through a TURN server that the
// session's gate runs on the loopback, with credentials made for that
// session alone, and an ICE configuration that allows relayed candidates
// only. Tavrel makes the credentials and the configuration; the gate
// program runs the server (Relay::Start).
//
// The server speaks TURN (RFC 8656) over TCP with the long-term credential
// mechanism (RFC 8489), realm "tavrel": UDP relays allocated on 127.0.0.1,
// permissions and channels for loopback peers only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavrel::localrelay {

inline constexpr std::string_view kRealm = "tavrel";

struct Credentials {
  std::string Username;  // 32 lower-case hex digits
  std::string Password;  // 32 lower-case hex digits
};

// 16 bytes of the system's secure random source as 32 lower-case hex
// digits.
Result<std::string> randomCredential();
// A fresh username, then a fresh password.
Result<Credentials> NewCredentials();

// The ICE configuration for a relay at host:port, compact JSON:
// {"iceServers":[{"urls":["turn:<host>:<port>?transport=tcp"],"username":...,
// "credential":...}],"iceTransportPolicy":"relay"}; a host holding ":" is
// bracketed.
std::string ICEConfig(std::string_view username, std::string_view password, std::string_view host,
                      int port);

// The TURN library's defaults.
struct RelayLimits {
  std::chrono::seconds defaultLifetime{600};
  std::chrono::seconds maxLifetime{3600};
  std::chrono::seconds permissionLifetime{300};
  std::chrono::seconds channelLifetime{600};
  std::chrono::seconds nonceLifetime{3600};
  size_t maxConnections = 256;
};

class Relay {
 public:
  // Listens on TCP over IPv4 at `listenAddress` (":<port>" for every IPv4
  // interface) and serves until Close. Errors: "start the local relay:
  // credentials are required"; "listen for the local relay at %s: %w";
  // "start the local relay: %w".
  static Result<std::unique_ptr<Relay>> Start(const std::string& listenAddress,
                                              const Credentials& credentials,
                                              RelayLimits limits = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Ends the listener, every client connection and every allocation, and
  // waits for their tasks. Error: "stop the local relay: %w".
  Status Close();
  int Port() const { return port_; }

  struct Server;

 private:
  Relay() = default;
  std::shared_ptr<Server> server_;
  int port_ = 0;
};

}  // namespace tavrel::localrelay
