/*
 * Covers the diagnosis from single log lines up to the finished error and its receipt on disk. The
 * fixture gives each test its own folder, where the log is written and the receipt appears beside
 * it. The finalizeFailedSession tests replace the container removal with a function that returns a
 * fixed result, so no container engine is needed. Most of them also use a fake clock, which makes
 * elapsed times and the recorded time exact.
 */
#include "runner/startup_diagnosis.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "session/model.h"

namespace tavrel::runner {
namespace {

using tavrel::testing::TempDir;

TEST(StartupDiagnosis, LifecycleEventsOfALine) {
  struct Case {
    std::string line;
    std::vector<std::string> events;
  };
  // Near misses stand beside the hits: a space before the tag, "ready" that does not end the line,
  // and a tag in capitals give no event. The status 3 line gives two, in the order the function
  // tests them.
  const std::vector<Case> cases = {
      {"[agent_server] Listening on /tmp/session/app/app.sock", {"agent-socket-listening"}},
      {"[agent_server] bootstrap ready. \t ", {"bootstrap-ready"}},
      {" [agent_server] bootstrap ready.", {}},
      {"[agent_server] not ready yet", {}},
      {"x Libre bootstrap failed; requesting native-pair restart", {"bootstrap-failed"}},
      {"[libre_run_app] bootstrap failed with status 3; restarting native app and bridge",
       {"bootstrap-failed", "native-pair-restart"}},
      {"Libre bootstrap exceeded 90s; requesting native-pair restart", {"bootstrap-timeout"}},
      {"[libre_run_app] bounded LibreOffice execution exceeded its limit", {"bounded-execution-timeout"}},
      {"[libre_run_app] restart limit 3 reached", {"restart-limit-reached"}},
      {"[LIBRE_RUN_APP] restart limit 3 reached", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(startupLifecycleEvents(c.line), c.events) << c.line;
}

TEST(StartupDiagnosis, ContainerAlreadyGone) {
  EXPECT_TRUE(containerAlreadyGone("", "Error: no container with name or ID \"x\" found", 1));
  EXPECT_TRUE(containerAlreadyGone("NO SUCH CONTAINER", "", 125));
  EXPECT_TRUE(containerAlreadyGone("", "Error: Container Not Found", 1));
  EXPECT_TRUE(containerAlreadyGone("", "container does not exist in database", 2));
  // The phrase alone is not enough: with exit code 0 the removal succeeded, so the answer is false
  // whatever the text says.
  EXPECT_FALSE(containerAlreadyGone("", "no such container", 0));
  EXPECT_FALSE(containerAlreadyGone("", "Error: container is running", 2));
}

class StartupLogTest : public ::testing::Test {
 protected:
  // Each call replaces the same session.log, so a test must summarize one log before it writes the
  // next.
  std::string write(const std::string& data) {
    std::string p = dir_ / "session.log";
    EXPECT_TRUE(WriteFileAtomic(p, data, 0600).ok());
    return p;
  }
  TempDir dir_;
};

TEST_F(StartupLogTest, SummaryOfMissingAndEmptyLogs) {
  startupLogSummary missing = summarizeStartupLog(dir_ / "absent.log");
  // Comparing the whole object also proves that the zero counts, the false truncation flag and the
  // empty event list are absent. The missing and the empty log differ only in the two keys that
  // are always written.
  EXPECT_EQ(ToJson(missing), Json::parse(R"({"present":false,"scanStatus":"unavailable"})"));
  startupLogSummary empty = summarizeStartupLog(write(""));
  EXPECT_EQ(ToJson(empty), Json::parse(R"({"present":true,"scanStatus":"complete"})"));
}

TEST_F(StartupLogTest, EventsOnceInFirstOrderAndEveryRestartCounted) {
  const std::string restart =
      "[libre_run_app] bootstrap failed with status 1; restarting native app and bridge\r\n";
  // The restart line appears twice, so its two events must show once while the count reaches 2.
  // The last line has no line feed and is found only if the rest left after the final read is
  // examined.
  std::string log = "starting\n[agent_server] Listening on /tmp/session/app/app.sock\r\n" + restart +
                    restart + "[agent_server] bootstrap ready.\r\n[libre_run_app] restart limit 2 reached";
  startupLogSummary s = summarizeStartupLog(write(log));
  EXPECT_EQ(s.scanStatus, kScanComplete);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(log.size()));
  // Carriage returns are stripped for matching only; they still count as scanned bytes.
  EXPECT_EQ(s.scannedBytes, s.bytes);
  EXPECT_EQ(s.restartCount, 2);
  EXPECT_EQ(s.events, (std::vector<std::string>{"agent-socket-listening", "bootstrap-failed",
                                                "native-pair-restart", "bootstrap-ready",
                                                "restart-limit-reached"}));
}

TEST_F(StartupLogTest, OnlyTheFirstMebibyteIsScanned) {
  // The marker after the cut is never seen.
  std::string log(kStartupLogScanLimit - 1, 'a');
  // The filler has 1048575 bytes and the line feed makes it 1048576, so the marker starts on the
  // first byte that is not scanned.
  log += "\n[agent_server] Listening on /tmp/session/app/app.sock\n";
  // Line feeds every 1000 bytes keep the filler below the line limit; without them the status
  // would be scan-failed instead of truncated. The loop stops 100 bytes before the end so that it
  // cannot damage the marker.
  for (size_t i = 1000; i < log.size() - 100; i += 1000) log[i] = '\n';
  startupLogSummary s = summarizeStartupLog(write(log));
  EXPECT_TRUE(s.scanTruncated);
  EXPECT_EQ(s.scanStatus, kScanTruncated);
  EXPECT_EQ(s.scannedBytes, kStartupLogScanLimit);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(log.size()));
  EXPECT_TRUE(s.events.empty());
}

TEST_F(StartupLogTest, ALineLongerThanTheLimitFailsTheScan) {
  // 300000 bytes is above the limit of 262144, so the scan gives up inside the first line and
  // never reaches the marker behind it.
  std::string longLine(300000, 'x');
  startupLogSummary s =
      summarizeStartupLog(write(longLine + "\n[agent_server] Listening on /tmp/session/app/app.sock\n"));
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.scanStatus, kScanFailed);
  EXPECT_TRUE(s.events.empty());
  // Only a positive count is asked for, because how far the scan gets before it gives up depends
  // on how much each read returns.
  EXPECT_GT(s.scannedBytes, 0);

