/*
 * Exercises the log file through Open, Install, Write and Close in a real folder under /tmp, and
 * judges the outcome from disk by size, mode and content. Tests of rotation lay out tavrel.log and
 * its numbered older files before Open, then write just enough to push the file over kMaxLogBytes.
 * SetOpenForTesting and SetLogWriter change state shared by the whole process, so the tests that
 * use them also put it back.
 */
#include "applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/log.h"

namespace tavrel::applog {
namespace {

// Declared first in the tests, so it is destroyed last: the folder goes only after the log opened
// in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavrel-applog-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)RemoveAll(path); }
};

int64_t sizeOf(const std::string& p) {
  struct stat st;
  // -1 is no real size, so a missing file cannot pass for an empty one.
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

mode_t modeOf(const std::string& p) {
  struct stat st;
  // The mask drops the file type bits, so the result compares directly with 0700 or 0600.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(AppLog, OpenMakesPrivateFolderAndFile) {
  TempDir d;
  auto f = Open(d.path + "/data/logs");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(modeOf(d.path + "/data/logs"), 0700u);
  EXPECT_EQ(modeOf(d.path + "/data/logs/tavrel.log"), 0600u);
  ASSERT_TRUE((*f)->Write("hello\n").ok());
  EXPECT_EQ(ReadFile(d.path + "/data/logs/tavrel.log").value(), "hello\n");
}

TEST(AppLog, RotatesKeepingTwoOlderFiles) {
  TempDir d;
  const std::string cur = d.path + "/tavrel.log";
  // The 1000 bytes written below would make 5243000, which must lie past the limit for this test
  // to rotate.
  ASSERT_TRUE(WriteFileAtomic(cur, std::string(5242000, 'a'), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(cur + ".1", "previous one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(cur + ".2", "lost", 0600).ok());
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write(std::string(1000, 'b')).ok());
  EXPECT_EQ(sizeOf(cur), 1000);
  EXPECT_EQ(sizeOf(cur + ".1"), 5242000);
  // The older file has to move to .2 before the current one takes .1, or "previous one" would be
  // overwritten.
  EXPECT_EQ(ReadFile(cur + ".2").value(), "previous one");
}

TEST(AppLog, OversizedFirstWriteIsWholeThenNextRotates) {
  TempDir d;
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  // An empty file has nothing to rotate, so a write 10 bytes over the limit stays in one piece;
  // the next single byte rotates it.
  const std::string big(kMaxLogBytes + 10, 'x');
  ASSERT_TRUE((*f)->Write(big).ok());
  EXPECT_EQ(sizeOf(d.path + "/tavrel.log"), kMaxLogBytes + 10);
  ASSERT_TRUE((*f)->Write("y").ok());
  EXPECT_EQ(sizeOf(d.path + "/tavrel.log"), 1);
  EXPECT_EQ(sizeOf(d.path + "/tavrel.log.1"), kMaxLogBytes + 10);
}

TEST(AppLog, ExistingLargeFileRotatesOnFirstLine) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d.path + "/tavrel.log", std::string(6000000, 'a'), 0600).ok());
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("line\n").ok());
  EXPECT_EQ(sizeOf(d.path + "/tavrel.log.1"), 6000000);
  EXPECT_EQ(ReadFile(d.path + "/tavrel.log").value(), "line\n");
}

TEST(AppLog, FailedRotationPausesTheFileAndRetriesLater) {
  TempDir d;
  const std::string cur = d.path + "/tavrel.log";
  ASSERT_TRUE(WriteFileAtomic(cur, std::string(kMaxLogBytes, 'a'), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(cur + ".1", "previous", 0600).ok());
  // A folder where tavrel.log.2 must go makes the first rename fail.
  ASSERT_TRUE(MakeDirs(cur + ".2/blocker", 0700).ok());
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  auto w = (*f)->Write("lost line\n");
  ASSERT_FALSE(w.ok());
  // rfind with position 0 matches only at the start, which leaves the system's reason after the
  // colon open.
  EXPECT_EQ(w.error().message().rfind("rotate " + cur + ".1: ", 0), 0u) << w.error().message();
  EXPECT_FALSE((*f)->Write("still paused\n").ok());
  ASSERT_TRUE(RemoveAll(cur + ".2").ok());
  // The same log object recovers without a new Open, and the two refused lines are not written
  // later.
  ASSERT_TRUE((*f)->Write("back\n").ok());
  EXPECT_EQ(ReadFile(cur).value(), "back\n");
  EXPECT_EQ(ReadFile(cur + ".2").value(), "previous");
  EXPECT_EQ(sizeOf(cur + ".1"), kMaxLogBytes);
}

// When the file cannot be opened again after its rotation, the writes that
// follow retry the open and never rotate the history away.
TEST(AppLog, FailedReopenAfterRotationKeepsTheHistory) {
  TempDir d;
  const std::string cur = d.path + "/tavrel.log";
  ASSERT_TRUE(WriteFileAtomic(cur, std::string(kMaxLogBytes, 'a'), 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(cur + ".1", "previous", 0600).ok());
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  // Set up after Open, so only reopening is refused. Three refusals for three failing writes also
  // pin one open attempt per write.
  int refusals = 3;
  SetOpenForTesting([&](const std::string& path, int flags, mode_t mode) {
    if (refusals > 0) {
      --refusals;
      errno = EMFILE;
      return -1;
    }
    return ::open(path.c_str(), flags, mode);
  });
  EXPECT_FALSE((*f)->Write("first\n").ok());
  EXPECT_FALSE((*f)->Write("second\n").ok());
  EXPECT_FALSE((*f)->Write("third\n").ok());
  ASSERT_TRUE((*f)->Write("back\n").ok());
  // The hook holds refusals by reference, so it is removed while that variable still exists.
  SetOpenForTesting(nullptr);
  EXPECT_EQ(ReadFile(cur).value(), "back\n");
  EXPECT_EQ(sizeOf(cur + ".1"), kMaxLogBytes);
  EXPECT_EQ(ReadFile(cur + ".2").value(), "previous");
}

TEST(AppLog, ClosedLogRefusesWritesAndClosesTwice) {
  TempDir d;
  auto f = Open(d.path);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Close().ok());
  auto w = (*f)->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "write to " + d.path + "/tavrel.log: the log is closed");
  EXPECT_TRUE((*f)->Close().ok());
}

TEST(AppLog, InstallFeedsTheProcessLogger) {
  TempDir d;
  // Keeps the process's earlier writer so that it can be given back below.
  LogWriter before = SetLogWriter(nullptr);
  auto f = Install(d.path);
  ASSERT_TRUE(f.ok());
  Logf("Tavrel started {}", 1);
  ASSERT_TRUE((*f)->Close().ok());
  SetLogWriter(std::move(before));
  std::string text = ReadFile(d.path + "/logs/tavrel.log").value();
  // Skips the 20 characters that stand before the message on the line.
  EXPECT_EQ(text.substr(20), "Tavrel started 1\n");
}

TEST(AppLog, OpenFailsOnAFileInTheFolderPlace) {
  TempDir d;
  ASSERT_TRUE(WriteFileAtomic(d.path + "/logs", "file", 0600).ok());
  auto f = Open(d.path + "/logs");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message().rfind("create the log folder " + d.path + "/logs: ", 0), 0u);
}

}  // namespace
}  // namespace tavrel::applog
