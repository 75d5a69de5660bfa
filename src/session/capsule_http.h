// The client of a running capsule's agent: the two readiness waits of a
// launch, the prediction post, the telemetry, context and turn-stop routes,
// and the readers every capsule route takes JSON answers with.
//
// Requests follow no redirects (the session cookie would travel with them),
// and answers read whole go through kMaxAnswerBytes. Failures of the
// capsule's answer are RuntimeErrors; failures of the request itself are
// the transport's errors, unchanged. The session token goes only into the
// "session_token" cookie, never into an error or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace tavrel::session {

// The HTTP client a caller picks for a capsule route: its time limit bounds
// each single request, body included (none: only the context does).
struct Client {
  std::optional<Duration> Timeout;
};

// The most a capsule answer read whole may hold.
inline constexpr int64_t kMaxAnswerBytes = 64 << 20;

inline constexpr std::string_view kSessionCookie = "session_token";

// A request to a capsule: no redirects, the client's limit, the answer
// through kMaxAnswerBytes, and the session cookie when `token` is set.
HttpRequest capsuleRequest(const Client& client, std::string method, std::string address,
                           std::string_view token);

// The answer of a JSON route: its payload (an object; empty for an empty
// body or JSON null), the status and an error. With an error the status is
// kept when an answer came.
struct JSONAnswer {
  Json Payload = Json::object();
  int Status = 0;
  tavrel::Error Err;
};

// GET with the cookie; a body that is not a JSON object is the RuntimeError
// "route did not return JSON" / "workspace files are not available".
JSONAnswer getJSONWithCookie(const Context& ctx, const Client& client, const std::string& address,
                             std::string_view token);

// Decodes an answer already received. A body that is not a JSON object is
// the RuntimeError "route did not return JSON" / "workspace request returned
// an invalid response". Raw is the body in every case.
struct ReadJSON {
  Json Payload = Json::object();
  std::string Raw;
  tavrel::Error Err;
};
ReadJSON readJSONResponse(const HttpResponse& res);

// Polls `address` until it answers 2xx, for at most `limit`: at once, then
// 10 ms later with gaps growing by a quarter each time up to 750 ms, then
// every 750 ms.
// Error: RuntimeError "startup health did not become reachable" /
// "workspace runtime is still starting" {url, lastError}.
Status WaitHTTPReady(const Context& ctx, const Client& client, const std::string& address,
                     Duration limit, Clock& clock = RealClock());

// The deadline of the agent-ready wait: `readyTime` after the start, moved
// later (never past start + cap) by the capsule's bootstrap report.
class AgentReadyDeadline {
 public:
  AgentReadyDeadline(SteadyTime start, Duration readyTime, Duration grace, Duration cap);
  // Reads payload.probe.liveness.bootstrap; a report of status "starting"
  // without error and with readyTimeoutSeconds > 0 extends the deadline to
  // the first such report's time + grace + readyTimeoutSeconds.
  void Observe(const Json& payload, SteadyTime now);
  SteadyTime Deadline() const { return deadline_; }

 private:
  SteadyTime deadline_;
  SteadyTime hardLimit_;
  Duration grace_;
  std::optional<SteadyTime> bootstrapStart_;
};

// Polls the agent health route (at once, then 10 ms later with gaps growing
// by a quarter each time up to 1 s, then every second) until it answers 200 with
// "ready": true; gives that payload. `onActive` runs once, at the first 200
// answer with "active": true. Error: RuntimeError "agent health did not
// report ready=true" / "workspace did not become ready" {url, lastStatus,
// lastPayload, waitedSeconds}, also when the caller cancels.
Result<Json> WaitAgentReady(const Context& ctx, const Client& client, const std::string& address,
                            Duration readyTime, Duration grace, Duration cap,
                            const std::function<void()>& onActive, Clock& clock = RealClock());

// POSTs the prediction body (no cookie: the body holds the token). The
// caller judges the answer (2xx: accepted).
Result<HttpResponse> PostPrediction(const Context& ctx, const Client& client,
                                    const std::string& address, const Json& payload);

// GET base + "/agent/telemetry" (or "/agent/context"). 404 and 501 give
// {"ok": false, "error": "... is not available", "status": code}; 200 gives
// the payload with "ok": true added when absent.
Result<Json> FetchTelemetry(const Context& ctx, const Client& client, const std::string& baseAddress,
                            std::string_view token);
Result<Json> FetchContext(const Context& ctx, const Client& client, const std::string& baseAddress,
                          std::string_view token);

struct AgentTurnStopResult {
  bool OK = false;
  std::string Error;
  std::string Message;
  bool Cancelled = false;
  bool GenerationInProgress = false;
  int64_t PendingTurnCount = 0;
};

// Strict: a member of the wrong type is an error; unknown members are
// ignored.
Status FromJson(const Json& j, AgentTurnStopResult& out);
Json ToJson(const AgentTurnStopResult& r);

// The lenient reading: members of the wrong type are ignored; snake-case
// spellings are accepted.
AgentTurnStopResult agentTurnStopResultFromPayload(const Json& payload);

// POST base + "/agent/turn/stop" with "{}". The result comes with the error
// too: a plain error (the capsule's text or "copilot stop did not report
// ok") for a 200 without ok, the RuntimeError "agent stop route returned a
// non-OK status" / "copilot stop could not reach the workspace" for other
// statuses.
std::pair<AgentTurnStopResult, tavrel::Error> StopAgentTurn(const Context& ctx, const Client& client,
                                                            const std::string& baseAddress,
                                                            std::string_view token);

}  // namespace tavrel::session
