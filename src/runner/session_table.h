// A runner's table of running sessions, the set of sessions whose stop is
// under way, and the bookkeeping both container runners share around them.
//
// A session is in the table from the end of a successful launch until its
// stop begins; from then until the stop's end it counts as live through the
// stops under way, so clean-ups and new launches leave its resources alone.
// The runner's mutex is held only inside these functions (and while a
// launch stores its entry), never across a command or a request.
#pragma once

#include "runner/rooms.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "runner/contract.h"
#include "runtime/commands.h"
#include "session/model.h"

namespace tavrel::runner {

struct sessionGate;
class sessionRelay;

// The project copy of a session, as the stop and the shutdown use it.
class ProjectMirror {
 public:
  virtual ~ProjectMirror() = default;
  // Copies the session's project copy back into the project.
  virtual Status Sync() = 0;
  // Syncs a last time and releases the copy. When that sync fails, the copy
  // stays and the error carries CopyNotSynced.
  virtual Status Close() = 0;
};

// The mark of a Close whose last sync did not bring the copy back whole.
struct CopyNotSynced {};

// Closed once the capsule has answered the session's prediction request
// with a success status; only ever tested without blocking. Copies share
// one queue.
class PredictionAnswer {
 public:
  void Close() { closed_->store(true); }
  bool Closed() const { return closed_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// One running session.
struct containerSession {
  session::Handle handle;             // status "ready"
  std::shared_ptr<Process> process;   // the engine client running the app's container
  std::function<void()> cancelFunc;     // shuts the proxy down, then cancels the prediction
  std::function<void()> cancelProcess;  // cancels the client's own context
  std::shared_ptr<ProjectMirror> mirror;
  std::string uploadToken;
  std::shared_ptr<sessionGate> gate;    // absent without a gate
  std::shared_ptr<sessionRelay> relay;  // absent without relays
  int64_t containerPort = 0;
  PredictionAnswer predictionAnswered;
};

using SessionTable = std::map<std::string, containerSession>;

struct stopsUnderWay {
  std::set<std::string> ids;
};

struct TakenSession {
  containerSession session;
  // Ends the stop: takes the mutex and drops the id from the stops under
  // way. Does nothing when nothing was taken.
  std::function<void()> release;
  bool found = false;
};

// Takes the session out of the table and marks its stop under way.
TakenSession takeSessionToStop(std::mutex& mu, SessionTable& sessions, stopsUnderWay& stopping,
                               const std::string& sessionID);

// Every id in the table and every id whose stop is under way.
std::set<std::string> runningSessionIDs(std::mutex& mu, const SessionTable& sessions,
                                        const stopsUnderWay& stopping);

// Sync and close of a session's project copy; failures are logged. Each
// gives the error of a sync that did not bring the copy back whole (a
// Close that only could not remove the copy gives none). Without a mirror
// they do nothing.
Status syncProjectMirror(ProjectMirror* mirror);
Status closeProjectMirror(ProjectMirror* mirror);
// A stop whose last sync failed (`notSynced`) saved nothing for sure: its
// answer says so and what stayed in the session's copy.
void markNotSaved(WarnedStopResult& result, const Error& notSynced);

}  // namespace tavrel::runner
