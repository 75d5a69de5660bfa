/*
 * Drives the life of a managed machine from warm-up to removal, with a scripted client in place of
 * the real one. The tests talk to that client through files in one folder: they write the
 * machine's state and prepared failures there, and read back the state and the log of commands.
 * Each test sets the state, calls one of the runner's entry points, then compares the result with
 * what the files now say. Tests of the mode where the machine is the computer use small shell
 * scripts as the client instead. A last table checks how the client's output is judged, without a
 * machine.
 */
#include "runtime/runtime_warmup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/zip.h"
#include "runtime/machine_image.h"
#include "runtime/machine_ssh.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"
#include "runtime/runtime_bundle.h"

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;

// A host check that finds nothing missing.
class FitHost : public hostPrerequisites {
 public:
  hostPrerequisiteStatus Check(const Context&) override { return {}; }
  Status Decline(const Context&) override { return OK(); }
  enabledHostPrerequisite Enable(const Context&) override { return {{}, Error()}; }
  Status Restart(const Context&) override { return OK(); }
};

// A runtime root whose client is the podman.exe stand-in playing one
// machine (its folder "standin-machine" beside the client). With
// `withClient` false the root starts empty and nothing is installed.
class MachineLifeTest : public ::testing::Test {
 protected:
  void SetUp() override { makeRunner(true); }

  // Builds a new runner over the same root. Called again within a test it plays a restarted
  // program: what is on disk stays, what the old runner kept in memory is gone. It also empties
  // bundleDirs, so a test that needs a bundle must set them again afterwards.
  void makeRunner(bool withClient) {
    if (withClient) testing::installStandin(env_.bundledClient());
    // Destroys the old runner before the new one is made; the assignment alone would build the new
    // one while the old one still lived.
    runner_.reset();
    runner_ = testing::NewManagedMachine();
    runner_->bundleDirs = {};
    runner_->prerequisites = std::make_shared<FitHost>();
    // The braces make the 1 a 64-bit value; shifting a plain int by 40 would be undefined.
    runner_->freeDiskSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
    // Reads disk_ through the fixture at the time of the call, so the runner must not outlive the
    // fixture.
    runner_->machineImage = [this](const Context&) -> Result<std::string> { return disk_; };
    if (withClient) {
      // Made here so that put() can write before the client has run once.
      ASSERT_TRUE(MakeDirs(script(), 0700).ok());
    }
  }

  // Derived from the client's path, so it also finds the folder that an installed bundle unpacks
  // beside the client.
  std::string script() const { return path::Join(path::Dir(env_.bundledClient()), "standin-machine"); }
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test runs
  // on.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(path::Join(script(), name), text, 0600).ok());
  }
  void setState(const std::string& s) { put("state", s); }
  // A missing file and an empty one both give "", the value the tests use for "no machine".
  // Trimming lets "stopped\n" from a bundle compare equal to "stopped".
  std::string state() const {
    Result<std::string> s = ReadFile(path::Join(script(), "state"));
    return s.ok() ? TrimSpace(*s) : "";
  }
  // Scripts a failure for one command: the key "machine-start" with 125 writes
  // "machine-start.exit" and "machine-start.err". The files stay until they are removed, so a loop
  // over cases has to clear them.
  void answer(const std::string& key, int exitCode, const std::string& err) {
    put(key + ".exit", std::to_string(exitCode));
    put(key + ".err", err);
  }
  // A log that does not exist counts as no calls, so a test may delete the file to start counting
  // afresh.
  std::vector<std::string> calls() const {
    Result<std::string> text = ReadFile(path::Join(script(), "calls"));
    return text.ok() ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
  }
  // Matches the start of the command line: "machine rm" also finds "machine rm -f tavrel-runtime".
  bool called(std::string_view prefix) const {
    for (const std::string& c : calls()) {
      if (HasPrefix(c, prefix)) return true;
    }
    return false;
  }
  void recordCurrentMachine() { ASSERT_TRUE(recordMachineImage(runner_->home).ok()); }
  // The file whose presence tells WarmRuntime, when there is no client, that a runtime was
  // installed before.
  std::string bundleMarker() const {
    return path::Join(path::Join(env_.root(), "runtime"), kRuntimeBundleDigestFile);
  }

  catalog::Capsule capsule() const {
    catalog::Capsule c;
    c.ID = "document-tavrel";
    c.Image = "ghcr.io/brannoc/document:1";
    return c;
  }
  WarmedRuntime warm() { return runner_->WarmRuntime(Background(), capsule()); }

  // Member order matters: disk_ is initialised from env_, and runner_ comes last so that it is
  // destroyed first, while the root and the path its callbacks use still exist.
  RuntimeRootEnv env_;
  std::string disk_ = env_.tmp() / "machine-disk.raw";
  std::unique_ptr<testing::MachineWithSessions> runner_;
};

