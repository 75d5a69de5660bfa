// The settings operations: reading the settings for the page, checking and
// saving them, and applying them, which rebuilds the catalog in use and the
// runner map. A change saved while an app runs or launches waits until none
// does; the runners are rebuilt only when what they are built from changed,
// and a session keeps the runner it was launched on to its end either way.
#include <stdlib.h>

#include <tuple>
#include <utility>

#include "base/text.h"
#include "runtime/runtime_resources.h"
#include "service/internal.h"

namespace tavrel::service {

Status validateSettings(const settings::Settings& s) {
  if (!settings::ValidAppearance(s.Appearance)) return Errorf("unknown appearance {}", Quote(s.Appearance));
  if (Status st = runner::ValidateRuntimeResources({s.RuntimeMemoryMB, s.RuntimeDiskGB}); !st) {
    return Wrap(st.error(), "runtime resources");
  }
  if (std::string file = effectiveCatalogFile(s); !file.empty()) {
    if (auto loaded = catalog::Load(file); !loaded) return Wrap(loaded.error(), "catalog file is invalid");
  }
  return OK();
}

settings::Settings Service::Settings() const { return effectiveSettings(s_->settings_.Load()); }

// Validates and saves the settings (derived values left out; once the
// welcome is done it stays done). While no session runs the catalog and
// the runners are rebuilt from them at once; otherwise when the last
// session stops.
Status Service::SaveSettings(const settings::Settings& input) {
  settings::Settings s = withoutDerivedSettings(input);
  TAVREL_TRY(validateSettings(s));
  // Once the welcome is done, no save brings it back.
  if (Settings().WelcomeDone) s.WelcomeDone = true;
  TAVREL_TRY(s_->settings_.Save(s));
  {
    std::lock_guard lock(s_->mu_);
    if (s_->idleLocked()) {
      s_->applySettingsLocked(s);
    } else {
      s_->settingsPending_ = true;
    }
  }
  // Sharing opens usage reports at once; turning them off erases the usage
  // folder and the waiting crash reports.
  s_->reports_.applyAnalyticsChoice(Settings());
  return OK();
}

void Service::State::applySavedSettingsIfIdle() {
  std::lock_guard lock(mu_);
  if (settingsPending_ && idleLocked()) applySettingsLocked(settings_.Load());
}

bool Service::State::runnerInputs::operator==(const runnerInputs& o) const {
  const auto accessTie = [](const std::optional<runner::RegistryAccess>& a) {
    return a ? std::make_tuple(true, a->SourcePrefix, a->GatewayPrefix, a->Username, a->Password, a->ExpiresAt)
             : std::make_tuple(false, std::string(), std::string(), std::string(), std::string(), std::string());
  };
  return std::tie(binary, memoryMB, diskGB, workerURL, devProviders) ==
             std::tie(o.binary, o.memoryMB, o.diskGB, o.workerURL, o.devProviders) &&
         accessTie(access) == accessTie(o.access);
}

Service::State::runnerInputs Service::State::runnerInputsLocked(const settings::Settings& s) const {
  const char* dev = ::getenv("TAVREL_ENABLE_DEV_PROVIDERS");
  return runnerInputs{.binary = s.RuntimeBinaryPath,
                      .memoryMB = s.RuntimeMemoryMB,
                      .diskGB = s.RuntimeDiskGB,
                      .workerURL = s.TavrelWorkerURL,
                      .devProviders = dev != nullptr && std::string_view(dev) == "1",
                      .access = registryAccessForWorkerLocked(effectiveSettings(s).TavrelWorkerURL)};
}

void Service::State::applySettingsLocked(const settings::Settings& s) {
  settings::Settings effective = effectiveSettings(s);
  catalog_ = catalogForSettings(host_, s, workerCatalog_);
  // The runners built before are dropped as they are: whoever still holds
  // one (a session it launched, a snapshot) may finish with it.
  runnerInputs inputs = runnerInputsLocked(s);
  if (!(inputs == runnersBuiltFor_)) {
    runners_ = buildRunners(inputs.access, s, settings_.Dir());
    runnersBuiltFor_ = std::move(inputs);
  }
  applied_ = std::move(effective);
  settingsPending_ = false;
}

std::optional<runner::RegistryAccess> Service::State::registryAccessForWorkerLocked(
    const std::string& workerURL) const {
  if (!registryAccess_ || bridgeWorkerURL(workerURL) != registryAccess_->workerURL) return std::nullopt;
  return registryAccess_->access;
}

Status Service::State::setRegistryAccess(const std::string& workerURL,
                                         const std::optional<runner::RegistryAccess>& access) {
  std::shared_ptr<runner::CapsuleRunner> managed;
  {
    std::lock_guard lock(mu_);
    if (access) {
      registryAccess_ = RememberedRegistryAccess{bridgeWorkerURL(workerURL), *access};
    } else {
      registryAccess_.reset();
    }
    if (auto it = runners_.find(std::string(runner::kManagedProvider)); it != runners_.end()) managed = it->second;
  }
  runner::RegistryAccessRunner* configurer =
      managed ? runner::Ability<runner::RegistryAccessRunner>(*managed) : nullptr;
  if (configurer == nullptr) return OK();
  return access ? configurer->ConfigureRegistryAccess(*access) : configurer->ClearRegistryAccess();
}

}  // namespace tavrel::service
