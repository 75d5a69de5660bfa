/*
 * Drives the usage client end to end: each fixture test opens it on a temporary data folder and
 * points it at an in-process fake Worker whose replies the test sets. Recorded events land in the
 * queue file and Flush turns them into requests, so the checks look at both ends, the files on
 * disk and the batches that arrived. A fake clock moves only when a test advances it, which makes
 * session ids and event times exact. Opening again on the same folder stands for a later run of
 * the program, because runs share nothing but the files.
 */
#include "telemetry/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "recordfile/recordfile.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::telemetry {
namespace {

using fakeworker::FakeWorker;
using fakeworker::RecordedRequest;
using fakeworker::Reply;
using tavrel::testing::TempDir;

// The "tavrel_version" value is also what ends up in "last-version", so the version test below
// depends on it being 0.1.8.
const std::map<std::string, std::string> kContext = {
    {"tavrel_version", "0.1.8"}, {"os", "windows"}, {"arch", "amd64"}};

// Only the permission bits are kept, so the file type does not disturb comparisons with 0700 or
// 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives the queued events oldest first. A queue file that does not exist reads as an empty list,
// so tests can check for zero events after a flush that removed it. Every non-empty line must be
// JSON, so this is not for queues with damaged lines.
std::vector<Json> queueLines(const std::string& dataDir) {
  std::vector<Json> out;
  Result<std::string> text = ReadFile(dataDir + "/telemetry/queue.jsonl");
  if (!text.ok()) return out;
  for (const std::string& line : Split(*text, "\n")) {
    if (!line.empty()) out.push_back(ParseJson(line).value());
  }
  return out;
}

// The number in "duration_s" serves as the event's serial number: tests read it back to tell which
// events were kept, dropped or sent.
Values download(int64_t n) {
  return {{"app", std::string("gimp")}, {"outcome", std::string("done")}, {"duration_s", n}};
}

class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so tests can use the Worker without
  // checking it.
  void SetUp() override {
    auto w = FakeWorker::Start("/base");
    ASSERT_TRUE(w.ok()) << w.error().message();
    worker = std::move(w).value();
  }

  // An empty URL means the fixture's Worker, so a client with no Worker at all has to be made with
  // Open directly. All clients made here share the folder and the clock: two opened without
  // advancing the clock get the same session id. On failure the test is marked failed and null
  // comes back.
  std::unique_ptr<Client> open(std::string_view workerURL = "", Duration timeout = std::chrono::seconds(5)) {
    std::string url = workerURL.empty() ? worker->URL() : std::string(workerURL);
    auto c = Open(dir.path(), url, kContext, HttpClient{timeout}, &clock);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  fakecapsule::Route& events() { return worker->On("POST", "/base/events"); }
  std::vector<RecordedRequest> batches() { return worker->RequestsTo("POST", "/base/events"); }

  // Members are destroyed in reverse order, so the Worker stops before the clock and the folder go
  // away. Clients hold a pointer to the clock and are locals of the test bodies, so they are gone
  // earlier still.
  TempDir dir;
  FakeClock clock;
  std::unique_ptr<FakeWorker> worker;
};

TEST_F(ClientTest, OpenMakesAPrivateInstallIDOnce) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->FirstRun());
  EXPECT_TRUE(ValidInstallID(first->InstallID())) << first->InstallID();
  EXPECT_EQ(first->SessionID(), clock.Now().UnixMilli());
  EXPECT_EQ(modeOf(dir / "telemetry"), 0700u);
  EXPECT_EQ(modeOf(dir / "telemetry/install-id"), 0600u);
  EXPECT_EQ(ReadFile(dir / "telemetry/install-id").value(), first->InstallID() + "\n");

  // The first client is still open here; the second finds the id through the file.
  auto again = open();
  EXPECT_FALSE(again->FirstRun());
  EXPECT_EQ(again->InstallID(), first->InstallID());

  // Stored ids of another form are replaced.
  for (std::string bad : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-169f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-c165-70867728950e", "not an id"}) {
    // The four bad ids are one in upper case, one with version digit 1 instead of 4, one with
    // variant digit c, which is outside 8 to b, and one that is no UUID at all.
    ASSERT_TRUE(recordfile::Write(dir / "telemetry/install-id", bad, 0600).ok());
    auto c = open();
    EXPECT_TRUE(c->FirstRun()) << bad;
    // Comparing with the lower-case form catches a client that merely lowers the upper-case id and
    // keeps it, instead of making a new one.
    EXPECT_NE(c->InstallID(), ToLowerASCII(bad));
    EXPECT_TRUE(ValidInstallID(c->InstallID()));
  }
  // White space around a stored id is fine.
  const std::string kept = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(recordfile::Write(dir / "telemetry/install-id", "  " + kept + "\r\n", 0600).ok());
  EXPECT_EQ(open()->InstallID(), kept);
}

