/*
 * Talks to a capsule over HTTP: polls it until it is up, then posts predictions, reads telemetry
 * and context, and stops a turn. Requests are built in one function, which sets the time limit,
 * the size limit and the cookie, and answers read as JSON pass through an object decoder that
 * turns an unusable body into an error. Both waits share a schedule of quick first polls before
 * they settle into a steady tick. The agent wait also feeds answers to a deadline object, which a
 * starting agent can push back up to a fixed cap.
 */
#include "session/capsule_http.h"

#include <algorithm>

#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/url.h"
#include "session/capsule_json.h"
#include "session/model.h"

namespace tavrel::session {

using namespace std::chrono_literals;

HttpRequest capsuleRequest(const Client& client, std::string method, std::string address,
                           std::string_view token) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(address);
  r.timeout = client.Timeout;
  r.follow_redirects = false;
  // A longer body makes the request fail, unless the caller sets allow_truncated_body as
  // WaitHTTPReady does.
  r.max_body_bytes = kMaxAnswerBytes;
  if (!token.empty()) r.cookies.emplace_back(std::string(kSessionCookie), std::string(token));
  return r;
}

namespace {

// The status goes into the details, so a plain-text 502 page can be told from a broken 200.
tavrel::Error notJSON(const HttpResponse& res, const char* userMessage) {
  return NewRuntimeError("route did not return JSON", userMessage,
                         {{"status", res.status}, {"body", res.body}});
}

}  // namespace

JSONAnswer getJSONWithCookie(const Context& ctx, const Client& client, const std::string& address,
                             std::string_view token) {
  JSONAnswer out;
  Result<HttpResponse> res = HttpDo(ctx, capsuleRequest(client, "GET", address, token));
  if (!res.ok()) {
    out.Err = res.error();
    return out;
  }
  // Set before decoding, so a bad body still reports its status; a failed request leaves it at 0.
  out.Status = res->status;
  std::optional<Json> payload = decodeObject(res->body);
  if (!payload) {
    out.Err = notJSON(*res, "workspace files are not available");
    return out;
  }
  out.Payload = std::move(*payload);
  return out;
}

ReadJSON readJSONResponse(const HttpResponse& res) {
  ReadJSON out;
  // Kept because StopAgentTurn parses the text again and must tell an empty body from {}, which
  // give the same empty Payload.
  out.Raw = res.body;
  std::optional<Json> payload = decodeObject(res.body);
  if (!payload) {
    out.Err = notJSON(res, "workspace request returned an invalid response");
    return out;
  }
  out.Payload = std::move(*payload);
  return out;
}

namespace {

// The fast first polls of a readiness wait, before its first tick: 10 ms
// after the start, then gaps a quarter longer each time (10, 12.5, 15.6 ...
// ms), so an app that answers within a fraction of a second is seen within
// a few hundredths of it.
class fastFirstPolls {
 public:
  // Poll times are fixed from the start, not from the end of the last poll: 10, 22.5, 38.1, 57.7
  // ms and so on. If the first poll ends at 40 ms, three of them are dropped and the wait is about
  // 17.7 ms.
  fastFirstPolls(SteadyTime start, SteadyTime firstTick) : next_(start + kFirstGap), firstTick_(firstTick) {}
  // The wait before the next fast poll after one that ended at `now`; none
  // once they are over (a slow poll skips the ones it overran).
  std::optional<Duration> after(SteadyTime now) {
    while (next_ < firstTick_ && next_ <= now) advance();
    // With a first tick at 750 ms the last fast poll is due near 688 ms, since the next would fall
    // near 870 ms. From then on the caller's own ticker takes over.
    if (next_ >= firstTick_) return std::nullopt;
    const Duration wait = next_ - now;
    advance();
    return wait;
  }

 private:
  static constexpr Duration kFirstGap = std::chrono::milliseconds(10);
  void advance() {
    // The gap grows before it is added, so the poll after 10 ms is due at 22.5 ms, not 20.
    gap_ += gap_ / 4;
    next_ += gap_;
  }
  SteadyTime next_;
  const SteadyTime firstTick_;
  Duration gap_ = kFirstGap;
};

}  // namespace

