#include "runtime/runtime_setup.h"

#include <gtest/gtest.h>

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

namespace tavrel::runtime {
namespace {

using testing::RuntimeRootEnv;
using testing::ScopedEnv;

// The 64-bit one keeps products such as 100 * kGiB from overflowing an int.
constexpr int64_t kGiB = int64_t{1} << 30;

// A host check that answers what the test sets.
class ScriptedHost : public hostPrerequisites {
 public:
  hostPrerequisiteStatus Check(const Context&) override {
    // Counted even when the answer is a refusal, so tests can tell how often a setup asked.
    ++checks;
    return status;
  }
  Status Decline(const Context&) override { return OK(); }
  enabledHostPrerequisite Enable(const Context&) override { return {status, Error()}; }
  Status Restart(const Context&) override { return OK(); }

  // Empty by default, which a setup takes as a host with nothing missing.
  hostPrerequisiteStatus status;
  // A creation asks once, a rebuild twice, and the start of an existing machine not at all.
  int checks = 0;
};

// Log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The writer in use before is handed back here and kept for the destructor. The lambda holds
    // `this`, so the object must stay where it is.
    old_ = SetLogWriter([this](std::string_view line) {
      // A line may be written from another thread while has() reads the list.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Puts the old writer back while the mutex and the list still exist, since the lambda uses both.
  ~CapturedLog() { SetLogWriter(old_); }
  bool has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  LogWriter old_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A runtime root with the podman.exe stand-in playing a Podman client
// with one machine, a scripted host check, free-space probe and disk.
class RuntimeSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::installStandin(env_.bundledClient());
    script_ = path::Join(path::Dir(env_.bundledClient()), "standin-machine");
    ASSERT_TRUE(MakeDirs(script_, 0700).ok());
    disk_ = env_.tmp() / "machine-disk.raw";
    // Stands for a fetched disk. The tests look only at its path, which turns up after "--image"
    // in the init call.
    ASSERT_TRUE(WriteFileAtomic(disk_, "disk", 0600).ok());
    // Comes last, when the client it is to find is in place.
    makeRunner();
  }

  // Gives a machine object with no kept answer, no live session and machineUsed unset. The
  // scripted state and the files under the runtime root are left as they are.
  void makeRunner() {
    runner_ = testing::NewManagedMachine();
    runner_->bundleDirs = {};
    // Shared with the fixture, so the count of checks runs on when the runner is replaced.
    runner_->prerequisites = host_;
    // Reads freeBytes_ at each call, so a test can change it after the runner was made.
    runner_->freeDiskSpace = [this](const std::string&) -> Result<uint64_t> { return freeBytes_; };
    runner_->machineImage = [this](const Context&) -> Result<std::string> {
      // Counts attempts, failed ones too.
      ++diskFetches_;
      // Wrapped so that Is() still recognises the kind of error, which picks the text for the
      // user.
      if (unverifiedDisk_) return Wrap(errNoVerifiedMachineDisk(), "this Tavrel pins no real SHA-256");
      if (diskError_) return Error(*diskError_);
      return disk_;
    };
  }

  void put(const std::string& name, const std::string& text) {
    // Replaces what an earlier call wrote under the same name.
    ASSERT_TRUE(WriteFileAtomic(path::Join(script_, name), text, 0600).ok());
  }
  void setState(const std::string& state) { put("state", state); }
  std::string state() {
    Result<std::string> s = ReadFile(path::Join(script_, "state"));
    // Empty both for a missing file and for an empty one; either way there is no machine.
    return s.ok() ? TrimSpace(*s) : "";
  }
  // Answers command `key` with these outputs and exit code, changing nothing.
  void answer(const std::string& key, int exitCode, const std::string& err = "", const std::string& out = "") {
    // A key is the command's words joined by dashes, such as "machine-list". Empty texts are not
    // written, so the ones from an earlier answer to the same key stay until clearAnswer().
    put(key + ".exit", std::to_string(exitCode));
    if (!err.empty()) put(key + ".err", err);
    if (!out.empty()) put(key + ".out", out);
  }
  void clearAnswer(const std::string& key) {
    // Takes away the ".sleep" files too, which tests write with put(). Most of the four are
    // usually absent, so the outcome is ignored.
    for (const char* ext : {".exit", ".err", ".out", ".sleep"}) (void)RemoveAll(path::Join(script_, key + ext));
  }
  std::vector<std::string> calls() {
    Result<std::string> text = ReadFile(path::Join(script_, "calls"));
    // One entry for each call, its arguments joined by blanks. Without the trim, the last line
    // break would add an empty entry; no file means no calls.
    return text.ok() ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
  }
  // Compares from the start of the call: "machine" finds every machine command, while "rm " does
  // not find "machine rm".
  bool called(std::string_view prefix) {
    for (const std::string& c : calls()) {
      if (HasPrefix(c, prefix)) return true;
    }
    return false;
  }
  // Makes the scripted machine count as current, so a setup has no reason to rebuild it.
  void recordCurrentMachine() { ASSERT_TRUE(recordMachineImage(runner_->home).ok()); }
  // Records another release than the current one, which makes machineImageOutdated() give a reason
  // that names v6.0.2.
  void recordOldMachine() { ASSERT_TRUE(writeMachineImageRecord(1, "v6.0.2", "", runner_->home).ok()); }

  catalog::Capsule capsule() const {
    catalog::Capsule c;
    c.ID = "document-tavrel";
    c.Image = "ghcr.io/brannoc/document:1";
    return c;
  }
  RuntimeSetupResult setup(const Context& ctx = Background()) { return runner_->SetupRuntime(ctx, capsule()); }
  RuntimeStatus ready() { return runner_->EnsureReady(Background(), capsule()); }

  RuntimeRootEnv env_;
  std::string script_;
  std::string disk_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  // Well above the 4 GiB that a creation asks for, so the space check passes unless a test lowers
  // it.
  uint64_t freeBytes_ = 100 * kGiB;
  std::optional<std::string> diskError_;
  bool unverifiedDisk_ = false;
  int diskFetches_ = 0;
  std::unique_ptr<testing::MachineWithSessions> runner_;
};

bool startsSomething(const std::vector<std::string>& calls) {
  for (const std::string& c : calls) {
    // Lists commands that change the machine or what runs in it. They are compared from the start
    // of a call, so "machine rm" and "network rm" need entries of their own beside "rm ".
    for (std::string_view verb : {"machine init", "machine start", "machine rm", "machine set", "rm ", "network rm"}) {
      if (HasPrefix(c, verb)) return true;
    }
  }
  return false;
}

// ---- Readiness ----

TEST_F(RuntimeSetupTest, ReadinessOfARunningMachine) {
  setState("running");
  RuntimeStatus s = ready();
  EXPECT_EQ(s.Provider, "managed");
  EXPECT_EQ(s.State, "ready");
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Message, "Tavrel-managed runtime is ready");
  EXPECT_EQ(s.UserMessage, "Local runtime is ready");
  // The whole map is compared, so an entry too many fails as well, such as "machines", which
  // belongs to an engine that does not answer.
  EXPECT_EQ(s.Diagnostics, (Diagnostics{{"binary", env_.bundledClient()},
                                         {"capsuleId", "document-tavrel"},
                                         {"image", "ghcr.io/brannoc/document:1"},
                                         {"runtimeHome", env_.root()},
                                         {"version", "podman version 5.5.2"}}));
  // Once info succeeds, the machine list is not asked for.
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "info --format json"}));

  // The ready answer is kept: the next read, for another capsule too, asks
  // the engine nothing.
  catalog::Capsule other = capsule();
  other.ID = "other";
  other.Image = "ghcr.io/brannoc/other:2";
  RuntimeStatus kept = runner_->EnsureReady(Background(), other);
  EXPECT_TRUE(kept.Ready);
  // The id and image are those of the capsule now asking, not of the one whose question filled the
  // kept answer.
  EXPECT_EQ(kept.Diagnostics.at("capsuleId"), "other");
  EXPECT_EQ(kept.Diagnostics.at("image"), "ghcr.io/brannoc/other:2");
  EXPECT_EQ(kept.Diagnostics.at("version"), "podman version 5.5.2");
  // Still the two calls of the first read.
  EXPECT_EQ(calls().size(), 2u);

  // Once forgotten (a launch's failure does so), the machine that stopped
  // meanwhile is seen, and that answer is not kept.
  setState("stopped");
  answer("info", 125, "Error: Cannot connect to Podman");
  // Still ready although the engine no longer answers: this is the kept answer, and it holds until
  // it is forgotten.
  EXPECT_TRUE(ready().Ready);
  runner_->forgetReady();
  // Not kept, or the next read would miss that the machine runs again.
  EXPECT_FALSE(ready().Ready);
  setState("running");
  clearAnswer("info");
  EXPECT_TRUE(ready().Ready);
  // Counted after a read that asked again, so the read that follows must add nothing.
  const size_t asked = calls().size();
  EXPECT_TRUE(ready().Ready);
  EXPECT_EQ(calls().size(), asked);
  // The shutdown drops it too.
  ASSERT_TRUE(runner_->ShutdownRuntime(Background()).ok());
  (void)RemoveAll(path::Join(script_, "calls"));
  // The machine is scripted as running again after the shutdown. The two calls below show that the
  // engine was asked, and that no kept answer was used.
  setState("running");
  EXPECT_TRUE(ready().Ready);
  EXPECT_EQ(calls(), (std::vector<std::string>{"--version", "info --format json"}));
}

