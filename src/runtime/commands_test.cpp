/*
 * Runs the command executor against real programs and checks the text helpers on fixed strings.
 * Plain commands go through the sh helper or Run, and their exit code, stdout and stderr are
 * compared; started processes use a fixture that owns a temporary folder. The session-ending tests
 * drive endSessionProcess with a fake clock, so its wait passes without real time, and hand it no
 * process, a real child or a fake Process with a fixed Stop error.
 */
#include "runtime/commands.h"

#include <gtest/gtest.h>

#include <future>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/log.h"

namespace tavrel::runtime {
namespace {

// Leaving input out differs from passing an empty string; StandardInput below depends on that
// difference reaching RunInput.
CommandResult sh(const std::string& script, const std::optional<std::string>& input = std::nullopt) {
  return ExecCommandExecutor().RunInput(Background(), input, "/bin/sh", {"-c", script});
}

TEST(Commands, ExitStatusAndOutput) {
  CommandResult silent = sh("exit 3");
  EXPECT_EQ(silent.ExitCode, 3);
  EXPECT_EQ(silent.Stdout, "");
  // A failing command that printed nothing gets its exit status as Stderr, so the failure still
  // has text to report; real stderr text, as in the next case, stays as it is.
  EXPECT_EQ(silent.Stderr, "exit status 3");

  CommandResult talking = sh("echo 'no such image' >&2; exit 3");
  EXPECT_EQ(talking.ExitCode, 3);
  EXPECT_EQ(talking.Stderr, "no such image\n");

  CommandResult ok = ExecCommandExecutor().Run(Background(), "/bin/echo", {"hello"});
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "hello\n");
  EXPECT_EQ(ok.Stderr, "");
}

TEST(Commands, MissingProgramIs127) {
  // A program that cannot be found is an ordinary result with the shell's own code for it, 127,
  // and Stderr names the program.
  CommandResult r = ExecCommandExecutor().Run(Background(), "tavrel-no-such-program", {});
  EXPECT_EQ(r.ExitCode, 127);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_NE(r.Stderr.find("tavrel-no-such-program"), std::string::npos) << r.Stderr;
}

TEST(Commands, StandardInput) {
  // An empty input is fed by us (the child sees its end at once); no input
  // is the null device.
  EXPECT_EQ(sh("cat; echo done", std::string()).Stdout, "done\n");
  // Only the digit is looked for, because some versions of wc pad the count with spaces.
  EXPECT_EQ(sh("wc -c", std::string("abc")).Stdout.find('3') != std::string::npos, true);
  EXPECT_EQ(sh("readlink /proc/self/fd/0").Stdout, "/dev/null\n");
  EXPECT_NE(sh("readlink /proc/self/fd/0", std::string()).Stdout, "/dev/null\n");
}

// Each stream is trimmed on its own, and the newline between them appears only when both have
// text.
TEST(Commands, CombinedOutput) {
  struct Case {
    std::string out, err, want;
  } cases[] = {
      {"  out \n", "", "out"},
      {"", "\t err \n", "err"},
      {" out ", " err ", "out\nerr"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combinedOutput(CommandResult{c.out, c.err, 1}), c.want);
  }
}

TEST(Commands, BoundedManagedDiagnostic) {
  EXPECT_EQ(boundedManagedDiagnostic("  short \n"), "short");
  // 8192 characters is the longest text kept whole.
  std::string exact(8192, 'x');
  EXPECT_EQ(boundedManagedDiagnostic(exact), exact);
  // Counted in code points: 8191 "é" and 2 "z" are 8193 characters.
  std::string text = "zz";
  for (int i = 0; i < 8191; ++i) text += "\u00e9";
  std::string got = boundedManagedDiagnostic(text);
  // One character too many is cut from the front: the first z goes, the dots stand before the
  // second z, and 8191 two-byte characters follow, so 3 + 1 + 16382 bytes. The dots do not count
  // towards the limit.
  EXPECT_EQ(got.substr(0, 4), "...z");
  EXPECT_EQ(got.size(), 3 + 1 + 8191 * 2);
}

// The wording decides, in either stream and in any letter case; exit code 1 appears with both
// answers.
TEST(Commands, NetworkAlreadyGone) {
  EXPECT_TRUE(networkAlreadyGone("", "Error: Network Not Found", 1));
  EXPECT_TRUE(networkAlreadyGone("no such network: x-gate", "", 125));
  EXPECT_TRUE(networkAlreadyGone("", "unable to find network with name", 1));
  EXPECT_FALSE(networkAlreadyGone("", "permission denied", 1));
}

class ProcessTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  // Built from tmp_, which must stay declared above it: members are initialized in declaration
  // order.
  const std::string dir_ = tmp_.path();
};

