#include "runner/managed_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "runner/project_mirror.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runner {
namespace {

// The managed runner over a runtime root whose client is the podman.exe
// stand-in playing one machine (its folder "standin-machine").
class ManagedRuntimeRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In place before the runner is made: the runner gets no client path and has to find this one
    // by searching.
    runtime::testing::installStandin(env_.bundledClient());
    ASSERT_TRUE(MakeDirs(script(), 0700).ok());
    runner_ = NewManagedRuntimeRunner();
  }

  std::string script() const { return path::Join(path::Dir(env_.bundledClient()), "standin-machine"); }
  void setState(const std::string& s) {
    ASSERT_TRUE(WriteFileAtomic(path::Join(script(), "state"), s, 0600).ok());
  }
  std::string state() const {
    Result<std::string> s = ReadFile(path::Join(script(), "state"));
    return s.ok() ? TrimSpace(*s) : "";
  }
  // One entry per command line, oldest first; a missing file gives an empty list.
  std::vector<std::string> calls() const {
    Result<std::string> text = ReadFile(path::Join(script(), "calls"));
    return text.ok() ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
  }

  runtime::testing::RuntimeRootEnv env_;
  std::unique_ptr<ManagedRuntimeRunner> runner_;
};

// Matches by prefix: "machine stop tavrel-runtime" counts as a change, "machine inspect" does not.
bool changesTheMachine(const std::vector<std::string>& calls) {
  for (const std::string& c : calls) {
    for (std::string_view verb : {"machine init", "machine start", "machine rm", "machine set", "machine stop"}) {
      if (HasPrefix(c, verb)) return true;
    }
  }
  return false;
}

// A project copy that notes its syncs and whether the runner's mutex was
// held during them, and may fail.
class NotingMirror : public ProjectMirror {
 public:
  NotingMirror(std::mutex& mu, std::function<std::vector<std::string>()> calls, bool fail)
      : mu_(mu), calls_(std::move(calls)), fail_(fail) {}
  Status Sync() override {
    ++syncs;
    // Tried from another thread: this one holds the mutex, if anyone does.
    lockedDuringSync = !std::async(std::launch::async, [this] {
                          // Calling try_lock on a std::mutex the same thread already owns is
                          // undefined, so a second thread tries; get() waits for it, and the
                          // result describes this very sync.
                          if (!mu_.try_lock()) return false;
                          mu_.unlock();
                          return true;
                        }).get();
    // A copy of the commands so far, which the test judges after the shutdown.
    callsAtSync = calls_();
    return fail_ ? Error("disk full") : OK();
  }
  Status Close() override { return OK(); }

  int syncs = 0;
  bool lockedDuringSync = false;
  std::vector<std::string> callsAtSync;

 private:
  std::mutex& mu_;
  std::function<std::vector<std::string>()> calls_;
  bool fail_;
};

TEST_F(ManagedRuntimeRunnerTest, ShutdownSyncsEveryProjectCopyThenStopsTheMachine) {
  setState("running");
  auto callsNow = [this] { return calls(); };
  auto ok = std::make_shared<NotingMirror>(runner_->mu, callsNow, false);
  auto failing = std::make_shared<NotingMirror>(runner_->mu, callsNow, true);
  runner_->sessions["tv-a"].mirror = ok;
  runner_->sessions["tv-b"].mirror = failing;
  runner_->sessions["tv-c"];  // no project copy

  std::vector<std::string> logged;
  // The writer refers to the local list, so the old one is put back before that list goes out of
  // scope.
  LogWriter old = SetLogWriter([&](std::string_view line) { logged.emplace_back(line); });
  Status st = runner_->ShutdownRuntime(Background());
  SetLogWriter(old);

  EXPECT_TRUE(st.ok()) << st.error().message();
  for (const auto& m : {ok, failing}) {
    EXPECT_EQ(m->syncs, 1);
    EXPECT_TRUE(m->lockedDuringSync);
    EXPECT_FALSE(changesTheMachine(m->callsAtSync));
  }
  bool failureLogged = false;
  for (const std::string& l : logged) {
    failureLogged |= l.find("project mirror: sync before stop: disk full") != std::string::npos;
  }
  EXPECT_TRUE(failureLogged);
  EXPECT_EQ(calls().back(), "machine stop tavrel-runtime");
  EXPECT_EQ(state(), "stopped");
  // The shutdown must leave the mutex free, or the next session operation would block for good.
  EXPECT_TRUE(runner_->mu.try_lock());
  runner_->mu.unlock();
}

}  // namespace
}  // namespace tavrel::runner
