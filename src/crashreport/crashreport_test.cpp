/*
 * Drives the crash-file calls against temporary data folders and judges them by what lies on disk
 * afterwards: names, modes, contents and order. Install is mostly given hooks that only count or
 * refuse, and one test forks a child that installs the real ones and aborts. A fixed crash second
 * lets the expected file names be written out and makes reports compete for the same name. What
 * one call leaves in the folder is the input of the next, so the order of calls within a test
 * matters.
 */
#include "crashreport/crashreport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_support.h"
#include "crashreport/internal.h"
#include "crashreport/test_support.h"
#include "platform/crash_hooks.h"

namespace tavrel::crashreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::SetModTime;

// Hooks that note what they were given (or refuse it) instead of touching
// the test process's signal handlers.
class FakeHooks final : public platform::CrashHooks {
 public:
  // The fstat call shows that Install hands over a descriptor that is still open at this moment. A
  // refused or closed descriptor returns before the count.
  Status SetCrashOutput(int fd) override {
    if (!refuse.empty()) return Error(refuse);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error("not an open file");
    ++calls;
    return OK();
  }
  // Empty means accept; any other text becomes the error message.
  std::string refuse;
  // Counts accepted descriptors only.
  int calls = 0;
};

Time at(int64_t unix) { return Time::FromUnix(unix, 0); }

// 2025-01-02T03:04:05Z.
constexpr int64_t kCrashTime = 1735787045;

// A path that does not exist gives 0, because `st` starts zeroed. The mask keeps the setuid,
// setgid and sticky bits, so a match with 0700 also shows that none of these is set.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Keeps the order of the paths, so comparing with ElementsAre checks the sorting too.
std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(BaseName(p));
  return out;
}

TEST(Install, CleanStartsKeepNothingAndLeaveAnEmptyCrashOutput) {
  testing::TempDir data;
  FakeHooks hooks;
  // The second round starts with the empty "current.txt" of the first, which must not be kept as a
  // crash.
  for (int start = 0; start < 2; ++start) {
    auto pending = Install(data.path(), hooks);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    EXPECT_THAT(*pending, IsEmpty());
  }
  EXPECT_EQ(hooks.calls, 2);
  EXPECT_EQ(modeOf(Dir(data.path())), 0700u);
  std::string current = Dir(data.path()) + "/current.txt";
  EXPECT_EQ(modeOf(current), 0600u);
  EXPECT_EQ(ReadFile(current).value_or("?"), "");
  // The exact list also shows that no empty crash file and no temporary file stayed behind.
  EXPECT_THAT(*ReadDirNames(Dir(data.path())), ElementsAre("current.txt"));
}

TEST(Install, KeepsTheCrashOfTheRunBeforeDatedByItsLastChange) {
  testing::TempDir data;
  FakeHooks hooks;
  ASSERT_TRUE(Install(data.path(), hooks).ok());
  std::string current = Dir(data.path()) + "/current.txt";

  // Two crashed runs whose output changed in the same second.
  for (const char* output : {"fatal error: first\n", "fatal error: second\n"}) {
    ASSERT_TRUE(WriteFileAtomic(current, output, 0600).ok());
    // Set after the write, which would otherwise leave the present time. The quarter second must
    // not reach the file name.
    SetModTime(current, Time::FromUnix(kCrashTime, 250000000));
    auto pending = Install(data.path(), hooks);
    ASSERT_TRUE(pending.ok()) << pending.error().message();
  }
  auto pending = Pending(data.path());
  ASSERT_TRUE(pending.ok());
  // The second crash finds its name taken and gets "-1". In plain byte order "-" comes before ".",
  // which would list the numbered file first; the expected order is the order of keeping.
  EXPECT_THAT(names(*pending),
              ElementsAre("crash-20250102T030405Z.txt", "crash-20250102T030405Z-1.txt"));
  EXPECT_EQ(ReadFile((*pending)[0]).value_or(""), "fatal error: first\n");
  EXPECT_EQ(ReadFile((*pending)[1]).value_or(""), "fatal error: second\n");
  // Were the output still there, the next start would keep the same crash again.
  EXPECT_EQ(ReadFile(current).value_or("?"), "");
  for (const auto& p : *pending) {
    EXPECT_EQ(Source(p), kProcessSource);
    EXPECT_EQ(CrashedAt(p).value_or(Time()), at(kCrashTime));
  }
}

TEST(Install, FailuresNameTheStep) {
  testing::TempDir data;
  FakeHooks hooks;
  hooks.refuse = "no handlers";
  auto refused = Install(data.path(), hooks);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "send crash output to " + Dir(data.path()) + "/current.txt: no handlers");

  // A plain file stands where the data folder should be, so no folder can be made below it.
  ASSERT_TRUE(WriteFileAtomic(data / "blocked", "", 0600).ok());
  auto noFolder = Install(data / "blocked", hooks);
  ASSERT_FALSE(noFolder.ok());
  // The message goes on with the system's own error text, so only its beginning is compared.
  EXPECT_THAT(noFolder.error().message(),
              HasSubstr("create the crash folder " + data / "blocked/crashes: "));
}

