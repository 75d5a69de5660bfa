#include "runtime/managed_machine.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "runtime/managed_env.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;
using testing::ScopedEnv;

TEST(ManagedMachine, Construction) {
  RuntimeRootEnv env;
  ScopedEnv archives("TAVREL_CAPSULE_ARCHIVE_DIR", "/archives");
  // archiveDirs is const and filled during construction, so the variable above has to be set
  // before this line.
  auto r = testing::NewManagedMachineWithConfig("/opt/podman.exe", {4096, 80}, "https://worker.test",
                                             RegistryAccess{"a.io/x", "b.io/y", "u", "p", "bad"});
  EXPECT_EQ(r->Kind(), "managed");
  EXPECT_EQ(r->home.Root, env.root());
  EXPECT_EQ(r->binary(), "/opt/podman.exe");
  EXPECT_EQ(r->archiveDirs, std::vector<std::string>{"/archives"});
  EXPECT_EQ(r->resources.MemoryMB, 4096);
  EXPECT_EQ(r->workerURL, "https://worker.test");
  ASSERT_TRUE(r->registryAccess().has_value());
  EXPECT_EQ(r->registryAccess()->ExpiresAt, "bad");  // copied without checks
  // machineStartTimeout starts at zero, which selects the fallback of 8 minutes. The field is read
  // on each call, so the change to 2 minutes below counts at once.
  EXPECT_EQ(r->startTimeout(), std::chrono::minutes(8));
  r->machineStartTimeout = std::chrono::minutes(2);
  EXPECT_EQ(r->startTimeout(), std::chrono::minutes(2));
  EXPECT_FALSE(PathExists(env.root()));  // nothing is written by the constructor

  // The client's path changes once, from empty.
  auto none = testing::NewManagedMachine();
  EXPECT_EQ(none->binary(), "");
  EXPECT_EQ(none->adoptBinary("/a/podman.exe"), "/a/podman.exe");
  EXPECT_EQ(none->adoptBinary("/b/podman.exe"), "/a/podman.exe");
}

TEST(ManagedMachine, WithoutAClientNothingRunsAndNothingIsWritten) {
  RuntimeRootEnv env;
  auto r = testing::NewManagedMachine();
  CommandResult res = r->run(Background(), {"info"});
  EXPECT_EQ(res.ExitCode, 127);
  EXPECT_EQ(res.Stderr, "managed runtime binary is not configured");
  EXPECT_EQ(res.Stdout, "");
  auto started = r->start(Background(), {"serve"}, "");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "managed runtime binary is not configured");
  EXPECT_FALSE(PathExists(env.root()));
}

// Member order matters: env_ names the runtime root before a machine exists, and runner_, declared
// last, is destroyed first, while its folder and variables are still there.
class ManagedCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::installStandin(env_.bundledClient());
    runner_ = testing::NewManagedMachine();
    ASSERT_EQ(runner_->binary(), env_.bundledClient());
  }
  // Trimming first keeps the final newline from adding an empty entry: "A=1\nB=2\n" gives two
  // entries, not three.
  std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> l = Split(TrimSpace(out), "\n");
    return l;
  }
  RuntimeRootEnv env_;
  ScopedEnv hostPath_{"DOCKER_HOST", "tcp://host:2375"};
  ScopedEnv proxy_{"HTTPS_PROXY", "http://proxy.test:3128"};
  std::unique_ptr<ManagedMachine> runner_;
};

TEST_F(ManagedCommandsTest, ThePrivateEnvironmentExactly) {
  CommandResult res = runner_->run(Background(), {"env"});
  ASSERT_EQ(res.ExitCode, 0) << res.Stderr;
  std::vector<std::string> seen = lines(res.Stdout);
  // Compares the whole list in order, so an extra, lost or moved variable fails, not just a wrong
  // value.
  EXPECT_EQ(seen, runner_->privateEnv());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "HOME=" + runner_->home.Home), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "HTTPS_PROXY=http://proxy.test:3128"), seen.end());
  // The fixture sets both variables on the host: the proxy must reach the client, DOCKER_HOST must
  // not.
  for (const std::string& e : seen) EXPECT_FALSE(HasPrefix(e, "DOCKER_HOST=")) << e;
  EXPECT_TRUE(HasPrefix(runner_->privatePath(), env_.root() + "/runtime/bin"));
}

TEST_F(ManagedCommandsTest, ArgumentsInputOutputsAndExitCode) {
  CommandResult res = runner_->run(Background(), {"args", "a b", "", "$HOME;x"});
  EXPECT_EQ(res.ExitCode, 0);
  // One line for each argument after the first: the blank line is the empty argument, and the
  // unsplit space and untouched $HOME;x show that no shell reads them.
  EXPECT_EQ(res.Stdout, "a b\n\n$HOME;x\n");

  res = runner_->runInput(Background(), std::string("line one\nline two"), {"cat"});
  EXPECT_EQ(res.Stdout, "line one\nline two");

  res = runner_->run(Background(), {"exit", "3", "machine does not exist"});
  EXPECT_EQ(res.ExitCode, 3);
  EXPECT_EQ(res.Stderr, "machine does not exist");
}

