// Session health watches and page-open news.
#include "orchestration/health_watch.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/http_client.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace tavrel::service {

TAVREL_JSON_WRITER(SessionHealth,
    f("sessionId", r.SessionID, JsonAlways)("appState", r.AppState)("sinceMs", r.SinceMs)
     ("softOffer", r.SoftOffer)("sessionPhase", r.SessionPhase)("endReason", r.EndReason)
     ("hostActions", r.HostActions))

TAVREL_JSON_WRITER(SessionPageOpen,
    f("projectId", r.ProjectID, JsonAlways)("capsuleId", r.CapsuleID, JsonAlways)
     ("handle", r.Handle))

// ---- One poll ----

namespace {

// The parts of an agent health answer the watch reads; other keys are
// ignored.
struct healthAnswer {
  struct appState {
    std::string state;
    double sinceMs = 0;
    bool softOffer = false;
  };
  struct host {
    std::vector<std::string> actions;
  };
  std::optional<appState> app;
  std::string sessionPhase;
  std::optional<std::string> endReason;
  std::optional<host> hostPart;
};

Status FromJson(const Json& j, healthAnswer::appState& out) {
  JsonFields f(j);
  f("state", out.state)("sinceMs", out.sinceMs)("softOffer", out.softOffer);
  return f.status();
}

Status FromJson(const Json& j, healthAnswer::host& out) {
  JsonFields f(j);
  f("actions", out.actions);
  return f.status();
}

Status FromJson(const Json& j, healthAnswer& out) {
  if (!j.is_object()) return Error("health answer is not a JSON object");
  JsonFields f(j);
  f("appState", out.app)("sessionPhase", out.sessionPhase)("endReason", out.endReason)("host", out.hostPart);
  return f.status();
}

// Whole milliseconds, the fraction cut off; what no 64-bit count holds is 0.
int64_t wholeMillis(double ms) {
  // NaN compares false with both bounds below, so it has to be caught here, before the cast.
  if (!std::isfinite(ms)) return 0;
  const double cut = std::trunc(ms);
  // Converting the highest int64_t to double rounds it up to 2^63, one past the range, so the
  // upper test must be >=: a plain > would let 2^63 through to a cast with undefined behaviour.
  // 1767225600123.9 passes and becomes 1767225600123.
  if (cut <= static_cast<double>(std::numeric_limits<int64_t>::min()) ||
      cut >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return 0;
  }
  return static_cast<int64_t>(cut);
}

}  // namespace

Result<SessionHealth> readSessionHealth(const Context& ctx, const std::string& sessionID,
                                        const std::string& healthURL) {
  HttpRequest req;
  req.url = healthURL;
  req.timeout = kHealthPollTimeout;
  req.max_body_bytes = kHealthAnswerLimit;
  TAVREL_ASSIGN_OR_RETURN(HttpResponse res, HttpDo(ctx, req));
  if (res.status != 200) {
    return Error::WithPayload(fmt::format("health answered HTTP {}", res.status), healthStatus{res.status});
  }
  healthAnswer answer;
  TAVREL_TRY(DecodeJson(res.body, answer));
  SessionHealth h;
  h.SessionID = sessionID;
  h.SessionPhase = answer.sessionPhase;
  if (answer.app) {
    h.AppState = answer.app->state;
    h.SinceMs = wholeMillis(answer.app->sinceMs);
    h.SoftOffer = answer.app->softOffer;
  }
  if (answer.endReason) h.EndReason = *answer.endReason;
  if (answer.hostPart) h.HostActions = answer.hostPart->actions;
  return h;
}

// ---- The watches ----

struct sessionHealthWatches::shared {
  std::mutex mu;
  // By session ID. A watch that returns by itself leaves its entry here; stop or the destructor
  // takes it out, and a later start of the same ID replaces it.
  std::map<std::string, CancelFunc> cancels;  // mu
  SessionHealthListener listener;             // mu
  Duration interval{0};                       // mu
  Duration lostWait{0};                       // mu

  // Hands the news on; false when the watch has ended meanwhile.
  bool announce(const Context& ctx, const SessionHealth& news) {
    SessionHealthListener l;
    {
      std::lock_guard lock(mu);
      // Copied under the lock and called after its release, so a listener may itself call
      // setListener or stop without deadlocking on mu.
      l = listener;
    }
    if (ctx.Done()) return false;
    if (l) l(news);
    return true;
  }
};

