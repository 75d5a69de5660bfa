// A scripted runner for the package and runtime tests: it holds a set of
// installed packages, logs every pull, removal and setup, and can be told
// to block a pull or a setup until it is stopped.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "runtime/machine_image.h"
#include "runner/test_runner.h"

namespace tavrel::service {

// One release of the "writer" app as a whole catalog capsule (the
// package-state record keeps only those), at digest "sha256:" and 64 times
// `digestChar`.
inline catalog::Capsule writerRelease(char digestChar, const std::string& version) {
  const std::string digestHex(64, digestChar);
  catalog::Capsule c = catalog::DefaultCatalog().Capsules.front();
  c.ID = "writer";
  c.DisplayName = "Writer";
  c.Version = version;
  c.Digest = "sha256:" + digestHex;
  c.Image = "registry.example.test/writer@sha256:" + digestHex;
  c.CatalogID = "catalog-7";
  c.CatalogGeneratedAt = "2026-06-01T00:00:00Z";
  return c;
}

class FakePackageRunner : public runner::TestRunner {
 public:
  explicit FakePackageRunner(std::string provider = "managed") : provider_(std::move(provider)) {}

  // A package is known by its lower-cased digest, else its image.
  static std::string key(const catalog::Capsule& c) {
    std::string digest = ToLowerASCII(TrimSpace(c.Digest));
    return digest.empty() ? TrimSpace(c.Image) : digest;
  }

  void install(const catalog::Capsule& c) {
    std::lock_guard lock(mu_);
    installed_.insert(key(c));
  }
  bool has(const catalog::Capsule& c) {
    std::lock_guard lock(mu_);
    return installed_.contains(key(c));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::atomic<bool> runtimeDown{false};  // statuses say the runtime is not running
  std::atomic<bool> pullFails{false};
  // What a failing pull answers: the engine's text and the runner's words.
  std::string pullFailText = "registry said no";
  std::string pullFailWords = "The download failed.";
  std::atomic<bool> removeFails{false};
  std::atomic<bool> blockUntilStopped{false};  // pulls and setups wait for their stop
  std::atomic<bool> ready{true};
  std::atomic<int> started{0};  // pulls and setups under way

  runner::CapsuleStatus CapsuleStatus(const Context&, const catalog::Capsule& c) override {
    if (runtimeDown) {
      return runner::UnknownCapsule(provider_, c, "runtime is not running", {{"runtimeNotRunning", "true"}});
    }
    if (has(c)) {
      return runner::AvailableCapsule(provider_, c, "Workspace is available",
                                      {{"digest", TrimSpace(c.Digest)}, {"sizeBytes", "4096"}});
    }
    return runner::MissingCapsule(provider_, c, "Workspace needs to be downloaded");
  }

  runner::RuntimeStatus EnsureReady(const Context&, const catalog::Capsule&) override {
    return ready ? runner::Ready(provider_, "ready") : runner::NotRunning(provider_, "not running");
  }

  runner::PullResult PullCapsule(const Context& ctx, const catalog::Capsule& c) override {
    note("pull " + key(c));
    if (auto report = runner::PullProgressFrom(ctx)) report(runner::PullProgress{.DoneBytes = 1, .TotalBytes = 2});
    if (blockUntilStopped) {
      ++started;
      ctx.WaitDone();
      --started;
      return runner::FailedPull(provider_, c, "pull cancelled", "The download was stopped.");
    }
    if (pullFails) return runner::FailedPull(provider_, c, pullFailText, pullFailWords);
    install(c);
    return runner::SuccessfulPull(provider_, c, "pulled");
  }

  runner::RemoveResult RemoveCapsule(const Context&, const catalog::Capsule& c) override {
    note("remove " + key(c));
    if (removeFails) return runner::FailedRemove(provider_, c, "image is busy", "Tavrel could not remove it.");
    std::lock_guard lock(mu_);
    installed_.erase(key(c));
    return runner::SuccessfulRemove(provider_, c, "removed");
  }

  runner::RuntimeSetupResult SetupRuntime(const Context& ctx, const catalog::Capsule& c) override {
    note("setup " + c.ID);
    runner::machineDownloadScope download = runner::watchMachineDownload(ctx);
    download.report(runner::PullProgress{.DoneBytes = 5, .TotalBytes = 10});
    bool stopped = false;
    if (blockUntilStopped) {
      ++started;
      download.ctx.WaitDone();
      --started;
      stopped = true;
    }
    stopped = stopped || static_cast<bool>(download.ctx.Err());
    download.release();
    // The setup itself goes on when only the disk download was stopped.
    if (ctx.Err()) return runner::FailedSetup(provider_, "setup cancelled", "The setup was cancelled.");
    return runner::SuccessfulSetup(provider_, stopped ? "ready; disk download stopped" : "ready");
  }

 private:
  void note(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  const std::string provider_;
  std::mutex mu_;
  std::set<std::string> installed_;
  std::vector<std::string> log_;
};

// The managed runner with the host-prerequisite ability, scripted.
class FakeManagedRunner : public FakePackageRunner, public runner::HostPrerequisiteRunner {
 public:
  runner::RuntimeSetupResult enableResult = runner::SuccessfulSetup("managed", "host prerequisites are ready");
  Error declineError;
  Error restartError;
  std::atomic<int> restarts{0};

  runner::RuntimeSetupResult EnableHostPrerequisite(const Context&) override { return enableResult; }
  Status DeclineHostPrerequisite(const Context&) override {
    if (declineError) return declineError;
    return OK();
  }
  Result<runner::RuntimeRequirement> DeclineOptionalHostPrerequisite(const Context&) override {
    return runner::RuntimeRequirement();
  }
  Status RestartForHostPrerequisite(const Context&) override {
    ++restarts;
    if (restartError) return restartError;
    return OK();
  }
};

}  // namespace tavrel::service