  // One byte short of the limit with its line feed still fits.
  std::string fits(kStartupLogMaxLine - 1, 'y');
  fits[0] = '[';
  startupLogSummary ok = summarizeStartupLog(write(fits + "\n[libre_run_app] restarting\n"));
  EXPECT_EQ(ok.scanStatus, kScanComplete);
  EXPECT_EQ(ok.restartCount, 1);
}

CommandResult removed(const Context&) { return CommandResult{"tavrel-x", "", 0}; }

TEST_F(StartupLogTest, ARuntimeErrorKeepsItsMessageAndDetails) {
  std::string log = write("[agent_server] Listening on /tmp/session/app/app.sock\n");
  // The RuntimeError is wrapped once more, so the test passes only if it is looked up through the
  // chain and its own message is used without the "launch" prefix.
  Error failure = Wrap(session::NewRuntimeError("startup health did not become reachable",
                                                "workspace runtime is still starting",
                                                {{"url", "http://127.0.0.1:1/health"}, {"lastError", "refused"}}),
                       "launch");
  FakeClock clock;
  // The fake clock stands still unless moved, so a start 2500 milliseconds back gives exactly 2500
  // in the receipt.
  Time started = clock.Now().Add(-std::chrono::milliseconds(2500));
  bool cancelled = false;
  // There is no client process here, yet the cancel function must still be called; the outcome
  // word is then "not-started".
  Error got = finalizeFailedSession("managed", kStageStartupHealth, failure, started, log, nullptr,
                                    [&] { cancelled = true; }, removed, clock);
  EXPECT_TRUE(cancelled);
  const auto* rt = got.As<session::RuntimeError>();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->Message, "startup health did not become reachable");
  EXPECT_EQ(rt->UserMessage, kStartupFailureUserMessage);
  EXPECT_EQ(got.message(), "startup health did not become reachable: " + std::string(kStartupFailureUserMessage));
  EXPECT_EQ(rt->Details.at("url"), "http://127.0.0.1:1/health");
  EXPECT_EQ(rt->Details.at("lastError"), "refused");
  // The log is 53 characters and a line feed, hence 54. The exact comparison also shows that
  // recordedAt is left out of the details, and that restartCount and scanTruncated are omitted as
  // zero and false.
  EXPECT_EQ(rt->Details.at("startupFailure"), Json::parse(R"({
      "schemaVersion": 1, "provider": "managed", "stage": "startup-health", "elapsedMillis": 2500,
      "processCleanup": "not-started", "containerCleanup": "removed",
      "log": {"present": true, "bytes": 54, "scannedBytes": 54, "scanStatus": "complete",
              "events": ["agent-socket-listening"]},
      "receipt": "written"})"));
  // The launch's own failure stays in the chain.
  EXPECT_EQ(got.cause(), failure);

