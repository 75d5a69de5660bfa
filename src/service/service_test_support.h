// What the service's tests share: a service's whole environment inside one
// temporary folder, and a way into the service's state for the cases no
// operation reaches yet (registered sessions, replaced runners).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/test_support.h"
#include "settings/release_config.h"
#include "service/service_state.h"

namespace tavrel::service {

struct ServicePeer {
  static void registerSession(Service& svc, const session::Handle& h) {
    std::lock_guard lock(svc.state().mu_);
    svc.state().sessions_[h.SessionID] = h;
  }
  static void forgetSession(Service& svc, const std::string& id) {
    std::lock_guard lock(svc.state().mu_);
    svc.state().sessions_.erase(id);
    svc.state().sessionRunners_.erase(id);
  }
  static size_t setupsRegistered(const Service& svc, const std::string& capsuleID) {
    return svc.state().stoppableSetups_.registered(capsuleID);
  }
  static size_t sessionCount(Service& svc) {
    std::lock_guard lock(svc.state().mu_);
    return svc.state().sessions_.size();
  }
  static void setRunners(Service& svc, RunnerMap runners) {
    std::lock_guard lock(svc.state().mu_);
    svc.state().runners_ = std::move(runners);
  }
  static void setCatalog(Service& svc, catalog::Catalog c) {
    std::lock_guard lock(svc.state().mu_);
    svc.state().catalog_ = std::move(c);
  }
  static void setCatalogRefreshError(Service& svc, std::string text) {
    std::lock_guard lock(svc.state().mu_);
    svc.state().catalogRefreshError_ = std::move(text);
  }
  static std::optional<RememberedRegistryAccess> registryAccess(Service& svc) {
    std::lock_guard lock(svc.state().mu_);
    return svc.state().registryAccess_;
  }
  // The start ahead's waits, shortened.
  static void setPrestartTiming(Service& svc, Duration warmWait, Duration unusedFor) {
    std::lock_guard lock(svc.state().prestart_.mu);
    svc.state().prestart_.warmWait = warmWait;
    svc.state().prestart_.unusedFor = unusedFor;
  }
  static void setSessionToolsTasks(Service& svc, std::function<void(std::function<void()>)> start) {
    svc.state().sessionTools_.startTask = std::move(start);
  }
  static void setHealthTiming(Service& svc, Duration interval, Duration lostWait) {
    svc.state().healthWatches_.setTiming(interval, lostWait);
  }
};

// Every folder and variable a service reads, inside one temporary folder.
// The managed runtime drives a Podman machine there, as on Windows, and
// finds no client, so that it never answers from the computer's podman.
class ServiceEnv {
 public:
  explicit ServiceEnv(const std::optional<std::string>& devProviders = "1")
      : settingsPath_("TAVREL_SETTINGS_PATH", dir_ / "data/settings.json"),
        projectRoot_("TAVREL_PROJECT_ROOT", dir_ / "projects"),
        runtimeRoot_("TAVREL_MANAGED_RUNTIME_ROOT", dir_ / "runtime"),
        catalogCache_("TAVREL_CATALOG_CACHE_DIR", dir_ / "catalog-cache"),
        podman_("TAVREL_MANAGED_PODMAN_BIN", std::nullopt),
        machine_("TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine"),
        dev_("TAVREL_ENABLE_DEV_PROVIDERS", devProviders),
        catalogFile_("TAVREL_CATALOG_FILE", std::nullopt),
        registry_("TAVREL_CAPSULE_REGISTRY", std::nullopt),
        turn_("TAVREL_TURN_CONFIG_FILE", ""),
        worker_("TAVREL_WORKER_URL", "http://127.0.0.1:9/") {
    EXPECT_TRUE(MakeDirs(dir_ / "data", 0700));
  }
  const testing::TempDir& dir() const { return dir_; }
  std::string settingsFile() const { return dir_ / "data/settings.json"; }
  void writeSettings(const Json& j) const { ASSERT_TRUE(WriteFileAtomic(settingsFile(), j.dump(), 0600)); }

 private:
  testing::TempDir dir_;
  testing::ScopedEnv settingsPath_, projectRoot_, runtimeRoot_, catalogCache_, podman_, machine_, dev_, catalogFile_,
      registry_, turn_, worker_;
};

// The packaged catalog file beside the running test program, for one test.
class PackagedCatalog {
 public:
  explicit PackagedCatalog(const catalog::Catalog& c) : PackagedCatalog(ToJson(c).dump()) {}
  // A file of this text, which need not be a catalog.
  explicit PackagedCatalog(const std::string& text)
      : dir_(path::Join(path::Dir(settings::ExecutablePath()), "catalog")),
        file_(path::Join(dir_, "tavrel-capsules.json")) {
    EXPECT_TRUE(MakeDirs(dir_, 0700));
    EXPECT_TRUE(WriteFileAtomic(file_, text, 0600));
  }
  ~PackagedCatalog() { (void)RemoveAll(dir_); }
  const std::string& file() const { return file_; }

 private:
  std::string dir_, file_;
};

// A session's requested model configuration.
inline session::ModelConfig requestOf(std::string model, std::string apiKey, std::string keyFile = "",
                                      std::string turn = "", std::string provider = "") {
  session::ModelConfig m;
  m.Provider = std::move(provider);
  m.Model = std::move(model);
  m.APIKey = std::move(apiKey);
  m.KeyFile = std::move(keyFile);
  m.TurnConfig = std::move(turn);
  return m;
}

}  // namespace tavrel::service
