// What the session tests share: runners that record their launches and
// stops, a project with a few working files, and the managed runner's
// packages of one app.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/path.h"
#include "releasecatalog/package_state.h"
#include "service/package_ops.h"
#include "service/package_ops_test_support.h"
#include "service/service_test_support.h"

namespace tavrel::service {

inline void waitUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(cond());
}

// A package runner whose launches are the test runner's, recorded; it can
// fail the launch of one image, hold launches until told, and report a
// wrong digest for packages installed as such.
class LaunchRunner : public FakePackageRunner {
 public:
  explicit LaunchRunner(std::string provider) : FakePackageRunner(provider), provider_(std::move(provider)) {}

  std::string failImage;
  std::atomic<bool> failNext{false};
  std::atomic<bool> holdRuns{false};
  std::atomic<bool> holdUntilCancelled{false};  // a launch that ends only with its context
  std::function<void()> duringRun;              // called in each run (set before launching)

  void installWithWrongDigest(const catalog::Capsule& c) {
    install(c);
    std::lock_guard lock(mu_);
    wrongDigest_.insert(key(c));
  }

  runner::CapsuleStatus CapsuleStatus(const Context& ctx, const catalog::Capsule& c) override {
    {
      std::lock_guard lock(mu_);
      if (wrongDigest_.contains(key(c))) {
        return runner::AvailableCapsule(provider_, c, "Workspace is available",
                                        {{"digest", "sha256:" + std::string(64, '0')}});
      }
    }
    return FakePackageRunner::CapsuleStatus(ctx, c);
  }

  runner::PullResult PullCapsule(const Context& ctx, const catalog::Capsule& c) override {
    pulled_ = true;
    runner::PullResult pulled = FakePackageRunner::PullCapsule(ctx, c);
    if (pulled.Success) pulled.Diagnostics["digest"] = c.Digest;
    return pulled;
  }

  Result<session::Handle> RunSession(const Context& ctx, const runner::RunOptions& options) override {
    {
      std::lock_guard lock(mu_);
      options_.push_back(options);
      maxInRun_ = std::max(maxInRun_, ++inRun_);
    }
    if (duringRun) duringRun();
    while (holdRuns) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    while (holdUntilCancelled && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Result<session::Handle> out = Error("the app did not start");
    if (ctx.Done()) {
      out = ctx.Err();
    } else if (!failNext.exchange(false) && options.Capsule.Image != failImage) {
      out = runner::TestRunner::RunSession(ctx, options);
      if (out) out->Provider = provider_;
    }
    std::lock_guard lock(mu_);
    --inRun_;
    return out;
  }

  Status StopSession(const Context& ctx, const std::string& id) override {
    ++stops_;
    return runner::TestRunner::StopSession(ctx, id);
  }

  runner::RunOptions lastOptions() {
    std::lock_guard lock(mu_);
    return options_.empty() ? runner::RunOptions{} : options_.back();
  }
  int runs() {
    std::lock_guard lock(mu_);
    return static_cast<int>(options_.size());
  }
  int inRun() {
    std::lock_guard lock(mu_);
    return inRun_;
  }
  int maxInRun() {
    std::lock_guard lock(mu_);
    return maxInRun_;
  }
  int stops() const { return stops_; }
  bool pulled() const { return pulled_; }

 private:
  const std::string provider_;
  std::mutex mu_;
  std::set<std::string> wrongDigest_;
  std::vector<runner::RunOptions> options_;
  int inRun_ = 0, maxInRun_ = 0;
  std::atomic<int> stops_{0};
  std::atomic<bool> pulled_{false};
};

// A project of the built-in writer app with two working files, launched on
// a recording "test" runner.
struct LaunchFixture : ::testing::Test {
  ServiceEnv env;
  std::shared_ptr<Service> svc = New();
  std::shared_ptr<LaunchRunner> testRunner = std::make_shared<LaunchRunner>("test");
  std::string projectID;

  LaunchFixture() {
    ServicePeer::setRunners(*svc, {{"test", testRunner}});
    auto p = svc->CreateProject(Background(), {.Name = "Brief", .CapsuleID = "document-tavrel"});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    projectID = p->ID;
    EXPECT_TRUE(MakeDirs(path::Join(p->WorkingDir, "notes"), 0700));
    EXPECT_TRUE(WriteFileAtomic(workingFile("notes/a.odt"), "a", 0600));
    EXPECT_TRUE(WriteFileAtomic(workingFile("b.txt"), "b", 0600));
  }
  ~LaunchFixture() override {
    for (const session::Handle& h : svc->ListSessions()) (void)svc->StopSession(Background(), h.SessionID);
  }

  std::string workingFile(const std::string& rel) const {
    auto p = svc->GetProject(projectID);
    return p ? path::Join(p->WorkingDir, rel) : rel;
  }
  StartSessionRequest request() const {
    StartSessionRequest r;
    r.ProjectID = projectID;
    return r;
  }
  void writeAppearance(const std::string& appearance) { env.writeSettings({{"appearance", appearance}}); }
};

// The managed runner with three packages of one app: the catalog's
// ("current"), the one recorded active ("active") and the one the project
// last ran ("pinned").
struct ManagedLaunchFixture : LaunchFixture {
  const catalog::Capsule current = writerRelease('b', "v1.2.0");
  std::shared_ptr<LaunchRunner> managedRunner;
  releasecatalog::PackageStateStore states = releasecatalog::NewPackageStateStore("");

  catalog::Capsule package(const std::string& name) const {
    if (name == "active") return writerRelease('a', "v1.1.0");
    if (name == "pinned") return writerRelease('c', "v1.0.0");
    return current;
  }

  // The project's own package is "pinned" again.
  void pin() {
    const catalog::Capsule pinned = package("pinned");
    auto saved = svc->projects().Update(projectID, [&](project::Project& p) -> Result<bool> {
      p.CapsuleID = "writer";
      p.CapsulePackage = project::CapsulePackage{.CapsuleID = "writer",
                                                 .Image = pinned.Image,
                                                 .CatalogDigest = pinned.Digest};
      return true;
    });
    EXPECT_TRUE(saved);
  }

  // A fresh runner with these packages installed ("current!" : the
  // catalog's with a wrong digest), and a package record whose active
  // package is "active", with the catalog's package pending when asked.
  void reset(const std::vector<std::string>& installed, bool pending) {
    // The last stop rebuilt the catalog and the runners from the settings.
    catalog::Catalog c;
    c.Capsules = {current};
    ServicePeer::setCatalog(*svc, c);
    managedRunner = std::make_shared<LaunchRunner>("managed");
    ServicePeer::setRunners(*svc, {{"managed", managedRunner}});
    for (const std::string& name : installed) {
      if (name == "current!") {
        managedRunner->installWithWrongDigest(current);
      } else {
        managedRunner->install(package(name));
      }
    }
    pin();
    (void)RemoveAll(states.Path());
    ASSERT_TRUE(states.Commit(Time::Now(), package("active")));
    if (pending) ASSERT_TRUE(states.BeginUpdate(Time::Now(), current, package("active")));
  }
  void breakRecordFile() { ASSERT_TRUE(WriteFileAtomic(states.Path(), "{ not json", 0600)); }
};

}  // namespace tavrel::service