Status WaitHTTPReady(const Context& ctx, const Client& client, const std::string& address,
                     Duration limit, Clock& clock) {
  // A malformed address fails at once with the parser's error instead of being polled until the
  // limit.
  TAVREL_TRY(url::Parse(address));
  constexpr Duration kTick = 750ms;
  auto [waitCtx, cancel] = WithTimeout(ctx, limit);
  ScopedCancel guard(cancel);
  const SteadyTime start = clock.Steady();
  const SteadyTime end = start + limit;
  SteadyTime nextTick = start + kTick;
  fastFirstPolls fast(start, nextTick);
  tavrel::Error last;
  // The body is thrown away: a long one only counts up to the limit.
  HttpRequest poll = capsuleRequest(client, "GET", address, "");
  poll.allow_truncated_body = true;
  for (;;) {
    // The first poll runs before the end is checked, so even a zero limit makes one attempt and
    // `last` is set before the loop can end.
    Result<HttpResponse> res = HttpDo(waitCtx, poll);
    if (!res.ok()) {
      last = res.error();
    } else if (res->status >= 200 && res->status <= 299) {
      return OK();
    } else {
      // A redirect lands here too, as it is not followed: a 302 counts as not ready.
      last = Errorf("last status {}", res->status);
    }
    SteadyTime now = clock.Steady();
    if (now >= end || waitCtx.Done()) break;
    if (std::optional<Duration> soon = fast.after(now)) {
      // Cut to the time left: a wait of 100 ms with 50 ms left sleeps 50 ms and then gives up.
      if (*soon > Duration::zero() && !clock.Sleep(waitCtx, std::min(*soon, end - now))) break;
      if (clock.Steady() >= end) break;
      continue;
    }
    // A ticker: a poll slower than the tick goes again at once.
    Duration wait = nextTick > now ? nextTick - now : Duration::zero();
    // Ticks stay on multiples of 750 ms from the start, and missed ones collapse into one poll.
    // With nextTick at 750 ms and a poll ending at 1600 ms, `wait` is zero and the step is (850 /
    // 750 + 1) * 750 = 1500 ms, so the next tick is 2250 ms. `wait` must be taken first, from the
    // old nextTick.
    if (nextTick <= now) {
      nextTick += ((now - nextTick) / kTick + 1) * kTick;
    } else {
      nextTick += kTick;
    }
    if (wait > Duration::zero() && !clock.Sleep(waitCtx, std::min(wait, end - now))) break;
    if (clock.Steady() >= end) break;
  }
  return NewRuntimeError("startup health did not become reachable", "workspace runtime is still starting",
                         {{"url", address}, {"lastError", last ? last.message() : ""}});
}

AgentReadyDeadline::AgentReadyDeadline(SteadyTime start, Duration readyTime, Duration grace, Duration cap)
    : deadline_(start + readyTime), hardLimit_(start + cap), grace_(grace) {
  // Keeps deadline_ at or before hardLimit_ from the start: a ready time of 900 s under a cap of
  // 600 s gives 600 s.
  if (deadline_ > hardLimit_) deadline_ = hardLimit_;
}

// An early return leaves both the deadline and the bootstrap start as they were, so an unusable
// report does not fix the start.
void AgentReadyDeadline::Observe(const Json& payload, SteadyTime now) {
  const Json* report = &payload;
  for (const char* key : {"probe", "liveness", "bootstrap"}) {
    report = member(*report, key);
    if (report == nullptr || !report->is_object()) return;
  }
  const Json* status = member(*report, "status");
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "starting") return;
  const Json* err = member(*report, "error");
  if (err != nullptr && !err->is_null()) return;
  const Json* timeout = member(*report, "readyTimeoutSeconds");
  if (timeout == nullptr || !timeout->is_number()) return;
  double seconds = timeout->get<double>();
  // Written as a negation so that NaN is refused together with zero and negative times.
  if (!(seconds > 0)) return;
  // Only the first valid report sets the start; otherwise an agent repeating the same report would
  // push the deadline back with each poll. 300 s first seen at 10 s with 30 s grace stays at 10 +
  // 30 + 300 = 340 s.
  if (!bootstrapStart_) bootstrapStart_ = now;
  // Compared in seconds first, so a huge announcement cannot overflow.
  const SteadyTime base = *bootstrapStart_ + grace_;
  SteadyTime candidate;
  // With base at 40 s and the limit at 600 s, 560 s remain: an announced 1000 s gives the limit,
  // 300 s gives 340 s. A base past the limit leaves nothing to add.
  if (base >= hardLimit_ ||
      seconds >= std::chrono::duration<double>(hardLimit_ - base).count()) {
    candidate = hardLimit_;
  } else {
    candidate = base + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  }
  // Moves only later: after 340 s, a report of 100 s gives 140 s and changes nothing.
  if (candidate > deadline_) deadline_ = std::min(candidate, hardLimit_);
}

