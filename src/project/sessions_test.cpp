/*
 * Exercises the session, launch and handoff records that a Store keeps for a project, against real
 * files in a temporary folder and a clock that the tests move by hand. Tests built on the fixture
 * start with one project already created, call the store, and check the result through its
 * getters, the raw file text or the captured log. Several tests edit project.json or the .jsonl
 * traces behind the store's back to produce newer, torn or oversized data. Since time moves only
 * when a test advances the clock, exact timestamps can be compared; the order of the Advance calls
 * is therefore part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "project/internal.h"
#include "project/store.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::ManualClock;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using ::testing::HasSubstr;


// The member order matters: store is built from dir and clock, so both must be declared before it,
// and they are destroyed after it.
struct SessionsFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  Store store{dir / "projects", clock.Func()};
  Project p;

  void SetUp() override { p = make("Plan"); }
  // Moves the clock one second after creating, so projects made in a row get different times and
  // the first test step runs at second 1. The function returns a value, so it can only use EXPECT:
  // on failure the test goes on with an empty Project.
  Project make(const std::string& name) {
    auto made = store.Create(Background(), {.Name = name});
    EXPECT_TRUE(made.ok()) << errorOf(made);
    clock.Advance(1);
    return made.ok() ? *made : Project{};
  }
  // Gives the raw text of the record, so a test can prove that a call left the file byte for byte
  // as it was.
  std::string record(const Project& of) { return ReadText(of.RootDir + "/project.json"); }
  // Makes the record look as if a later schema had written it. The searched text is exactly 18
  // characters long, which is the count replace() takes. If the record were ever written with
  // other spacing, find() would give npos and replace() would throw, so the helper cannot silently
  // do nothing.
  void makeNewer(const Project& of) {
    std::string text = record(of);
    text.replace(text.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
    WriteText(of.RootDir + "/project.json", text);
  }
};

// Follows two sessions from start to end. The first carries a capsule package and the second has
// none, which shows what is kept per session and what is kept on the project.
TEST_F(SessionsFixture, StartEndAndRemember) {
  CapsulePackage pkg;
  // The blanks around the id must be gone when it is read back below, while the session id "sess
  // 1" keeps its inner blank.
  pkg.CapsuleID = " data-tavrel ";
  pkg.Image = "registry/data:1";
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "sess 1", "data-tavrel", pkg).ok());
  // The store took its time from the same clock, which has not moved since the call, so this
  // equals the recorded start.
  const Time started = clock.Now();
  clock.Advance(5);
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "sess_2", "data-tavrel", std::nullopt).ok());

  Project got = *store.Get(p.ID);
  ASSERT_EQ(got.Sessions.size(), 2u);
  EXPECT_EQ(got.Sessions[0].SessionID, "sess 1");  // stored as given
  EXPECT_EQ(got.Sessions[0].Status, "running");
  EXPECT_EQ(got.Sessions[0].StartedAt, started);
  EXPECT_TRUE(got.Sessions[0].EndedAt.IsZero());
  // The project still has the package of the first session, although the second one started later
  // without any.
  ASSERT_TRUE(got.CapsulePackage);
  EXPECT_EQ(got.CapsulePackage->CapsuleID, "data-tavrel");
  EXPECT_FALSE(got.Sessions[1].CapsulePackage);

  clock.Advance(5);
  // An empty status is recorded as "stopped"; a given one such as "crashed" is kept.
  ASSERT_TRUE(store.RecordSessionEnd(p.ID, "sess 1", "").ok());
  ASSERT_TRUE(store.RecordSessionEnd(p.ID, "sess_2", "crashed").ok());
  got = *store.Get(p.ID);
  EXPECT_EQ(got.Sessions[0].Status, "stopped");
  EXPECT_EQ(got.Sessions[0].EndedAt, clock.Now());
  EXPECT_EQ(got.Sessions[1].Status, "crashed");

  // An unknown session leaves the record untouched.
  const std::string before = record(p);
  // Moving the clock first means that a rewrite which stamped the current time would show up as a
  // difference in the text.
  clock.Advance(5);
  ASSERT_TRUE(store.RecordSessionEnd(p.ID, "sess_unknown", "stopped").ok());
  EXPECT_EQ(record(p), before);

  // With the package taken off the project and saved, the only copy left is the one in session
  // "sess 1", so the next call has to find it there.
  got.CapsulePackage.reset();
  ASSERT_TRUE(store.Save(got).ok());
  auto remembered = store.RememberSessionCapsulePackage(p.ID, "sess 1");
  ASSERT_TRUE(remembered.ok()) << errorOf(remembered);
  EXPECT_EQ(remembered->CapsulePackage->Image, "registry/data:1");
  // Two different refusals: the session does not exist, or it exists but was started without a
  // package.
  EXPECT_EQ(errorOf(store.RememberSessionCapsulePackage(p.ID, "nope")), "unknown project session: nope");
  EXPECT_EQ(errorOf(store.RememberSessionCapsulePackage(p.ID, "sess_2")),
            "session sess_2 does not include capsule package provenance");
}

// A record with a higher schema version must not be rewritten, as this could lose what the newer
// writer put there. The error kind is checked, and the file text before and after.
TEST_F(SessionsFixture, NewerRecordRefusesSessionRecords) {
  makeNewer(p);
  const std::string before = record(p);
  EXPECT_TRUE(store.RecordSessionStart(p.ID, "s", "c", std::nullopt).error().Is(ErrNewerVersion()));
  EXPECT_EQ(record(p), before);
  // Traces need only a readable record.
  EXPECT_TRUE(store.AppendLaunchEvent(p.ID, {.LaunchID = "l1"}).ok());
}

// Three projects have running sessions, and one of them cannot be saved. The call must report that
// failure and still deal with the others.
TEST_F(SessionsFixture, ReconcileGoesOnPastAProjectItCannotSave) {
  Project newer = make("Newer");
  Project third = make("Third");
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "a", "c", std::nullopt).ok());
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "b", "c", std::nullopt).ok());
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "ended", "c", std::nullopt).ok());
  // This has to happen before makeNewer(), because the store refuses to record a session in a
  // newer record.
  ASSERT_TRUE(store.RecordSessionStart(newer.ID, "n", "c", std::nullopt).ok());
  ASSERT_TRUE(store.RecordSessionStart(third.ID, "t", "c", std::nullopt).ok());
  // "ended" has an end time but still says running.
  Project withEnd = *store.Get(p.ID);
  const Time earlier = clock.Now();
  // The saved end time must survive: reconciling changes only the status of this session, while
  // "a" and "b" get the current time as their end.
  withEnd.Sessions[2].EndedAt = earlier;
  ASSERT_TRUE(store.Save(withEnd).ok());
  makeNewer(newer);
  const std::string thirdBefore = record(third);

  // Puts 100 seconds between the earlier end time and the time of reconciling, so the two cannot
  // be mistaken for each other below.
  clock.Advance(100);
  LogCapture log;
  Status s = store.ReconcileRunningSessions(Background());
  // The failure comes back to the caller as well as going to the log, which names the project
  // concerned.
  EXPECT_TRUE(s.error().Is(ErrNewerVersion()));
  EXPECT_THAT(log.Text(), HasSubstr("projects: could not mark the sessions of " + newer.ID));

  Project got = *store.Get(p.ID);
  for (const auto& sess : got.Sessions) EXPECT_EQ(sess.Status, "stopped") << sess.SessionID;
  EXPECT_EQ(got.Sessions[0].EndedAt, clock.Now());
  EXPECT_EQ(got.Sessions[1].EndedAt, clock.Now());
  EXPECT_EQ(got.Sessions[2].EndedAt, earlier);
  EXPECT_NE(record(third), thirdBefore);
  EXPECT_EQ(store.Get(third.ID)->Sessions[0].Status, "stopped");

  // A context canceled before the call makes it return the cancellation error.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(store.ReconcileRunningSessions(ctx).error().Is(ErrCanceled()));
}

// Sends in untidy values and checks the returned event, the file it was written to and the modes
// of file and folder.
TEST_F(SessionsFixture, LaunchEventsAreCleanedAndStored) {
  LaunchEvent in;
  in.SessionID = "sess 1";
  in.CapsuleID = "  data\ttavrel ";
  // The newline and tab between the runs become one blank, and the whole is cut to 500 characters:
  // 300 + 1 + 199, so 101 of the 300 b's are lost.
  in.Detail = std::string(300, 'a') + "\n\t" + std::string(300, 'b');
  in.ElapsedMs = 1500;
  // Only "gpu" survives. The other named keys are dropped as sensitive, "authorId" and
  // "sessionTokenCount" among them, and the last has nothing left once its blanks are trimmed.
  in.Diagnostics = {{"Authorization", "x"}, {"apiKey", "x"}, {"authorId", "x"},
                    {"sessionTokenCount", "x"}, {"gpu", "  nvidia \n rtx "}, {"  ", "blank key"}};
  auto stored = store.AppendLaunchEvent(p.ID, in);
  ASSERT_TRUE(stored.ok()) << errorOf(stored);
  // No launch id was given, so the cleaned session id takes its place and also names the trace
  // file.
  EXPECT_EQ(stored->LaunchID, "sess-1");
  EXPECT_EQ(stored->ProjectID, p.ID);
  EXPECT_EQ(stored->SessionID, "sess-1");
  EXPECT_EQ(stored->CapsuleID, "data tavrel");
  // One second past the start of the clock, from the single Advance in make().
  EXPECT_EQ(stored->Timestamp, "2026-01-01T00:00:01Z");
  EXPECT_EQ(stored->Detail, std::string(300, 'a') + " " + std::string(199, 'b'));
  EXPECT_EQ(stored->Diagnostics, (std::map<std::string, std::string>{{"gpu", "nvidia rtx"}}));
  EXPECT_EQ(stored->TraceArea, "session-traces");
  EXPECT_EQ(stored->TraceAreaPath, "launches/sess-1.jsonl");

  const std::string file = p.SessionTracesDir + "/launches/sess-1.jsonl";
  // The trace holds the returned event as one JSON line, so what the caller gets is what was
  // stored.
  EXPECT_EQ(ReadText(file), DumpJson(ToJson(*stored)) + "\n");
  EXPECT_THAT(ReadText(file), HasSubstr(R"({"projectId":")" + p.ID + R"(","launchId":"sess-1",)"));
  EXPECT_EQ(testing::ModeOf(file), 0600u);
  EXPECT_EQ(testing::ModeOf(p.SessionTracesDir + "/launches"), 0700u);

  // A timestamp that cannot be parsed is kept as text. With neither launch nor session id, an id
  // is generated: "launch_" is 7 characters and 16 more follow, 23 in all.
  auto kept = store.AppendLaunchEvent(p.ID, {.Timestamp = "not a time", .Phase = "ready"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Timestamp, "not a time");
  EXPECT_EQ(kept->LaunchID.substr(0, 7), "launch_");
  EXPECT_EQ(kept->LaunchID.size(), 23u);
  auto listed = store.ListLaunchEvents(p.ID, kept->LaunchID);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Phase, "ready");

  // A missing project fails when its record is opened, and no trace is made up for it.
  EXPECT_EQ(errorOf(store.AppendLaunchEvent("proj_missing", in)).substr(0, 5), "open ");
}

// Calls the cleaning functions directly, without a store.
TEST(Diagnostics, KeepsTheFirstHarmlessKeys) {
  std::map<std::string, std::string> many;
  // Two-digit keys sort in number order in the map, so of 30 entries the 24 kept are k00 to k23.
  for (int i = 0; i < 30; ++i) many[fmt::format("k{:02}", i)] = "v";
  auto kept = cleanDiagnostics(many);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.begin()->first, "k00");
  EXPECT_EQ(kept.rbegin()->first, "k23");
  EXPECT_TRUE(cleanDiagnostics({}).empty());
  // Both keys clean to "a b". The one with two blanks sorts first, so the value of the second
  // overwrites it.
  EXPECT_EQ(cleanDiagnostics({{"a  b", "1"}, {"a b", "2"}}), (std::map<std::string, std::string>{{"a b", "2"}}));
  // The match ignores case and finds the words inside longer keys.
  for (const char* k : {"X-Cookie", "my_secret", "PASSWORD", "api-key", "api_key", "Credentials"}) {
    EXPECT_TRUE(sensitiveDiagnosticKey(k)) << k;
  }
  EXPECT_FALSE(sensitiveDiagnosticKey("gpu"));
}

// Events are appended to two traces in turn, then one file is damaged. The other must still list
// in the order of writing.
TEST_F(SessionsFixture, TracesListInOrderAndATornLineFailsOnlyItsTrace) {
  for (const char* phase : {"starting", "pulling", "ready"}) {
    ASSERT_TRUE(store.AppendLaunchEvent(p.ID, {.LaunchID = "good", .Phase = phase}).ok());
    ASSERT_TRUE(store.AppendLaunchEvent(p.ID, {.LaunchID = "torn", .Phase = phase}).ok());
  }
  const std::string torn = p.SessionTracesDir + "/launches/torn.jsonl";
  std::string text = ReadText(torn);
  // Cutting 10 characters removes the final newline and the end of the last event. The two events
  // before it are whole, yet the listing of this trace fails.
  WriteText(torn, text.substr(0, text.size() - 10));

  auto good = store.ListLaunchEvents(p.ID, "good");
  ASSERT_TRUE(good.ok()) << errorOf(good);
  std::vector<std::string> phases;
  for (const auto& e : *good) phases.push_back(e.Phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"starting", "pulling", "ready"}));
  EXPECT_THAT(errorOf(store.ListLaunchEvents(p.ID, "torn")), HasSubstr("invalid JSON"));

  // The second line is valid JSON but no object, which fails the trace as well.
  WriteText(p.SessionTracesDir + "/launches/scalar.jsonl", "{\"phase\":\"a\"}\n42\n");
  EXPECT_FALSE(store.ListLaunchEvents(p.ID, "scalar").ok());
  // A trace that does not exist is an empty list, not an error, and so is an id of nothing but
  // dots and blanks.
  EXPECT_TRUE(store.ListLaunchEvents(p.ID, "never")->empty());
  EXPECT_TRUE(store.ListLaunchEvents(p.ID, " ... ")->empty());
}

// An imported archive may carry traces of any size: only their beginning
// is read, and the events there are kept.
TEST_F(SessionsFixture, AHugeTraceIsReadOnlyToItsLimit) {
  // The early event lies at the start of the file and the late one behind 5 MiB of blank lines,
  // past the part that is read.
  HandoffEvent e{.HandoffID = "blanks", .Timestamp = "2026-01-01T10:00:00Z", .Path = "early.txt"};
  ASSERT_TRUE(store.AppendHandoffEvent(p.ID, e).ok());
  const std::string blanks = p.SessionTracesDir + "/handoffs/blanks.jsonl";
  WriteText(blanks, ReadText(blanks) + std::string(5 << 20, '\n'));
  e.Path = "late.txt";
  ASSERT_TRUE(store.AppendHandoffEvent(p.ID, e).ok());

  // A sparse gigabyte behind one event: holes read as NUL bytes.
  e = {.HandoffID = "sparse", .Timestamp = "2026-01-02T10:00:00Z", .Path = "sparse.txt"};
  ASSERT_TRUE(store.AppendHandoffEvent(p.ID, e).ok());
  // Extends the file to 2^30 = 1073741824 bytes without writing them; the log line checked below
  // shows the first digits of that size.
  ASSERT_EQ(::truncate((p.SessionTracesDir + "/handoffs/sparse.jsonl").c_str(), int64_t{1} << 30), 0);

  LogCapture log;
  auto all = store.ListProjectHandoffEvents(p.ID);
  ASSERT_TRUE(all.ok()) << errorOf(all);
  std::vector<std::string> paths;
  for (const auto& ev : *all) paths.push_back(ev.Path);
  // Newest first across traces: the sparse event is dated a day after the early one, and
  // "late.txt" is absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"sparse.txt", "early.txt"}));
  EXPECT_THAT(log.Text(), HasSubstr("the trace handoffs/sparse.jsonl holds 10737"));
  EXPECT_THAT(log.Text(), HasSubstr("the trace handoffs/blanks.jsonl holds"));
}

// One listing reads the traces newest first within one budget for all of
// them: behind 32 MiB of newer traces an old one goes unread, and of a
// trace with more events than a listing keeps, the newest are kept.
TEST_F(SessionsFixture, AListingReadsTheNewestTracesWithinOneBudget) {
  const std::string dir = p.SessionTracesDir + "/handoffs";
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  // Sets the modification time explicitly, since files written in quick succession could not be
  // told apart reliably by age.
  auto writeAt = [&](const std::string& name, const std::string& text, time_t when) {
    WriteText(dir + "/" + name, text);
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), times, 0), 0);
  };
  writeAt("old.jsonl", R"({"handoffId":"old","path":"old.txt"})" "\n", 1000);
  const std::string blanks(4 << 20, '\n');
  // Eight files of 4 MiB make up 32 MiB, all newer than the old trace and older than "many".
  for (int i = 0; i < 8; ++i) writeAt(fmt::format("blank-{}.jsonl", i), blanks, 2000 + i);
  std::string many;
  // Sizes run from 0 to 10004. Keeping the last 10000 events drops 0 to 4, which is why the least
  // size is 5.
  for (int i = 0; i < 10005; ++i) many += fmt::format(R"({{"handoffId":"many","size":{}}})" "\n", i);
  writeAt("many.jsonl", many, 3000);

  LogCapture log;
  auto all = store.ListProjectHandoffEvents(p.ID);
  ASSERT_TRUE(all.ok()) << errorOf(all);
  ASSERT_EQ(all->size(), 10000u);
  int64_t least = all->front().Size;
  for (const auto& e : *all) least = std::min(least, e.Size);
  EXPECT_EQ(least, 5);
  EXPECT_THAT(log.Text(), HasSubstr("older handoff traces"));
  // With less than the budget in newer traces, the old one is read too.
  ASSERT_EQ(::unlink((dir + "/many.jsonl").c_str()), 0);
  // Seven blank files remain, 28 MiB together, so the old trace fits into the budget again.
  ASSERT_EQ(::unlink((dir + "/blank-0.jsonl").c_str()), 0);
  all = store.ListProjectHandoffEvents(p.ID);
  ASSERT_TRUE(all.ok()) << errorOf(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Path, "old.txt");
}

// Six threads append 20 events each to one trace. Had two writes mixed, a line would no longer
// parse and the listing would fail; had one been lost, the count would fall short of 120.
TEST_F(SessionsFixture, ConcurrentAppendsLandAsWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        LaunchEvent e;
        e.LaunchID = "shared";
        // Long texts with a letter per thread make each line big enough for mixed writes to show.
        e.Detail = std::string(2000, static_cast<char>('a' + t));
        e.ElapsedMs = i + 1;
        EXPECT_TRUE(store.AppendLaunchEvent(p.ID, e).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto events = store.ListLaunchEvents(p.ID, "shared");
  ASSERT_TRUE(events.ok()) << errorOf(events);
  EXPECT_EQ(events->size(), 120u);
}

// Covers generated and given handoff ids, the copy of an event in a second project, and the order
// of a listing over several traces.
TEST_F(SessionsFixture, HandoffsNewestFirst) {
  Project target = make("Target");
  HandoffEvent in;
  in.SourceProjectID = p.ID;
  in.SourceSessionID = "s 1";
  in.TargetProjectID = target.ID;
  in.Path = "working/a b.txt";
  in.Size = 12;
  in.Timestamp = "2026-01-01T10:00:00Z";
  auto first = store.AppendHandoffEvent(p.ID, in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->HandoffID.substr(0, 8), "handoff_");
  EXPECT_EQ(first->SourceSessionID, "s-1");
  EXPECT_EQ(first->TraceAreaPath, "handoffs/" + first->HandoffID + ".jsonl");
  // The same event in the target project, under the same id.
  in.HandoffID = first->HandoffID;
  ASSERT_TRUE(store.AppendHandoffEvent(target.ID, in).ok());
  EXPECT_EQ(store.ListHandoffEvents(target.ID, first->HandoffID)->at(0).Path, "working/a b.txt");

  // Has the same timestamp as the first event, so the expected order also fixes the tie: "zzz"
  // comes before the generated "handoff_" id.
  in.HandoffID = "zzz";
  ASSERT_TRUE(store.AppendHandoffEvent(p.ID, in).ok());
  in.HandoffID = "aaa";
  in.Timestamp = "2026-01-02T10:00:00Z";
  ASSERT_TRUE(store.AppendHandoffEvent(p.ID, in).ok());
  // Neither a file with another ending nor a folder whose name ends in .jsonl may disturb the
  // listing.
  WriteText(p.SessionTracesDir + "/handoffs/notes.txt", "not json");
  ASSERT_TRUE(MakeDirs(p.SessionTracesDir + "/handoffs/folder.jsonl", 0700).ok());

  auto all = store.ListProjectHandoffEvents(p.ID);
  ASSERT_TRUE(all.ok()) << errorOf(all);
  std::vector<std::string> ids;
  for (const auto& e : *all) ids.push_back(e.HandoffID);
  EXPECT_EQ(ids, (std::vector<std::string>{"aaa", "zzz", first->HandoffID}));
  EXPECT_TRUE(store.ListProjectHandoffEvents(make("Empty").ID)->empty());
}

}  // namespace
}  // namespace tavrel::project
