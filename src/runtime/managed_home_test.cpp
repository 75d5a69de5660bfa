/*
 * Tests the layout, creation and marking of the runtime root, and the search for the Podman
 * client, against real files in temporary folders. Environment variables are set through scoped
 * objects, whose order and blocks matter: an inner block overrides a value for a few lines, and
 * later objects build on those still alive. The refusal tests compare the full error text and then
 * look at the folders themselves, to show that nothing was written before the refusal.
 */
#include "runtime/managed_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;
using testing::ScopedEnv;

// A relative root stays relative throughout; nothing here turns it into a full path or needs it to
// exist.
TEST(ManagedRuntimeHome, PathsUnderTheRoot) {
  ManagedRuntimeHome h = managedRuntimeHomeAt("rel/root");
  EXPECT_EQ(h.Root, "rel/root");
  EXPECT_EQ(h.Home, "rel/root/home");
  EXPECT_EQ(h.Config, "rel/root/config");
  EXPECT_EQ(h.Data, "rel/root/data");
  EXPECT_EQ(h.Cache, "rel/root/cache");
  EXPECT_EQ(h.Run, "rel/root/run");
  EXPECT_EQ(h.Logs, "rel/root/logs");
  EXPECT_EQ(h.AuthFile, "rel/root/config/containers/auth.json");
  EXPECT_EQ(h.DockerDir, "rel/root/docker");
  EXPECT_EQ(containersConfPath(h), "rel/root/config/containers/containers.conf");
  EXPECT_EQ(registriesConfPath(h), "rel/root/config/containers/registries.conf");
  // Compared as text, so the names of the keys and their order are both fixed by this test.
  EXPECT_EQ(DumpJson(ToJson(h)),
            R"({"root":"rel/root","home":"rel/root/home","config":"rel/root/config",)"
            R"("data":"rel/root/data","cache":"rel/root/cache","run":"rel/root/run",)"
            R"("logs":"rel/root/logs","authFile":"rel/root/config/containers/auth.json",)"
            R"("dockerDir":"rel/root/docker"})");
}

TEST(ManagedRuntimeHome, DefaultRoot) {
  {
    ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", "relative/./root");  // used as it stands
    EXPECT_EQ(defaultManagedRuntimeRoot(), "relative/./root");
    // The root keeps its "./", but joining the folder name to it cleans the path.
    EXPECT_EQ(DefaultManagedRuntimeHome().Home, "relative/root/home");
  }
  // An empty value must act like an unset one, so that the home folder is tried next. This object
  // lives to the end of the test and covers both fallbacks below.
  ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", "");
  {
    ScopedEnv home("HOME", "/home/ana");
    EXPECT_EQ(defaultManagedRuntimeRoot(), "/home/ana/.brannoc-tavrel");
  }
  // With the home empty as well, just the temporary folder is left, and the folder name there has
  // no leading dot.
  ScopedEnv home("HOME", "");
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(defaultManagedRuntimeRoot(), "/var/tmp/brannoc-tavrel-runtime");
}

