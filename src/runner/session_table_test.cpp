/*
 * Checks the session table's stop bookkeeping and the logging around a project mirror. The first
 * test follows one id from the table through its stop to the release, asking runningSessionIDs at
 * each stage. The second runs the mirror helpers with no mirror, a working one and a failing one,
 * and compares the captured log.
 */
#include "runner/session_table.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace tavrel::runner {
namespace {

class RecordingMirror : public ProjectMirror {
 public:
  // The same error answers both Sync and Close; an empty Error() makes them succeed.
  explicit RecordingMirror(Error err) : err_(std::move(err)) {}
  Status Sync() override {
    ++syncs;
    return err_;
  }
  Status Close() override {
    ++closes;
    return err_;
  }
  int syncs = 0, closes = 0;

 private:
  Error err_;
};

TEST(SessionTable, TakeToStopKeepsTheSessionLiveUntilReleased) {
  std::mutex mu;
  SessionTable sessions;
  stopsUnderWay stopping;
  containerSession entry;
  entry.handle.SessionID = "tavrel-a";
  entry.containerPort = 8080;
  sessions["tavrel-a"] = entry;
  sessions["tavrel-b"] = containerSession{};

  TakenSession missing = takeSessionToStop(mu, sessions, stopping, "tavrel-x");
  EXPECT_FALSE(missing.found);
  // Releasing a take that found nothing must be harmless and leave both ids live.
  missing.release();
  EXPECT_EQ(runningSessionIDs(mu, sessions, stopping), (std::set<std::string>{"tavrel-a", "tavrel-b"}));

  TakenSession taken = takeSessionToStop(mu, sessions, stopping, "tavrel-a");
  ASSERT_TRUE(taken.found);
  EXPECT_EQ(taken.session.containerPort, 8080);
  // Gone from the table, the id still counts as running through the stops under way.
  EXPECT_EQ(sessions.count("tavrel-a"), 0u);
  EXPECT_EQ(runningSessionIDs(mu, sessions, stopping), (std::set<std::string>{"tavrel-a", "tavrel-b"}));

  // A second stop of the same id finds nothing while the first runs.
  EXPECT_FALSE(takeSessionToStop(mu, sessions, stopping, "tavrel-a").found);

  taken.release();
  EXPECT_EQ(runningSessionIDs(mu, sessions, stopping), std::set<std::string>{"tavrel-b"});
}

TEST(SessionTable, MirrorSyncAndCloseLogFailuresOnly) {
  LogCapture logs;
  (void)syncProjectMirror(nullptr);
  (void)closeProjectMirror(nullptr);
  EXPECT_TRUE(logs.Lines().empty());

  RecordingMirror good{Error()};
  (void)syncProjectMirror(&good);
  (void)closeProjectMirror(&good);
  EXPECT_EQ(good.syncs, 1);
  EXPECT_EQ(good.closes, 1);
  // The capture has run since the top of the test, so this covers the calls without a mirror too.
  EXPECT_TRUE(logs.Lines().empty());

  RecordingMirror bad{Error("disk full")};
  (void)syncProjectMirror(&bad);
  (void)closeProjectMirror(&bad);
  // A failing mirror gives one line per call, in call order.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "project mirror: sync before stop: disk full",
                              "project mirror: disk full; the next session of this project recovers it"}));
}

}  // namespace
}  // namespace tavrel::runner
