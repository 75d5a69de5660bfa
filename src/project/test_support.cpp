#include "project/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/fs.h"

namespace tavrel::project::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tavrel-project-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  path = made ? made : "";
}

TempDir::~TempDir() { (void)RemoveAll(path); }

ManualClock::ManualClock(Time start) : unix_(std::make_shared<std::atomic<int64_t>>(start.Unix())) {}

Store::ClockFunc ManualClock::Func() const {
  auto t = unix_;
  return [t] { return Time::FromUnix(t->load(), 0); };
}

Time ManualClock::Now() const { return Time::FromUnix(unix_->load(), 0); }

void ManualClock::Advance(int64_t seconds) { unix_->fetch_add(seconds); }

void WriteText(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MakeDirs(DirName(path), 0700).ok()) << path;
  ASSERT_TRUE(WriteFileAtomic(path, data, 0600).ok()) << path;
}

std::string ReadText(const std::string& path) {
  auto text = ReadFile(path);
  return text.ok() ? *text : "<unreadable: " + text.error().message() + ">";
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tavrel::project::testing