TEST(ManagedRuntimeHome, EnsureMakesPrivateFoldersAndStopsAtTheFirstFailure) {
  tavrel::testing::TempDir tmp;
  // Neither "a" nor "a/root" exists yet, so this also covers making the missing parent.
  ManagedRuntimeHome h = managedRuntimeHomeAt(tmp / "a/root");
  ASSERT_TRUE(h.Ensure().ok());
  for (const std::string& d : {h.Root, h.Home, h.Config, h.Config + "/containers", h.Data, h.Cache,
                               h.Run, h.Logs, h.DockerDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_TRUE(h.Ensure().ok());  // existing folders are fine

  // A plain file stands where the config folder should go. Home comes before Config in Ensure's
  // order and is made, Config fails, and Data after it must not appear.
  ManagedRuntimeHome blocked = managedRuntimeHomeAt(tmp / "b");
  ASSERT_TRUE(MakeDirs(blocked.Root, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(blocked.Config, "a file", 0600).ok());
  EXPECT_FALSE(blocked.Ensure().ok());
  EXPECT_TRUE(IsDirectory(blocked.Home));
  EXPECT_FALSE(PathExists(blocked.Data));  // later folders are not attempted
}

// The marker is what a removal looks for, so a folder with somebody's files in it must never get
// one just because it was chosen as the root.
TEST(ManagedRuntimeHome, OnlyARootItMakesOrFindsEmptyGetsTheMarker) {
  tavrel::testing::TempDir tmp;
  for (const std::string& root : {tmp / "fresh", tmp / "empty"}) {
    // The "fresh" root is left for Ensure to make, the "empty" one exists beforehand; both must
    // end up marked.
    if (root == tmp / "empty") ASSERT_TRUE(MakeDirs(root, 0700).ok());
    ASSERT_TRUE(managedRuntimeHomeAt(root).Ensure().ok());
    EXPECT_TRUE(holdsRuntimeMarker(root)) << root;
  }
  const std::string mine = tmp / "mine";
  ASSERT_TRUE(MakeDirs(mine, 0700).ok());
  // A single file unknown to the runtime is enough. Ensure still succeeds and makes its folders
  // beside it, but the marker stays away.
  ASSERT_TRUE(WriteFileAtomic(mine + "/letter.txt", "mine", 0600).ok());
  ASSERT_TRUE(managedRuntimeHomeAt(mine).Ensure().ok());
  EXPECT_FALSE(holdsRuntimeMarker(mine));
}

// Without a home folder the root falls back to a fixed name in the shared
// temporary folder, where another user may have made it first.
TEST(ManagedRuntimeHome, EnsureRefusesARootOrFolderAnotherUserPrepared) {
  tavrel::testing::SharedTempDir shared;
  // Root variable and home are both out of the way, which leads the default root into the shared
  // temporary folder; the assertion below makes sure the test really works on that path.
  ScopedEnv rootVar("TAVREL_MANAGED_RUNTIME_ROOT", "");
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv tmp("TMPDIR", shared.path());
  const std::string root = shared / "brannoc-tavrel-runtime";
  ASSERT_EQ(DefaultManagedRuntimeHome().Root, root);

  // The other user's own root, its data linked to a folder of theirs.
  const std::string theirs = shared / "theirs";
  auto other = tavrel::testing::PrepareAsAnotherUser(
      "mkdir -m 0700 '" + theirs + "' && mkdir -m 0755 '" + root + "' && ln -s '" + theirs + "' '" + root + "/data'",
      {root, theirs});
  // Handing files to another user takes root rights, so for an ordinary user the test is skipped
  // rather than failed.
  if (!other) GTEST_SKIP() << "preparing a folder as another user needs root";
  Status refused = DefaultManagedRuntimeHome().Ensure();
  ASSERT_FALSE(refused.ok()) << other->how;
  // The message names the root and not the data link inside it: the root is checked first and
  // everything stops there.
  EXPECT_EQ(refused.error().message(),
            root + " is not a private folder of this user's (it belongs to user " + std::to_string(other->uid) + ")");
  // The folder behind the link is still empty, and the root holds just the link that was there
  // before, so not even the first folder, home, was made.
  EXPECT_EQ(ReadDirNames(theirs).value(), std::vector<std::string>{});
  EXPECT_EQ(ReadDirNames(root).value(), std::vector<std::string>{"data"});
}

TEST(ManagedRuntimeHome, EnsureRefusesALinkOrAnOpenFolderInItsRoot) {
  struct Case {
    const char* name;
    // Empty means the root itself is the bad folder; otherwise it is a path below an otherwise
    // proper root.
    std::string rel;  // prepared below the root
    bool link;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"the root a link", "", true, "(it is a symbolic link)"},
      {"data a link", "data", true, "(it is a symbolic link)"},
      {"the containers folder a link", "config/containers", true, "(it is a symbolic link)"},
      {"the root open to all", "", false, "(others may write to it (mode 0777))"},
      {"run open to all", "run", false, "(others may write to it (mode 0777))"},
  };
  for (const Case& c : cases) {
    tavrel::testing::TempDir tmp;
    const std::string root = tmp / "root";
    const std::string elsewhere = tmp / "elsewhere";
    ASSERT_TRUE(MakeDirs(elsewhere, 0700).ok());
    const std::string at = c.rel.empty() ? root : path::Join(root, c.rel);
    // The parents are made private, so the last element is the one thing wrong. For
    // "config/containers" both the root and config are in order, which shows that the check goes
    // down to the inner folder.
    if (!c.rel.empty()) ASSERT_TRUE(MakeDirs(DirName(at), 0700).ok());
    if (c.link) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), at.c_str()), 0);
    } else {
      ASSERT_TRUE(MakeDirs(at, 0700).ok());
      // A separate chmod is needed because the mode given when a folder is made is cut down by the
      // process's umask; with the usual 022, asking for 0777 would give 0755.
      ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
    }
    Status refused = managedRuntimeHomeAt(root).Ensure();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), at + " is not a private folder of this user's " + c.why) << c.name;
    // For the link cases this shows that nothing was created through the link before it was
    // noticed.
    EXPECT_EQ(ReadDirNames(elsewhere).value(), std::vector<std::string>{}) << c.name;
  }
}