TEST(InstallID, IsAVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewInstallID();
    ASSERT_TRUE(ValidInstallID(id)) << id;
    seen.insert(id);
  }
  // A repeated id would make the set smaller than the 200 ids made.
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(ClientTest, RemembersTheLastVersion) {
  const std::string file = dir / "telemetry/last-version";
  auto c = open();
  EXPECT_EQ(c->PreviousVersion(), "");
  EXPECT_EQ(ReadFile(file).value(), "0.1.8\n");
  EXPECT_EQ(modeOf(file), 0600u);

  // Writing the file by hand plays the part of an older version that ran before.
  ASSERT_TRUE(recordfile::Write(file, "0.1.7\n", 0600).ok());
  EXPECT_EQ(open()->PreviousVersion(), "0.1.7");
  EXPECT_EQ(ReadFile(file).value(), "0.1.8\n");

  // The same version leaves the file as it is.
  ASSERT_TRUE(recordfile::Write(file, " 0.1.8 ", 0600).ok());
  EXPECT_EQ(open()->PreviousVersion(), "0.1.8");
  // The surrounding spaces show that nothing was written: a rewrite would have left "0.1.8" and a
  // newline. The reported version is trimmed all the same.
  EXPECT_EQ(ReadFile(file).value(), " 0.1.8 ");

  // A stored text that is not a version is no previous version.
  ASSERT_TRUE(recordfile::Write(file, "garbage", 0600).ok());
  EXPECT_EQ(open()->PreviousVersion(), "");
  EXPECT_EQ(ReadFile(file).value(), "0.1.8\n");
}

TEST_F(ClientTest, OpenRefusesAContextTheSchemaRefuses) {
  auto c = Open(dir.path(), "", {{"os", "Windows"}}, std::nullopt, &clock);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            R"(telemetry context: context field "os": want one of [darwin windows linux], got Windows)");
  // The context is checked before anything touches the disk, so a refused open leaves no folder
  // behind.
  EXPECT_FALSE(PathExists(dir / "telemetry"));
}

TEST(Endpoint, KeepsTheWorkerPath) {
  TempDir dir;
  struct Case {
    std::string url, endpoint;
  };
  for (const Case& c : std::vector<Case>{{" https://w.example/base/// ", "https://w.example/base/events"},
                                         {"https://w.example", "https://w.example/events"},
                                         {"  ", ""}}) {
    // Opens without a context, HTTP client or clock, so the defaults are used. Outer spaces and
    // all trailing slashes go before "/events" is added, and a blank URL gives an empty endpoint,
    // not a bare "/events".
    auto client = Open(dir.path(), c.url, {});
    ASSERT_TRUE(client.ok()) << client.error().message();
    EXPECT_EQ((*client)->Endpoint(), c.endpoint) << c.url;
  }
}

