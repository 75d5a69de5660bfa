/*
 * Turns what a caller asks for into what a capsule session needs. Normalize checks a Request and
 * fills its gaps, PredictionPayload maps it onto the snake_case keys of the prediction route, and
 * BuildHandle joins it with a capsule's contract and a base address. Normalize belongs first: the
 * other two take the session token as they find it, and IDFor derives the session id from that
 * token. The JSON records decide which fields are written and which are dropped when empty.
 */
#include "session/model.h"

#include "base/crypto.h"
#include "base/crypto_random.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "catalog/catalog.h"

namespace tavrel::session {

std::string RuntimeError::Error() const {
  if (UserMessage.empty() || UserMessage == Message) return Message;
  return Message + ": " + UserMessage;
}

tavrel::Error RuntimeError::ToError() const { return tavrel::Error::WithPayload(Error(), *this); }

tavrel::Error NewRuntimeError(std::string message, std::string userMessage,
                              std::map<std::string, Json> details) {
  return RuntimeError{std::move(message), std::move(userMessage), std::move(details)}.ToError();
}

// Both texts are written even when empty; an empty details map is left out.
TAVREL_JSON_WRITER(RuntimeError,
    f("message", r.Message, JsonAlways)("userMessage", r.UserMessage, JsonAlways)
     ("details", r.Details))

namespace {

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

TAVREL_JSON_RECORD(ModelConfig,
    f("provider", r.Provider, JsonAlways)("model", r.Model, JsonAlways)("apiKey", r.APIKey)
     ("baseUrl", r.BaseURL)("keyFile", r.KeyFile)("turnConfig", r.TurnConfig)
     ("upstreamProvider", r.UpstreamProvider)("upstreamModel", r.UpstreamModel))

TAVREL_JSON_RECORD(Request,
    f(JsonAlways)("projectId", r.ProjectID)("projectDir", r.ProjectDir)("capsuleId", r.CapsuleID)
     (JsonOmitEmpty)("sourceFile", r.SourceFile)("sessionToken", r.SessionToken, JsonAlways)
     ("model", r.Model)("projectDownloadUrl", r.ProjectDownloadURL)
     ("projectUploadUrl", r.ProjectUploadURL)("restoreSnapshotId", r.RestoreSnapshotID)
     (JsonAlways)("theme", r.Theme)("inactivityTimeout", r.InactivityTimeout)
     ("maxSessionLength", r.MaxSessionLength)
     (JsonOmitEmpty)("platformRoutesGated", r.PlatformRoutesGated)
     ("thinkingPolicy", r.ThinkingPolicy)("requestedDocument", r.RequestedDocument)
     ("hostOrigin", r.HostOrigin)("hostActions", r.HostActions)("hostKeptKeys", r.HostKeptKeys)
     ("hostTitle", r.HostTitle)("startingFiles", r.StartingFiles)("sessionTools", r.SessionTools)
     ("devicePixelRatio", r.DevicePixelRatio))

TAVREL_JSON_RECORD(Handle,
    f(JsonAlways)("sessionId", r.SessionID)("projectId", r.ProjectID)("capsuleId", r.CapsuleID)
     ("status", r.Status)("baseUrl", r.BaseURL)("workspaceUrl", r.WorkspaceURL)
     ("agentHealthUrl", r.AgentHealthURL)("filesUrl", r.FilesURL)("projectDir", r.ProjectDir)
     ("provider", r.Provider)
     (JsonOmitEmpty)("containerId", r.ContainerID)("diagnosticsPath", r.DiagnosticsPath)
     ("logPath", r.LogPath)("startedAt", r.StartedAt, JsonAlways)("linkGroupId", r.LinkGroupID)
     ("platformRoutesGated", r.PlatformRoutesGated)("savesOnClose", r.SavesOnClose)
     ("notices", r.Notices))

Result<std::string> NewToken() { return std::string(kTokenPrefix) + RandomHex(16); }

// The digest ties the id to the token, so two sessions of one capsule get different ids as long as
// the digest survives the cut below. The same pair gives the same id again, which lets BuildHandle
// recompute it instead of storing it.
std::string IDFor(std::string_view capsuleID, std::string_view token) {
  Sha256 h;
  h.Update(capsuleID);
  // The NUL keeps the pair unambiguous: without it ("ab", "c") and ("a", "bc") would hash alike.
  // The explicit length is needed because a view made from "\0" alone would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(token);
  std::string digest = h.Sum();
  std::string text = std::string(capsuleID) + "-" + HexEncode(std::string_view(digest).substr(0, 12));

  // The cap counts the text before "tavrel-" is added, hence 96 + 7 = 103 at most. The id comes
  // first, so a long one pushes out digest digits: 90 characters leave room for the "-" and five
  // of the 24.
  constexpr size_t kMaxBytes = 96;
  std::string clean;
  for (size_t i = 0; i < text.size() && clean.size() < kMaxBytes;) {
    size_t n = 1;
    DecodeRune(text, i, n);
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A multi-byte character becomes a single "-", since n covers all its bytes and only its first
    // byte is in c. "/ü " therefore gives three dashes, not four.
    bool keep = n == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.');
    clean.push_back(keep ? static_cast<char>(c) : '-');
    i += n;
  }
  size_t b = clean.find_first_not_of('-');
  // Without this exit an all-dash text would pass npos to substr, which throws.
  if (b == std::string::npos) return "tavrel-";
  size_t e = clean.find_last_not_of('-');
  return "tavrel-" + clean.substr(b, e - b + 1);
}

Result<Request> Normalize(Request r) {
  if (blank(r.ProjectDir)) return Error("projectDir is required");
  if (blank(r.CapsuleID)) return Error("capsuleId is required");
  // The token is settled here, before an id can be derived from it; replacing it later would
  // change what IDFor returns.
  if (blank(r.SessionToken)) {
    TAVREL_ASSIGN_OR_RETURN(r.SessionToken, NewToken());
  }
  // Zero means "not set" and must be replaced before the minimum checks, which would otherwise
  // reject it. A negative value is not treated as unset: -5 reaches the check and fails.
  if (r.InactivityTimeout == 0) r.InactivityTimeout = kDefaultSessionSeconds;
  if (r.MaxSessionLength == 0) r.MaxSessionLength = kDefaultSessionSeconds;
  if (r.InactivityTimeout < kMinSessionSeconds) {
    return Error("inactivityTimeout must be at least 60 seconds");
  }
  if (r.MaxSessionLength < kMinSessionSeconds) {
    return Error("maxSessionLength must be at least 60 seconds");
  }
  // Only blank values are replaced; " anthropic " keeps its spaces.
  if (blank(r.Model.Provider)) r.Model.Provider = "openai-compatible";
  if (blank(r.Model.Model)) r.Model.Model = "tavrel-default";
  return r;
}

std::string DefaultTurnConfig() {
  return R"({"iceServers":[{"urls":"stun:stun.l.google.com:19302"}]})";
}

Json PredictionPayload(const Request& r) {
  Json in = Json::object();
  in["session_token"] = r.SessionToken;
  in["agent_provider"] = r.Model.Provider;
  in["agent_model"] = r.Model.Model;
  in["agent_api_key"] = r.Model.APIKey;
  in["agent_base_url"] = r.Model.BaseURL;
  // Sent as a string that holds JSON, not as a nested object. A configuration that isn't blank
  // goes out untrimmed.
  in["turn_config"] = blank(r.Model.TurnConfig) ? DefaultTurnConfig() : r.Model.TurnConfig;
  in["project_download_url"] = r.ProjectDownloadURL;
  in["project_upload_url"] = r.ProjectUploadURL;
  in["restore_snapshot_id"] = r.RestoreSnapshotID;
  in["theme"] = r.Theme;
  in["inactivity_timeout"] = r.InactivityTimeout;
  in["max_session_length"] = r.MaxSessionLength;
  // The upstream pair is sent whole or not at all, and trimmed, unlike the provider and model
  // above.
  if (!blank(r.Model.UpstreamProvider) && !blank(r.Model.UpstreamModel)) {
    in["agent_upstream_provider"] = TrimSpace(r.Model.UpstreamProvider);
    in["agent_upstream_model"] = TrimSpace(r.Model.UpstreamModel);
  }
  PutFlag(in, "platform_routes_gated", r.PlatformRoutesGated);
  PutText(in, "agent_thinking_policy", r.ThinkingPolicy);
  PutText(in, "requested_project_document", r.RequestedDocument);
  PutText(in, "session_tools", r.SessionTools);
  // Zero stands for unknown, so zero and negative ratios leave the key out.
  if (r.DevicePixelRatio > 0) in["device_pixel_ratio"] = r.DevicePixelRatio;
  PutText(in, "host_origin", r.HostOrigin);
  PutText(in, "host_actions", r.HostActions);
  PutText(in, "host_kept_keys", r.HostKeptKeys);
  PutText(in, "host_title", r.HostTitle);
  PutText(in, "starting_files", r.StartingFiles);
  Json body = Json::object();
  body["input"] = std::move(in);
  return body;
}

std::string TrimTrailingSlashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

Handle BuildHandle(std::string_view provider, std::string_view baseAddress,
                   std::string_view containerID, std::string_view logPath,
                   const catalog::Capsule& capsule, const Request& request) {
  Handle h;
  h.SessionID = IDFor(capsule.ID, request.SessionToken);
  h.ProjectID = request.ProjectID;
  h.CapsuleID = capsule.ID;
  h.Status = "starting";
  // Trimmed before the three addresses below are built from it, so a route that starts with "/"
  // doesn't produce a double slash.
  h.BaseURL = TrimTrailingSlashes(baseAddress);
  h.WorkspaceURL = h.BaseURL + capsule.Contract.BrowserEntryPath;
  h.AgentHealthURL = h.BaseURL + capsule.Contract.AgentHealthRoute;
  h.FilesURL = h.BaseURL + capsule.Contract.FilesRoute;
  h.SessionToken = request.SessionToken;
  h.ProjectDir = request.ProjectDir;
  h.Provider = std::string(provider);
  h.ContainerID = std::string(containerID);
  h.LogPath = std::string(logPath);
  h.StartedAt = Time::Now();
  h.PlatformRoutesGated = request.PlatformRoutesGated;
  return h;
}

}  // namespace tavrel::session