// Goes through the ways info can fail while the client itself works. The state is "starting" in
// each; only the text for the user tells a machine at rest from one coming up.
TEST_F(RuntimeSetupTest, ReadinessOfAMachineThatDoesNotAnswer) {
  struct Case {
    std::string name;
    std::string state;
    std::string listOut;  // scripted "machine list" output, or empty for the stand-in's own
    std::string wantUserMessage;
  };
  const std::vector<Case> cases = {
      {"stopped", "stopped", "", "Tavrel's runtime starts when an app opens"},
      {"no machine", "", "", "Tavrel's runtime starts when an app opens"},
      {"starting", "starting", "", "Local runtime is starting"},
      {"running but info fails", "running", "NAME  LAST UP\ntavrel-runtime  CURRENTLY RUNNING\n",
       "Local runtime is starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops a list scripted by an earlier case, so the order of the cases does not matter.
    clearAnswer("machine-list");
    setState(c.state);
    answer("info", 125, "Error: Cannot connect to Podman");
    if (!c.listOut.empty()) answer("machine-list", 0, "", c.listOut);
    (void)RemoveAll(path::Join(script_, "calls"));
    // One runner serves all cases because an answer that is not ready is not kept.
    RuntimeStatus s = ready();
    EXPECT_EQ(s.State, "starting");
    EXPECT_FALSE(s.Ready);
    EXPECT_EQ(s.UserMessage, c.wantUserMessage);
    // The message is info's error even where the machine list succeeded.
    EXPECT_EQ(s.Message, "Error: Cannot connect to Podman");
    EXPECT_EQ(s.Diagnostics.at("runtimeNotRunning"), "true");
    EXPECT_EQ(s.Diagnostics.at("version"), "podman version 5.5.2");
    EXPECT_FALSE(s.Diagnostics.at("machines").empty());
    // The version, info and the machine list, and nothing more.
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_FALSE(startsSomething(calls()));
    // Looking must leave the machine as it was.
    EXPECT_EQ(state(), c.state);
  }
}

TEST_F(RuntimeSetupTest, ReadinessUnavailable) {
  // --version fails.
  answer("version", 1, "podman: broken install");
  RuntimeStatus broken = ready();
  EXPECT_EQ(broken.State, "unavailable");
  EXPECT_EQ(broken.Message, "podman: broken install");
  EXPECT_EQ(broken.UserMessage, "Local runtime setup is not available in this build");
  // The entry is made only after the version command succeeded.
  EXPECT_EQ(broken.Diagnostics.count("version"), 0u);
  clearAnswer("version");

  // info and machine list both fail: the message is info's.
  answer("info", 125, "Error: info failed");
  answer("machine-list", 125, "Error: list failed");
  RuntimeStatus noList = ready();
  EXPECT_EQ(noList.State, "unavailable");
  EXPECT_EQ(noList.Message, "Error: info failed");
  EXPECT_EQ(noList.UserMessage, "Local runtime setup is not available in this build");
  EXPECT_EQ(noList.Diagnostics.at("version"), "podman version 5.5.2");
  // A failed list must not leave its output behind as if it were a list of machines.
  EXPECT_EQ(noList.Diagnostics.count("machines"), 0u);
}

TEST_F(RuntimeSetupTest, ReadinessWithoutStorage) {
  const std::string file = env_.tmp() / "a-file";
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0600).ok());
  // No folder can be made below a plain file, so preparing the root fails whatever rights the test
  // runs with. The variable is set before the machine object is made, so that it takes this root.
  ScopedEnv root("TAVREL_MANAGED_RUNTIME_ROOT", file + "/root");
  auto r = testing::NewManagedMachineWithConfig(env_.bundledClient(), {}, "", std::nullopt);
  RuntimeStatus s = r->EnsureReady(Background(), capsule());
  EXPECT_EQ(s.State, "unavailable");
  EXPECT_EQ(s.UserMessage, "Local runtime storage is not available");
  EXPECT_FALSE(s.Message.empty());
  // Setup must stop at the same point as readiness, with the same text for the user.
  RuntimeSetupResult set = r->SetupRuntime(Background(), capsule());
  EXPECT_FALSE(set.Success);
  EXPECT_EQ(set.State, "unavailable");
  EXPECT_EQ(set.UserMessage, "Local runtime storage is not available");
  // The folders are checked before the first command, so the client was never run.
  EXPECT_TRUE(calls().empty());
}

