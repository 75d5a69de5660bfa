/*
 * Checks how the private Podman client's environment is put together, comparing whole lists so
 * that a missing, extra or misplaced entry fails. The first test covers what is taken over from
 * the host, the next ones the folders that go into PATH, and the last ones the Windows-style
 * entries and the finished list. The folder tests work on real folders in a temporary directory,
 * because the results depend on what exists there; the others pass in made-up values.
 */
#include "runtime/managed_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using Env = std::vector<std::string>;

// Names are matched whole: HTTPS_PROXYX is dropped although it begins with HTTPS_PROXY. Proxy
// names count in all upper or all lower case, so Https_Proxy is dropped, and so are ALL_PROXY and
// LANGUAGE, close as they are to names that pass.
TEST(FilteredBaseEnv, KeepsProxyLanguageAndTemporaryEntriesOnly) {
  Env host = {"PATH=/usr/bin",          "HOME=/home/ana",        "XDG_CONFIG_HOME=/c",
              "XDG_DATA_HOME=/d",       "XDG_CACHE_HOME=/x",     "XDG_RUNTIME_DIR=/run/1000",
              "DOCKER_HOST=tcp://x",    "PODMAN_CONNECTIONS=/p", "CONTAINERS_CONF=/etc/c",
              "CONTAINER_HOST=unix://", "REGISTRY_AUTH_FILE=/a", "HTTPS_PROXY=http://p:1",
              "https_proxy=http://p:2", "Https_Proxy=http://p:3", "HTTP_PROXY=http://p:4",
              "http_proxy=http://p:5",  "NO_PROXY=a",            "no_proxy=b",
              "ALL_PROXY=socks5://s",   "LC_ALL=C.UTF-8",        "LANG=de_DE.UTF-8",
              "LANGUAGE=de",            "TMPDIR=/tmp/x",         "TAVREL_SECRET=1",
              "HTTPS_PROXYX=1"};
  // Kept entries stay in the host's order, and both spellings of a proxy variable survive side by
  // side with their own values.
  EXPECT_EQ(filteredBaseEnv(host),
            (Env{"HTTPS_PROXY=http://p:1", "https_proxy=http://p:2", "HTTP_PROXY=http://p:4",
                 "http_proxy=http://p:5", "NO_PROXY=a", "no_proxy=b", "LC_ALL=C.UTF-8",
                 "LANG=de_DE.UTF-8", "TMPDIR=/tmp/x"}));
}

class HelperDirsTest : public ::testing::Test {
 protected:
  // Makes the folder with its missing parents; a failure is recorded but does not end the test.
  std::string dir(const std::string& rel) {
    std::string p = tmp_ / rel;
    EXPECT_TRUE(MakeDirs(p, 0700).ok());
    return p;
  }
  tavrel::testing::TempDir tmp_;
};

// For a client in a bin folder the helpers are looked for beside bin, so x/bin leads to
// x/lib/podman and x/libexec.
TEST_F(HelperDirsTest, BinFolderAndItsSiblings) {
  dir("x/bin");
  dir("x/lib/podman");
  dir("x/libexec");
  testing::installStandin(tmp_ / "x/bin/podman.exe");
  EXPECT_EQ(runtimeHelperDirs(tmp_ / "x/bin/podman.exe"),
            (Env{tmp_ / "x/bin", tmp_ / "x/lib/podman", tmp_ / "x/libexec"}));

  // This client is not in a bin folder, so its own folder is the base. The single call makes
  // y/libexec too, as a parent, and the narrower libexec/podman is expected before it.
  dir("y/libexec/podman");
  testing::installStandin(tmp_ / "y/podman.exe");
  EXPECT_EQ(runtimeHelperDirs(tmp_ / "y/podman.exe"),
            (Env{tmp_ / "y", tmp_ / "y/libexec/podman", tmp_ / "y/libexec"}));

  // A link to the client counts where the client really is.
  dir("links");
  std::filesystem::create_symlink(tmp_ / "x/bin/podman.exe", tmp_ / "links/podman.exe");
  EXPECT_EQ(runtimeHelperDirs(tmp_ / "links/podman.exe"),
            (Env{tmp_ / "x/bin", tmp_ / "x/lib/podman", tmp_ / "x/libexec"}));

  EXPECT_EQ(runtimeHelperDirs(""), Env{});
}