  auto receipt = ReadFile(startupFailureReceiptPath(log));
  ASSERT_TRUE(receipt.ok());
  EXPECT_EQ(receipt->back(), '\n');
  // Pins the indentation of two spaces and a time without a fraction, since the fake clock stands
  // on a whole second.
  EXPECT_NE(receipt->find("\n  \"recordedAt\": \"2026-01-01T00:00:00Z\",\n"), std::string::npos);
  Json parsed = Json::parse(*receipt);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // The file keeps recordedAt, unlike the details, and has no "receipt" key, because it is written
  // before that result is known.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "recordedAt", "provider", "stage", "elapsedMillis",
                                            "processCleanup", "containerCleanup", "log"}));
  struct stat st {};
  ASSERT_EQ(::stat(startupFailureReceiptPath(log).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StartupLogTest, APlainFailureAndEveryContainerOutcome) {
  struct Case {
    CommandResult removal;
    std::string cleanup;
  };
  const std::vector<Case> cases = {
      {{"", "", 0}, "removed"},
      {{"", "Error: No Container With Name or ID \"tavrel-x\" found", 1}, "already-removed"},
      {{"", "Error: cannot remove container: device busy", 2}, "failed"},
  };
  // The log does not exist but its folder does, so the scan is unavailable while the receipt can
  // still be written.
  std::string log = dir_ / "absent.log";
  FakeClock clock;
  for (const Case& c : cases) {
    // The start lies five seconds ahead of the clock, which would give -5000 milliseconds without
    // the lower bound of 0. Process and cancel function are both empty, which the call must
    // accept.
    Error got = finalizeFailedSession("host-podman", kStageAgentHealth, Error("agent went away"),
                                      clock.Now().Add(std::chrono::seconds(5)), log, nullptr, nullptr,
                                      [&](const Context&) { return c.removal; }, clock);
    const auto* rt = got.As<session::RuntimeError>();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->Message, "workspace startup failed during agent-health");
    // A plain Error brings no details of its own, so "startupFailure" is the only entry.
    EXPECT_EQ(rt->Details.size(), 1u);
    const Json& sf = rt->Details.at("startupFailure");
    EXPECT_EQ(sf.at("containerCleanup"), c.cleanup);
    EXPECT_EQ(sf.at("elapsedMillis"), 0);  // a start in the future counts as none
    EXPECT_EQ(sf.at("log"), Json::parse(R"({"present":false,"scanStatus":"unavailable"})"));
    EXPECT_EQ(sf.at("receipt"), "written");
  }
  // The same log gives the same receipt, replaced each time, and nothing
  // else is left in the folder.
  auto names = ReadDirNames(dir_.path());
  ASSERT_TRUE(names.ok());
  // One name after three runs shows both that the receipt was replaced and that no temporary file
  // stayed behind.
  EXPECT_EQ(*names, std::vector<std::string>{path::Base(startupFailureReceiptPath(log))});
  auto last = ReadFile(startupFailureReceiptPath(log));
  ASSERT_TRUE(last.ok());
  // "failed" belongs to the last case, so the file holds the newest receipt and not the first.
  EXPECT_NE(last->find("\"containerCleanup\": \"failed\""), std::string::npos);
}

TEST_F(StartupLogTest, AClientThatEndsByItselfAndAReceiptWithoutAFolder) {
  // The program ends at once without being cancelled, so the outcome is "exited". No clock is
  // passed, which leaves the waiting to the real one.
  auto process = startProcessWithEnv(Background(), "/bin/true", {}, "", {}, "");
  ASSERT_TRUE(process.ok());
  // With no folder the temporary file cannot be created. The call must still return its full
  // error, with "failed" as the only trace of the lost receipt.
  std::string log = dir_ / "no-such-folder/session.log";
  Error got = finalizeFailedSession("managed", kStageSessionProxy, Error("proxy"), Time::Now(), log, *process,
                                    nullptr, removed);
  const Json& sf = got.As<session::RuntimeError>()->Details.at("startupFailure");
  EXPECT_EQ(sf.at("processCleanup"), "exited");
  EXPECT_EQ(sf.at("receipt"), "failed");
  EXPECT_EQ(sf.at("stage"), "session-proxy");
}

TEST(StartupDiagnosis, ReceiptNameDependsOnlyOnTheLogPath) {
  // These paths need not exist, since the name is computed from the text of the path alone.
  std::string a = startupFailureReceiptPath("/p/logs/tavrel-a-managed.log");
  EXPECT_EQ(a, startupFailureReceiptPath("/p/logs/tavrel-a-managed.log"));
  EXPECT_NE(a, startupFailureReceiptPath("/p/logs/tavrel-b-managed.log"));
  EXPECT_EQ(path::Dir(a), "/p/logs");
  // 16 characters of prefix, 12 hex digits and 5 for ".json" make 33.
  EXPECT_EQ(path::Base(a).size(), std::string("startup-failure-").size() + 12 + 5);
}

}  // namespace
}  // namespace tavrel::runner