// ---- The client from the runtime bundle ----

class RuntimeSetupBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundles_ = env_.tmp() / "bundles";
    ASSERT_TRUE(MakeDirs(bundles_, 0755).ok());
    runner_ = testing::NewManagedMachine();
    // The folder stays empty until a test writes a bundle into it.
    runner_->bundleDirs = {bundles_};
    runner_->prerequisites = std::make_shared<ScriptedHost>();
  }
  // The file name a runner looks for in its bundle folders; another name would go unseen.
  std::string bundlePath() const { return path::Join(bundles_, "tavrel-runtime.zip"); }
  catalog::Capsule capsule() const {
    catalog::Capsule c;
    c.ID = "document-tavrel";
    return c;
  }

  RuntimeRootEnv env_;
  std::string bundles_;
  std::unique_ptr<testing::MachineWithSessions> runner_;
};

TEST_F(RuntimeSetupBundleTest, SetupInstallsTheBundledClientAndGoesOn) {
  // The bundle carries the stand-in and its scripted machine, running.
  Result<ZipWriter> zip = ZipWriter::Create(bundlePath());
  ASSERT_TRUE(zip.ok());
  ZipEntryOptions exec;
  // Makes the unpacked client executable on systems that go by the file's mode.
  exec.mode = 0755;
  ASSERT_TRUE(zip->AddFile("bin/podman.exe", testing::podmanStandin(), exec).ok());
  ASSERT_TRUE(zip->AddBytes("bin/standin-machine/state", "running\n").ok());
  ASSERT_TRUE(zip->Close().ok());
  // The test means something only if no client is there at the start.
  ASSERT_EQ(runner_->binary(), "");

  RuntimeStatus before = runner_->EnsureReady(Background(), capsule());
  // Not "unavailable": a setup can still install the client.
  EXPECT_EQ(before.State, "starting");
  EXPECT_EQ(before.Message, "bundled Tavrel runtime is ready to install");
  EXPECT_EQ(before.Diagnostics.at("runtimeBundle"), bundlePath());
  EXPECT_EQ(before.Diagnostics.count("binary"), 0u);
  EXPECT_FALSE(PathExists(env_.bundledClient()));  // readiness installs nothing

  // Marks the machine in the bundle as current, so that setup finds it running and takes the short
  // way instead of a rebuild.
  ASSERT_TRUE(recordMachineImage(runner_->home).ok());
  RuntimeSetupResult r = runner_->SetupRuntime(Background(), capsule());
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(runner_->binary(), env_.bundledClient());
  // The first entries are made before the install, so this one shows that the path was added
  // afterwards.
  EXPECT_EQ(r.Diagnostics.at("binary"), env_.bundledClient());
  EXPECT_EQ(runner_->EnsureReady(Background(), capsule()).State, "ready");
}

