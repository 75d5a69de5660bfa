/*
 * Tests the atomic writer, tree walk, tree removal, depth limit and private folders on real trees
 * under /tmp. Each test that touches the disk works in its own TempDir, whose destructor clears up
 * with RemoveAll, one of the functions under test. The two deep-chain tests run their call under
 * FewDescriptors and onSmallStack, so that deep recursion or one open folder per level would fail.
 * The swap test works through a process-wide hook and two global strings, which it must set before
 * the removal and unhook after it.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/fs_testing.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen characters over the six X's, so the template has to be a writable
    // array; path_ keeps a copy of the result.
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
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // system's own wording after the colon open.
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
  // "B" (0x42) sorts before "b" (0x62), so a file can come before a folder; a folder comes first
  // only relative to what it holds.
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


// Links in the tree go as links; what they point to stays.
TEST(RemoveAll, RemovesLinksNeverWhatTheyPointTo) {
  TempDir d;
  const std::string outside = d.path() + "/outside";
  ASSERT_TRUE(MakeDirs(outside + "/keep", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(outside + "/keep/precious.txt", "x", 0600).ok());
  const std::string tree = d.path() + "/tree";
  ASSERT_TRUE(MakeDirs(tree + "/a/b", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(tree + "/a/b/f.txt", "x", 0600).ok());
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep/precious.txt").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_TRUE(RemoveAll(tree).ok());
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(outside + "/keep/precious.txt").value_or(""), "x");
  // A missing path is no error; a link given as the path goes by itself.
  EXPECT_TRUE(RemoveAll(tree).ok());
  const std::string link = d.path() + "/link";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(RemoveAll(link).ok());
  EXPECT_TRUE(IsDirectory(outside + "/keep"));
  // A path ending in ".." names no one entry: refused. (Its parent is a
  // folder of this test, so a removal by mistake stays inside it.)
  ASSERT_TRUE(MakeDirs(d.path() + "/sub", 0700).ok());
  EXPECT_FALSE(RemoveAll(d.path() + "/sub/..").ok());
  EXPECT_TRUE(IsDirectory(outside + "/keep"));
}

// Holds the process's descriptors to a few more than it has open now.
class FewDescriptors {
 public:
  FewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The count takes in ".", ".." and the descriptor opendir itself uses. With 4 descriptors open
    // it reaches 7, the limit becomes 23 and 19 more can be opened. Where /proc is missing it
    // stays 0 and the limit is 16.
    size_t open = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (::readdir(d) != nullptr) ++open;
      ::closedir(d);
    }
    struct rlimit few = saved_;
    // Lowering the soft limit alone lets the destructor raise it again without privilege.
    few.rlim_cur = open + 16;
    ::setrlimit(RLIMIT_NOFILE, &few);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_ {};
};

// Runs `f` on a thread with a small stack of 256 KiB.
void onSmallStack(const std::function<void()>& f) {
  // The thread is joined before this returns, so `f` may capture the caller's locals by reference
  // and the caller may read them right after.
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 << 10), 0);
  pthread_t t;
  auto* call = new std::function<void()>(f);
  ASSERT_EQ(::pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(arg));
                  (*own)();
                  return nullptr;
                },
                call),
            0);
  ::pthread_join(t, nullptr);
  ::pthread_attr_destroy(&attr);
}

// A chain far deeper than any path, descriptor budget or stack: it is
// removed with a few descriptors, and walked as deep as paths reach on a
// small stack.
TEST(RemoveAll, AChainOfThirtyThousandFoldersGoesWithAFewDescriptors) {
  TempDir d;
  const std::string chain = d.path() + "/chain";
  // Each level adds a slash and at least one character, so the bottom lies 60000 bytes or more
  // down, past Linux's PATH_MAX of 4096: no single path can name it.
  ASSERT_TRUE(testing::MakeFolderChain(chain, 30000));
  Status removed;
  {
    FewDescriptors few;
    onSmallStack([&] { removed = RemoveAll(chain); });
  }
  EXPECT_TRUE(removed.ok()) << removed.error().message().substr(0, 300);
  EXPECT_FALSE(PathExists(chain));
}

TEST(Walk, AChainAsDeepAsPathsReachIsWalkedOnASmallStack) {
  TempDir d;
  // Far fewer levels than in the removal test, because the walk is bounded by how long a path may
  // be and the removal is not.
  ASSERT_TRUE(testing::MakeFolderChain(d.path() + "/chain", 1500));
  size_t entries = 0, deepest = 0;
  std::string last;
  Status walked;
  {
    FewDescriptors few;
    onSmallStack([&] {
      walked = WalkTree(d.path(), [&](const WalkEntry& e) {
        ++entries;
        deepest = std::max(deepest, e.depth);
        last = e.rel;
        return OK();
      });
    });
  }
  ASSERT_TRUE(walked.ok()) << walked.error().message().substr(0, 300);
  // One entry at each depth: "chain", the 1500 folders in it and bottom.txt at the end make 1502.
  EXPECT_EQ(entries, 1502u);
  EXPECT_EQ(deepest, 1502u);
  EXPECT_EQ(PathDepth(last), 1502u);
  EXPECT_TRUE(HasSuffix(last, "/d/bottom.txt"));
}

TEST(FolderDepth, PathsPastTheLimitAreRefusedWithTheirStart) {
  std::string deep;
  // 256 times "d/" is exactly the limit, as the empty element after the last slash does not count.
  // The "./" added below does not either, while one "x" makes 257.
  for (size_t i = 0; i < kMaxFolderDepth; ++i) deep += "d/";
  EXPECT_TRUE(CheckFolderDepth(deep).ok());
  EXPECT_TRUE(CheckFolderDepth("./" + deep + "./").ok());
  Status refused = CheckFolderDepth(deep + "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrTooDeep()));
  // The path is cut at 120 bytes, here 60 times "d/", so a huge path cannot swell the message.
  EXPECT_EQ(refused.error().message(),
            deep.substr(0, 120) + "...: folders nested deeper than 256 levels");
  EXPECT_EQ(PathDepth(""), 0u);
  EXPECT_EQ(PathDepth("a//b/./c"), 3u);
}

// A folder of the tree swapped for a link to another folder just before
// it is opened: the link goes, the other folder keeps everything.
std::string swapTarget;
std::string swapFolder;
void swapForLink(const std::string& folder) {
  if (folder != swapFolder) return;
  // Cleared before the swap so that it happens once, and so the test can tell that the hook
  // reached the folder.
  swapFolder.clear();
  // The real folder is moved aside first, since symlink fails with EEXIST on a name that is taken.
  // It stays in the tree under its new name, so the removal has to find it there as well.
  ASSERT_EQ(::rename(folder.c_str(), (folder + "-moved").c_str()), 0);
  ASSERT_EQ(::symlink(swapTarget.c_str(), folder.c_str()), 0);
}

TEST(RemoveAll, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  TempDir d;
  swapTarget = d.path() + "/victim";
  ASSERT_TRUE(MakeDirs(swapTarget + "/inner", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(swapTarget + "/inner/precious.txt", "x", 0600).ok());
  const std::string tree = d.path() + "/tree";
  ASSERT_TRUE(MakeDirs(tree + "/a/b", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(tree + "/a/b/f.txt", "x", 0600).ok());
  swapFolder = tree + "/a/b";
  SetRemoveAllHookForTesting(swapForLink);
  Status removed = RemoveAll(tree);
  // Unhooked before the checks, and so before the TempDir destructor calls RemoveAll again.
  SetRemoveAllHookForTesting(nullptr);
  EXPECT_TRUE(swapFolder.empty()) << "the walk never reached the folder";
  EXPECT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadFile(swapTarget + "/inner/precious.txt").value_or(""), "x");
}

// A folder another user could have made first is refused, whatever it is,
// and nothing is built inside it.
TEST(PrivateDirs, RefusesAFolderPreparedByAnother) {
  // `prepare` puts something at `at` before the call under test; `why` is the end of the expected
  // message, brackets included.
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const std::string& elsewhere)> prepare;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a link to a folder of ours",
       [](const std::string& at, const std::string& elsewhere) { ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0); },
       "(it is a symbolic link)"},
      {"a folder anyone may write to",
       [](const std::string& at, const std::string&) {
         // mkdir's mode is cut by the umask: 0777 under 022 would give 0755, which passes the
         // check. chmod sets the bits exactly.
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
       },
       "(others may write to it (mode 0777))"},
      {"a folder its group may write to",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0770), 0);
       },
       "(others may write to it (mode 0770))"},
      {"a file",
       [](const std::string& at, const std::string&) { ASSERT_TRUE(WriteFileAtomic(at, "x", 0600).ok()); },
       "(it is not a folder)"},
  };
  for (const Case& c : cases) {
    TempDir d;
    const std::string elsewhere = d.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    const std::string at = d.path() + "/tavrel";
    c.prepare(at, elsewhere);
    // The refused folder is the first of the two, so a "catalog" inside it would show that
    // building went on past the refusal.
    Status made = MakePrivateDirs(d.path(), "tavrel/catalog", 0700);
    ASSERT_FALSE(made.ok()) << c.name;
    EXPECT_EQ(made.error().message(), at + " is not a private folder of this user's " + c.why) << c.name;
    Status read = CheckPrivateDirs(d.path(), "tavrel/catalog");
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().message(), made.error().message()) << c.name;
    // In the link case this is the folder behind the link: it would pass by itself, as ours with
    // mode 0700, so the link alone is the reason.
    EXPECT_TRUE(names(elsewhere).empty()) << c.name;
    EXPECT_FALSE(PathExists(at + "/catalog")) << c.name;
  }

  // A folder of another user's: as root, hand one to another uid.
  if (::geteuid() == 0) {
    TempDir d;
    const std::string at = d.path() + "/tavrel";
    ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    // Mode 0700 leaves the owner as the one thing wrong. Root could still write into the folder,
    // so the emptiness checked below comes from the refusal.
    ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
    Status made = MakePrivateDirs(d.path(), "tavrel/catalog", 0700);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), at + " is not a private folder of this user's (it belongs to user 4242)");
    EXPECT_TRUE(names(at).empty());
  }
}

TEST(PrivateDirs, MakesAndTakesFoldersOfOurOwn) {
  TempDir d;
  const std::string base = d.path() + "/cache";  // missing: made, not checked
  ASSERT_TRUE(MakePrivateDirs(base, "brannoc/catalog/sources", 0700).ok());
  struct stat st;
  ASSERT_EQ(::lstat((base + "/brannoc/catalog/sources").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Found again, and read-only folders of ours (0755) are fine.
  ASSERT_EQ(::chmod((base + "/brannoc").c_str(), 0755), 0);
  // 0755 differs from 0700 in read and search bits for others, not write bits, so a found folder
  // need not have the mode asked for.
  EXPECT_TRUE(MakePrivateDirs(base, "brannoc/catalog/sources", 0700).ok());
  // A check stops at the first missing folder.
  EXPECT_TRUE(CheckPrivateDirs(base, "brannoc/gone/deeper").ok());
  // ".." is refused as an element, though the path would still end below the base.
  EXPECT_FALSE(MakePrivateDirs(base, "brannoc/../x", 0700).ok());
}

}  // namespace
}  // namespace tavrel