Result<Json> WaitAgentReady(const Context& ctx, const Client& client, const std::string& address,
                            Duration readyTime, Duration grace, Duration cap,
                            const std::function<void()>& onActive, Clock& clock) {
  constexpr Duration kTick = 1s;
  const SteadyTime start = clock.Steady();
  AgentReadyDeadline deadline(start, readyTime, grace, cap);
  SteadyTime nextTick = start + kTick;
  fastFirstPolls fast(start, nextTick);
  bool activeCalled = false;
  int lastStatus = 0;
  Json lastPayload;  // null until an answer decodes
  for (;;) {
    // A poll under a context already at its deadline could only fail.
    Duration left = deadline.Deadline() - clock.Steady();
    if (left <= Duration::zero()) break;
    // The deadline may have moved since the last poll, so the timeout is worked out anew, not once
    // as in WaitHTTPReady.
    auto [pollCtx, cancel] = WithTimeout(ctx, left);
    JSONAnswer ans = getJSONWithCookie(pollCtx, client, address, "");
    cancel();
    if (!ans.Err) {
      // Ready is checked first, so an answer that is both ready and active returns without calling
      // onActive.
      if (ans.Status == 200 && isTrue(ans.Payload, "ready")) return std::move(ans.Payload);
      if (ans.Status == 200 && isTrue(ans.Payload, "active") && onActive && !activeCalled) {
        activeCalled = true;
        onActive();
      }
      // Other statuses count too, as a starting agent may report with a 503. This must come before
      // the payload is moved away below.
      deadline.Observe(ans.Payload, clock.Steady());
      lastStatus = ans.Status;
      lastPayload = std::move(ans.Payload);
    }
    SteadyTime now = clock.Steady();
    if (now >= deadline.Deadline() || ctx.Done()) break;
    if (std::optional<Duration> soon = fast.after(now)) {
      // Not cut to the deadline: the check at the loop's head ends the wait after a sleep that
      // passed it.
      if (*soon > Duration::zero() && !clock.Sleep(ctx, *soon)) break;
      continue;
    }
    Duration wait = nextTick > now ? nextTick - now : Duration::zero();
    // Unlike in WaitHTTPReady, a late poll shifts the rhythm: with a tick due at 4 s and a poll
    // ending at 4.2 s, the next poll goes at once and the following tick is 5.2 s.
    nextTick = nextTick > now ? nextTick + kTick : now + kTick;
    if (wait > Duration::zero() && !clock.Sleep(ctx, wait)) break;
  }
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.Steady() - start).count();
  return NewRuntimeError("agent health did not report ready=true", "workspace did not become ready",
                         {{"url", address},
                          {"lastStatus", lastStatus},
                          {"lastPayload", lastPayload},
                          {"waitedSeconds", static_cast<int64_t>(waited)}});
}

Result<HttpResponse> PostPrediction(const Context& ctx, const Client& client, const std::string& address,
                                    const Json& payload) {
  HttpRequest req = capsuleRequest(client, "POST", address, "");
  req.body = DumpJson(payload);
  req.headers.Set("Content-Type", "application/json");
  return HttpDo(ctx, req);
}

namespace {

// What differs between the agent's GET routes. The path starts with a slash because
// fetchAgentRoute strips those at the end of the base address.
struct AgentRoute {
  const char* path;
  const char* notAvailable;
  const char* notJSON;
  const char* nonOK;
  const char* userMessage;
};

Result<Json> fetchAgentRoute(const Context& ctx, const Client& client, const std::string& baseAddress,
                             std::string_view token, const AgentRoute& route) {
  TAVREL_ASSIGN_OR_RETURN(
      HttpResponse res,
      HttpDo(ctx, capsuleRequest(client, "GET", TrimTrailingSlashes(baseAddress) + route.path, token)));
  // Looked at before decoding, since a plain-text 404 would otherwise become a JSON error. An
  // absent route is a value with ok false, not an error.
  if (res.status == 404 || res.status == 501) {
    return Json{{"ok", false}, {"error", route.notAvailable}, {"status", res.status}};
  }
  std::optional<Json> payload = decodeObject(res.body);
  if (!payload) {
    return NewRuntimeError(route.notJSON, route.userMessage, {{"status", res.status}, {"body", res.body}});
  }
  if (res.status == 200) {
    // Added only when absent, so the agent's own false stands.
    if (!payload->contains("ok")) (*payload)["ok"] = true;
    return std::move(*payload);
  }
  return NewRuntimeError(route.nonOK, route.userMessage, {{"status", res.status}, {"payload", *payload}});
}

}  // namespace

