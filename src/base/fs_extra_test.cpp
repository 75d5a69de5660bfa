/*
 * Runs the link-refusing openers, the writers, the tree walk and the free space query against real
 * temporary folders. The BeneathTree fixture lays out a root holding one link to a folder and one
 * to a file, both leading into a second folder; its tests send calls at those links, then look at
 * the result and at what the second folder holds. The remaining tests make a folder of their own
 * and need no links.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/test_support.h"

namespace tavrel {
namespace {

using testing::TempDir;

// root/ a/ b/ f.txt, root/link-dir -> outside, root/a/link-file -> outside/secret
class BeneathTree : public ::testing::Test {
 protected:
  // The folders come first because WriteFileAtomic makes none. The two files hold different texts,
  // so what a read returns tells which side of a link it reached.
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(root / "a/b", 0755).ok());
    ASSERT_TRUE(MakeDirs(outside.path(), 0755).ok());
    ASSERT_TRUE(WriteFileAtomic(root / "a/b/f.txt", "inside", 0644).ok());
    ASSERT_TRUE(WriteFileAtomic(outside / "secret", "outside", 0644).ok());
    ASSERT_EQ(::symlink(outside.path().c_str(), (root / "link-dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "secret").c_str(), (root / "a/link-file").c_str()), 0);
  }
  // gtest builds a new fixture for each test, so the link that one test replaces with a file is a
  // link again in the walk test.
  TempDir root, outside;
};

// One read of at most 64 bytes from the descriptor's current offset, enough for the short texts
// written here. End of file and a failed read both give an empty string.
std::string readFd(int fd) {
  std::string out(64, '\0');
  ssize_t n = ::read(fd, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST_F(BeneathTree, OpenNoFollowRefusesALinkAtTheEnd) {
  auto ok = OpenNoFollow(root / "a/b/f.txt", O_RDONLY);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(readFd(ok->get()), "inside");
  auto link = OpenNoFollow(root / "a/link-file", O_RDONLY);
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().Is(ErrIsLink()));
  EXPECT_FALSE(OpenNoFollow(root / "missing", O_RDONLY).error().Is(ErrIsLink()));
}

TEST_F(BeneathTree, OpenBeneathRefusesLinksAndEscapesAtEveryStep) {
  auto ok = OpenBeneath(root.path(), "a/./b//f.txt", O_RDONLY);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(readFd(ok->get()), "inside");
  EXPECT_TRUE(OpenBeneath(root.path(), ".", O_RDONLY | O_DIRECTORY).ok());

  // The link stands in each position in turn: on the way, last after a real folder, and as the
  // whole path.
  for (const char* rel : {"link-dir/secret", "a/link-file", "link-dir"}) {
    auto r = OpenBeneath(root.path(), rel, O_RDONLY);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_TRUE(r.error().Is(ErrIsLink())) << rel << ": " << r.error().message();
  }
  // "a/.." would lead back to the root itself, yet it fails: a ".." element is refused wherever it
  // leads.
  for (const char* rel : {"../x", "a/../../x", "a/..", "/etc/passwd", ""}) {
    auto r = OpenBeneath(root.path(), rel, O_RDONLY);
    EXPECT_FALSE(r.ok()) << rel;
  }
  // The system would open "a/b/f.txt", the part before the NUL.
  auto nul = OpenBeneath(root.path(), std::string("a/b/f.txt\0.pdf", 14), O_RDONLY);
  // The length 14 is 9 bytes of name, the NUL and 4 bytes of ".pdf". Without it the string would
  // end at the NUL and the existing file would open.
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.error().message().find("the path holds a NUL"), std::string::npos) << nul.error().message();
  // Creating through a link is refused too, and nothing appears outside.
  auto create = OpenBeneath(root.path(), "link-dir/new", O_WRONLY | O_CREAT, 0600);
  EXPECT_FALSE(create.ok());
  EXPECT_FALSE(PathExists(outside / "new"));
}

TEST_F(BeneathTree, MakeDirsBeneathMakesFoldersButNotThroughLinks) {
  auto made = MakeDirsBeneath(root.path(), "a/new/deeper", 0700);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(IsDirectory(root / "a/new/deeper"));
  EXPECT_TRUE(MakeDirsBeneath(root.path(), "a/new/deeper", 0700).ok());  // again: fine

  auto r = MakeDirsBeneath(root.path(), "link-dir/x/y", 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrIsLink()));
  EXPECT_FALSE(PathExists(outside / "x"));
  EXPECT_FALSE(MakeDirsBeneath(root.path(), "a/b/f.txt/x", 0755).ok());  // a file on the way
}

TEST_F(BeneathTree, WriteFileAtomicBeneathNeverWritesThroughALink) {
  auto fill = [](int fd) -> Status { return WriteAll(fd, "new") ? OK() : ErrnoError(); };
  ASSERT_TRUE(WriteFileAtomicBeneath(root.path(), "a/made/new.txt", 0640, 0755, fill).ok());
  EXPECT_EQ(ReadFile(root / "a/made/new.txt").value_or(""), "new");
  EXPECT_EQ(Lstat(root / "a/made/new.txt")->st_mode & 0777, 0640u);

  Status through = WriteFileAtomicBeneath(root.path(), "link-dir/evil.txt", 0644, 0755, fill);
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(through.error().Is(ErrIsLink()));
  EXPECT_FALSE(PathExists(outside / "evil.txt"));
  // A link at the name itself is replaced, and what it pointed at stays.
  ASSERT_TRUE(WriteFileAtomicBeneath(root.path(), "a/link-file", 0644, 0755, fill).ok());
  // Lstat describes a link itself, so a regular file type here shows that the link is gone and was
  // not written through.
  EXPECT_EQ(Lstat(root / "a/link-file")->st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
  EXPECT_EQ(ReadFile(outside / "secret").value_or(""), "outside");
  EXPECT_FALSE(WriteFileAtomicBeneath(root.path(), "../x", 0644, 0755, fill).ok());
}

TEST_F(BeneathTree, WalkReportsLinksWithoutFollowingThem) {
  std::vector<std::pair<std::string, FileType>> seen;
  ASSERT_TRUE(WalkTree(root.path(), [&](const WalkEntry& e) {
                seen.emplace_back(e.rel, e.type);
                return OK();
              }).ok());
  const std::vector<std::pair<std::string, FileType>> want = {
      {"a", FileType::Directory},         {"a/b", FileType::Directory},
      {"a/b/f.txt", FileType::Regular},   {"a/link-file", FileType::Symlink},
      {"link-dir", FileType::Symlink},
  };
  EXPECT_EQ(seen, want);  // "secret" behind the link is never reached

  seen.clear();
  ASSERT_TRUE(WalkTree(root.path(), [&](const WalkEntry& e) -> Status {
                seen.emplace_back(e.rel, e.type);
                return e.rel == "a" ? Status(ErrSkipDir()) : OK();
              }).ok());
  // Skipping "a" drops the three entries below it, and the walk goes on to the next name: 5 - 3 =
  // 2.
  EXPECT_EQ(seen.size(), 2u);  // "a" and "link-dir"
}

TEST(WriteFileAtomicFrom, StreamsThroughANamedTemporaryAndKeepsTheOldFileOnFailure) {
  TempDir dir;
  const std::string target = dir / "doc.txt";
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0644).ok());
  AtomicWriteOptions opts;
  opts.tempInfix = ".tavrel-sync-";
  opts.tempSuffix = "";
  opts.mtime = Time::FromUnix(1767225600, 250);

  std::vector<std::string> during;
  Status failed = WriteFileAtomicFrom(target, 0600, [&](int fd) -> Status {
    // EXPECT rather than ASSERT, since a failed ASSERT returns without a value and this lambda
    // must return a Status.
    EXPECT_TRUE(WriteAll(fd, "half"));
    during = *ReadDirNames(dir.path());
    return Error("the source went away");
  }, opts);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("the source went away"), std::string::npos);
  // The target and its temporary file. Names come in byte order and "." (0x2E) sorts before "d"
  // (0x64), so the temporary file is first.
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0].rfind(".doc.txt.tavrel-sync-", 0), 0u) << during[0];
  EXPECT_EQ(*ReadFile(target), "old");
  EXPECT_EQ(*ReadDirNames(dir.path()), std::vector<std::string>{"doc.txt"});

  ASSERT_TRUE(WriteFileAtomicFrom(target, 0600, [](int fd) -> Status {
    return WriteAll(fd, "new") ? OK() : ErrnoError();
  }, opts).ok());
  struct stat st;  // before reading it, which may move its access time
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1767225600);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250);
  EXPECT_EQ(st.st_atim.tv_sec, 1767225600);
}

TEST(FreeDiskSpace, UsesTheNearestExistingFolder) {
  TempDir d;
  auto here = FreeDiskSpace(d.path());
  ASSERT_TRUE(here.ok()) << here.error().message();
  EXPECT_GT(*here, 0u);
  auto below = FreeDiskSpace(d / "not/yet/made");
  ASSERT_TRUE(below.ok()) << below.error().message();
  EXPECT_GT(*below, 0u);
  ASSERT_TRUE(WriteFileAtomic(d / "file", "x", 0600).ok());
  // Here the parent is a regular file, so looking up the path gives ENOTDIR rather than ENOENT;
  // the climb has to go on past both.
  EXPECT_TRUE(FreeDiskSpace(d / "file/below-a-file").ok());
}

}  // namespace
}  // namespace tavrel
