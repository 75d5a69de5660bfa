// One turn of the app's own agent over the workspace's /agent WebSocket,
// judged by the AI bridge's model-request counters before and after it.
#include <cmath>

#include "base/text.h"
#include "base/url.h"
#include "base/websocket.h"
#include "headless/harness.h"
#include "session/capsule_http.h"

namespace tavrel::headless {

using namespace std::chrono_literals;

namespace {

// Sends one prompt to the workspace's agent, reads its events until one ends the turn or reports
// an error, and decides by the AI bridge's counters whether a model request succeeded. The smoke
// function reads the counters, lets runAgentTurn fill a result it owns, and reads them again. The
// evidence is written from both before the outcome is judged, so a failed turn leaves its traces
// too.
constexpr const char* kAgentPrompt = "Read the document and reply with its title only. Do not change the document.";

// Expects lower case, which parseAgentEvent has already made of the type.
bool endEvent(const std::string& type) { return type == "turn_complete" || type == "complete" || type == "done"; }

// The order of `keys` is the priority; values that are not strings are skipped. With `nonBlank`
// off, a piece holding a single space still counts, so streamed text keeps its spacing.
std::string firstText(const Json& obj, std::initializer_list<const char*> keys, bool nonBlank) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    const std::string v = it->get<std::string>();
    if (nonBlank ? !TrimSpace(v).empty() : !v.empty()) return v;
  }
  return "";
}

}  // namespace

// Accepts any message: a JSON string is the text itself, and what is not a JSON object becomes
// text as it stands. {"event":"Done","delta":"x"} gives type "done" and text "x".
AgentEvent parseAgentEvent(std::string_view message) {
  auto parsed = ParseJson(message);
  if (parsed && parsed->is_string()) return {"", parsed->get<std::string>(), ""};
  if (!parsed || !parsed->is_object()) return {"", std::string(message), ""};
  const Json& o = *parsed;
  AgentEvent e;
  e.type = ToLowerASCII(firstText(o, {"type", "event", "status"}, true));
  e.text = firstText(o, {"text", "message", "content", "delta", "reply", "answer"}, false);
  if (auto it = o.find("error"); it != o.end() && it->is_string()) e.error = it->get<std::string>();
  return e;
}

Result<std::string> agentWebSocketURL(std::string_view baseURL) {
  auto u = url::Parse(TrimSpace(baseURL));
  if (!u || u->hostname.empty()) return Error("workspace base URL is invalid: " + Quote(baseURL));
  u->scheme = u->scheme == "https" ? "wss" : "ws";
  u->path = "/agent";
  u->rawPath.clear();
  u->rawQuery.clear();
  u->hasQuery = false;
  return u->String();
}

// What arrived before a failure stays in `result`, which is why the caller passes it in and does
// not rely on the returned value.
Result<AgentTurnResult> runAgentTurn(const Context& ctx, const std::string& prompt, const session::Handle& h,
                                     AgentTurnResult& result) {
  TAVREL_ASSIGN_OR_RETURN(std::string address, agentWebSocketURL(h.BaseURL));
  auto [turn, cancel] = WithTimeout(ctx, 5min);
  ScopedCancel release(cancel);
  WebSocketDialOptions opt;
  opt.headers.Set("Cookie", std::string(session::kSessionCookie) + "=" + h.SessionToken);
  opt.handshake_timeout = 30s;
  auto ws = WebSocket::Dial(turn, address, opt);
  if (!ws) return Wrap(ws.error(), "connect to the workspace agent");
  // Closes the socket on each way out, as the deleter runs even for a null pointer. It uses
  // Background() because the turn's own context may have expired by then.
  std::shared_ptr<void> close(nullptr, [&](void*) { (void)(*ws)->Close(Background()); });
  if (Status st = (*ws)->WriteText(turn, DumpJson(Json{{"text", prompt}})); !st) {
    return Wrap(st.error(), "send the agent prompt");
  }
  for (;;) {
    auto m = (*ws)->Read(turn);
    if (!m) {
      // Once the turn's context has ended, the read error is only its symptom, so the time limit
      // is reported instead.
      if (turn.Done()) return Error("the turn did not complete within " + FormatDuration(5min));
      return Wrap(m.error(), "read agent events");
    }
    ++result.events;
    AgentEvent e = parseAgentEvent(m->data);
    // An error event must not leave the error empty, since the checks below and in the caller take
    // an empty one as no error.
    if (e.type == "error" && e.error.empty()) {
      e.error = !TrimSpace(e.text).empty() ? e.text : "the agent reported an error event";
    }
    result.eventTypes.push_back(e.type);
    result.replyChars += static_cast<int64_t>(e.text.size());
    result.reply += e.text;
    // Comes before the end check, so a "done" event that carries an error counts as failed.
    if (!e.error.empty()) {
      result.agentError = e.error;
      result.completed = false;
      return result;
    }
    if (endEvent(e.type)) {
      result.completed = true;
      return result;
    }
  }
}