TEST_F(ClientTest, RecordQueuesOnlyWhatTheSchemaAllows) {
  auto c = open();
  EXPECT_EQ(c->Record("app_launch", {{"first", std::string("yes")}}).error().message(),
            R"(app_launch field "first": want true or false, got yes)");
  EXPECT_EQ(c->Record("telemetry_test", {}).error().message(), R"(unknown telemetry event "telemetry_test")");
  // A refusal comes before any write, so even the file is not created.
  EXPECT_FALSE(PathExists(dir / "telemetry/queue.jsonl"));

  ASSERT_TRUE(c->Record("app_launch", {{"first", true}}).ok());
  // Moves time between the two events: the second gets a later "at" but keeps the session id,
  // which was fixed at open.
  clock.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(c->Record("app_download", {{"update", false}, {"app", std::string("gimp")}, {"size_mb", 3.0}}).ok());

  EXPECT_EQ(modeOf(dir / "telemetry/queue.jsonl"), 0600u);
  const int64_t at = c->SessionID();
  // Compares the exact bytes. Fields come out in name order although "update" was given first, and
  // the double 3.0 keeps its decimal point.
  EXPECT_EQ(ReadFile(dir / "telemetry/queue.jsonl").value(),
            fmt::format("{{\"name\":\"app_launch\",\"at\":{0},\"sessionId\":{0},\"fields\":{{\"first\":true}}}}\n"
                        "{{\"name\":\"app_download\",\"at\":{1},\"sessionId\":{0},\"fields\":"
                        "{{\"app\":\"gimp\",\"size_mb\":3.0,\"update\":false}}}}\n",
                        at, at + 1500));
}

TEST_F(ClientTest, TheQueueKeepsTheNewest2000) {
  auto c = open();
  // Events 0 to 2000 are one more than the cap, so event 0 is dropped and 1 becomes the oldest.
  for (int64_t i = 0; i < 2001; ++i) ASSERT_TRUE(c->Record("app_download", download(i)).ok());
  std::vector<Json> lines = queueLines(dir.path());
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front()["fields"]["duration_s"], 1);
  EXPECT_EQ(lines.back()["fields"]["duration_s"], 2000);
  // A later client goes on from what is on disk.
  auto next = open();
  // The new client has recorded nothing itself, so it must count the 2000 lines on disk to know
  // that event 1 has to go.
  ASSERT_TRUE(next->Record("app_download", download(2001)).ok());
  lines = queueLines(dir.path());
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front()["fields"]["duration_s"], 2);
}

TEST_F(ClientTest, FlushSendsBatchesOfOneSession) {
  events().Always(Reply::Empty(202));
  auto c = open();
  for (int64_t i = 0; i < 250; ++i) ASSERT_TRUE(c->Record("app_download", download(i)).ok());
  ASSERT_TRUE(c->Flush(Background()).ok());
  // A fully sent queue is removed as a file, not left empty.
  EXPECT_FALSE(PathExists(dir / "telemetry/queue.jsonl"));

  std::vector<RecordedRequest> sent = batches();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<size_t> sizes;
  for (const RecordedRequest& r : sent) sizes.push_back(r.BodyJson()["events"].size());
  // 250 events split at the limit of 100 per batch into 100, 100 and 50.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));

  const RecordedRequest& first = sent[0];
  EXPECT_EQ(first.contentType, "application/json");
  EXPECT_EQ(first.headers.Get("Authorization"), "");
  Json body = first.BodyJson();
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked too, and it is not alphabetical, so the body has to keep the
  // order in which it was built.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "installId", "sessionId", "context", "events"}));
  EXPECT_EQ(body["schemaVersion"], 1);
  EXPECT_EQ(body["installId"], c->InstallID());
  EXPECT_EQ(body["sessionId"], c->SessionID());
  EXPECT_EQ(body["context"], Json({{"arch", "amd64"}, {"os", "windows"}, {"tavrel_version", "0.1.8"}}));
  // A sent event has no "sessionId" of its own, unlike its queue line: the batch carries it once
  // for all its events.
  EXPECT_EQ(DumpJson(body["events"][0]),
            fmt::format(R"({{"name":"app_download","at":{},"fields":{{"app":"gimp","duration_s":0,"outcome":"done"}}}})",
                        c->SessionID()));
  // The third batch starts at event 200, so its index 49 is event 249, the last one recorded.
  EXPECT_EQ(sent[2].BodyJson()["events"][49]["fields"]["duration_s"], 249);

  // Nothing queued: nothing sent.
  ASSERT_TRUE(c->Flush(Background()).ok());
  EXPECT_EQ(batches().size(), 3u);
}

