// The agent bridge: a small HTTP server on this computer that each capsule's
// AI agent calls as an OpenAI-compatible model API.
//
// The agent knows only the bridge's address and a local bearer token. The
// bridge checks that token, forwards the five model routes to the maker's
// Worker with the user's three credentials, relays the Worker's answer
// (streamed both ways), keeps statistics of the model requests and tells
// its owner after each one. While it awaits access (no credentials yet) it
// answers every model call with a fixed refusal saying that the AI is off.
//
//   GET  /models, /v1/models
//   POST /chat/completions, /v1/chat/completions, /beta/chat/completions
//
// Requests carrying an Origin (a web page, never a capsule's agent) or a
// Host that names neither this computer nor a container engine's host alias
// (DNS rebinding) are refused with 403 before anything else.
//
//   auto bridge = Bridge::Start(ctx, {.workerURL = url, .credentials = creds});
//   model.BaseURL = (*bridge)->CapsuleBaseURL("");
//   model.APIKey = (*bridge)->LocalToken();
//   ...
//   (*bridge)->Close(ctx);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/host_aliases.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/url.h"

namespace tavrel::agentbridge {

// A model POST's body is held up to this size for its shape; a refusal's
// body up to kRefusalBytes for its code and message.
inline constexpr int64_t kShapeBytes = 8 << 20;
inline constexpr int64_t kRefusalBytes = 64 << 10;
inline constexpr size_t kRecentShapes = 16;

inline constexpr std::string_view kOfflineMessage =
    "Tavrel can't reach Brannoc right now, so Tavrel AI is off. It comes back on its own "
    "once Tavrel reaches Brannoc again.";

// Sends one request; HttpDo unless a test gives its own.
using HttpDoer = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

// The user's three credentials for the Worker, always kept trimmed.
struct Credentials {
  std::string FirebaseIDToken{};
  std::string BootstrapToken{};
  std::string AccessGrant{};

  // The first blank credential's message, or OK.
  Status Validate() const;
  Credentials Trimmed() const;
};

// One model request as recorded.
struct ModelRequestShape {
  std::string path{};
  std::string model{};
  int64_t maxTokens = 0;
  std::string thinking{};
  std::string reasoningEffort{};
  bool reasoningReplayed = false;
  int status = 0;  // the Worker's status; 0 when no answer came

  bool operator==(const ModelRequestShape&) const = default;
};

struct ModelRefusal {
  int status = 0;
  std::string code{};
  std::string message{};
  std::string model{};

  bool operator==(const ModelRefusal&) const = default;
};

struct ModelRequestStats {
  int64_t forwarded = 0;
  int64_t succeeded = 0;
  int64_t refused = 0;
  int64_t failed = 0;
  std::optional<ModelRefusal> lastRefusal{};
  std::vector<ModelRequestShape> recent{};  // the last 16, oldest first
  bool latestRefused = false;
};

Json ToJson(const ModelRequestShape& s);
Json ToJson(const ModelRefusal& r);
Json ToJson(const ModelRequestStats& s);

// The model provider and model the Worker uses behind one of its model ids.
struct UpstreamRoute {
  std::string Provider{};
  std::string Model{};
};

// The shape of a model request body (fields that do not decode stay empty).
ModelRequestShape RequestShape(std::string_view body);
// Code and message of a Worker refusal; the message trimmed and cut to 300
// characters plus "...".
ModelRefusal WorkerError(std::string_view body);

struct StartOptions {
  std::string workerURL{};
  Credentials credentials{};
  // Blank: all interfaces.
  std::string listenHost = "127.0.0.1";
  // Blank: Podman's host alias.
  std::string capsuleHost{};
  // Empty: HttpDo without an overall time limit.
  HttpDoer client{};
  // 0 or less: 15 minutes.
  Duration modelTimeout = Duration::zero();
  // Called after each model request with a copy of the statistics.
  std::function<void(const ModelRequestStats&)> onModelRequest{};
  // Start without credentials, refusing model calls until UpdateCredentials.
  bool awaiting = false;
  // Called after each model POST refused while awaiting.
  std::function<void()> onAwaitingAccess{};
};

class Bridge {
 public:
  static Result<std::shared_ptr<Bridge>> Start(const Context& ctx, StartOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void ServeHTTP(HttpServerRequest& req, HttpResponseWriter& w);

  // Validates and stores new credentials; "agent bridge is closed" once closed.
  Status UpdateCredentials(agentbridge::Credentials c);
  agentbridge::Credentials Credentials() const;
  // The bearer token capsules present; empty once closed.
  std::string LocalToken() const;
  std::string WorkerURL() const;
  // "http://127.0.0.1:<port>/v1".
  std::string LocalBaseURL() const;
  // "http://<host>:<port>/v1"; a blank host is the bridge's capsule host.
  std::string CapsuleBaseURL(std::string_view host) const;
  int Port() const { return port_; }
  bool Ready() const;
  bool Awaiting() const;

  // The provider and model behind `model` in the Worker's model list; an
  // empty route when the list names none.
  Result<agentbridge::UpstreamRoute> UpstreamRoute(const Context& ctx,
                                                   std::string_view model) const;
  // A copy of the statistics since start.
  agentbridge::ModelRequestStats ModelRequestStats() const;

  // Stops serving, letting requests in flight finish within ctx.
  Status Close(const Context& ctx);

 private:
  Bridge() = default;
  struct Forwarded;
  Forwarded forward(HttpServerRequest& req, HttpResponseWriter& w, const std::string& path,
                    agentbridge::ModelRequestShape& shape);
  void record(agentbridge::ModelRequestShape shape, const Forwarded& f);
  bool hostAllowed(std::string_view hostHeader) const;
  std::string target(const std::string& path, const std::string& rawQuery) const;
  void setCredentialHeaders(HttpHeaders& h, const agentbridge::Credentials& c) const;

  url::Url workerBase_;
  HttpDoer client_;
  std::unique_ptr<HttpServer> server_;
  std::string localToken_;
  std::string capsuleHost_;
  int port_ = 0;
  Duration modelTimeout_{};
  std::function<void(const agentbridge::ModelRequestStats&)> onModelRequest_;
  std::function<void()> onAwaitingAccess_;

  mutable std::shared_mutex mu_;
  agentbridge::Credentials credentials_;  // mu_
  bool closed_ = false;      // mu_

  mutable std::mutex statsMu_;
  agentbridge::ModelRequestStats stats_;  // statsMu_
};

}  // namespace tavrel::agentbridge