// Checks that the result was left at its defaults too, since Started alone would not show a setup
// that ran and left a message.
void expectDeclined(const WarmedRuntime& w) {
  EXPECT_FALSE(w.Started);
  EXPECT_EQ(w.Result.Provider, "");
  EXPECT_FALSE(w.Result.Success);
  EXPECT_EQ(w.Result.Message, "");
  EXPECT_TRUE(w.Result.Diagnostics.empty());
}

// ---- Warm-up ----

TEST_F(MachineLifeTest, WarmUpDeclinesWhatOnlyAnExplicitSetupMayDo) {
  struct Case {
    std::string name;
    std::string state;  // the machine: "" none
    bool record;        // a current machine-image record
    // Empty means no outdated record is written.
    std::string oldRelease;
  };
  const std::vector<Case> cases = {
      {"no machine", "", true, ""},
      {"machine of an outdated release", "stopped", false, "v5.3.0"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the command log and the image record are removed before
    // each; otherwise the second case would see the first one's inspect as well.
    SCOPED_TRACE(c.name);
    (void)RemoveAll(path::Join(script(), "calls"));
    (void)RemoveAll(path::Join(env_.root(), std::string(kMachineImageRecordName)));
    setState(c.state);
    if (c.record) recordCurrentMachine();
    if (!c.oldRelease.empty()) {
      ASSERT_TRUE(writeMachineImageRecord(1, c.oldRelease, "", runner_->home).ok());
    }

    expectDeclined(warm());
    // Both cases end after this one logged command, for different reasons: without a machine the
    // inspect fails, while the outdated machine passes it and is declined by its record.
    EXPECT_EQ(calls(), (std::vector<std::string>{"machine inspect tavrel-runtime"}));
    EXPECT_EQ(state(), c.state);
    // The next explicit setup rebuilds an outdated machine.
    if (!c.oldRelease.empty()) {
      EXPECT_FALSE(machineImageOutdated(runner_->home).empty());
    }
  }
}

TEST_F(MachineLifeTest, WarmUpStartsAStoppedCurrentMachineThroughTheSetup) {
  setState("stopped");
  recordCurrentMachine();
  WarmedRuntime w = warm();
  EXPECT_TRUE(w.Started);
  EXPECT_TRUE(w.Result.Success) << w.Result.Message;
  EXPECT_EQ(w.Result.Provider, "managed");
  EXPECT_TRUE(w.Result.StartedRuntime());
  EXPECT_EQ(w.Result.Diagnostics.at("machineImportNativeCA"), "on");
  EXPECT_EQ(state(), "running");
  // With neither an init nor an rm in the log, the machine now running is the one that was there
  // before.
  EXPECT_FALSE(called("machine init"));
  EXPECT_FALSE(called("machine rm"));
}

// A machine whose record was lost is started as it is, its record written
// again for the pinned release: no rebuild, so no pulled image is lost.
TEST_F(MachineLifeTest, WarmUpKeepsAMachineWhoseRecordWasLost) {
  setState("stopped");
  // Guards the premise: the fixture itself writes no record, so this is the lost-record case.
  ASSERT_FALSE(PathExists(path::Join(env_.root(), std::string(kMachineImageRecordName))));
  WarmedRuntime w = warm();
  EXPECT_TRUE(w.Started);
  EXPECT_TRUE(w.Result.Success) << w.Result.Message;
  EXPECT_EQ(w.Result.Diagnostics.count("machineRebuild"), 0u);
  EXPECT_EQ(state(), "running");
  EXPECT_FALSE(called("machine rm"));
  EXPECT_FALSE(called("machine init"));
  Result<machineImageRecord> record = readMachineImageRecord(runner_->home);
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->Release, builtinMachineImages().Release);
}