TEST_F(RuntimeSetupBundleTest, SetupWithoutAUsableBundle) {
  RuntimeSetupResult none = runner_->SetupRuntime(Background(), capsule());
  EXPECT_FALSE(none.Success);
  EXPECT_EQ(none.Message, "no bundled Tavrel runtime binary or runtime bundle was found");
  EXPECT_EQ(none.UserMessage, "Local runtime setup is not available in this build");
  // With no bundle there is no path to name; the broken bundle below does get named.
  EXPECT_EQ(none.Diagnostics.count("runtimeBundle"), 0u);
  EXPECT_EQ(runner_->EnsureReady(Background(), capsule()).Message,
            "no bundled Tavrel runtime binary or runtime bundle was found");

  // A file with the right name but no zip inside: it is found, and then the unpacking fails.
  ASSERT_TRUE(WriteFileAtomic(bundlePath(), "not a zip", 0644).ok());
  RuntimeSetupResult broken = runner_->SetupRuntime(Background(), capsule());
  EXPECT_FALSE(broken.Success);
  EXPECT_EQ(broken.State, "unavailable");
  EXPECT_EQ(broken.UserMessage, "Local runtime setup is not available in this build");
  EXPECT_EQ(broken.Diagnostics.at("runtimeBundle"), bundlePath());
  // A failed install leaves no client behind in the runner, so a later setup tries the bundle
  // again.
  EXPECT_EQ(runner_->binary(), "");
}

// ---- Setup ----

TEST_F(RuntimeSetupTest, SetupCreatesAMissingMachine) {
  CapturedLog log;
  const std::string pin = managedMachineHostKeyPinPath(runner_->home);
  ASSERT_TRUE(MakeDirs(env_.root(), 0700).ok());
  // A pin left by an earlier machine, planted to show that creating a new one drops it.
  ASSERT_TRUE(WriteFileAtomic(pin, "ssh-ed25519 AAAAold\n", 0600).ok());
  const std::string cached = path::Join(machineImageCacheDir(runner_->home), "disk");
  ASSERT_TRUE(MakeDirs(machineImageCacheDir(runner_->home), 0700).ok());
  // Planted so that the check at the end shows a cache folder deleted with its content.
  ASSERT_TRUE(WriteFileAtomic(cached, "cached", 0600).ok());

  RuntimeSetupResult r = setup();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(r.Message, "Tavrel-managed runtime is ready");
  EXPECT_EQ(r.Advice, "");
  EXPECT_TRUE(r.StartedRuntime());
  EXPECT_EQ(state(), "running");
  // The exact sequence, so a step moved, added or dropped shows up here. The host, space and
  // identity checks run no client command and leave no trace between inspect and init.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "--version", "info --format json", "machine inspect tavrel-runtime",
                         "machine init --cpus 2 --memory 4096 --disk-size 100 --update-connection "
                         "--import-native-ca --image " + disk_ + " tavrel-runtime",
                         "machine start tavrel-runtime",
                         // the proxy refresh reads the machine's SSH settings
                         "machine inspect tavrel-runtime", "info --format json",
                         "ps -a --filter label=tavrel.runtime=managed --format {{.Names}}",
                         "network ls --filter label=tavrel.runtime=managed --format {{.Name}}"}));
  const Diagnostics& d = r.Diagnostics;
  EXPECT_EQ(d.at("machine"), "tavrel-runtime");
  EXPECT_EQ(d.at("machineImage"), disk_);
  EXPECT_EQ(d.at("machineSizing"), "cpus=2 memoryMB=4096 diskGB=100");
  EXPECT_EQ(d.at("machineInit"), "Machine init complete");
  EXPECT_EQ(d.at("machineStart"), "Machine \"tavrel-runtime\" started successfully");
  EXPECT_EQ(d.at("diskFreeBytes"), std::to_string(100 * kGiB));
  // The need of 4 GiB is written down on success too, beside the 100 GiB that were free.
  EXPECT_EQ(d.at("diskRequiredBytes"), std::to_string(4 * kGiB));
  EXPECT_TRUE(HasPrefix(d.at("machineProxyRefresh"), "failed: read the machine's SSH settings"));
  EXPECT_TRUE(log.has("runtime: the machine's user services after this start: failed: "));
  for (const char* absent : {"stage", "machineImportNativeCA", "machineImageCleanup", "machineImageRecord",
                             "machineRebuild", "staleSessionsRemoved"}) {
    // No stage, since no step ended the setup, and no entry for the certificate setting, since a
    // created machine gets it through init.
    EXPECT_EQ(d.count(absent), 0u) << absent;
  }
  // The new machine: its key pair, no old host-key pin, its release
  // recorded, the disk cache gone.
  EXPECT_TRUE(PathExists(managedMachineIdentityPath(runner_->home)));
  EXPECT_FALSE(PathExists(pin));
  EXPECT_EQ(machineImageOutdated(runner_->home), "");
  EXPECT_FALSE(PathExists(machineImageCacheDir(runner_->home)));
  // A plain creation asks the host once.
  EXPECT_EQ(host_->checks, 1);
  EXPECT_TRUE(runner_->machineUsed);

  // The next setup finds it running.
  (void)RemoveAll(path::Join(script_, "calls"));
  // The same runner with the machine now running: info answers, so the steps from inspect to start
  // are skipped.
  RuntimeSetupResult again = setup();
  EXPECT_TRUE(again.Success);
  // Tells a setup that found the machine running from one that had to start it.
  EXPECT_FALSE(again.StartedRuntime());
  EXPECT_EQ(again.Diagnostics.count("machine"), 0u);
  EXPECT_FALSE(called("machine"));
}

