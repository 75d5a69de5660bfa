// The session model: the record a capsule session starts with, its defaults
// and limits, the session token and id, the body posted to the capsule's
// prediction route, the handle the program keeps for a live session, and
// RuntimeError, the error of every capsule route and readiness wait.
//
// Plain values and pure functions: no state, no background task, no lock.
//
// Secrets: the session token and the model's API key travel only to the
// capsule (prediction body, "session_token" cookie). Handle's JSON leaves
// the token out; Request's JSON carries both, so a Request is never handed
// to the front end or a log as it is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace tavrel::catalog {
struct Capsule;
}

namespace tavrel::session {

// The error of a capsule route or readiness wait. Carried as the payload of
// a tavrel::Error; find it with As<RuntimeError>().
struct RuntimeError {
  std::string Message;      // technical, fixed per call site
  std::string UserMessage;  // for people, fixed per call site
  std::map<std::string, Json> Details;

  // Message alone when UserMessage is empty or the same; otherwise
  // Message, ": " and UserMessage.
  std::string Error() const;
  // A tavrel::Error whose text is Error() and whose payload is this value.
  tavrel::Error ToError() const;
};

// Shorthand for RuntimeError{message, user, details}.ToError().
tavrel::Error NewRuntimeError(std::string message, std::string userMessage,
                              std::map<std::string, Json> details = {});

Json ToJson(const RuntimeError& e);

// The agent model a session uses.
struct ModelConfig {
  std::string Provider;
  std::string Model;
  std::string APIKey;
  std::string BaseURL;
  std::string KeyFile;  // never sent to the capsule
  std::string TurnConfig;
  std::string UpstreamProvider;
  std::string UpstreamModel;
  bool operator==(const ModelConfig&) const = default;
};

Status FromJson(const Json& j, ModelConfig& out);
Json ToJson(const ModelConfig& m);

inline constexpr int64_t kDefaultSessionSeconds = 604800;
inline constexpr int64_t kMinSessionSeconds = 60;

// Everything a session is started with. Time limits are whole seconds.
struct Request {
  std::string ProjectID;
  std::string ProjectDir;
  std::string CapsuleID;
  std::string SourceFile;
  std::string SessionToken;
  ModelConfig Model;
  std::string ProjectDownloadURL;
  std::string ProjectUploadURL;
  std::string RestoreSnapshotID;
  std::string Theme;
  int64_t InactivityTimeout = 0;
  int64_t MaxSessionLength = 0;
  bool PlatformRoutesGated = false;
  std::string ThinkingPolicy;
  std::string RequestedDocument;
  std::string HostOrigin;
  std::string HostActions;
  std::string HostKeptKeys;
  std::string HostTitle;
  std::string StartingFiles;
  std::string SessionTools;
  double DevicePixelRatio = 0;
};

Status FromJson(const Json& j, Request& out);
Json ToJson(const Request& r);

// A live session as the program keeps it.
struct Handle {
  std::string SessionID;
  std::string ProjectID;
  std::string CapsuleID;
  std::string Status;
  std::string BaseURL;
  std::string WorkspaceURL;
  std::string AgentHealthURL;
  std::string FilesURL;
  std::string SessionToken;  // never serialised
  std::string ProjectDir;
  std::string Provider;
  std::string ContainerID;
  std::string DiagnosticsPath;
  std::string LogPath;
  Time StartedAt;
  std::string LinkGroupID;
  bool PlatformRoutesGated = false;
  bool SavesOnClose = false;
  // What the launch tells the user besides opening the app (a recovery of
  // an earlier session's unsaved work), a sentence each.
  std::vector<std::string> Notices;
};

// Reading never takes a token from JSON either.
Status FromJson(const Json& j, Handle& out);
Json ToJson(const Handle& h);

// The three characters every session token begins with.
inline constexpr std::string_view kTokenPrefix = "tv_";

// A new session token: kTokenPrefix and 32 lower-case hex digits of 16
// secure random bytes.
Result<std::string> NewToken();

// The session id: "tavrel-" and the sanitised capsule id and digest, at
// most 103 characters. It also names the session's container.
std::string IDFor(std::string_view capsuleID, std::string_view token);

// The request with its defaults filled in, or the first failing check:
// "projectDir is required", "capsuleId is required",
// "inactivityTimeout must be at least 60 seconds",
// "maxSessionLength must be at least 60 seconds". A token already present
// is kept.
Result<Request> Normalize(Request r);

// The turn configuration sent when the request has none.
std::string DefaultTurnConfig();

// The JSON body of the prediction route: {"input": {...}}.
Json PredictionPayload(const Request& r);

// The handle of a session being started: status "starting", addresses on
// `baseAddress` (trailing "/" removed) followed by the contract's routes,
// StartedAt now in UTC.
Handle BuildHandle(std::string_view provider, std::string_view baseAddress,
                   std::string_view containerID, std::string_view logPath,
                   const catalog::Capsule& capsule, const Request& request);

// The address without any trailing "/".
std::string TrimTrailingSlashes(std::string_view address);

}  // namespace tavrel::session