// A failed setup differs from a decline: WarmRuntime sets Started whenever it handed over to
// SetupRuntime, whatever came of it. A caller must therefore read Result.Success as well.
TEST_F(MachineLifeTest, WarmUpReturnsAFailedSetupAsItIs) {
  setState("stopped");
  recordCurrentMachine();
  answer("machine-start", 125, "Error: the machine's vm could not boot");
  WarmedRuntime w = warm();
  EXPECT_TRUE(w.Started);
  EXPECT_FALSE(w.Result.Success);
  EXPECT_EQ(w.Result.State, "unavailable");
  EXPECT_EQ(w.Result.Message, "Error: the machine's vm could not boot");
  EXPECT_EQ(w.Result.Diagnostics.at("stage"), "machine-start");
}

// Starts without a client but with a folder for bundles, to reach the branches of WarmRuntime that
// install or update the runtime.
class MachineLifeWithoutClientTest : public MachineLifeTest {
 protected:
  void SetUp() override {
    bundles_ = env_.tmp() / "bundles";
    ASSERT_TRUE(MakeDirs(bundles_, 0755).ok());
    makeRunner(false);
    runner_->bundleDirs = {bundles_};
    // An already known client would send the warm-up down the update branch instead of the install
    // branch.
    ASSERT_EQ(runner_->binary(), "");
  }
  // A bundle holding the stand-in with a stopped machine, and the text
  // `release` in release.txt.
  void writeBundle(const std::string& release = "1") {
    // The same file name is used each time, so a second call replaces the bundle. Another
    // `release` changes the archive's bytes and with them its digest.
    Result<ZipWriter> zip = ZipWriter::Create(path::Join(bundles_, "tavrel-runtime.zip"));
    ASSERT_TRUE(zip.ok());
    ZipEntryOptions exec;
    exec.mode = 0755;
    ASSERT_TRUE(zip->AddFile("bin/podman.exe", testing::podmanStandin(), exec).ok());
    // Lies beside the client in the archive, so that installing the bundle also brings a stopped
    // machine, and state() reads it from there.
    ASSERT_TRUE(zip->AddBytes("bin/standin-machine/state", "stopped\n").ok());
    ASSERT_TRUE(zip->AddBytes("release.txt", release).ok());
    ASSERT_TRUE(zip->Close().ok());
  }
  // Gives "" when nothing is installed.
  std::string installedRelease() const {
    Result<std::string> text = ReadFile(path::Join(path::Join(env_.root(), "runtime"), "release.txt"));
    return text.ok() ? *text : "";
  }
  // Hashes the bundle now in the folder, so writeBundle must have run first.
  std::string shippedDigest() const { return fileSHA256(path::Join(bundles_, "tavrel-runtime.zip")).value(); }

  std::string bundles_;
};

// A bundle lies ready, yet without the digest file of an earlier install the warm-up declines
// before it tries to install.
TEST_F(MachineLifeWithoutClientTest, WarmUpOnTheFirstStartTouchesNothing) {
  writeBundle();
  expectDeclined(warm());
  EXPECT_FALSE(PathExists(path::Join(env_.root(), "runtime")));
  EXPECT_EQ(runner_->binary(), "");
}