TEST_F(RuntimeSetupTest, SetupStartsAStoppedCurrentMachine) {
  // Without the record of the current release, this could turn into a rebuild and not test a plain
  // start.
  recordCurrentMachine();
  setState("stopped");
  freeBytes_ = 1 * kGiB;  // an existing machine is started without the free-space check
  RuntimeSetupResult r = setup();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_TRUE(r.StartedRuntime());
  EXPECT_EQ(r.Diagnostics.at("machineImportNativeCA"), "on");
  // An existing machine never passes through init again, so the setting has to reach it by this
  // command.
  EXPECT_TRUE(called("machine set --import-native-ca tavrel-runtime"));
  EXPECT_FALSE(called("machine init"));
  EXPECT_EQ(r.Diagnostics.count("diskFreeBytes"), 0u);
  EXPECT_EQ(r.Diagnostics.count("machineInit"), 0u);
  // Neither the disk nor the host is asked for when the machine exists and is current.
  EXPECT_EQ(diskFetches_, 0);
  EXPECT_EQ(host_->checks, 0);
}

TEST_F(RuntimeSetupTest, AnAlreadyRunningStartCountsAsStarted) {
  // A machine still coming up: "info" fails, the start says it already runs.
  recordCurrentMachine();
  setState("starting");
  RuntimeSetupResult r = setup();
  EXPECT_FALSE(r.Success);
  // The start counts, but the engine still does not answer, so the result is "starting" and not a
  // failure.
  EXPECT_EQ(r.State, "starting");
  EXPECT_EQ(r.UserMessage, "Local runtime is starting");
  EXPECT_EQ(r.Diagnostics.at("stage"), "runtime-info");
  EXPECT_TRUE(HasPrefix(r.Message, "Error: Cannot connect to Podman"));
  // True although the start command itself reported an error.
  EXPECT_TRUE(r.StartedRuntime());
  EXPECT_NE(ToLowerASCII(r.Diagnostics.at("machineStart")).find("already running"), std::string::npos);
  EXPECT_EQ(r.Diagnostics.at("machineImportNativeCA"), "skipped: machine state is starting");
  EXPECT_EQ(r.Diagnostics.count("machineProxyRefresh"), 0u);  // no refresh of a machine that ran already
  // The setup ended before the clean-up, so the machine does not yet count as used.
  EXPECT_FALSE(runner_->machineUsed);
}

// Three setups with an outdated machine, each with its own reason to leave it alone: used already,
// a live session, and a session that is stopping.
TEST_F(RuntimeSetupTest, ARunningMachineInUseIsNeverRebuilt) {
  recordOldMachine();
  setState("running");

  // Used by this process already: ready at once, without inspect.
  runner_->machineUsed = true;
  RuntimeSetupResult used = setup();
  EXPECT_TRUE(used.Success);
  EXPECT_FALSE(called("machine"));

  // Not used, but a session is live (or its stop under way).
  for (bool stopping : {false, true}) {
    // The setup before set machineUsed, which alone would protect the machine. A new runner leaves
    // the live session as the only reason.
    makeRunner();
    {
      // `live` is shared with the runner's own work and is read and written under `mu`.
      std::lock_guard lock(runner_->mu);
      runner_->live.insert(stopping ? "s-leaving" : "s-live");
    }
    RuntimeSetupResult r = setup();
    EXPECT_TRUE(r.Success) << r.Message;
    EXPECT_EQ(r.Advice, "");
    EXPECT_FALSE(called("machine"));
  }
  // No disk is fetched for a machine that may not be rebuilt.
  EXPECT_EQ(diskFetches_, 0);
}

TEST_F(RuntimeSetupTest, ARunningUnusedOutdatedMachineIsRebuilt) {
  // A running machine that nobody uses and that records an old release: all three conditions for a
  // rebuild hold.
  recordOldMachine();
  setState("running");
  RuntimeSetupResult r = setup();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Advice, "Tavrel updated its runtime system. Each app downloads again the first time you open it.");
  // The reason names the release the old machine was made from.
  EXPECT_NE(r.Diagnostics.at("machineRebuild").find("v6.0.2"), std::string::npos);
  EXPECT_EQ(r.Diagnostics.at("machineRebuildCleanup"), "Removed machine \"tavrel-runtime\"");
  EXPECT_EQ(r.Diagnostics.at("machineInit"), "Machine init complete");
  EXPECT_TRUE(r.StartedRuntime());
  EXPECT_TRUE(called("machine rm -f tavrel-runtime"));
  EXPECT_TRUE(called("machine init"));
  // The creation recorded the current release, so the next setup has nothing to rebuild.
  EXPECT_EQ(machineImageOutdated(runner_->home), "");
  EXPECT_EQ(diskFetches_, 2);  // the rebuild's fetch, then the creation's (from the cache)
  // Once before the old machine is removed and once more in the creation.
  EXPECT_EQ(host_->checks, 2);
}