// The two systems ignore each other's rule: on Windows mode 0 passes with the right extension and
// 0755 fails without it, while on Linux "podman.exe" with mode 0644 fails. Mode 0601 passes
// because the execute bit for others is enough.
TEST(ExecutableModeValid, WindowsByExtensionElsewhereByMode) {
  using platform::OS;
  struct Case {
    OS os;
    std::string path;
    mode_t mode;
    bool want;
  } cases[] = {
      {OS::Windows, "C:\\rt\\bin\\podman.exe", 0644, true},
      {OS::Windows, "C:\\rt\\bin\\PODMAN.EXE", 0, true},
      {OS::Windows, "C:\\rt\\bin\\podman", 0755, false},
      {OS::Windows, "C:\\rt.exe\\podman", 0755, false},
      {OS::Windows, "C:\\rt\\podman.exe.bak", 0755, false},
      {OS::Linux, "/rt/podman.exe", 0644, false},
      {OS::Linux, "/rt/podman", 0700, true},
      {OS::Linux, "/rt/podman", 0601, true},
  };
  for (const Case& c : cases) EXPECT_EQ(executableModeValid(c.os, c.path, c.mode), c.want) << c.path;
}

TEST(DiscoverManagedRuntimeBinary, VariableThenInstalledBundle) {
  RuntimeRootEnv env;
  ManagedRuntimeHome h = DefaultManagedRuntimeHome();
  EXPECT_EQ(installedRuntimeBinaryCandidates("/rt"),
            (std::vector<std::string>{"/rt/bin/podman.exe", "/rt/podman.exe"}));
  std::vector<std::string> candidates = managedRuntimeBinaryCandidates(h);
  // Just a lower bound, since the places beside the program and in the working folder may add
  // entries. The two under the root must come first whatever follows.
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], env.root() + "/runtime/bin/podman.exe");
  EXPECT_EQ(candidates[1], env.root() + "/runtime/podman.exe");
  EXPECT_EQ(discoverManagedRuntimeBinary(h), "");

  // The flat layout is installed first and found. Once the client in bin is there too, that one
  // wins, which shows that the order of the candidates decides and not which file is older.
  std::string flat = env.root() + "/runtime/podman.exe";
  testing::installStandin(flat);
  EXPECT_EQ(discoverManagedRuntimeBinary(h), flat);
  testing::installStandin(env.bundledClient());
  EXPECT_EQ(discoverManagedRuntimeBinary(h), env.bundledClient());

  // A variable naming a file that is not executable, or a folder, is passed over.
  std::string plain = env.tmp() / "plain";
  ASSERT_TRUE(WriteFileAtomic(plain, "x", 0644).ok());
  for (const std::string& bad : {plain, env.tmp().path()}) {
    ScopedEnv bin("TAVREL_MANAGED_PODMAN_BIN", bad);
    EXPECT_EQ(discoverManagedRuntimeBinary(h), env.bundledClient()) << bad;
  }
  std::string own = env.tmp() / "own/podman.exe";
  testing::installStandin(own);
  // The bundled client is still installed at this point, so the result shows that a usable
  // variable goes before it.
  ScopedEnv bin("TAVREL_MANAGED_PODMAN_BIN", own);
  EXPECT_EQ(discoverManagedRuntimeBinary(h), own);
}