TEST_F(MachineLifeWithoutClientTest, WarmUpReinstallsAnEarlierRuntime) {
  // Installed before, but the client has gone and no bundle is left.
  ASSERT_TRUE(MakeDirs(path::Dir(bundleMarker()), 0700).ok());
  // In this branch the warm-up asks only whether the file exists. It gets past that check and then
  // declines because the install finds no bundle.
  ASSERT_TRUE(WriteFileAtomic(bundleMarker(), std::string(64, '0') + "\n", 0600).ok());
  expectDeclined(warm());
  EXPECT_EQ(runner_->binary(), "");

  // With the bundle back, the warm-up installs it and starts the machine.
  writeBundle();
  recordCurrentMachine();
  WarmedRuntime w = warm();
  EXPECT_TRUE(w.Started);
  EXPECT_TRUE(w.Result.Success) << w.Result.Message;
  // The installed client was adopted by the same runner; no restart was needed.
  EXPECT_EQ(runner_->binary(), env_.bundledClient());
  EXPECT_EQ(state(), "running");
}

// A Tavrel update that ships another runtime bundle has it installed by
// the next warm-up or setup, once the machine is not running; a bundle
// that cannot be installed leaves the installed runtime working.
TEST_F(MachineLifeWithoutClientTest, ANewerBundleIsInstalledOnWarmUpAndSetup) {
  writeBundle("1");
  RuntimeSetupResult first = runner_->SetupRuntime(Background(), capsule());
  ASSERT_TRUE(first.Success) << first.Message;
  ASSERT_EQ(installedRelease(), "1");
  EXPECT_EQ(state(), "running");

  // The update arrives while the machine runs: it waits.
  writeBundle("2");
  // The first setup left the machine running, so this one succeeds on release 1 and only notes the
  // waiting update in its diagnostics.
  RuntimeSetupResult busy = runner_->SetupRuntime(Background(), capsule());
  EXPECT_TRUE(busy.Success) << busy.Message;
  EXPECT_EQ(busy.Diagnostics.at("runtimeBundleUpdate"), "waits until the machine is stopped");
  EXPECT_EQ(installedRelease(), "1");

  // The next start (a new process, the client found installed) installs it.
  setState("stopped");
  makeRunner(false);
  runner_->bundleDirs = {bundles_};
  // Makes the client known first, so that warm() goes through updateBundledRuntime and not through
  // the first-install branch.
  ASSERT_EQ(runner_->discoverBinaryIfMissing(), env_.bundledClient());
  WarmedRuntime w = warm();
  EXPECT_TRUE(w.Result.Success) << w.Result.Message;
  EXPECT_EQ(installedRelease(), "2");
  // The marker must follow the bundle, or it would no longer tell which one is installed.
  EXPECT_EQ(TrimSpace(ReadFile(bundleMarker()).value()), shippedDigest());
  EXPECT_EQ(state(), "running");

  // An explicit setup does the same with the machine stopped.
  writeBundle("3");
  // Without this the update would wait, as release 2 did above.
  setState("stopped");
  RuntimeSetupResult third = runner_->SetupRuntime(Background(), capsule());
  EXPECT_TRUE(third.Success) << third.Message;
  EXPECT_EQ(installedRelease(), "3");
  EXPECT_EQ(third.Diagnostics.at("runtimeBundle"), path::Join(bundles_, "tavrel-runtime.zip"));

  // A damaged bundle is refused before the installed runtime is touched.
  ASSERT_TRUE(WriteFileAtomic(path::Join(bundles_, "tavrel-runtime.zip"), "not a zip", 0644).ok());
  setState("stopped");
  RuntimeSetupResult damaged = runner_->SetupRuntime(Background(), capsule());
  EXPECT_TRUE(damaged.Success) << damaged.Message;
  // The refusal is reported here while the setup itself succeeds with release 3.
  EXPECT_FALSE(damaged.Diagnostics.at("runtimeBundleUpdate").empty());
  EXPECT_EQ(installedRelease(), "3");
}

