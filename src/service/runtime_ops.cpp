// Runtime readiness and setup for the page and the headless harness: every
// runner's readiness, the runtime setup, the Windows host prerequisite
// (enable, go on without it, restart to finish it) and the stop of a
// setup's machine-disk download.
#include "service/runtime_ops.h"

#include <utility>
#include <vector>

#include "base/json_omit.h"
#include "base/json_record.h"
#include "runtime/machine_image.h"
#include "service/internal.h"

namespace tavrel::service {

namespace {

constexpr std::string_view kDefaultCapsule = "document-tavrel";
constexpr std::string_view kTavrelProvider = "tavrel";

std::string capsuleOrDefault(const std::string& id) { return id.empty() ? std::string(kDefaultCapsule) : id; }

}  // namespace

// ---- Stoppable downloads ----

std::pair<Context, std::function<void()>> stoppableDownloads::begin(const Context& ctx,
                                                                    const std::string& capsuleID) {
  auto [derived, cancel] = WithCancel(ctx);
  uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    number = ++next_;
    stops_[capsuleID][number] = cancel;
  }
  auto finish = [this, capsuleID, number, cancel = std::move(cancel)] {
    cancel();
    std::lock_guard lock(mu_);
    auto it = stops_.find(capsuleID);
    if (it == stops_.end()) return;
    it->second.erase(number);
    if (it->second.empty()) stops_.erase(it);
  };
  return {derived, std::move(finish)};
}

void stoppableDownloads::stop(const std::string& capsuleID) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    auto it = stops_.find(capsuleID);
    if (it == stops_.end()) return;
    for (const auto& [number, cancel] : it->second) cancels.push_back(cancel);
  }
  // Called outside the lock, so a cancel that ends up in a finish cannot
  // deadlock on it.
  for (const CancelFunc& cancel : cancels) cancel();
}

size_t stoppableDownloads::registered(const std::string& capsuleID) const {
  std::lock_guard lock(mu_);
  auto it = stops_.find(capsuleID);
  return it == stops_.end() ? 0 : it->second.size();
}

// ---- Download progress news ----

TAVREL_JSON_WRITER(AppDownloadProgress,
    f("capsuleId", r.CapsuleID, JsonAlways)("setup", r.Setup)("doneBytes", r.DoneBytes, JsonAlways)
     ("totalBytes", r.TotalBytes, JsonAlways))

void Service::SetAppDownloadProgressListener(AppDownloadProgressFunc listener) {
  s_->downloadProgress_.set(std::move(listener));
}

Context Service::State::withMachineDownload(const Context& ctx, const Context& stop, const std::string& capsuleID) {
  return runner::WithMachineDownload(ctx, stop, [this, capsuleID](const runner::PullProgress& p) {
    downloadProgress_.announce(AppDownloadProgress{
        .CapsuleID = capsuleID, .Setup = true, .DoneBytes = p.DoneBytes, .TotalBytes = p.TotalBytes});
  });
}

// ---- Operations ----

// Every runner's readiness for the capsule ("" is "document-tavrel"), in
// runner order; one "tavrel" status for a capsule the catalog lacks.
std::vector<runner::RuntimeStatus> Service::RuntimeStatus(const Context& ctx, const std::string& capsuleID) {
  const std::string id = capsuleOrDefault(capsuleID);
  Result<catalog::Capsule> capsule = catalogSnapshot().Require(id);
  if (!capsule) {
    return {runner::RuntimeStatus{.Provider = std::string(kTavrelProvider),
                                  .State = std::string(runner::kStateUnavailable),
                                  .Ready = false,
                                  .Message = capsule.error().message(),
                                  .UserMessage = "Tavrel does not know this workspace",
                                  .Diagnostics = {}}};
  }
  const RunnerMap runners = runnerSnapshot();
  std::vector<runner::RuntimeStatus> out;
  // Never further behind the engines than the home screen's statuses.
  for (const std::string& name : runnerKeys(runners)) {
    out.push_back(readyWithin(ctx, *runners.at(name), *capsule, statusCache::kReadyAge));
  }
  return out;
}

