#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "base/test_support.h"
#include "crashreport/crashreport.h"

namespace tavrel::crashreport {
namespace {

RunOutput probe(const std::string& dataDir, const std::string& mode) {
  Command c;
  c.program = TAVREL_CRASH_PROBE;
  c.args = {dataDir, mode};
  // Under the address sanitizer, only the program's own stacks count: the
  // sanitizer's per-thread signal stack would hide a thread without one.
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) c.env.emplace_back(*e);
  }
  c.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "use_sigaltstack=0");
  return RunCommand(Background(), c);
}

TEST(ThreadCrash, AStackOverflowOnAStartedThreadLeavesACrashFile) {
  testing::TempDir dir;
  RunOutput crashed = probe(dir.path(), "overflow");
  ASSERT_TRUE(crashed.error);  // it died
  const ExitStatus* status = crashed.error.As<ExitStatus>();
  ASSERT_NE(status, nullptr) << crashed.error.message();
  EXPECT_EQ(status->signal, SIGSEGV) << crashed.stdErr;

  // The next start keeps the crash output as a crash file.
  RunOutput next = probe(dir.path(), "pending");
  ASSERT_FALSE(next.error) << next.error.message() << next.stdErr;
  auto pending = Pending(dir.path());
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u) << next.stdOut;
  std::string text = ReadFile((*pending)[0]).value_or("");
  EXPECT_NE(text.find("fatal error: signal SIGSEGV"), std::string::npos) << text;
  EXPECT_NE(text.find("stack of thread"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrel::crashreport