// ---- Shutdown ----

TEST_F(MachineLifeTest, ShutdownAnswers) {
  struct Case {
    std::string name;
    std::string state;
    std::optional<std::string> stopError;  // scripted "machine stop" failure
    std::string wantError;                 // empty: success
  };
  const std::vector<Case> cases = {
      {"already stopped", "stopped", std::nullopt, ""},
      {"no machine", "", std::nullopt, ""},
      {"stopped meanwhile", "running", "Error: machine is already stopped", ""},
      {"stop fails", "running", "Error: wsl.exe terminated unexpectedly\n",
       "failed to stop managed runtime machine: Error: wsl.exe terminated unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setState(c.state);
    // Clears the failure scripted by the case before; the names match what answer("machine-stop",
    // ...) writes.
    for (const char* ext : {".exit", ".err"}) (void)RemoveAll(path::Join(script(), std::string("machine-stop") + ext));
    if (c.stopError) answer("machine-stop", 125, *c.stopError);
    // Traced for the scripted cases: both exit with 125, but "already stopped" in the text turns
    // the first into success, while the wsl.exe text holds none of the accepted phrases and comes
    // back as the error, without its final newline.
    Status st = runner_->ShutdownRuntime(Background());
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not asked of a
      // good status.
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.wantError);
    }
  }
}

// ---- Teardown and removal ----

TEST_F(MachineLifeTest, TeardownRemovesTheMachineAndItsHostKeyPin) {
  setState("stopped");
  const std::string pin = managedMachineHostKeyPinPath(runner_->home);
  ASSERT_TRUE(WriteFileAtomic(pin, "ssh-ed25519 AAAA\n", 0600).ok());
  // Removes the pin along with the machine; it belongs to the old machine's host key and would not
  // fit one created later.
  ASSERT_TRUE(runner_->TeardownRuntime(Background()).ok());
  EXPECT_EQ(state(), "");
  EXPECT_FALSE(PathExists(pin));
  EXPECT_EQ(calls().back(), "machine rm -f tavrel-runtime");
  // Gone already: still success.
  EXPECT_TRUE(runner_->TeardownRuntime(Background()).ok());
}

TEST_F(MachineLifeTest, RemovalStopsAtAFailedTeardownAndKeepsTheRoot) {
  // Without the marker the removal would be refused before the teardown, and the scripted rm
  // failure would never be reached.
  ASSERT_TRUE(WriteFileAtomic(path::Join(env_.root(), std::string(kRuntimeMarkerName)), "", 0600).ok());
  setState("running");
  answer("machine-rm", 125, "Error: the machine's files are in use");
  Status st = runner_->RemoveRuntime(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to remove managed runtime machine: Error: the machine's files are in use");
  // The client has to survive a failed teardown, since it is what a second attempt removes the
  // machine with.
  EXPECT_TRUE(PathExists(env_.bundledClient()));
}

// The marker is checked before anything else is done, so a root that points at a user's own folder
// loses neither files nor machine.
TEST_F(MachineLifeTest, RemovalRefusesAFolderWithoutTheRuntimesMarker) {
  setState("running");
  ASSERT_TRUE(WriteFileAtomic(path::Join(env_.root(), "letter.txt"), "mine", 0600).ok());
  Status st = runner_->RemoveRuntime(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), env_.root() +
                                      " is not Tavrel's runtime folder (it holds no .tavrel-runtime file), so "
                                      "nothing was removed");
  EXPECT_EQ(state(), "running");  // not even the machine was touched
  EXPECT_TRUE(PathExists(path::Join(env_.root(), "letter.txt")));
}