// The file here is called "podman", without ".exe", because the search path is asked for the
// computer's own program and not for the bundled one.
TEST(DiscoverManagedRuntimeBinary, TheComputersPodmanOnTheSearchPath) {
  RuntimeRootEnv env;
  ManagedRuntimeHome h = DefaultManagedRuntimeHome();
  const std::string dir = env.tmp() / "bin";
  ASSERT_TRUE(MakeDirs(dir, 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(dir + "/podman", "#!/bin/sh\n", 0755).ok());
  // The first folder does not exist and must be stepped over; the test's folder stands before
  // /usr/bin, so a podman installed on the computer cannot take its place.
  ScopedEnv path("PATH", env.tmp() / "none:" + dir + ":/usr/bin");
  // No bundle is installed under this root, so without leave to use the search path the result is
  // empty although PATH would offer a client.
  EXPECT_EQ(discoverManagedRuntimeBinary(h, false), "");
  EXPECT_EQ(discoverManagedRuntimeBinary(h, true), dir + "/podman");
  ScopedEnv bin("TAVREL_MANAGED_PODMAN_BIN", "/usr/bin/podman");
  // Checked just where the computer has this program; elsewhere the variable would be passed over
  // and the search path would answer.
  if (executableFile("/usr/bin/podman")) EXPECT_EQ(discoverManagedRuntimeBinary(h, true), "/usr/bin/podman");
}

TEST(RegularFile, FilesNotFolders) {
  tavrel::testing::TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "f", "", 0600).ok());
  EXPECT_TRUE(regularFile(tmp / "f"));
  EXPECT_FALSE(regularFile(tmp.path()));
  EXPECT_FALSE(regularFile(tmp / "missing"));
}

TEST(ConfiguredCapsuleArchiveDirs, FolderThenVariable) {
  {
    // The variable is removed for this block, so a value from the surrounding environment cannot
    // add a folder.
    ScopedEnv dir("TAVREL_CAPSULE_ARCHIVE_DIR", std::nullopt);
    EXPECT_EQ(configuredCapsuleArchiveDirs(""), std::vector<std::string>{});
    EXPECT_EQ(configuredCapsuleArchiveDirs("/a"), std::vector<std::string>{"/a"});
  }
  ScopedEnv dir("TAVREL_CAPSULE_ARCHIVE_DIR", "/archives");
  EXPECT_EQ(configuredCapsuleArchiveDirs("/a"), (std::vector<std::string>{"/a", "/archives"}));
  EXPECT_EQ(configuredCapsuleArchiveDirs(""), std::vector<std::string>{"/archives"});
}

TEST(UniqueExistingDirs, CleanedOnceExistingOnlyInOrder) {
  tavrel::testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "b", 0700).ok());
  ASSERT_TRUE(MakeDirs(tmp / "a", 0700).ok());
  // Three spellings of "a" or "b" beyond the first ones collapse into two results. Order follows
  // first appearance and not the alphabet, so "b" stays ahead of "a"; the empty and the missing
  // entry vanish.
  EXPECT_EQ(uniqueExistingDirs({"", tmp / "b/", tmp / "missing", tmp / "a/../b", tmp / "./a", tmp / "a"}),
            (std::vector<std::string>{tmp / "b", tmp / "a"}));
}

}  // namespace
}  // namespace tavrel::runtime