TEST_F(ClientTest, EventsOfTwoRunsNeverShareABatch) {
  events().Always(Reply::Empty(202));
  auto a = open();
  // Without this step both clients would have the same session id and their events could share a
  // batch.
  clock.Advance(std::chrono::seconds(1));
  auto b = open();
  // The events alternate between the runs in one queue file: a, b, a, b. A batch ends where the
  // session changes and the order is kept, so four batches of one event go out, not two of two.
  // Client b also delivers what a recorded.
  for (int64_t i = 0; i < 4; ++i) ASSERT_TRUE((i % 2 == 0 ? a : b)->Record("app_download", download(i)).ok());
  ASSERT_TRUE(b->Flush(Background()).ok());
  std::vector<RecordedRequest> sent = batches();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    Json body = sent[i].BodyJson();
    EXPECT_EQ(body["sessionId"], (i % 2 == 0 ? a : b)->SessionID());
    ASSERT_EQ(body["events"].size(), 1u);
    EXPECT_EQ(body["events"][0]["fields"]["duration_s"], static_cast<int64_t>(i));
  }
}

TEST_F(ClientTest, FlushRemovesWhatTheWorkerTookOrRefused) {
  struct Case {
    // Answers in order of the requests; the last one repeats if more requests come.
    std::vector<int> statuses;
    std::string error;
    size_t left;  // events still queued
    int64_t firstLeft;
  };
  // With 202 then 503, the first 100 events leave the queue and the flush stops, so 150 stay,
  // starting at event 100. A 400 drops its batch but lets the flush go on, and the errors are
  // joined with newlines in batch order. A 200 does not count as taken, so nothing is removed.
  const std::vector<Case> cases = {
      {{202, 400, 202}, "the Worker refused a usage batch as malformed (100 events dropped)", 0, -1},
      {{202, 503}, "the Worker answered a usage batch with 503", 150, 100},
      {{200}, "the Worker answered a usage batch with 200", 250, 0},
      {{400, 400, 400}, "the Worker refused a usage batch as malformed (100 events dropped)\n"
                        "the Worker refused a usage batch as malformed (100 events dropped)\n"
                        "the Worker refused a usage batch as malformed (50 events dropped)", 0, -1},
  };
  for (const Case& tc : cases) {
    // Starts each case from an empty queue in the same data folder.
    ASSERT_TRUE(Erase(dir.path()).ok());
    // The counter is shared because the handler stays with the Worker after this round of the loop
    // has ended.
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    events().Handle([calls, statuses = tc.statuses](const RecordedRequest&) {
      size_t n = (*calls)++;
      return Reply::Empty(statuses[std::min(n, statuses.size() - 1)]);
    });
    auto c = open();
    for (int64_t i = 0; i < 250; ++i) ASSERT_TRUE(c->Record("app_download", download(i)).ok());
    Status st = c->Flush(Background());
    EXPECT_EQ(st.ok() ? "" : st.error().message(), tc.error);
    std::vector<Json> lines = queueLines(dir.path());
    ASSERT_EQ(lines.size(), tc.left) << tc.error;
    // With nothing left there is no first event to look at; the -1 in those cases is never
    // compared.
    if (tc.left > 0) {
      EXPECT_EQ(lines.front()["fields"]["duration_s"], tc.firstLeft);
    }
  }
}

TEST_F(ClientTest, AFailedSendKeepsTheQueue) {
  auto c = open("http://127.0.0.1:1/base");
  ASSERT_TRUE(c->Record("app_launch", {{"first", false}}).ok());
  Status st = c->Flush(Background());
  ASSERT_FALSE(st.ok());
  // Only the prefix is fixed; the rest is the transport's own wording.
  EXPECT_TRUE(HasPrefix(st.error().message(), "send a usage batch: ")) << st.error().message();
  EXPECT_EQ(queueLines(dir.path()).size(), 1u);

  // Without a Worker URL a flush succeeds, sends nothing and keeps the queue. The 2 events at the
  // end are the one from the failed send and this client's own.
  auto noWorker = Open(dir.path(), "", kContext, std::nullopt, &clock).value();
  ASSERT_TRUE(noWorker->Record("app_launch", {{"first", false}}).ok());
  EXPECT_TRUE(noWorker->Flush(Background()).ok());
  EXPECT_EQ(queueLines(dir.path()).size(), 2u);
}

