// Session health watches and page-open news: a background task per
// registered session that polls its capsule's agent health route and tells
// the page when the app's state changes (and, when the route stops
// answering, asks the runner whether the session still runs); and the news
// that a launching session's page has opened. Each kind of news goes to one
// listener, which the desktop shell sets at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/listener.h"
#include "base/thread.h"
#include "session/model.h"

namespace tavrel::service {

// What the page hears of a session's health. Every member but SessionID
// is left out of the JSON when empty.
struct SessionHealth {
  std::string SessionID;
  std::string AppState;  // the capsule's word, or "unreachable"
  int64_t SinceMs = 0;   // Unix milliseconds since the state holds
  bool SoftOffer = false;
  std::string SessionPhase;  // "ended" ends the watch
  std::string EndReason;
  std::vector<std::string> HostActions;
};
Json ToJson(const SessionHealth& h);

// A launching session's page opened (before the app was ready).
struct SessionPageOpen {
  std::string ProjectID;
  std::string CapsuleID;
  session::Handle Handle;  // without its token
};
Json ToJson(const SessionPageOpen& n);

using SessionHealthListener = std::function<void(const SessionHealth&)>;
using SessionPageOpenListener = std::function<void(const SessionPageOpen&)>;

// Whether the runner still runs the session.
using sessionProbe = std::function<Result<bool>(const Context&)>;

inline constexpr Duration kHealthPollInterval = std::chrono::seconds(3);
inline constexpr Duration kHealthLostWait = std::chrono::seconds(60);
inline constexpr Duration kHealthPollTimeout = std::chrono::seconds(2);
inline constexpr int64_t kHealthAnswerLimit = 1 << 20;
inline constexpr std::string_view kAppUnreachable = "unreachable";
inline constexpr std::string_view kPhaseEnded = "ended";

// The payload of a health answer other than 200 ("health answered HTTP %d").
struct healthStatus {
  int status = 0;
};

// One poll of the agent health route: an answer other than 200 is an
// error carrying healthStatus; the body is read through kHealthAnswerLimit.
Result<SessionHealth> readSessionHealth(const Context& ctx, const std::string& sessionID,
                                        const std::string& healthURL);

// The watches of every registered session. Safe from any thread; the
// listener is called outside every lock, from the watch tasks.
class sessionHealthWatches {
 public:
  sessionHealthWatches();
  // Cancels every watch and waits for its task.
  ~sessionHealthWatches();
  sessionHealthWatches(const sessionHealthWatches&) = delete;
  sessionHealthWatches& operator=(const sessionHealthWatches&) = delete;

  // Watches the session (none without an agent health address), replacing
  // an earlier watch of the same id. `probe` may be empty.
  void start(sessionProbe probe, const session::Handle& handle);
  // Ends the session's watch; an id without one does nothing.
  void stop(const std::string& sessionID);
  void setListener(SessionHealthListener listener);
  // The poll interval and the lost-answer wait; zero or less: the defaults.
  void setTiming(Duration interval, Duration lostWait);

  struct shared;

 private:
  std::shared_ptr<shared> s_;
  TaskGroup tasks_;
};

}  // namespace tavrel::service