// The whole road with the real hooks: a run that dies leaves its fatal
// error in "current.txt", and the next start keeps it as a crash file.
TEST(Install, ACrashedRunBecomesACrashFileAtTheNextStart) {
  testing::TempDir data;
  // File times come from a coarser clock; allow for it.
  Time before = Time::Now().Add(-std::chrono::seconds(1)).Truncate(std::chrono::seconds(1));
  // The real hooks are installed in the child, which leaves the signal handlers of the test
  // process as they were.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Keeps the child's dying output out of the test log.
    int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet < 0 || ::dup2(quiet, STDERR_FILENO) < 0) ::_exit(91);
    if (!Install(data.path()).ok()) ::_exit(90);
    std::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Codes 90 and 91 mean the child failed before its abort. Death by a signal or a lower exit code
  // both pass, as the test does not fix how the hooks end the process.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 90);

  // Keeping the old output needs only the file on disk, so this start can do without the real
  // hooks.
  FakeHooks hooks;
  auto pending = Install(data.path(), hooks);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_THAT(ReadFile(pending->front()).value_or(""), HasSubstr("SIGABRT"));
  EXPECT_EQ(Source(pending->front()), kProcessSource);
  auto crashed = CrashedAt(pending->front());
  ASSERT_TRUE(crashed.ok());
  // The name holds whole seconds: a crash at 10.9 s reads back as 10, while a start at 10.9 s
  // gives a `before` of 9.
  EXPECT_GE(*crashed, before);
  EXPECT_LE(*crashed, Time::Now());
}

TEST(Record, NamesBySourceAndCountsTakenNames) {
  testing::TempDir data;
  auto first = Record(data.path(), kWindowSource, "the page broke", at(kCrashTime));
  auto second = Record(data.path(), kWindowSource, "the page broke again", at(kCrashTime));
  auto other = Record(data.path(), kDataLossSource, "unsaved work was lost", at(kCrashTime));
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_EQ(BaseName(*first), "crash-20250102T030405Z-window.txt");
  // The number follows the source and counts per full name, so the data-loss report of the same
  // second needs none.
  EXPECT_EQ(BaseName(*second), "crash-20250102T030405Z-window-1.txt");
  EXPECT_EQ(BaseName(*other), "crash-20250102T030405Z-data_loss.txt");
  EXPECT_EQ(ReadFile(*second).value_or(""), "the page broke again");
  EXPECT_EQ(modeOf(*first), 0600u);
  EXPECT_EQ(modeOf(Dir(data.path())), 0700u);
  // Nothing but the reports is left behind.
  EXPECT_EQ(ReadDirNames(Dir(data.path()))->size(), 3u);
}

TEST(Record, CutsALongTextAfterItsFirst64KiB) {
  testing::TempDir data;
  std::string text(70000, 'x');
  // Different bytes on both sides of the limit show a cut that is off by one: index 65535 is the
  // last kept, 65536 the first dropped.
  text[kMaxReportBytes - 1] = 'a';
  text[kMaxReportBytes] = 'b';
  auto path = Record(data.path(), kWindowSource, text, at(kCrashTime));
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(ReadFile(*path).value_or(""), text.substr(0, kMaxReportBytes));
}

TEST(Record, ReportsWrittenAtOnceAllKeepTheirOwnFile) {
  testing::TempDir data;
  std::vector<pid_t> children;
  // Separate processes share no memory, so names can be kept apart only through the folder itself.
  // Same source and same second make all eight want one name.
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string text = "report " + std::to_string(i);
      ::_exit(Record(data.path(), kWindowSource, text, at(kCrashTime)).ok() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto pending = Pending(data.path());
  ASSERT_TRUE(pending.ok());
  std::vector<std::string> texts;
  for (const auto& p : *pending) texts.push_back(ReadFile(p).value_or(""));
  // Which child gets which number is open, so the texts are sorted first. Eight different texts
  // prove that no report replaced another.
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("report 0", "report 1", "report 2", "report 3", "report 4",
                                 "report 5", "report 6", "report 7"));
}