TEST_F(ClientTest, EventsTheCapDropsDuringASendAreNotCountedTwice) {
  // Each of the 10 events below rewrites the full queue while the first
  // batch waits for its answer; on a loaded machine that outlasts the usual
  // 5-second limit, and a timed-out batch is a different case.
  auto c = open("", std::chrono::minutes(10));
  for (int64_t i = 0; i < 2000; ++i) ASSERT_TRUE(c->Record("app_download", download(i)).ok());
  // While the first batch is on its way, 10 more events push the 10 oldest
  // (all part of that batch) out of the queue; the second batch fails.
  std::atomic<int> calls{0};
  // Record runs here while Flush is waiting for this very answer, so the flush must not hold the
  // queue's lock during a send; otherwise the two would wait for each other.
  events().Handle([&](const RecordedRequest&) {
    if (calls++ > 0) return Reply::Empty(503);
    for (int64_t i = 2000; i < 2010; ++i) EXPECT_TRUE(c->Record("app_download", download(i)).ok());
    return Reply::Empty(202);
  });
  Status st = c->Flush(Background());
  // Copied out first, because the Worker that holds the requests is stopped next.
  std::vector<RecordedRequest> sent = batches();
  // Stopping the Worker waits for its handler, which uses `c`, to finish.
  worker.reset();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "the Worker answered a usage batch with 503");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].BodyJson()["events"][0]["fields"]["duration_s"], 0);
  EXPECT_EQ(sent[1].BodyJson()["events"][0]["fields"]["duration_s"], 100);
  std::vector<Json> lines = queueLines(dir.path());
  // The batch held events 0 to 99, and the cap had already dropped 0 to 9, so the 202 may remove
  // only the 90 that were left: 2000 - 90 = 1910. Taking a full 100 off the head would lose events
  // 100 to 109 unsent.
  ASSERT_EQ(lines.size(), 1910u);
  EXPECT_EQ(lines.front()["fields"]["duration_s"], 100);
  EXPECT_EQ(lines.back()["fields"]["duration_s"], 2009);
}

TEST_F(ClientTest, UnreadableQueueLinesAreSkippedAndDropped) {
  auto c = open();
  ASSERT_TRUE(c->Record("app_launch", {{"first", true}}).ok());
  const std::string queue = dir / "telemetry/queue.jsonl";
  std::string text = ReadFile(queue).value();
  // None of the lines added from here on is a usable event: text that is not JSON, an empty name,
  // a fractional time without fields, and zeros longer than the 65536-byte line limit.
  text += "not json\n";
  text += R"({"name":"","at":1,"sessionId":1,"fields":{}})" "\n";
  text += R"({"name":"work_saved","at":1.5,"sessionId":1})" "\n";
  text += std::string(100000, '\0') + "\n";  // a block of zeros left by a crash
  ASSERT_TRUE(recordfile::Write(queue, text, 0600).ok());
  // The clock has not moved, so this client has the same session id as the first, and both good
  // events fit in one batch.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->Record("work_saved", {{"first", true}}).ok());

  // A 503 keeps the events queued, so the same two can be sent again below.
  events().Always(Reply::Empty(503));
  EXPECT_FALSE(reopened->Flush(Background()).ok());
  ASSERT_EQ(batches().size(), 1u);
  Json sent = batches()[0].BodyJson()["events"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["name"], "app_launch");
  EXPECT_EQ(sent[1]["name"], "work_saved");

  events().Always(Reply::Empty(202));
  ASSERT_TRUE(reopened->Flush(Background()).ok());
  // The count includes the batch that got the 503.
  EXPECT_EQ(batches().size(), 2u);
  // The bad lines go with the file once the good events are delivered; they do not keep the queue
  // alive.
  EXPECT_FALSE(PathExists(queue));
}