namespace {

// SessionID is not compared, since both sides come from one watch. The order of HostActions
// counts: the same two actions swapped are news.
bool sameNews(const SessionHealth& a, const SessionHealth& b) {
  return a.AppState == b.AppState && a.SinceMs == b.SinceMs && a.SoftOffer == b.SoftOffer &&
         a.SessionPhase == b.SessionPhase && a.EndReason == b.EndReason && a.HostActions == b.HostActions;
}

struct watchInputs {
  std::string sessionID;
  std::string healthURL;
  Duration interval;
  Duration lostWait;
  sessionProbe probe;
};

// Runs until ctx ends, the phase is "ended" or the probe says the session is gone. `last` holds
// the latest news handed on; it starts out with defaults, so a first answer that carries a state
// or a phase differs from it and is announced.
void watch(const Context& ctx, sessionHealthWatches::shared& s, const watchInputs& in) {
  SessionHealth last;
  last.SessionID = in.sessionID;
  // The steady clock measures the silence and does not jump with the system time; the wall clock
  // gives the time put into SinceMs. Both start now, so a capsule that never answers counts as
  // silent from the watch's start.
  auto lastAnswer = std::chrono::steady_clock::now();
  Time lastAnswerAt = Time::Now();
  bool probeLogged = false;
  auto nextTick = std::chrono::steady_clock::now();
  for (;;) {
    // Ticks keep their cadence; a poll that overran one skips it.
    const auto now = std::chrono::steady_clock::now();
    nextTick += in.interval;
    // With a 3 s interval and a tick at 3 s, a poll done by 4 s waits 2 s for the tick at 6 s; one
    // done at 7 s finds that tick past, polls at once and counts on from 7 s.
    if (nextTick < now) nextTick = now;
    if (ctx.Wait(nextTick - now)) return;

    SessionHealth candidate;
    Result<SessionHealth> polled = readSessionHealth(ctx, in.sessionID, in.healthURL);
    if (polled) {
      lastAnswer = std::chrono::steady_clock::now();
      lastAnswerAt = Time::Now();
      probeLogged = false;
      candidate = std::move(*polled);
    } else {
      // A cancelled context can fail the poll too; without this check a stopped watch would go on
      // to ask the probe or report the capsule lost.
      if (ctx.Done()) return;
      if (in.probe) {
        Result<bool> running = in.probe(ctx);
        if (!running) {
          if (!probeLogged && !ctx.Done()) {
            Logf("session {}: could not tell whether it still runs: {}", in.sessionID, running.error().message());
            probeLogged = true;
          }
        } else if (!*running) {
          SessionHealth gone = last;
          gone.SessionPhase = std::string(kPhaseEnded);
          (void)s.announce(ctx, gone);
          return;
        }
      }
      const Duration silent = std::chrono::steady_clock::now() - lastAnswer;
      // Once "unreachable" has been handed on, later failures end here, so an outage is logged and
      // announced once.
      if (silent < in.lostWait || last.AppState == kAppUnreachable) continue;
      Logf("session {}: health unanswered for {}: {}", in.sessionID,
           FormatDuration(std::chrono::round<std::chrono::seconds>(silent)), polled.error().message());
      candidate = last;
      candidate.AppState = std::string(kAppUnreachable);
      // The time of the last answer, not of this decision: after 60 s of silence it lies about 60
      // s back.
      candidate.SinceMs = lastAnswerAt.UnixMilli();
      candidate.SoftOffer = false;
    }
    if (!sameNews(candidate, last)) {
      last = candidate;
      if (!s.announce(ctx, last)) return;
    }
    if (candidate.SessionPhase == kPhaseEnded) return;
  }
}

}  // namespace

sessionHealthWatches::sessionHealthWatches() : s_(std::make_shared<shared>()) {}

sessionHealthWatches::~sessionHealthWatches() {
  std::map<std::string, CancelFunc> cancels;
  {
    std::lock_guard lock(s_->mu);
    cancels.swap(s_->cancels);
  }
  for (auto& [id, cancel] : cancels) cancel();
  // Waits only after the lock is released and the watches are cancelled: a task in announce needs
  // mu to finish, and an uncancelled one would go on polling.
  tasks_.Wait();
}

void sessionHealthWatches::start(sessionProbe probe, const session::Handle& handle) {
  if (handle.AgentHealthURL.empty()) return;
  // The watch outlives the launch that starts it.
  auto [ctx, cancel] = WithCancel(Background());
  watchInputs in{.sessionID = handle.SessionID,
                 .healthURL = handle.AgentHealthURL,
                 .interval = kHealthPollInterval,
                 .lostWait = kHealthLostWait,
                 .probe = std::move(probe)};
  CancelFunc earlier;
  {
    std::lock_guard lock(s_->mu);
    auto& slot = s_->cancels[handle.SessionID];
    // Stored and taken in one locked step, so the map holds one cancel per ID. The earlier watch
    // is cancelled below but not waited for; announce turns its news away once its context has
    // ended.
    earlier = std::exchange(slot, cancel);
    if (s_->interval > Duration::zero()) in.interval = s_->interval;
    if (s_->lostWait > Duration::zero()) in.lostWait = s_->lostWait;
  }
  if (earlier) earlier();
  try {
    tasks_.Go([ctx = ctx, s = s_, in = std::move(in)] { watch(ctx, *s, in); });
  } catch (const std::system_error& e) {
    Logf("session {}: its health is not watched, since the task could not start: {}", handle.SessionID, e.what());
    // The cancel was stored before the task was tried, so it has to be taken out again.
    stop(handle.SessionID);
  }
}

void sessionHealthWatches::stop(const std::string& sessionID) {
  CancelFunc cancel;
  {
    std::lock_guard lock(s_->mu);
    auto it = s_->cancels.find(sessionID);
    if (it == s_->cancels.end()) return;
    cancel = std::move(it->second);
    s_->cancels.erase(it);
  }
  if (cancel) cancel();
}

void sessionHealthWatches::setListener(SessionHealthListener listener) {
  std::lock_guard lock(s_->mu);
  s_->listener = std::move(listener);
}

void sessionHealthWatches::setTiming(Duration interval, Duration lostWait) {
  // Running watches keep their timing; start copies these values into each new watch.
  std::lock_guard lock(s_->mu);
  s_->interval = interval;
  s_->lostWait = lostWait;
}

}  // namespace tavrel::service