TEST(CrashFileNames, SourceAndCrashTime) {
  struct Case {
    std::string path, source;
    bool dated;
  } cases[] = {
      {"/d/crashes/crash-20250102T030405Z.txt", "process", true},
      {"/d/crashes/crash-20250102T030405Z-2.txt", "process", true},
      {"/d/crashes/crash-20250102T030405Z-data_loss.txt", "data_loss", true},
      {"/d/crashes/crash-20250102T030405Z-native-3.txt", "native", true},
      {"crash-20250102T030405Z-window.txt", "window", true},
      {"/d/crashes/crash-2025-01-02.txt", "process", false},
      {"/d/crashes/crash-20251302T030405Z-window.txt", "window", false},
      {"/d/crashes/crash-.txt", "process", false},
      {"/d/crashes/other.txt", "process", false},
  };
  // Source and time are read independently: the name with month 13 still gives "window" although
  // its time cannot be read. A trailing number is no source, so "-native-3" gives "native" and
  // "-2" alone gives "process".
  for (const Case& c : cases) {
    EXPECT_EQ(Source(c.path), c.source) << c.path;
    auto t = CrashedAt(c.path);
    EXPECT_EQ(t.ok(), c.dated) << c.path;
    if (c.dated) {
      EXPECT_EQ(*t, at(kCrashTime)) << c.path;
    } else {
      EXPECT_THAT(t.error().message(), HasSubstr("read the crash time in " + c.path + ": "));
    }
  }
  // The fraction is cut, not rounded: 5.999999999 seconds stay 05.
  EXPECT_EQ(internal::FileStamp(Time::FromUnix(kCrashTime, 999999999)), "20250102T030405Z");
}

TEST(Pending, ListsOnlyCrashFilesInTheirTimesOrder) {
  testing::TempDir data;
  // The "?" would turn an error into a list that is not empty, so this passes only when a folder
  // that does not exist counts as having no reports.
  EXPECT_THAT(Pending(data.path()).value_or({"?"}), IsEmpty());

  std::string dir = Dir(data.path());
  // The name fits the pattern, but a folder must not be listed.
  ASSERT_TRUE(MakeDirs(dir + "/crash-20250101T000000Z-folder.txt", 0700).ok());
  for (const char* name :
       {"crash-20250102T030405Z-window.txt", "crash-20250102T030405Z-native.txt",
        "crash-20250102T030405Z-1.txt", "crash-20250102T030405Z.txt",
        "crash-20240102T030405Z-window.txt", "current.txt", "native-checked-at",
        ".crash-20250102T030405Z-window.0123.tmp", "crash-20250102T030405Z.log"}) {
    ASSERT_TRUE(WriteFileAtomic(dir + "/" + name, "x", 0600).ok());
  }
  auto pending = Pending(data.path());
  ASSERT_TRUE(pending.ok());
  // Within one second the file without a source comes first, then its numbered follower, then the
  // sources by name.
  EXPECT_THAT(names(*pending),
              ElementsAre("crash-20240102T030405Z-window.txt", "crash-20250102T030405Z.txt",
                          "crash-20250102T030405Z-1.txt", "crash-20250102T030405Z-native.txt",
                          "crash-20250102T030405Z-window.txt"));
  EXPECT_EQ((*pending)[0], dir + "/crash-20240102T030405Z-window.txt");

  // A plain file in place of the data folder is an error, unlike a folder that does not exist.
  ASSERT_TRUE(WriteFileAtomic(data / "file", "", 0600).ok());
  auto broken = Pending(data / "file");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(),
              HasSubstr("list the crash folder " + data / "file/crashes: "));
}

TEST(Discard, DeletesReportsAndTheMarkerButNotTheCrashOutput) {
  testing::TempDir data;
  EXPECT_TRUE(DiscardAll(data.path()).ok());  // no folder at all

  FakeHooks hooks;
  ASSERT_TRUE(Install(data.path(), hooks).ok());
  std::string dir = Dir(data.path());
  EXPECT_TRUE(DiscardAll(data.path()).ok());  // nothing waiting

  auto a = Record(data.path(), kWindowSource, "a", at(kCrashTime));
  auto b = Record(data.path(), kNativeSource, "b", at(kCrashTime));
  ASSERT_TRUE(a.ok() && b.ok());
  // Written by hand, as no collection runs here. Once it is gone, the next CollectNative counts as
  // the first and only notes the time.
  ASSERT_TRUE(WriteFileAtomic(dir + "/native-checked-at", "2025-01-02T03:04:05Z\n", 0600).ok());

  EXPECT_TRUE(Discard(*a).ok());
  EXPECT_TRUE(Discard(*a).ok());  // already gone
  EXPECT_FALSE(PathExists(*a));

  EXPECT_TRUE(DiscardAll(data.path()).ok());
  EXPECT_THAT(*ReadDirNames(dir), ElementsAre("current.txt"));

  // A folder is no crash file: the sweep passes it by, and deleting it by
  // name fails with its name.
  ASSERT_TRUE(MakeDirs(dir + "/crash-x.txt", 0700).ok());
  EXPECT_TRUE(DiscardAll(data.path()).ok());
  Status cannot = Discard(dir + "/crash-x.txt");
  ASSERT_FALSE(cannot.ok());
  EXPECT_THAT(cannot.error().message(),
              HasSubstr("delete the crash report " + dir + "/crash-x.txt: "));
}

}  // namespace
}  // namespace tavrel::crashreport