Result<Json> FetchTelemetry(const Context& ctx, const Client& client, const std::string& baseAddress,
                            std::string_view token) {
  static const AgentRoute route{"/agent/telemetry", "telemetry is not available",
                                "telemetry route did not return JSON",
                                "telemetry route returned a non-OK status", "workspace telemetry is not available"};
  return fetchAgentRoute(ctx, client, baseAddress, token, route);
}

Result<Json> FetchContext(const Context& ctx, const Client& client, const std::string& baseAddress,
                          std::string_view token) {
  static const AgentRoute route{"/agent/context", "workspace context is not available",
                                "context route did not return JSON", "context route returned a non-OK status",
                                "workspace context is not available"};
  return fetchAgentRoute(ctx, client, baseAddress, token, route);
}

// ok is written even when false; the other members are left out when empty, zero or false.
TAVREL_JSON_RECORD(AgentTurnStopResult,
    f("ok", r.OK, JsonAlways)("error", r.Error)("message", r.Message)("cancelled", r.Cancelled)
     ("generationInProgress", r.GenerationInProgress)("pendingTurnCount", r.PendingTurnCount))

AgentTurnStopResult agentTurnStopResultFromPayload(const Json& payload) {
  AgentTurnStopResult r;
  r.OK = isTrue(payload, "ok");
  r.Cancelled = isTrue(payload, "cancelled");
  r.Error = textMember(payload, "error");
  r.Message = textMember(payload, "message");
  // The snake-case spelling is tried even after an explicit false, so true under either name wins.
  if (const Json* g = member(payload, "generationInProgress"); g != nullptr && g->is_boolean() && g->get<bool>()) {
    r.GenerationInProgress = true;
  } else {
    r.GenerationInProgress = isTrue(payload, "generation_in_progress");
  }
  for (const char* key : {"pendingTurnCount", "pending_turn_count"}) {
    const Json* v = member(payload, key);
    if (v != nullptr && v->is_number()) {
      // The first spelling that holds a number wins, even zero: 0 and then 2 give 0. A count given
      // as text is skipped and the other name is tried.
      r.PendingTurnCount = wholeNumber(*v);
      break;
    }
  }
  return r;
}

// Reads the body twice: the lenient pass accepts snake-case names, and the strict one turns a
// member of the wrong type into an error, returned with an empty result.
std::pair<AgentTurnStopResult, tavrel::Error> StopAgentTurn(const Context& ctx, const Client& client,
                                                            const std::string& baseAddress,
                                                            std::string_view token) {
  HttpRequest req = capsuleRequest(client, "POST", TrimTrailingSlashes(baseAddress) + "/agent/turn/stop", token);
  req.body = "{}";
  req.headers.Set("Content-Type", "application/json");
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) return {{}, res.error()};
  ReadJSON rj = readJSONResponse(*res);
  // Comes before the status check, so a 502 with a plain-text body is reported as not being JSON.
  if (rj.Err) return {{}, rj.Err};

  AgentTurnStopResult result = agentTurnStopResultFromPayload(rj.Payload);
  if (!rj.Raw.empty()) {
    AgentTurnStopResult strict;
    Result<Json> parsed = ParseJson(rj.Raw);
    if (!parsed.ok()) return {{}, parsed.error()};
    if (Status st = FromJson(*parsed, strict); !st.ok()) {
      return {{}, Wrap(st.error(), "decode the agent stop answer")};
    }
    // Only values that are set replace the lenient ones. A plain copy would lose a
    // pending_turn_count of 2, which the strict reading leaves at 0.
    if (strict.OK) result.OK = true;
    if (!strict.Error.empty()) result.Error = strict.Error;
    if (!strict.Message.empty()) result.Message = strict.Message;
    if (strict.Cancelled) result.Cancelled = true;
    if (strict.GenerationInProgress) result.GenerationInProgress = true;
    if (strict.PendingTurnCount != 0) result.PendingTurnCount = strict.PendingTurnCount;
  } else if (res->status == 200) {
    // An empty body counts as success only with a 200; with another status ok stays false.
    result.OK = true;
  }

  if (res->status == 200) {
    if (result.OK) return {result, {}};
    if (result.Error.empty()) result.Error = "copilot stop did not report ok";
    return {result, tavrel::Error(result.Error)};
  }
  return {result, NewRuntimeError("agent stop route returned a non-OK status",
                                  "copilot stop could not reach the workspace",
                                  {{"status", res->status}, {"body", rj.Raw}})};
}

}  // namespace tavrel::session
