// The runtime warm-up and the start ahead. The warm-up starts the managed
// runtime's existing machine as the window opens. The start ahead launches
// the app of the project the page expects to be opened next, without
// registering it; the next StartSession with exactly that request takes it
// over (when nothing it was started under has changed), and one that
// nobody takes within kPrestartUnusedFor is stopped again. The Service
// methods are declared in service.h; this header holds their records.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentbridge/agentbridge.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "orchestration/session_launch.h"
#include "settings/settings.h"

namespace tavrel::service {

// How long a start ahead waits for the warm-up, and how long a started
// session waits to be taken.
inline constexpr Duration kPrestartWarmWait = std::chrono::minutes(3);
inline constexpr Duration kPrestartUnusedFor = std::chrono::minutes(10);
inline constexpr Duration kPrestartStopLimit = std::chrono::seconds(60);

// Why a start ahead is stopped (those of the project operations are in
// project_ops.h).
inline constexpr std::string_view kDropForQuit = "Tavrel is quitting";
inline constexpr std::string_view kDropForOtherApp = "another app is opening";
inline constexpr std::string_view kDropForChangedLaunch = "its launch changed since it started";

// The answer to the page.
struct PrestartResult {
  bool Starting = false;
  std::string Reason;  // why nothing was started; left out when empty
};
Json ToJson(const PrestartResult& r);

// What a session was started ahead under; a change of any of it makes the
// session unfit for the request.
struct prestartKey {
  std::shared_ptr<agentbridge::Bridge> bridge;  // compared by identity
  bool bridgeReady = false;                     // the active bridge, not the awaiting one
  settings::Settings settings;                  // effective
  catalog::Capsule capsule;                     // the catalog's
  bool same(const prestartKey& other) const {
    return bridge == other.bridge && bridgeReady == other.bridgeReady && settings == other.settings &&
           capsule == other.capsule;
  }
};

// One session started ahead. `req` and the signals are set when it is
// made; the rest under prestarts::mu, read only after `done` closed.
struct prestartedSession {
  StartSessionRequest req;
  Context done;           // closed when its start has ended, well or badly
  CancelFunc closeDone;
  Context dropped;        // closed when it is dropped: ends its wait for the warm-up
  CancelFunc closeDropped;
  std::optional<startedSession> started;
  prestartKey key;
  Error err;
  CancelFunc stopExpiry;  // the unused-for timer, while it runs
  bool finished = false;  // its start has ended (mu)
  bool abandoned = false; // dropped without waiting for the start: it stops itself (mu)
};

// The start-ahead state of the service.
struct prestarts {
  prestarts();

  std::mutex mu;
  std::shared_ptr<prestartedSession> current;  // mu
  // The warm-up signal: closed once, when the single warm-up ends.
  std::once_flag warmOnce;
  Context warmed;
  CancelFunc closeWarmed;
  bool warmOK = false;  // mu; read after `warmed` closed

  // Tests shorten these; mu.
  Duration warmWait = kPrestartWarmWait;
  Duration unusedFor = kPrestartUnusedFor;

  // Ends with the service: what a start ahead waits on or launches with.
  Context life;
  CancelFunc endLife;
  TaskGroup tasks;
};

}  // namespace tavrel::service
