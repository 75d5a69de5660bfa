/*
 * Forks a child for each failure, lets it die with the hooks installed, and then reads in the
 * parent what the child left behind. The hooks belong to the whole process, so they are installed
 * only in children and the test runner keeps its own signal handling. A child reports trouble in
 * its own setup through an exit code from 90 up, which the parent tells apart from a crash by the
 * wait status.
 */
#include "platform/crash_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel::platform {
namespace {

// An exception leaving this call ends the process, as it would in the
// program; the test framework's own catch is never reached.
void runNoexcept(const std::function<void()>& f) noexcept { f(); }

// Runs `crash` in a child process whose crash output is `outputPath` and
// whose standard error is `stderrPath`; returns the child's wait status.
int crashInChild(const std::string& outputPath, const std::string& stderrPath,
                 const std::function<void()>& crash) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit, unlike exit, runs no exit handlers and flushes no buffers the child copied from the
    // test runner.
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) ::_exit(90);
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(91);
    if (!HostCrashHooks().SetCrashOutput(fd).ok()) ::_exit(92);
    ::close(fd);  // the hooks keep their own handle
    // A function that returns falls through to exit code 0, which the quiet run expects and the
    // crash cases refuse.
    runNoexcept(crash);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Volatile, so the compiler must read it on each call and cannot assume the recursion never ends.
volatile int gNeverReached = -1;
// Each frame holds at least the 512 bytes of pad, so a stack of 8 MiB is used up within 16384
// calls, long before depth could wrap round to -1. The addition after the inner call keeps it from
// becoming a loop that needs no stack.
int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == gNeverReached) return 0;
  return recurse(depth + 1) + pad[0];
}

TEST(CrashHooks, FatalFailuresReachTheCrashOutputAndStandardError) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string want;
  } cases[] = {
      {"bad write", [] { *reinterpret_cast<volatile int*>(uintptr_t{16}) = 1; }, "SIGSEGV"},
      {"raised signal", [] { ::raise(SIGBUS); }, "SIGBUS"},
      {"abort", [] { std::abort(); }, "SIGABRT"},
      {"uncaught exception", [] { throw std::runtime_error("the window's state is broken"); },
       "terminate called after throwing an instance of 'std::runtime_error'\n"
       "  what():  the window's state is broken"},
      {"stack overflow", [] { (void)recurse(0); }, "SIGSEGV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    int status = crashInChild(dir / "current.txt", dir / "stderr.txt", c.crash);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 90) << WEXITSTATUS(status);

    auto output = ReadFile(dir / "current.txt");
    ASSERT_TRUE(output.ok());
    EXPECT_NE(output->find(c.want), std::string::npos) << *output;
    EXPECT_NE(output->find("stack of thread"), std::string::npos) << *output;
    auto err = ReadFile(dir / "stderr.txt");
    ASSERT_TRUE(err.ok());
    EXPECT_NE(err->find(c.want), std::string::npos) << *err;
  }
}

TEST(CrashHooks, QuietRunLeavesTheOutputEmptyAndLaterFileReplacesEarlier) {
  testing::TempDir dir;
  int status = crashInChild(dir / "first.txt", dir / "stderr.txt", [&] {
    int second = ::open((dir / "second.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (second < 0 || !HostCrashHooks().SetCrashOutput(second).ok()) ::_exit(93);
    ::close(second);
    std::abort();
  });
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
  // The "?" makes an unreadable file differ from an empty one.
  EXPECT_EQ(ReadFile(dir / "first.txt").value_or("?"), "");
  EXPECT_NE(ReadFile(dir / "second.txt").value_or("").find("SIGABRT"), std::string::npos);

  status = crashInChild(dir / "quiet.txt", dir / "stderr.txt", [] {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(dir / "quiet.txt").value_or("?"), "");
}

TEST(CrashHooks, RefusesAClosedFile) {
  testing::TempDir dir;
  int fd = ::open((dir / "x").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  pid_t pid = ::fork();
  // The number was closed before the fork, so the child has no open file under it. The exit code
  // is turned round: 0 means the hooks refused it.
  if (pid == 0) ::_exit(HostCrashHooks().SetCrashOutput(fd).ok() ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tavrel::platform