TEST_F(ProcessTest, LogFileIsAppendedToAndDoneDeliversOnce) {
  std::string log = JoinPath(dir_, "session.log");
  ASSERT_TRUE(WriteFileAtomic(log, "earlier\n", 0600).ok());
  auto p = startProcessWithEnv(Background(), "/bin/sh",
                               {"-c", "echo out; echo err >&2; echo $TAVREL_X; pwd; exit 4"}, log,
                               {"TAVREL_X=set"}, dir_);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::optional<Error> first = (*p)->Done(Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), "exit status 4");
  // The exit error is handed over once. Later calls still return a value, but an empty Error, so
  // has_value tells that the process ended and the first Error tells how.
  std::optional<Error> second = (*p)->Done(Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);  // closed
  auto text = ReadFile(log);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "earlier\nout\nerr\nset\n" + dir_ + "\n");
}

TEST_F(ProcessTest, StartErrorsStartNothing) {
  auto missing = startProcessWithEnv(Background(), "tavrel-no-such-program", {}, "", {}, "");
  EXPECT_FALSE(missing.ok());
  auto badLog = startProcessWithEnv(Background(), "/bin/true", {}, JoinPath(dir_, "no/such/log"), {}, "");
  EXPECT_FALSE(badLog.ok());
}

TEST_F(ProcessTest, StopAfterTheChildExited) {
  auto p = ExecCommandExecutor().Start(Background(), "/bin/true", {}, "");
  ASSERT_TRUE(p.ok());
  // Waiting here makes the order certain: the child has ended before Stop is called.
  ASSERT_TRUE((*p)->Done(Background()).has_value());
  Status s = (*p)->Stop(Background());
  EXPECT_TRUE(s.error().Is(ErrProcessAlreadyFinished()));
}

// Plays the container removal; the text "gone" shows that its result is handed back.
CommandResult removed(const Context&) { return CommandResult{"gone", "", 0}; }

TEST_F(ProcessTest, EndSessionProcessOutcomes) {
  // Without a process: the removal's result, and the cancel still runs.
  int cancels = 0;
  auto none = endSessionProcess(Background(), nullptr, [&] { ++cancels; },
                                std::chrono::seconds(1), removed);
  EXPECT_EQ(none.outcome, "not-started");
  EXPECT_EQ(none.removal.Stdout, "gone");
  EXPECT_EQ(cancels, 1);

  // A client that ends with its container.
  auto quick = ExecCommandExecutor().Start(Background(), "/bin/true", {}, "");
  ASSERT_TRUE(quick.ok());
  FakeClock clock;
  auto exited = endSessionProcess(Background(), *quick, nullptr, std::chrono::seconds(5), removed, clock);
  EXPECT_EQ(exited.outcome, "exited");

  // A client that outlives the wait is stopped.
  auto slow = ExecCommandExecutor().Start(Background(), "/bin/sleep", {"30"}, "");
  ASSERT_TRUE(slow.ok());
  LogCapture logs;
  // The call blocks until the clock moves, so it runs on a second thread while this one drives the
  // clock.
  auto ended = std::async(std::launch::async, [&] {
    return endSessionProcess(Background(), *slow, [&] { ++cancels; }, std::chrono::seconds(2),
                             removed, clock);
  });
  // The clock may move only once the wait has begun; an earlier advance would be missed and the
  // wait would not end.
  clock.WaitForSleepers(1);
  clock.Advance(std::chrono::seconds(2));
  auto stopped = ended.get();
  EXPECT_EQ(stopped.outcome, "stopped");
  // One cancel from the case without a process and one from this case; the quick client was given
  // none.
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "session client still running 2s after its container's removal; stopping it"});
}

// A client whose end is not seen in time and that has exited by the stop.
class LateProcess : public Process {
 public:
  explicit LateProcess(Error stopError) : stopError_(std::move(stopError)) {}
  // Blocks until the caller's context ends and then reports no end, so the wait runs out on each
  // run.
  std::optional<Error> Done(const Context& ctx) override {
    ctx.WaitDone();
    return std::nullopt;
  }
  Status Stop(const Context&) override { return stopError_; }

 private:
  Error stopError_;
};

TEST_F(ProcessTest, EndSessionProcessStopErrors) {
  FakeClock clock;
  auto run = [&](Error stopError) {
    auto f = std::async(std::launch::async, [&] {
      return endSessionProcess(Background(), std::make_shared<LateProcess>(stopError), nullptr,
                               std::chrono::seconds(1), removed, clock);
    });
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(1));
    return f.get().outcome;
  };
  LogCapture quiet;
  EXPECT_EQ(run(ErrProcessAlreadyFinished()), "already-exited");
  // A wrapped error must give the same outcome as the bare one.
  EXPECT_EQ(run(Wrap(ErrProcessAlreadyFinished(), "stop")), "already-exited");
  EXPECT_EQ(run(Error("permission denied")), "failed");
}

}  // namespace
}  // namespace tavrel::runtime