// Where the machine is the computer, only a runtime set up before is warmed.
TEST(ComputerWarmUp, ARuntimeNeverSetUpIsLeftAlone) {
  testing::RuntimeRootEnv env("computer");
  testing::ScopedEnv client("TAVREL_MANAGED_PODMAN_BIN", "/bin/true");
  auto machine = testing::NewManagedMachine();
  ASSERT_TRUE(machine->machineIsComputer);
  WarmedRuntime warmed = machine->WarmRuntime(Background(), catalog::Capsule{});
  EXPECT_FALSE(warmed.Started);
  EXPECT_FALSE(PathExists(env.root()));  // nothing was made
  // In this mode the shutdown stops the engine service and reports success without a look at the
  // client or the root.
  EXPECT_TRUE(machine->ShutdownRuntime(Background()).ok());
}

// A computer whose podman is missing or too old is told how to get one.
TEST(ComputerSetup, PodmanMissingOrTooOldIsAHostPrerequisite) {
  testing::RuntimeRootEnv env("computer");
  const std::string old = env.tmp() / "old-podman";
  // Prints the same version whatever it is asked, which is enough to be judged too old.
  ASSERT_TRUE(WriteFileAtomic(old, "#!/bin/sh\necho 'podman version 3.4.4'\n", 0755).ok());
  struct Case {
    std::string client;
    std::string_view requirement;
  } cases[] = {{env.tmp() / "no-podman", kRequirementPodmanMissing}, {old, kRequirementPodmanOutdated}};
  for (const Case& c : cases) {
    // A new machine for each client, so nothing learned about one carries over to the next.
    auto machine = testing::NewManagedMachineWithConfig(c.client, {}, "", std::nullopt);
    RuntimeStatus status = machine->EnsureReady(Background(), catalog::Capsule{});
    EXPECT_EQ(status.State, "unavailable") << c.client;
    EXPECT_EQ(status.UserMessage, RequirementUserMessage(c.requirement));
    RuntimeSetupResult setup = machine->SetupRuntime(Background(), catalog::Capsule{});
    EXPECT_FALSE(setup.Success);
    EXPECT_EQ(setup.Requirement, c.requirement);
    EXPECT_NE(setup.UserMessage.find("sudo apt install podman"), std::string::npos) << setup.UserMessage;
    EXPECT_EQ(setup.Diagnostics.at("stage"), "machine-prerequisites");
  }
}

// The kept ready answer never outlives a failed command of the client: a
// command that fails drops it, and the next look asks the engine.
TEST(ComputerSetup, AFailedClientCommandDropsTheKeptReadyAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in's engine answers as root's";
  testing::RuntimeRootEnv env("computer");
  // The switch for the engine: while this file exists, every call of the script below fails with
  // 125.
  const std::string down = env.tmp() / "engine-down";
  const std::string client = env.tmp() / "podman";
  ASSERT_TRUE(WriteFileAtomic(client,
                              "#!/bin/sh\n"
                              "if [ -e '" + down + "' ]; then echo 'Error: Cannot connect to Podman' >&2; exit 125; fi\n"
                              "case \"$1\" in --version) echo 'podman version 4.3.1';; info) echo '{}';; esac\n",
                              0755)
                  .ok());
  auto machine = testing::NewManagedMachineWithConfig(client, {}, "", std::nullopt);
  ASSERT_TRUE(machine->EnsureReady(Background(), catalog::Capsule{}).Ready);
  // Taken before the failure, so the later comparison shows that the failed command itself caused
  // a drop.
  const uint64_t drops = machine->readyDrops();
  ASSERT_TRUE(WriteFileAtomic(down, "", 0600).ok());
  // Kept: no command has failed yet.
  EXPECT_TRUE(machine->EnsureReady(Background(), catalog::Capsule{}).Ready);
  // The script fails before it looks at its arguments, so any command would do here.
  EXPECT_NE(machine->run(Background(), {"ps"}).ExitCode, 0);
  EXPECT_GT(machine->readyDrops(), drops);
  // With the kept answer dropped, this look reaches the engine and finds it down.
  EXPECT_FALSE(machine->EnsureReady(Background(), catalog::Capsule{}).Ready);
  // A reader that may be at most so far behind asks again once it is older.
  ::unlink(down.c_str());
  ASSERT_TRUE(machine->EnsureReady(Background(), catalog::Capsule{}).Ready);
  ASSERT_TRUE(WriteFileAtomic(down, "", 0600).ok());
  // No command has failed since the last ready answer, so it is still kept; a greatest age of zero
  // makes it too old to use, and the engine is asked.
  EXPECT_FALSE(machine->EnsureReady(Background(), catalog::Capsule{}, Duration::zero()).Ready);
}