TEST_F(HelperDirsTest, PrivatePathListsEachExistingFolderOnce) {
  std::string windows = dir("Windows");
  dir("Windows/System32/WindowsPowerShell/v1.0");
  testing::installStandin(tmp_ / "Windows/podman.exe");  // W again, as the client's folder
  // This list is made without looking at the disk: System32/OpenSSH is in it although the test
  // never makes that folder.
  EXPECT_EQ(managedPlatformPathDirs(windows),
            (Env{windows + "/System32", windows + "/System32/OpenSSH",
                 windows + "/System32/WindowsPowerShell/v1.0", windows}));
  EXPECT_EQ(managedPlatformPathDirs(""), Env{});

  // The client's folder leads, so Windows comes first here and its later mention from the platform
  // list is dropped as a repeat. OpenSSH falls out because it does not exist.
  std::string want = windows + ":" + windows + "/System32:" + windows +
                     "/System32/WindowsPowerShell/v1.0";
  // Which of these exist depends on the computer running the test, so the expected value is built
  // from the same check.
  for (const char* d : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (IsDirectory(d)) want += std::string(":") + d;
  }
  EXPECT_EQ(managedPrivatePath(tmp_ / "Windows/podman.exe", windows), want);
}

TEST(ManagedPlatformEnv, WindowsHomeVolumeAndFolder) {
  // The home path is split after its drive: "C:" goes to HOMEDRIVE and the rest, with its leading
  // backslash, to HOMEPATH.
  ManagedRuntimeHome h;
  h.Home = "C:\\Users\\ana\\.brannoc-tavrel\\home";
  h.Config = "C:\\rt\\config";
  h.Data = "C:\\rt\\data";
  h.Cache = "C:\\rt\\cache";
  EXPECT_EQ(managedPlatformEnv(platform::OS::Windows, h, "/win"),
            (Env{"USERPROFILE=C:\\Users\\ana\\.brannoc-tavrel\\home", "APPDATA=C:\\rt\\config",
                 "LOCALAPPDATA=C:\\rt\\data", "TEMP=C:\\rt\\cache", "TMP=C:\\rt\\cache",
                 "PATHEXT=.COM;.EXE;.BAT;.CMD", "HOMEDRIVE=C:",
                 "HOMEPATH=\\Users\\ana\\.brannoc-tavrel\\home", "SystemRoot=/win", "WINDIR=/win",
                 "ComSpec=/win/System32/cmd.exe"}));

  // With Linux, a home without a drive and no Windows folder, the list ends after PATHEXT.
  ManagedRuntimeHome linuxHome = managedRuntimeHomeAt("/rt");
  Env env = managedPlatformEnv(platform::OS::Linux, linuxHome, "");
  EXPECT_EQ(env, (Env{"USERPROFILE=/rt/home", "APPDATA=/rt/config", "LOCALAPPDATA=/rt/data",
                      "TEMP=/rt/cache", "TMP=/rt/cache", "PATHEXT=.COM;.EXE;.BAT;.CMD"}));
}

// The host's PATH and HOME must not show up beside the runtime's own values; of the three host
// entries only LANG comes through, and it stands first.
TEST(ManagedPrivateEnv, HostEntriesThenTheRuntimeHome) {
  ManagedRuntimeHome h = managedRuntimeHomeAt("/rt");
  EXPECT_EQ(managedPrivateEnv(platform::OS::Linux, {"PATH=/host", "LANG=C", "HOME=/home/ana"}, h,
                              "/rt/runtime/bin:/usr/bin", ""),
            (Env{"LANG=C",
                 "PATH=/rt/runtime/bin:/usr/bin",
                 "HOME=/rt/home",
                 "XDG_CONFIG_HOME=/rt/config",
                 "XDG_DATA_HOME=/rt/data",
                 "XDG_CACHE_HOME=/rt/cache",
                 "XDG_RUNTIME_DIR=/rt/run",
                 "CONTAINERS_CONF=/rt/config/containers/containers.conf",
                 "CONTAINERS_REGISTRIES_CONF=/rt/config/containers/registries.conf",
                 "REGISTRY_AUTH_FILE=/rt/config/containers/auth.json",
                 "DOCKER_CONFIG=/rt/docker",
                 "TAVREL_RUNTIME_HOME=/rt",
                 "USERPROFILE=/rt/home",
                 "APPDATA=/rt/config",
                 "LOCALAPPDATA=/rt/data",
                 "TEMP=/rt/cache",
                 "TMP=/rt/cache",
                 "PATHEXT=.COM;.EXE;.BAT;.CMD"}));
}

}  // namespace
}  // namespace tavrel::runtime
