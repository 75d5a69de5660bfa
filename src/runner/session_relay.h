// Session relays, Tavrel's half.
//
// A gated app reaches nothing outside its session network but the gate.
// The project upload server and the AI bridge listen on the host's
// loopback, so the addresses the app gets for them are rewritten to relay
// addresses inside the namespace (127.0.0.1:29186 for uploads,
// 127.0.0.1:29187 for the model), and Tavrel keeps four connections per
// route parked at the gate. When the app connects to a relay address the
// gate sends one parked connection the byte 'R'; Tavrel then connects it
// to its own listener and splices the two. The gate's half is in
// sessiongate/relays.h.
#pragma once

#include "runner/rooms.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/project_uploads.h"

namespace tavrel::runner {

inline constexpr std::string_view kUploadRelayName = "upload";
inline constexpr std::string_view kModelRelayName = "model";
inline constexpr std::string_view kUploadRelayAddress = "127.0.0.1:29186";
inline constexpr std::string_view kModelRelayAddress = "127.0.0.1:29187";
inline constexpr int kRelayConnectors = 4;
inline constexpr auto kRelayDialTimeout = std::chrono::seconds(10);
// The waits after consecutive failures; the last one repeats.
inline constexpr std::chrono::milliseconds kRelayRetryDelays[] = {
    std::chrono::milliseconds(200), std::chrono::milliseconds(500), std::chrono::seconds(1),
    std::chrono::seconds(2), std::chrono::seconds(5)};

struct sessionRelayRoute {
  std::string name;     // "upload" or "model"
  std::string address;  // where the gate listens for the app
  std::string target;   // Tavrel's own listener, "127.0.0.1:<port>"
};

struct sessionRelayPlan {
  std::string token;  // 64 lower-case hex digits
  std::vector<sessionRelayRoute> routes;
};

// What relayedURL makes of one address: no target when the address does
// not lead to the host through the engine's host alias.
struct relayedAddress {
  std::string target;
  std::string rewritten;
};

// Errors: the URL parser's for an address that does not parse, "%s names
// no port" (the host) for an alias address without a port.
Result<relayedAddress> relayedURL(std::string_view address, std::string_view gateAddress,
                                  std::string_view hostAlias = kPodmanHostAlias);

// Plans the relays of a session and rewrites the two addresses in place
// (both or neither). No plan when neither address names the host alias.
// Error: "relay the session's %s URL: %w".
Result<std::optional<sessionRelayPlan>> planSessionRelays(
    std::string& projectUploadURL, std::string& modelBaseURL,
    std::string_view hostAlias = kPodmanHostAlias);

// The replaceable parts of the connectors (tests record the waits).
struct relayParts {
  // Waits `d` or until the context ends; true when the whole wait passed.
  std::function<bool(const Context&, Duration)> sleep;
  Duration dialTimeout = kRelayDialTimeout;
};

// The running connectors of one session. The connectors' context is its
// own, not the launch's, so the relays outlive the launching call.
class sessionRelay {
 public:
  sessionRelay() = default;
  ~sessionRelay() { close(); }
  sessionRelay(const sessionRelay&) = delete;
  sessionRelay& operator=(const sessionRelay&) = delete;

  // Closes every parked connection and returns once every connector has
  // ended. Connections already spliced go on until their ends close.
  void close();

 private:
  friend std::unique_ptr<sessionRelay> startSessionRelay(const std::string&, const std::string&,
                                                         const sessionRelayPlan&, relayParts);
  // The connectors still parking; a connector whose connection starts
  // splices it on its own thread, and once the first bytes have gone,
  // hands its place to a connector on a waiting thread (so no thread
  // start stands between the start and the first byte).
  struct connectors {
    std::mutex mu;
    std::condition_variable cv;
    int live = 0;  // mu
  };
  CancelFunc cancel_;
  std::shared_ptr<connectors> connectors_ = std::make_shared<connectors>();
};

// Starts kRelayConnectors connectors per route against the gate's
// published port ("127.0.0.1:<session port>").
std::unique_ptr<sessionRelay> startSessionRelay(const std::string& sessionID,
                                                const std::string& gateAddress,
                                                const sessionRelayPlan& plan,
                                                relayParts parts = {});

// Closes a relay when there is one.
inline void closeSessionRelay(const std::unique_ptr<sessionRelay>& relay) {
  if (relay) relay->close();
}

// One connector: parks a connection, hands it on once started, parks the
// next; failures are retried on the delay table until the context ends.
void waitAtGate(const Context& ctx, const std::string& sessionID, const std::string& gateAddress,
                const std::string& token, const sessionRelayRoute& route,
                const relayParts& parts = {});

// One parked connection, from the connect to the start of its splice.
Status relayOnce(const Context& ctx, const std::string& gateAddress, const std::string& token,
                 const sessionRelayRoute& route, const relayParts& parts = {});

// A byte as a single-quoted character literal: 'R', '\n', '\x00'.
std::string quoteByte(unsigned char b);

}  // namespace tavrel::runner