TEST_F(RuntimeSetupTest, AnOutdatedMachineWaitsForItsDisk) {
  CapturedLog log;
  recordOldMachine();
  setState("stopped");
  // The fetch fails, so the setup has nothing to build a new machine from.
  diskError_ = "download machine disk: offline";
  RuntimeSetupResult r = setup();
  ASSERT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Advice, "");
  EXPECT_FALSE(r.Diagnostics.at("machineRebuild").empty());
  EXPECT_EQ(r.Diagnostics.at("machineRebuildDeferred"), "download machine disk: offline");
  // The old machine goes on like any other stopped one, certificate setting included.
  EXPECT_EQ(r.Diagnostics.at("machineImportNativeCA"), "on");
  // Absent because the removal comes only after the disk is at hand.
  EXPECT_EQ(r.Diagnostics.count("machineRebuildCleanup"), 0u);
  EXPECT_FALSE(called("machine rm"));
  EXPECT_EQ(state(), "running");
  EXPECT_TRUE(log.has("runtime: the machine's rebuild waits for its disk: download machine disk: offline"));
}

TEST_F(RuntimeSetupTest, ARebuildBlockedByTheHostKeepsTheMachine) {
  recordOldMachine();
  setState("stopped");
  // The host refuses although the disk could be fetched, which leaves the old machine as the only
  // usable one.
  host_->status = {std::string(kRequirementWSLOutdated), "WSL 2.0.0 is older than 2.5.1"};
  RuntimeSetupResult r = setup();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Requirement, "wsl-outdated");
  EXPECT_EQ(r.Diagnostics.at("stage"), "machine-prerequisites");
  // The host is asked before the removal, so the machine is still there, untouched.
  EXPECT_EQ(state(), "stopped");
  EXPECT_FALSE(called("machine rm"));
}

TEST_F(RuntimeSetupTest, CreationStopsBeforeTheMachineIsMade) {
  struct Case {
    std::string name;
    // Run after the defaults are restored, so each case changes one thing only.
    std::function<void()> arrange;
    std::string stage;
    std::string message;      // prefix
    std::string userMessage;  // prefix
    // Pins the order of the steps: the checks before the disk expect 0, and the two disk failures
    // expect 1.
    int diskFetches;
  };
  // In the disk-space case, 3 GiB is 3221225472 bytes, short of the 4 GiB needed. The identity
  // case leaves its message empty, and an empty prefix fits any text.
  const std::vector<Case> cases = {
      {"host requirement",
       [this] { host_->status = {std::string(kRequirementWSLDisabled), "wsl --status failed"}; },
       "machine-prerequisites", "wsl --status failed", RequirementUserMessage(kRequirementWSLDisabled), 0},
      {"disk space", [this] { freeBytes_ = 3 * kGiB; }, "disk-space",
       "volume holding " + env_.root() + " has 3221225472 bytes free",
       "Tavrel needs 4", 0},
      {"SSH identity",
       [this] {
         // With no file here a new key pair would be made, so a file that is no key is put in its
         // place to make the step fail.
         const std::string key = managedMachineIdentityPath(runner_->home);
         ASSERT_TRUE(MakeDirs(path::Dir(key), 0700).ok());
         ASSERT_TRUE(WriteFileAtomic(key, "not a key", 0600).ok());
       },
       "machine-prerequisites", "", "Local runtime setup could not finish", 0},
      {"machine disk", [this] { diskError_ = "machine disk: 503 from every source"; },
       "machine-image", "machine disk: 503 from every source",
       "Tavrel could not download its runtime system. Check your internet connection and try again.", 1},
      // A build without real pins says so, not that the internet is down.
      {"no verified machine disk", [this] { unverifiedDisk_ = true; }, "machine-image", "this Tavrel pins no real SHA-256",
       "This Tavrel build carries no verified runtime system image, so its runtime cannot be set up.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The members are shared by all cases, so what an earlier one set must be undone.
    host_->status = {};
    freeBytes_ = 100 * kGiB;
    diskError_.reset();
    unverifiedDisk_ = false;
    diskFetches_ = 0;
    (void)RemoveAll(path::Dir(managedMachineIdentityPath(runner_->home)));
    // Made after the identity folder is emptied, so the bad key of one case does not reach the
    // next.
    makeRunner();
    c.arrange();
    RuntimeSetupResult r = setup();
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.State, "unavailable");
    // The host and identity cases share a stage, and so do the two disk cases; their texts tell
    // them apart.
    EXPECT_EQ(r.Diagnostics.at("stage"), c.stage);
    EXPECT_TRUE(HasPrefix(r.Message, c.message)) << r.Message;
    EXPECT_TRUE(HasPrefix(r.UserMessage, c.userMessage)) << r.UserMessage;
    EXPECT_EQ(diskFetches_, c.diskFetches);
    // The record of calls is not cleared between cases, so this covers the earlier ones too.
    EXPECT_FALSE(called("machine init"));
    // Stopping before the creation must not look like a start of the runtime.
    EXPECT_FALSE(r.StartedRuntime());
  }
}

TEST_F(RuntimeSetupTest, BlockedSetupIsNotLoggedAsAFailure) {
  CapturedLog log;
  // Something the user has to change on the computer, which is reported as a requirement.
  host_->status = {std::string(kRequirementVirtualizationDisabled), "firmware virtualization is off"};
  RuntimeSetupResult r = setup();
  EXPECT_EQ(r.Requirement, "virtualization-disabled");
  EXPECT_EQ(r.Diagnostics.at("requirement"), "virtualization-disabled");
  EXPECT_EQ(r.Message, "firmware virtualization is off");
  // The log line is kept for real failures; a blocked host is an expected answer.
  EXPECT_FALSE(log.has("Tavrel's runtime setup failed"));

  // A plain failure is.
  host_->status = {};
  // Fails at the client's version, long before the host is asked.
  answer("version", 2, "podman: cannot run");
  RuntimeSetupResult failed = setup();
  EXPECT_EQ(failed.Message, "podman: cannot run");
  EXPECT_EQ(failed.UserMessage, "Local runtime setup is not available in this build");
  EXPECT_TRUE(log.has("Tavrel's runtime setup failed (managed): podman: cannot run"));
}

