#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrel {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrel-fs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> names(const std::string& dir) { return ReadDirNames(dir).value(); }

TEST(AtomicWrite, ReplacesWholeWithModeAndLeavesNoTemporary) {
  TempDir d;
  const std::string target = d.path() + "/record.json";
  mode_t old = ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644).ok());
  ASSERT_TRUE(WriteFileAtomic(target, "new bytes", 0600).ok());
  ::umask(old);
  EXPECT_EQ(ReadFile(target).value(), "new bytes");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"record.json"});
  ASSERT_TRUE(WriteFileAtomic(target, "", 0600).ok());
  EXPECT_EQ(ReadFile(target).value(), "");
}

TEST(AtomicWrite, FailuresNameTheStepAndTouchNothing) {
  TempDir d;
  Status s = WriteFileAtomic(d.path() + "/missing/x.json", "x", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("create a temporary file for " + d.path() + "/missing/x.json: ", 0), 0u);
  EXPECT_FALSE(PathExists(d.path() + "/missing"));

  // A folder in the target's place: the rename fails, the folder stays,
  // the temporary file goes.
  const std::string target = d.path() + "/taken";
  ASSERT_TRUE(MakeDirs(target + "/inner", 0700).ok());
  s = WriteFileAtomic(target, "x", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("replace " + target + ": ", 0), 0u);
  EXPECT_TRUE(IsDirectory(target + "/inner"));
  EXPECT_EQ(names(d.path()), std::vector<std::string>{"taken"});
}

TEST(Walk, ByteOrderFoldersFirstLinksNotFollowed) {
  TempDir d;
  ASSERT_TRUE(MakeDirs(d.path() + "/b/inner", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(d.path() + "/B.txt", "x", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(d.path() + "/b/inner/f", "x", 0600).ok());
  ASSERT_EQ(::symlink("/etc", (d.path() + "/link").c_str()), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(WalkTree(d.path(), [&](const WalkEntry& e) {
                seen.push_back(e.rel + (e.type == FileType::Symlink ? "@" : ""));
                return OK();
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"B.txt", "b", "b/inner", "b/inner/f", "link@"}));

  seen.clear();
  ASSERT_TRUE(WalkTree(d.path(), [&](const WalkEntry& e) -> Status {
                seen.push_back(e.rel);
                if (e.rel == "b") return ErrSkipDir();
                return OK();
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"B.txt", "b", "link"}));
  EXPECT_FALSE(WalkTree(d.path() + "/nope", [](const WalkEntry&) { return OK(); }).ok());
}

}  // namespace
}  // namespace tavrel
