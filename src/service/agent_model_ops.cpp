// The session model configuration, the AI endpoint check and the agent
// bridge's statistics.
#include "remote/agent_model.h"

#include <arpa/inet.h>

#include <chrono>

#include "base/fs.h"
#include "base/host_aliases.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/json_record.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "runner/contract.h"
#include "remote/remote_access.h"
#include "service/service_state.h"

namespace tavrel::service {

namespace {

using namespace std::chrono_literals;

constexpr auto kUpstreamRouteTimeout = 5s;
constexpr auto kProbeTimeout = 1500ms;

// Cuts blanks and line ends from the end only, so "key\r\n" becomes "key" while leading blanks
// stay. A text of nothing but blanks comes back empty, without an error.
std::string trimTrailingBlanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

// A key file or a TURN file is a few lines; a pipe, a device or a link in
// its place, or a huge file, is refused rather than waited on or loaded.
constexpr int64_t kModelFileLimit = 64 << 10;

// The file's text without trailing blanks; errors name the setting.
Result<std::string> readModelFile(const std::string& path, std::string_view setting) {
  Result<std::string> text = ReadRegularFileLimited(path, kModelFileLimit);
  if (!text) return Wrapf(text.error(), "{}", setting);
  return trimTrailingBlanks(std::move(*text));
}

// The file read before the launch, as its text or its error.
Result<std::string> modelFileText(const std::optional<Result<std::string>>& read) {
  // modelConfig reads the settings again after readModelFiles did, so a file set in between has no
  // stored read. That ends in this error and not in a read during the launch.
  if (!read) return Error("the file was not read before the launch");
  return *read;
}

}  // namespace

// ---- Service ----

std::shared_ptr<agentbridge::Bridge> Service::State::activeAgentBridgeForSettings(const settings::Settings& s) const {
  // Gives the bridge only when it is ready and its Worker URL matches these settings, so after a
  // change of Worker the old bridge no longer counts. The shared pointer keeps it alive for the
  // caller even if the service lets it go meanwhile.
  if (!tavrelRemoteConfigured(s)) return nullptr;
  std::shared_ptr<agentbridge::Bridge> bridge = agentBridgeSnapshot();
  if (!bridge || !bridge->Ready() || bridge->WorkerURL() != bridgeWorkerURL(s.TavrelWorkerURL)) return nullptr;
  return bridge;
}

// Makes the same match on the Worker URL for a bridge that is awaiting; modelConfig asks for it
// only when no ready one was found.
std::shared_ptr<agentbridge::Bridge> Service::State::awaitingAgentBridgeForSettings(const settings::Settings& s) const {
  if (!tavrelRemoteConfigured(s)) return nullptr;
  std::shared_ptr<agentbridge::Bridge> bridge = agentBridgeSnapshot();
  if (!bridge || !bridge->Awaiting() || bridge->WorkerURL() != bridgeWorkerURL(s.TavrelWorkerURL)) return nullptr;
  return bridge;
}

// Asks the bridge which provider and model stand behind a model, and falls back on the recorded
// route when that fails or takes over five seconds. A success is recorded for later failures.
agentbridge::UpstreamRoute Service::State::agentUpstreamRoute(const Context& ctx, const agentbridge::Bridge& bridge,
                                                              const std::string& model) const {
  auto [routeCtx, cancel] = WithTimeout(ctx, kUpstreamRouteTimeout);
  ScopedCancel guard(cancel);
  auto route = bridge.UpstreamRoute(routeCtx, model);
  {
    // Taken only after the bridge has answered, so the wait does not hold up others that need mu_.
    // A success clears the error of an earlier try.
    std::lock_guard lock(mu_);
    agentUpstreamError_ = route ? "" : route.error().message();
  }
  if (!route) return lastKnownUpstreamRoute(model);
  rememberUpstreamRoute(model, route->Provider, route->Model);
  return *route;
}

// Reads the files ahead of modelConfig, which takes their text from the result. The conditions
// here must stay in step with the ones there: a file wanted there but skipped here makes
// modelConfig fail. Read errors are kept in the result, since only modelConfig knows whether the
// file matters.
Service::State::modelFiles Service::State::readModelFiles(const session::ModelConfig& requested) const {
  const settings::Settings s = svc.Settings();
  modelFiles files;
  // With a bridge the key file goes unused; an error then says nothing.
  if (requested.APIKey.empty()) {
    if (!requested.KeyFile.empty()) {
      files.key = readModelFile(requested.KeyFile, "AI API key file (keyFile)");
    } else if (!s.AgentAPIKeyFile.empty()) {
      files.key = readModelFile(s.AgentAPIKeyFile, "AI API key file (agentApiKeyFile)");
    }
  }
  if (requested.TurnConfig.empty() && !s.TurnConfigFile.empty()) {
    files.turn = readModelFile(s.TurnConfigFile, "TURN configuration file (turnConfigFile)");
  }
  return files;
}

// Fills the gaps of a request. With a bridge, the provider, address and key are replaced even
// where the request set them, and a requested model is kept; without one, requested values win
// over the settings. A file's error is returned only on a path that uses the file.
Result<session::ModelConfig> Service::State::modelConfig(const Context& ctx, const std::string& runnerName,
                                                         const session::ModelConfig& requested,
                                                         const modelFiles& files) const {
  const settings::Settings s = svc.Settings();
  session::ModelConfig out = requested;
  std::shared_ptr<agentbridge::Bridge> bridge = activeAgentBridgeForSettings(s);
  const bool ready = bridge != nullptr;
  // An awaiting bridge still gives the session its address and token, but ready stays false, so
  // the route comes from the record without asking the bridge.
  if (!bridge) bridge = awaitingAgentBridgeForSettings(s);
  if (bridge) {
    out.Provider = "openai-compatible";
    out.Model = requested.Model.empty() ? s.AgentModel : requested.Model;
    // The host's name inside the capsule depends on the engine: the Docker dev runner gets the
    // Docker alias, any other runner name the Podman one.
    out.BaseURL = bridge->CapsuleBaseURL(runnerName == runner::kDockerDevProvider ? kDockerHostAlias
                                                                                  : kPodmanHostAlias);
    out.APIKey = bridge->LocalToken();
    const agentbridge::UpstreamRoute route =
        ready ? agentUpstreamRoute(ctx, *bridge, out.Model) : lastKnownUpstreamRoute(out.Model);
    out.UpstreamProvider = route.Provider;
    out.UpstreamModel = route.Model;
  } else {
    if (out.Provider.empty()) out.Provider = s.AgentProvider;
    if (out.Model.empty()) out.Model = s.AgentModel;
    if (out.BaseURL.empty()) out.BaseURL = s.AgentBaseURL;
    if (out.Provider == "openai-compatible" && out.BaseURL.empty()) out.BaseURL = "http://127.0.0.1:9/v1";
    const std::string keyFile = requested.KeyFile.empty() ? s.AgentAPIKeyFile : requested.KeyFile;
    if (out.APIKey.empty() && !keyFile.empty()) {
      TAVREL_ASSIGN_OR_RETURN(out.APIKey, modelFileText(files.key));
    }
  }
  if (out.TurnConfig.empty() && !s.TurnConfigFile.empty()) {
    TAVREL_ASSIGN_OR_RETURN(out.TurnConfig, modelFileText(files.turn));
  }
  // Last choice, after the request and the file. A file of nothing but blanks leaves the value
  // empty and ends up here too.
  if (out.TurnConfig.empty()) out.TurnConfig = remoteTURNConfigForSettings(Time::Now(), s);
  return out;
}

// Leaves the one probe for last: a configured Worker's status is the answer by itself, an empty or
// non-local address is reported without a request, and only a local endpoint is probed. Failures
// are told in the returned status.
AgentConnectionStatus Service::CheckAgentConnection(const Context& ctx) const {
  const settings::Settings s = Settings();
  AgentConnectionStatus st;
  if (tavrelRemoteConfigured(s)) {
    const TavrelRemoteConnectionStatus remote = s_->tavrelRemoteStatusForSettings(s);
    st.Provider = "tavrel-worker";
    st.Model = TrimSpace(s.AgentModel);
    st.BaseURL = TrimSpace(s.TavrelWorkerURL);
    st.Configured = true;
    st.Reachable = st.Ready = remote.Ready;
    st.State = remote.State.empty() ? std::string(kRemoteAuthRequired) : remote.State;
    st.UserMessage = remote.UserMessage;
    st.Error = remote.Error;
    st.Diagnostics = remote.Diagnostics;
    return st;
  }
  st.Provider = TrimSpace(s.AgentProvider);
  st.Model = TrimSpace(s.AgentModel);
  st.BaseURL = TrimSpace(s.AgentBaseURL);
  st.Configured = !st.BaseURL.empty();
  st.Local = agentEndpointLooksLocal(s);
  if (!st.Configured) {
    st.State = "unconfigured";
    st.UserMessage = "No AI endpoint is configured.";
    return st;
  }
  if (!st.Local) {
    st.State = "external";
    st.UserMessage = "AI endpoint is not local.";
    return st;
  }
  auto models = agentModelsURL(st.BaseURL);
  // Carries a failure to build the address over into parsed, so one check below covers that, a bad
  // URL and a foreign scheme. Past that check models holds a value and may be dereferenced.
  Result<url::Url> parsed = models ? url::Parse(*models) : Result<url::Url>(models.error());
  if (parsed && parsed->scheme != "http" && parsed->scheme != "https") {
    parsed = Errorf("unsupported protocol scheme {}", Quote(parsed->scheme));
  }
  if (!parsed) {
    st.State = "error";
    st.UserMessage = "Local AI endpoint is invalid.";
    st.Error = parsed.error().message();
    return st;
  }
  auto [probeCtx, cancel] = WithTimeout(ctx, kProbeTimeout);
  ScopedCancel guard(cancel);
  HttpRequest req;
  req.method = "GET";
  req.url = *models;
  req.timeout = kProbeTimeout;
  req.connect_timeout = kProbeTimeout;
  req.max_body_bytes = 0;  // the answer's body is not read
  req.allow_truncated_body = true;
  auto resp = HttpDo(probeCtx, req);
  if (!resp) {
    st.State = "unreachable";
    st.UserMessage = "Local AI endpoint is not reachable.";
    st.Error = resp.error().message();
    return st;
  }
  // An HTTP answer of whatever status proves that something is there, so 401 or 500 leaves
  // Reachable true and Ready false, while 204 sets both.
  st.Reachable = true;
  st.Diagnostics["httpStatus"] = std::to_string(resp->status);
  if (resp->status >= 200 && resp->status <= 299) {
    st.Ready = true;
    st.State = "ready";
    st.UserMessage = "Local AI endpoint is reachable.";
  } else if (resp->status == 401 || resp->status == 403) {
    st.State = "auth-required";
    st.UserMessage = "Local AI endpoint requires credentials.";
  } else {
    st.State = "error";
    st.UserMessage = "Local AI endpoint did not return a ready response.";
    st.Error = std::string(HttpStatusText(resp->status));
  }
  return st;
}

// The flag tells a missing bridge from one whose stats are still empty.
std::pair<agentbridge::ModelRequestStats, bool> Service::AgentBridgeModelRequestStats() const {
  std::shared_ptr<agentbridge::Bridge> bridge = s_->agentBridgeSnapshot();
  if (!bridge) return {{}, false};
  return {bridge->ModelRequestStats(), true};
}

}  // namespace tavrel::service