TEST_F(RuntimeSetupTest, FailedMachineInit) {
  // Names a host requirement: blocked, at "machine-init".
  answer("machine-init", 125, "Error: HCS_E_HYPERV_NOT_INSTALLED: the hypervisor is missing");
  // The scripted host check passes, so the requirement can only come from the output of init.
  RuntimeSetupResult hyperv = setup();
  EXPECT_FALSE(hyperv.Success);
  EXPECT_EQ(hyperv.Requirement, "virtualization-disabled");
  EXPECT_EQ(hyperv.Diagnostics.at("requirement"), "virtualization-disabled");
  EXPECT_EQ(hyperv.Diagnostics.at("stage"), "machine-init");
  EXPECT_EQ(hyperv.Message, "Error: HCS_E_HYPERV_NOT_INSTALLED: the hypervisor is missing");
  // The user reads the same text as when the host check finds the lack itself.
  EXPECT_EQ(hyperv.UserMessage, RequirementUserMessage(kRequirementVirtualizationDisabled));

  // Anything else fails with the output.
  answer("machine-init", 125, "Error: no space left in the VM store");
  RuntimeSetupResult plain = setup();
  // An output that matches no known lack must not be turned into a requirement.
  EXPECT_EQ(plain.Requirement, "");
  EXPECT_EQ(plain.Diagnostics.at("stage"), "machine-init");
  EXPECT_EQ(plain.Message, "Error: no space left in the VM store");
  EXPECT_EQ(plain.UserMessage, "Local runtime setup could not finish");
  EXPECT_EQ(plain.Diagnostics.count("timeout"), 0u);
  // After a failed init there is no machine to start.
  EXPECT_FALSE(called("machine start"));
}

TEST_F(RuntimeSetupTest, MachineInitOutOfTime) {
  // Holds init up for longer than either limit below, 300 ms and then 2 seconds.
  put("machine-init.sleep", "20000");
  // Its own limit runs out: the time-out message.
  runner_->machineInitTimeout = std::chrono::milliseconds(300);
  RuntimeSetupResult own = setup();
  EXPECT_EQ(own.Diagnostics.at("stage"), "machine-init");
  // The entry gives the limit that ran out, not the time spent.
  EXPECT_EQ(own.Diagnostics.at("timeout"), "300ms");
  EXPECT_EQ(own.Message, "managed runtime machine initialization timed out");
  EXPECT_EQ(own.UserMessage, "Local runtime setup could not finish");

  // The caller's context ends first: no time-out.
  runner_->machineInitTimeout = Duration::zero();
  // This limit covers the whole setup, so it must leave room for the version, info and inspect
  // calls that come before init.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
  ScopedCancel guard(cancel);
  RuntimeSetupResult cut = setup(ctx);
  EXPECT_EQ(cut.Diagnostics.at("stage"), "machine-init");
  EXPECT_EQ(cut.Diagnostics.count("timeout"), 0u);
  // Both limits end with the same kind of error; the caller being done as well is what tells them
  // apart.
  EXPECT_NE(cut.Message, "managed runtime machine initialization timed out");
  EXPECT_EQ(state(), "");
}

TEST_F(RuntimeSetupTest, MachineStartOutOfTime) {
  recordCurrentMachine();
  setState("stopped");
  // Holds the start up for longer than both limits used here.
  put("machine-start.sleep", "20000");

  // The caller's context ends first (quit during the warm-up): the
  // machine is kept.
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(2));
    ScopedCancel guard(cancel);
    // The caller's 2 seconds run out during the start, while the start's own limit has not.
    RuntimeSetupResult cut = setup(ctx);
    EXPECT_FALSE(cut.Success);
    EXPECT_EQ(cut.Diagnostics.at("stage"), "machine-start");
    EXPECT_EQ(cut.Diagnostics.count("timeout"), 0u);
    // No removal was even tried, since a machine is not at fault when its caller leaves.
    EXPECT_EQ(cut.Diagnostics.count("machineCleanup"), 0u);
    EXPECT_EQ(cut.UserMessage, "Local runtime setup could not finish");
    EXPECT_FALSE(called("machine rm"));
    EXPECT_EQ(state(), "stopped");
  }

  // Its own limit runs out: the machine is removed...
  runner_->machineStartTimeout = std::chrono::milliseconds(300);
  RuntimeSetupResult own = setup();
  EXPECT_FALSE(own.Success);
  EXPECT_EQ(own.Message, "managed runtime machine start timed out");
  EXPECT_EQ(own.Diagnostics.at("stage"), "machine-start");
  EXPECT_EQ(own.Diagnostics.at("timeout"), "300ms");
  // A start that was tried counts, even though it ended in a time-out.
  EXPECT_TRUE(own.StartedRuntime());
  EXPECT_EQ(own.Diagnostics.at("machineCleanup"), "Removed machine \"tavrel-runtime\"");
  EXPECT_EQ(state(), "");

  // ...and the next setup creates a new one.
  clearAnswer("machine-start");
  runner_->machineStartTimeout = Duration::zero();
  RuntimeSetupResult next = setup();
  EXPECT_TRUE(next.Success) << next.Message;
  // Inspect finds no machine after the removal, which leads to a creation.
  EXPECT_EQ(next.Diagnostics.at("machineInit"), "Machine init complete");
  EXPECT_EQ(state(), "running");
}