// Podman installed while Tavrel runs is found by the next setup.
TEST(ComputerSetup, EachSetupLooksForPodmanAgain) {
  testing::RuntimeRootEnv env("computer");
  const std::string bin = env.tmp() / "bin";
  ASSERT_TRUE(MakeDirs(bin, 0755).ok());
  // Limits the search to this still empty folder, so a podman installed on the host cannot be
  // found. The script written later names /bin/sh in full and uses only the shell's own echo, so
  // it runs all the same.
  testing::ScopedEnv path("PATH", bin);
  auto machine = testing::NewManagedMachine();
  ASSERT_EQ(machine->binary(), "");
  EXPECT_EQ(machine->SetupRuntime(Background(), catalog::Capsule{}).Requirement, kRequirementPodmanMissing);

  // An old one answers its version: found, and told to be too old.
  ASSERT_TRUE(WriteFileAtomic(bin + "/podman", "#!/bin/sh\necho 'podman version 3.4.4'\n", 0755).ok());
  // Uses the same machine object as the failed setup, which shows that an earlier miss is not
  // remembered.
  RuntimeSetupResult found = machine->SetupRuntime(Background(), catalog::Capsule{});
  EXPECT_EQ(found.Requirement, kRequirementPodmanOutdated);
  EXPECT_EQ(found.Diagnostics.at("binary"), bin + "/podman");
}

TEST_F(MachineLifeWithoutClientTest, ShutdownAndRemovalWithoutAClient) {
  // Prepares the root so that RemoveRuntime accepts it as its own; a folder without the marker
  // would be refused.
  ASSERT_TRUE(runner_->home.Ensure().ok());
  // With no client to be found, the shutdown returns success before it runs any command.
  EXPECT_TRUE(runner_->ShutdownRuntime(Background()).ok());
  EXPECT_TRUE(runner_->TeardownRuntime(Background()).ok());
  EXPECT_TRUE(runner_->RemoveRuntime(Background()).ok());
  EXPECT_FALSE(PathExists(env_.root()));
}

// ---- Output tests ----

TEST(MachineOutputTests, GoneAndAlreadyStopped) {
  struct Case {
    std::string output;
    bool gone, alreadyStopped;
  };
  // Each output that means "gone" also counts as already stopped, through the fallback to
  // managedMachineIsGone, but not the other way round: "not running" leaves a machine that exists.
  // Empty output is neither, so a stop that fails without a word is still an error.
  const std::vector<Case> cases = {
      {"Error: tavrel-runtime: VM does not exist", true, true},
      {"Error: machine NOT FOUND", true, true},
      {"Error: No such machine", true, true},
      {"unable to stop \"tavrel-runtime\": machine not running", false, true},
      {"Error: machine is Not Currently Running", false, true},
      {"Error: machine is already stopped", false, true},
      {"Error: wsl.exe terminated unexpectedly", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managedMachineIsGone(c.output), c.gone) << c.output;
    EXPECT_EQ(managedMachineStopIsAlreadyStopped(c.output), c.alreadyStopped) << c.output;
  }
}

}  // namespace
}  // namespace tavrel::runtime
