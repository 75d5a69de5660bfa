/*
 * Checks owner-only file handling on real files in a temporary directory. The fixture's tests lay
 * down files with a plain atomic write, call the function under test, then read back content, mode
 * or directory listing. The descriptor test touches no file and compares text alone.
 */
#include "runtime/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel::runtime {
namespace {

class PrivateFilesTest : public ::testing::Test {
 protected:
  mode_t modeOf(const std::string& p) {
    // lstat describes a link itself, so the mode never comes from a file behind one.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // Drops the file type bits, so that a regular file compares equal to plain 0600.
    return st.st_mode & 07777;
  }
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST(PrivateFileDescriptor, NamesTheUserSystemAndAdministrators) {
  EXPECT_EQ(privateFileSecurityDescriptor("S-1-5-21-1-2-3-1001"),
            "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST_F(PrivateFilesTest, WriteReplacesWholeWithOwnerOnlyMode) {
  std::string p = JoinPath(dir_, "auth.json");
  // Starting at 0644 shows that the replaced file's mode is not carried over.
  ASSERT_TRUE(WriteFileAtomic(p, "old", 0644).ok());
  ASSERT_TRUE(writePrivateFile(p, "{\"auths\":{}}").ok());
  EXPECT_EQ(*ReadFile(p), "{\"auths\":{}}");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(*ReadDirNames(dir_), std::vector<std::string>{"auth.json"});  // no temporary left
}

TEST_F(PrivateFilesTest, SecureNarrowsTheModeAndRefusesLinks) {
  std::string key = JoinPath(dir_, "machine-key");
  ASSERT_TRUE(WriteFileAtomic(key, "secret", 0644).ok());
  ASSERT_TRUE(securePrivateFile(key).ok());
  EXPECT_EQ(modeOf(key), 0600u);

  std::string link = JoinPath(dir_, "link");
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  EXPECT_FALSE(securePrivateFile(link).ok());
  EXPECT_FALSE(securePrivateFile(JoinPath(dir_, "missing")).ok());
}

TEST_F(PrivateFilesTest, ReplaceMovesTheFinishedFile) {
  std::string tmp = JoinPath(dir_, ".cfg.tmp");
  std::string target = JoinPath(dir_, "cfg");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(tmp, "new", 0600).ok());
  ASSERT_TRUE(replacePrivateFile(tmp, target).ok());
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_FALSE(PathExists(tmp));
  // The source is gone now: the move must fail and leave the target's content alone.
  EXPECT_FALSE(replacePrivateFile(tmp, target).ok());
  EXPECT_EQ(*ReadFile(target), "new");
}

}  // namespace
}  // namespace tavrel::runtime