TEST_F(RuntimeSetupTest, AFailedStartKeepsTheMachine) {
  recordCurrentMachine();
  setState("stopped");
  // The text must not hold "already running", or the failure would be taken for a start.
  answer("machine-start", 125, "Error: WSL exited unexpectedly");
  RuntimeSetupResult r = setup();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "Error: WSL exited unexpectedly");
  EXPECT_EQ(r.Diagnostics.at("stage"), "machine-start");
  EXPECT_EQ(r.Diagnostics.count("timeout"), 0u);
  // Only a time-out of the start itself removes the machine.
  EXPECT_FALSE(called("machine rm"));
  EXPECT_EQ(state(), "stopped");
}

// ---- Clean-up of earlier runs ----

TEST_F(RuntimeSetupTest, StaleSessionsAreCleanedUp) {
  recordCurrentMachine();
  setState("running");
  // The gate "old-gate" is listed before "old", so the removals below show that they were
  // reordered.
  put("containers", "old-gate\nold\nlive\nlive-gate\nleaving\nleaving-gate\n");
  put("networks", "old-gate\nlive-gate\n");
  {
    std::lock_guard lock(runner_->mu);
    // Ids without the ending: they must also cover "live-gate" and "leaving-gate".
    runner_->live = {"live", "leaving"};
  }
  RuntimeSetupResult r = setup();
  ASSERT_TRUE(r.Success) << r.Message;
  // In the order of removal, not the order of the list.
  EXPECT_EQ(r.Diagnostics.at("staleSessionsRemoved"), "old,old-gate");
  std::vector<std::string> removals;
  for (const std::string& c : calls()) {
    if (HasPrefix(c, "rm ") || HasPrefix(c, "network rm ")) removals.push_back(c);
  }
  // The network goes after both containers, and "live-gate" stays because its id "live" is in use.
  EXPECT_EQ(removals, (std::vector<std::string>{"rm -f old", "rm -f old-gate", "network rm -f old-gate"}));
  Result<std::string> left = ReadFile(path::Join(script_, "containers"));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, "live\nlive-gate\nleaving\nleaving-gate\n");
  EXPECT_EQ(r.Diagnostics.count("cleanupNetworkRemove"), 0u);
}

TEST_F(RuntimeSetupTest, StaleCleanupFailures) {
  recordCurrentMachine();
  setState("running");

  // A container that cannot be removed fails the setup; the rest are not tried.
  put("containers", "old-a\nold-b\n");
  // Each "rm" fails, so the first name decides what the result reports.
  answer("rm", 1, "Error: container is in use");
  RuntimeSetupResult stuck = setup();
  EXPECT_FALSE(stuck.Success);
  EXPECT_EQ(stuck.Message, "failed to remove stale managed runtime session old-a: Error: container is in use");
  EXPECT_EQ(stuck.UserMessage, "Local runtime setup could not finish");
  EXPECT_EQ(stuck.Diagnostics.at("cleanupSession"), "old-a");
  EXPECT_EQ(stuck.Diagnostics.at("cleanupRemove"), "Error: container is in use");
  // The loop stops at "old-a"; a second attempt would show up here.
  EXPECT_FALSE(called("rm -f old-b"));
  // A machine whose clean-up failed does not count as used yet.
  EXPECT_FALSE(runner_->machineUsed);
  clearAnswer("rm");

  // The containers cannot be listed.
  answer("ps", 125, "Error: ps failed");
  RuntimeSetupResult unlisted = setup();
  EXPECT_FALSE(unlisted.Success);
  EXPECT_EQ(unlisted.Message, "failed to inspect managed runtime sessions: Error: ps failed");
  EXPECT_EQ(unlisted.Diagnostics.at("cleanupList"), "Error: ps failed");
  clearAnswer("ps");

  // Network troubles only leave notes; a network already gone leaves none.
  put("containers", "");
  put("networks", "old-gate\n");
  // The command fails, but its text says that the network is gone, which is read as success.
  answer("network-rm", 125, "Error: network old-gate: no such network");
  RuntimeSetupResult gone = setup();
  EXPECT_TRUE(gone.Success);
  EXPECT_EQ(gone.Diagnostics.count("cleanupNetworkRemove"), 0u);
  // The same exit code with another text, so the text decides whether a note is left.
  answer("network-rm", 125, "Error: network old-gate is busy");
  RuntimeSetupResult busy = setup();
  EXPECT_TRUE(busy.Success);
  EXPECT_EQ(busy.Diagnostics.at("cleanupNetworkRemove"), "Error: network old-gate is busy");
  // The network list is asked for last, so its failure leaves the work on the containers done.
  answer("network-ls", 125, "Error: network ls failed");
  RuntimeSetupResult unlistedNets = setup();
  EXPECT_TRUE(unlistedNets.Success);
  EXPECT_EQ(unlistedNets.Diagnostics.at("cleanupNetworkList"), "Error: network ls failed");
}

TEST(StaleRemovalOrder, AppContainersBeforeGates) {
  // "gate" has no dash and counts as an ordinary name; the others keep their listed order within
  // their group.
  EXPECT_EQ(staleRemovalOrder({"a-gate", "b", "c-gate", "a", "gate"}),
            (std::vector<std::string>{"b", "a", "gate", "a-gate", "c-gate"}));
  EXPECT_EQ(staleSessionID("s1-gate"), "s1");
  EXPECT_EQ(staleSessionID("s1"), "s1");
  // Nothing is left when the name is only the suffix.
  EXPECT_EQ(staleSessionID("-gate"), "");
}

}  // namespace
}  // namespace tavrel::runtime