runner::RuntimeSetupResult Service::State::setupRuntimeReported(const Context& ctx, runner::CapsuleRunner& r,
                                                                const catalog::Capsule& capsule) {
  // Registered before waiting for the lock, so a stop given meanwhile has
  // already ended the stop context when the setup runs.
  auto [stop, finish] = stoppableSetups_.begin(ctx, capsule.ID);
  runner::RuntimeSetupResult result;
  {
    std::lock_guard lock(runtimeSetupMu_);
    const SteadyTime start = clock_->Steady();
    result = r.SetupRuntime(withMachineDownload(ctx, stop, capsule.ID), capsule);
    statusesChanged();
    reports_.reportRuntimeSetup(stop, start, result);
  }
  finish();
  return result;
}

// Sets the runtime of `provider` up ("", "auto" or an unknown name is
// "managed"). The runner's failure is inside the result.
Result<runner::RuntimeSetupResult> Service::SetupRuntime(const Context& ctx, const std::string& capsuleID,
                                                         const std::string& provider) {
  TAVREL_ASSIGN_OR_RETURN(catalog::Capsule capsule, catalogSnapshot().Require(capsuleOrDefault(capsuleID)));
  TAVREL_TRY(s_->requireCapsuleUsable(capsule));
  const RunnerMap runners = runnerSnapshot();
  std::string name = provider;
  if (name.empty() || name == "auto" || !runners.contains(name)) name = std::string(runner::kManagedProvider);
  auto it = runners.find(name);
  if (it == runners.end()) return Error("unknown runtime provider: " + name);
  return s_->setupRuntimeReported(ctx, *it->second, capsule);
}

namespace {

// The managed runner's host-prerequisite ability, kept alive with it.
struct prerequisiteAbility {
  std::shared_ptr<runner::CapsuleRunner> owner;
  runner::HostPrerequisiteRunner* ability = nullptr;
};

prerequisiteAbility managedPrerequisites(const RunnerMap& runners) {
  auto it = runners.find(std::string(runner::kManagedProvider));
  if (it == runners.end() || !it->second) return {};
  return {it->second, runner::Ability<runner::HostPrerequisiteRunner>(*it->second)};
}

}  // namespace

Result<runner::RuntimeSetupResult> Service::EnableRuntimePrerequisite(const Context& ctx,
                                                                      const std::string& capsuleID) {
  prerequisiteAbility managed = managedPrerequisites(runnerSnapshot());
  if (managed.ability == nullptr) return Error("the managed runtime cannot enable host prerequisites");
  statusChange changed(*s_->statuses_);  // the remedy changes the runtime, also when it fails
  runner::RuntimeSetupResult result = managed.ability->EnableHostPrerequisite(ctx);
  if (!result.Success) return result;
  return SetupRuntime(ctx, capsuleID, std::string(runner::kManagedProvider));
}

Result<runner::RuntimeSetupResult> Service::DeclineRuntimePrerequisite(const Context& ctx,
                                                                       const std::string& capsuleID) {
  prerequisiteAbility managed = managedPrerequisites(runnerSnapshot());
  if (managed.ability == nullptr) return Error("the managed runtime cannot decline host prerequisites");
  statusChange changed(*s_->statuses_);
  if (Status st = managed.ability->DeclineHostPrerequisite(ctx); !st) {
    return Wrap(st.error(), "continue without the runtime prerequisite");
  }
  return SetupRuntime(ctx, capsuleID, std::string(runner::kManagedProvider));
}

Status Service::RestartForRuntimePrerequisite(const Context& ctx) {
  prerequisiteAbility managed = managedPrerequisites(runnerSnapshot());
  if (managed.ability == nullptr) return Error("the managed runtime cannot restart for host prerequisites");
  if (Status st = managed.ability->RestartForHostPrerequisite(ctx); !st) {
    return Wrap(st.error(), "restart to finish runtime setup");
  }
  return OK();
}

void Service::StopRuntimeSetup(const std::string& capsuleID) { s_->stoppableSetups_.stop(capsuleID); }

}  // namespace tavrel::service