TEST_F(ManagedCommandsTest, TheConfigurationIsWrittenBeforeTheFirstCommand) {
  EXPECT_FALSE(PathExists(containersConfPath(runner_->home)));
  ASSERT_EQ(runner_->run(Background(), {"args"}).ExitCode, 0);
  EXPECT_EQ(*ReadFile(containersConfPath(runner_->home)),
            "[engine]\nhelper_binaries_dir = [\"" + env_.root() + "/runtime/bin\"]\n");
  // With neither registry access nor loopback registries the text is empty, yet the file is made,
  // because a missing file counts as changed.
  EXPECT_EQ(*ReadFile(registriesConfPath(runner_->home)), "");
  EXPECT_FALSE(PathExists(runner_->home.AuthFile));
  EXPECT_TRUE(IsDirectory(runner_->home.DockerDir));
}

TEST_F(ManagedCommandsTest, TheAuthFileIsNamedOnlyWhileItExists) {
  // Asks a freshly started process what it sees, so each call also goes through the rewrite that
  // writes or removes the file.
  auto named = [&] {
    CommandResult res = runner_->run(Background(), {"env"});
    std::vector<std::string> seen = lines(res.Stdout);
    return std::find(seen.begin(), seen.end(), "REGISTRY_AUTH_FILE=" + runner_->home.AuthFile) != seen.end();
  };
  EXPECT_FALSE(named());
  ASSERT_TRUE(runner_->ConfigureRegistryAccess(RegistryAccess{"registry.example.com/capsules", "gateway.example.com/mirror", "robot", "s3cret", "2999-01-01T00:00:00Z"}).ok());
  EXPECT_TRUE(named());
  ASSERT_TRUE(runner_->ClearRegistryAccess().ok());
  EXPECT_FALSE(named());
}

TEST_F(ManagedCommandsTest, AFailedRewriteStopsTheCommand) {
  // The variable is read at each rewrite, so setting it after the machine was made is enough. The
  // empty output below shows that the client never ran.
  ScopedEnv auth("TAVREL_REGISTRY_AUTH_FILE", env_.tmp() / "missing.json");
  CommandResult res = runner_->run(Background(), {"args", "ran"});
  EXPECT_EQ(res.ExitCode, 1);
  EXPECT_EQ(res.Stdout, "");
  EXPECT_TRUE(HasPrefix(res.Stderr, "registry auth file is not readable: ")) << res.Stderr;
  auto started = runner_->start(Background(), {"serve"}, "");
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(HasPrefix(started.error().message(), "registry auth file is not readable: "));
}

TEST_F(ManagedCommandsTest, ACommandEndsWithItsContext) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  CommandResult res = runner_->run(ctx, {"serve"});
  cancel();
  EXPECT_NE(res.ExitCode, 0);
}

TEST_F(ManagedCommandsTest, StartAppendsToTheLogAndStops) {
  std::string log = runner_->home.Logs + "/session.log";
  ASSERT_TRUE(MakeDirs(runner_->home.Logs, 0700).ok());
  // The log needs a line before the start, or a start that truncated the file would pass as well.
  ASSERT_TRUE(WriteFileAtomic(log, "earlier\n", 0600).ok());
  auto started = runner_->start(Background(), {"serve"}, log);
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::shared_ptr<Process> p = *started;
  // The process writes in its own time, so this polls for up to about 2 seconds. If nothing comes,
  // the loop just ends and the next check fails with the log's content.
  for (int i = 0; i < 200 && *ReadFile(log) == "earlier\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*ReadFile(log), "earlier\nserving\n");
  EXPECT_TRUE(p->Stop(Background()).ok());
  EXPECT_TRUE(p->Done(Background()).has_value());
}

TEST_F(ManagedCommandsTest, ConcurrentCommandsAndAccessChanges) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, since the loop changes it while the threads are running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Thread 0 sets and clears the access five times while the other five threads run 25
        // commands, each with its own rewrite.
        if (t == 0) {
          RegistryAccess a{"registry.example.com/capsules", "gateway.example.com/mirror", "u", "p",
                           "2999-01-01T00:00:00Z"};
          if (!runner_->ConfigureRegistryAccess(a).ok()) ++failures;
          if (!runner_->ClearRegistryAccess().ok()) ++failures;
        } else if (runner_->run(Background(), {"args", "x"}).ExitCode != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The end state is certain although the threads race: thread 0 finishes with a clear, and a
  // rewrite reads the access under configMu, so none that saw the old access can write after the
  // clear's own rewrite.
  EXPECT_EQ(*ReadFile(registriesConfPath(runner_->home)), "");
  EXPECT_FALSE(PathExists(runner_->home.AuthFile));
  auto names = ReadDirNames(runner_->home.Config + "/containers");
  EXPECT_EQ(*names, (std::vector<std::string>{"containers.conf", "registries.conf"}));  // no temporaries
}

}  // namespace
}  // namespace tavrel::runtime
