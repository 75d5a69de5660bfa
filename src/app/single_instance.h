// One Tavrel per data folder.
//
// The first launch holds an exclusive lock on "<data>/tavrel.lock" for its
// whole life and listens on the socket "<data>/tavrel.sock" (mode 0600,
// callers of the same user only). A later launch finds the lock taken, hands
// its arguments and working folder to the first over the socket, waits for
// the first to say it took them, and ends without building anything of its
// own. The lock goes with the process, so a crashed Tavrel never leaves a
// stale one behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"

namespace tavrel::app {

// How long a second launch waits for the first to take its arguments. The
// first answers only once its service is built, which can take a while.
inline constexpr Duration kHandOverWait = std::chrono::seconds(60);

using SecondLaunchHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& workDir)>;

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering second launches, one after another on a thread of its
  // own. Launches that came before wait until now.
  void Serve(SecondLaunchHandler handler);

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> s);
  friend Result<std::unique_ptr<SingleInstance>> ClaimInstance(const std::string&, const std::vector<std::string>&,
                                                               const std::string&, Duration);
  std::unique_ptr<State> state_;
};

// Takes the lock in `dataDir` (made when missing). This launch is the first
// when it gets the lock: the result is its SingleInstance. Otherwise the
// arguments go to the first instance: the result is null once it took them,
// an error ("Tavrel is already running but did not answer: ...") when it
// does not within `answerWait`.
Result<std::unique_ptr<SingleInstance>> ClaimInstance(const std::string& dataDir,
                                                      const std::vector<std::string>& args,
                                                      const std::string& workDir,
                                                      Duration answerWait = kHandOverWait);

// Takes the lock in `dataDir` for a run that must not share the folder
// with a running Tavrel and hands nothing over: "another Tavrel is running
// on <dataDir>" when the lock is taken. The lock is held while the result
// lives.
Result<UniqueFd> HoldInstanceLock(const std::string& dataDir);

}  // namespace tavrel::app