TEST_F(ClientTest, MarkFirstOncePerName) {
  auto c = open();
  EXPECT_EQ(c->MarkFirst("session_start").value(), true);
  EXPECT_EQ(c->MarkFirst("session_start").value(), false);
  // The mark is a file, so a new client sees it too.
  EXPECT_EQ(open()->MarkFirst("session_start").value(), false);
  EXPECT_EQ(c->MarkFirst("work_saved.gimp").value(), true);
  EXPECT_EQ(modeOf(dir / "telemetry/first-session_start"), 0600u);
  // A mark name becomes part of a file name, so a slash is refused. The last name has 41
  // characters, one over the limit for a code.
  for (const std::string& bad : std::vector<std::string>{"Session", "", "../x", std::string(41, 'a')}) {
    Result<bool> r = c->MarkFirst(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), Quote(bad) + " is not a usage mark name");
  }
}

TEST_F(ClientTest, EraseLeavesNothingBehind) {
  events().Always(Reply::Empty(202));
  auto c = open();
  const std::string oldID = c->InstallID();
  ASSERT_TRUE(c->Record("app_launch", {{"first", true}}).ok());
  ASSERT_TRUE(c->MarkFirst("session_start").value());
  ASSERT_TRUE(c->Erase().ok());
  EXPECT_FALSE(PathExists(dir / "telemetry"));

  // Recording after an erase reports success but must not bring the folder back.
  EXPECT_TRUE(c->Record("app_launch", {{"first", true}}).ok());
  EXPECT_TRUE(c->Flush(Background()).ok());
  // False although the mark's file is gone: an erased client never reports a first time.
  EXPECT_EQ(c->MarkFirst("session_start").value(), false);
  EXPECT_FALSE(PathExists(dir / "telemetry"));
  // The event queued before the erase was deleted, not sent.
  EXPECT_TRUE(batches().empty());
  // A refused event is still refused.
  EXPECT_FALSE(c->Record("app_launch", {{"first", int64_t{1}}}).ok());

  auto next = open();
  EXPECT_TRUE(next->FirstRun());
  EXPECT_NE(next->InstallID(), oldID);

  // A blank data folder is refused instead of being turned into a path to delete.
  EXPECT_EQ(Erase(" ").error().message(), "no data folder, so there is no usage folder to delete");
  ASSERT_TRUE(Erase(dir.path()).ok());
  EXPECT_FALSE(PathExists(dir / "telemetry"));
  EXPECT_TRUE(PathExists(dir.path()));
  // Erasing when there is no usage folder is a success.
  EXPECT_TRUE(Erase(dir.path()).ok());
}

TEST_F(ClientTest, RecordingGoesOnWhileFlushing) {
  events().Always(Reply::Empty(202));
  auto c = open();
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 0; i < 50; ++i) {
        // Each thread numbers from its own thousand (0 to 49, 1000 to 1049 and so on), so no two
        // events share a number.
        if (!c->Record("app_download", download(t * 1000 + i)).ok()) failed = true;
        if (i % 10 == 0 && !c->Flush(Background()).ok()) failed = true;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(failed);
  // Picks up events recorded after the last flush inside the threads, such as those with i from 41
  // to 49.
  ASSERT_TRUE(c->Flush(Background()).ok());
  std::set<int64_t> received;
  size_t total = 0;
  for (const RecordedRequest& r : batches()) {
    Json body = r.BodyJson();
    for (const Json& e : body["events"]) {
      received.insert(e["fields"]["duration_s"].get<int64_t>());
      ++total;
    }
  }
  EXPECT_EQ(total, 200u);  // every event once, none twice
  // The total alone could hide one lost event behind one sent twice; the distinct numbers rule
  // that out. The 200 events stay far below the cap, so none may be dropped.
  EXPECT_EQ(received.size(), 200u);
  EXPECT_FALSE(PathExists(dir / "telemetry/queue.jsonl"));
}

}  // namespace
}  // namespace tavrel::telemetry
