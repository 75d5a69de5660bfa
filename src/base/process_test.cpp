/*
 * Runs real programs, mostly short /bin/sh scripts, and checks their outputs, error texts and exit
 * codes, and how they end. The RunCommand tests cover the pipes and the kill at a deadline; the
 * StartProcess tests cover the log file, the single delivery of the result and Stop. Where the
 * system needs a moment, the tests poll in small steps or use generous time limits, and the grace
 * of Stop is stepped with a fake clock.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}, {}, ""}; }

// Waits (briefly, in small steps) until the file holds `text`.
bool waitForText(const std::string& path, std::string_view text) {
  // Up to 500 steps of 10 ms, about 5 s in all. A file that cannot be read yet counts as no match.
  for (int i = 0; i < 500; ++i) {
    auto got = ReadFile(path);
    if (got.ok() && got->find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once the process is gone or a zombie.
bool processGone(const std::string& pid) {
  auto stat = ReadFile("/proc/" + TrimSpace(pid) + "/stat");
  if (!stat.ok()) return true;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // ")". So the last ")" is sought, and the letter is two characters on, past the space; Z marks a
  // zombie.
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
}

TEST(Process, ExitCodesAndResults) {
  // A silent failure puts the error text into Stderr, while "why" on standard error is kept as
  // written. The rows that cannot start get 127.
  const struct {
    Command cmd;
    int code;
    const char* error;   // "" for none
    const char* stderrText;  // CommandResultOf's Stderr
  } cases[] = {
      {sh("echo out; echo err >&2"), 0, "", "err\n"},
      {sh("exit 3"), 3, "exit status 3", "exit status 3"},
      {sh("echo why >&2; exit 3"), 3, "exit status 3", "why\n"},
      {sh("kill -KILL $$"), -1, "signal: killed", "signal: killed"},
      {sh("kill -TERM $$"), -1, "signal: terminated", "signal: terminated"},
      {Command{"tavrel-no-such-program", {}, {}, ""}, 127,
       "exec: \"tavrel-no-such-program\": executable file not found in $PATH",
       "exec: \"tavrel-no-such-program\": executable file not found in $PATH"},
      {Command{"/nonexistent/prog", {}, {}, ""}, 127,
       "start /nonexistent/prog: No such file or directory",
       "start /nonexistent/prog: No such file or directory"},
      {Command{"/bin/true", {}, {}, "/nonexistent-dir"}, 127,
       "chdir /nonexistent-dir: No such file or directory",
       "chdir /nonexistent-dir: No such file or directory"},
  };
  for (const auto& c : cases) {
    RunOutput r = RunCommand(Background(), c.cmd);
    EXPECT_EQ(r.error ? r.error.message() : "", c.error) << c.cmd.program;
    EXPECT_EQ(ExitCodeOf(r.error), c.code) << c.error;
    CommandResult res = CommandResultOf(r.stdOut, r.stdErr, r.error);
    EXPECT_EQ(res.ExitCode, c.code);
    EXPECT_EQ(res.Stderr, c.stderrText) << c.error;
    EXPECT_EQ(res.Stdout, r.stdOut);
  }
  RunOutput killed = RunCommand(Background(), sh("kill -KILL $$"));
  const ExitStatus* st = killed.error.As<ExitStatus>();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->signal, SIGKILL);
  // A start error keeps what standard error said before the error text.
  EXPECT_EQ(CommandResultOf("", " partial\n", Error("boom")).Stderr, "partial\n\nboom");
}

TEST(Process, CollectsLargeOutputsWithInputEnvAndDir) {
  // Both pipes well past their buffers at once, and input larger than a
  // pipe buffer, must not deadlock.
  std::string input(3 << 20, 'x');
  // 3 << 20 is 3145728 bytes, so at 65536 bytes a write the input takes at least 48 of them.
  for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  RunOutput r = RunCommand(Background(), sh("cat; head -c 300000 /dev/zero >&2"), input);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.stdOut, input);
  EXPECT_EQ(r.stdErr.size(), 300000u);

  // Without input the program reads end-of-file at once.
  r = RunCommand(Background(), Command{"cat", {}, {}, ""});
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(r.stdOut, "");

  // A child that never reads its input still finishes.
  r = RunCommand(Background(), sh("exec 0<&-; echo done"), std::string(1 << 20, 'y'));
  // The shell closes its standard input, so writing the 1 MiB breaks off early; that ends the
  // input but is not an error of the run.
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.stdOut, "done\n");

  TempDir d;
  r = RunCommand(Background(), Command{"/usr/bin/env", {}, {"ONLY=1", "B=two words"}, ""});
  // A non-empty env replaces ours entirely, so these two lines are all that is printed.
  EXPECT_EQ(r.stdOut, "ONLY=1\nB=two words\n");
  r = RunCommand(Background(), Command{"pwd", {}, {}, d.path()});
  EXPECT_EQ(r.stdOut, d.path() + "\n");
  // Arguments reach the program untouched: nothing goes through a shell.
  r = RunCommand(Background(), Command{"printf", {"%s|", "a b", "$HOME", "*", "'q'"}, {}, ""});
  // printf repeats its format for each argument, so the bars show where each one ended.
  EXPECT_EQ(r.stdOut, "a b|$HOME|*|'q'|");
}

TEST(Process, DeadlineKillsTheWholeGroupPromptly) {
  TempDir d;
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  ScopedCancel guard(cancel);
  auto start = std::chrono::steady_clock::now();
  // The background sleep stays in the shell's group and holds the output pipe open, and "wait"
  // keeps the shell itself alive until the deadline.
  RunOutput r = RunCommand(ctx, sh("sleep 30 & echo $! > " + d / "bg" + "; echo started; wait"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(ExitCodeOf(r.error), -1);
  EXPECT_EQ(r.stdOut, "started\n");
  auto bg = ReadFile(d / "bg");
  ASSERT_TRUE(bg.ok());
  bool gone = false;
  // The orphaned sleep may take a moment to vanish after the signal, so it gets up to 200 steps of
  // 10 ms.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = processGone(*bg);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the background child of the group survived";

  // A context that ended before the start runs nothing.
  auto [done, cancelDone] = WithCancel(Background());
  cancelDone();
  r = RunCommand(done, sh("echo ran > " + d / "ran"));
  EXPECT_TRUE(r.error.Is(ErrCanceled()));
  EXPECT_FALSE(PathExists(d / "ran"));
}

TEST(Process, CancelReturnsEvenWhenAnEscapedChildHoldsThePipes) {
  TempDir d;
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  ScopedCancel guard(cancel);
  auto start = std::chrono::steady_clock::now();
  RunOutput r =
      RunCommand(ctx, sh("setsid sleep 5 & echo $! > " + d / "escaped" + "; exec sleep 30"));
  // setsid moves the sleep out of the killed group, and it holds the pipes for 5 s. RunCommand
  // stops reading 500 ms after the kill at 100 ms, so about 600 ms are expected; the limit of 3 s
  // stays below the 5.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(r.error.message(), "signal: killed");
  auto pid = ReadFile(d / "escaped");
  // The kill of the group did not reach this sleep, so the test ends it here.
  if (pid.ok()) ::kill(std::stoi(TrimSpace(*pid)), SIGKILL);
}

TEST(Process, StartedChildLogsAndDeliversItsEndOnce) {
  TempDir d;
  const std::string log = d / "child.log";
  ASSERT_TRUE(WriteFileAtomic(log, "earlier\n", 0600).ok());
  auto p = StartProcess(Background(), sh("echo out; echo err >&2; exit 3"), log);
  ASSERT_TRUE(p.ok()) << p.error().message();
  int calls = 0;
  std::string seen;
  // Receiving first means the child has ended, so OnDone below calls its function in this thread
  // before returning, and calls and seen need no lock.
  auto received = p->ReceiveDone(Background());
  p->OnDone([&](const Error& e) {
    ++calls;
    seen = e.message();
  });
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->message(), "exit status 3");
  EXPECT_EQ(p->ReceiveDone(Background())->message(), "");  // closed after one value
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "exit status 3");
  EXPECT_EQ(p->ExitError().message(), "exit status 3");
  // The line written beforehand shows that the log is appended to, and both outputs land in it.
  EXPECT_EQ(ReadFile(log).value(), "earlier\nout\nerr\n");

  // A new log is made with mode 0600; a clean exit delivers nothing.
  mode_t old = ::umask(0);
  // With a umask of 0 the mode checked below comes from the open call and not from the mask.
  auto clean = StartProcess(Background(), sh("echo fine"), d / "new.log");
  ::umask(old);
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->ReceiveDone(Background())->ok());
  struct stat st;
  ASSERT_EQ(::stat((d / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A log that cannot be opened starts nothing.
  auto bad = StartProcess(Background(), sh("echo ran > " + d / "ran"), d / "missing/dir/log");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "open " + d / "missing/dir/log" + ": No such file or directory");
  EXPECT_FALSE(PathExists(d / "ran"));
  EXPECT_FALSE(StartProcess(Background(), Command{"tavrel-no-such-program", {}, {}, ""}, "").ok());
}

TEST(Process, StopAndContextEndTheChild) {
  // SIGTERM is enough for a plain child.
  auto p = StartProcess(Background(), Command{"sleep", {"30"}, {}, ""}, "");
  ASSERT_TRUE(p.ok());
  // The default grace is 5 s of real time, but the child's end cuts it short.
  EXPECT_TRUE(p->Stop(Background()).ok());
  EXPECT_TRUE(p->Ended());
  EXPECT_EQ(p->ExitError().message(), "signal: terminated");
  EXPECT_TRUE(p->Stop(Background()).ok());  // stopping again is fine

  // A child that ignores SIGTERM gets SIGKILL once the grace has passed.
  TempDir d;
  FakeClock clock;
  auto stubborn = StartProcess(
      Background(), sh("trap '' TERM; echo ready; while :; do sleep 1; done"), d / "log");
  ASSERT_TRUE(stubborn.ok());
  // A SIGTERM sent before the trap is set would end the shell, and the step to SIGKILL would go
  // untested.
  ASSERT_TRUE(waitForText(d / "log", "ready"));
  Status stopped;
  std::thread stopper([&] { stopped = stubborn->Stop(Background(), 10s, clock); });
  // Stop has to be asleep on the fake clock before time moves, or the advance would not count
  // towards its grace.
  clock.WaitForSleepers(1);
  EXPECT_FALSE(stubborn->Ended());
  clock.Advance(10s);
  stopper.join();
  EXPECT_TRUE(stopped.ok());
  EXPECT_EQ(stubborn->ExitError().message(), "signal: killed");

  // The end of the start context kills the child.
  auto [ctx, cancel] = WithCancel(Background());
  auto bound = StartProcess(ctx, Command{"sleep", {"30"}, {}, ""}, "");
  ASSERT_TRUE(bound.ok());
  EXPECT_FALSE(bound->Ended());
  cancel();
  // The kill takes effect in the background, so the end is awaited, for at most 5 s.
  auto [waitCtx, waitCancel] = WithTimeout(Background(), 5s);
  ScopedCancel guard(waitCancel);
  EXPECT_TRUE(bound->Wait(waitCtx));
  EXPECT_EQ(bound->ExitError().message(), "signal: killed");
}

}  // namespace
}  // namespace tavrel