Status runHeadlessAgentTurnSmoke(const Context& ctx, service::Service& svc, const session::Handle& h, Json& evidence) {
  evidence = Json();
  auto [before, running] = svc.AgentBridgeModelRequestStats();
  if (!running) return Error("agent turn smoke needs Tavrel remote access: the agent bridge is not running");
  const SteadyTime begin = std::chrono::steady_clock::now();
  AgentTurnResult turn;
  auto outcome = runAgentTurn(ctx, kAgentPrompt, h, turn);
  // Rounded to milliseconds: 1.23456 becomes 1.235.
  const double took = std::round(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * 1000) / 1000;
  auto [after, stillRunning] = svc.AgentBridgeModelRequestStats();
  (void)stillRunning;
  const int64_t forwarded = after.forwarded - before.forwarded;
  evidence = {{"durationSeconds", took},
              {"turnCompleted", turn.completed},
              {"events", turn.events},
              {"replyChars", turn.replyChars},
              {"modelRequests", forwarded},
              {"modelRequestsSucceeded", after.succeeded - before.succeeded},
              {"modelRequestsRefused", after.refused - before.refused},
              {"modelRequestsFailed", after.failed - before.failed}};
  if (!turn.agentError.empty()) evidence["agentError"] = turn.agentError;
  // Reported only when the count rose during this turn; otherwise the stored refusal is an older
  // one.
  if (after.lastRefusal && after.refused > before.refused) evidence["lastRefusal"] = agentbridge::ToJson(*after.lastRefusal);
  Json requests = Json::array();
  // A negative difference would turn into a huge size_t, so it is raised to 0 first.
  const size_t n = static_cast<size_t>(std::max<int64_t>(forwarded, 0));
  // Picks the last n entries: with 20 kept and 3 forwarded it starts at 17. If n reaches or
  // exceeds what is kept, all are taken.
  const size_t from = n < after.recent.size() ? after.recent.size() - n : 0;
  for (size_t i = from; i < after.recent.size(); ++i) requests.push_back(agentbridge::ToJson(after.recent[i]));
  evidence["requests"] = requests;
  const bool succeeded = after.succeeded > before.succeeded;
  if (!succeeded) {
    evidence["eventTypes"] = turn.eventTypes;
    std::string excerpt = TrimSpace(turn.reply);
    if (RuneCount(excerpt) > 300) excerpt = CutRunes(excerpt, 300) + "...";
    evidence["replyExcerpt"] = excerpt;
  }
  // The nearest cause is reported first: connection, agent error, unfinished turn. A turn that
  // completed still fails if no model request succeeded meanwhile.
  if (!outcome) return Wrap(outcome.error(), "agent turn smoke");
  if (!turn.agentError.empty()) return Error("agent turn smoke: the agent reported an error: " + turn.agentError);
  if (!turn.completed) return Error("agent turn smoke: the turn did not complete");
  if (!succeeded) return Error("agent turn smoke: no model request reached the Worker through Tavrel's agent bridge");
  evidence["ok"] = true;
  return OK();
}

}  // namespace tavrel::headless
