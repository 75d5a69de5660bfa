/*
 * Lets the managed runtime stand in the runner map by forwarding runtime-level calls to it and
 * refusing launches and file operations with one fixed error. Status, download and removal of a
 * package first ask EnsureReady, then hand its answer and the runtime to helper functions of the
 * runner namespace. The object keeps no state besides the owned runtime pointer, which is used
 * without a null check, so it must be built with a real runtime.
 */
#include "service/managed_runner.h"

#include "images/capsule_pulls.h"
#include "images/image_status.h"
#include "images/offline_archives.h"
#include "session/files.h"

namespace tavrel::service {

namespace {

constexpr std::string_view kNotReady = "the managed runtime cannot run capsules in this build yet";

// A plain Error converts to both Status and Result, so every refusing method can return this
// whatever its return type.
Error notReady() { return Error(std::string(kNotReady)); }

}  // namespace

std::string ManagedRunner::Kind() const { return runtime_->Kind(); }

runner::RuntimeStatus ManagedRunner::EnsureReady(const Context& ctx, const catalog::Capsule& capsule) {
  return runtime_->EnsureReady(ctx, capsule);
}

// Readiness is asked anew on each call and not remembered here, so the answer reflects the runtime
// at this moment.
runner::CapsuleStatus ManagedRunner::CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) {
  return runner::managedCapsuleStatus(ctx, *runtime_, EnsureReady(ctx, capsule), capsule);
}

runner::RemoveResult ManagedRunner::RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return runner::managedRemoveCapsule(ctx, *runtime_, EnsureReady(ctx, capsule), capsule);
}

runner::WarmedRuntime ManagedRunner::WarmRuntime(const Context& ctx, const catalog::Capsule& capsule) {
  return runtime_->WarmRuntime(ctx, capsule);
}

Status ManagedRunner::ShutdownRuntime(const Context& ctx) { return runtime_->ShutdownRuntime(ctx); }

runner::PullResult ManagedRunner::PullCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return runner::managedPullCapsule(ctx, *runtime_, EnsureReady(ctx, capsule), capsule);
}

runner::RuntimeSetupResult ManagedRunner::SetupRuntime(const Context& ctx, const catalog::Capsule& capsule) {
  return runtime_->SetupRuntime(ctx, capsule);
}

// Refuses before looking at the options, so a refused launch leaves nothing behind to stop or tidy
// up.
Result<session::Handle> ManagedRunner::RunSession(const Context&, const runner::RunOptions&) {
  return notReady();
}

Status ManagedRunner::StopSession(const Context&, const std::string&) { return OK(); }

// An empty list and not an error: with no sessions there are no lines, and a caller that gathers
// logs need not treat this runner as failed.
Result<std::vector<runner::LogLine>> ManagedRunner::Logs(const Context&, const std::string&) {
  return std::vector<runner::LogLine>{};
}

Result<std::vector<session::FileEntry>> ManagedRunner::ListFiles(const Context&, const session::Handle&) {
  return notReady();
}

Status ManagedRunner::DeleteFile(const Context&, const session::Handle&, const std::string&) {
  return notReady();
}

Result<session::FileTransfer> ManagedRunner::DownloadFile(const Context&, const session::Handle&,
                                                          const std::string&, const std::string&) {
  return notReady();
}

Result<session::FileTransfer> ManagedRunner::UploadFile(const Context&, const session::Handle&,
                                                        const std::string&, const std::string&,
                                                        const std::string&) {
  return notReady();
}

Status ManagedRunner::ConfigureRegistryAccess(const runner::RegistryAccess& access) {
  return runtime_->ConfigureRegistryAccess(access);
}

Status ManagedRunner::ClearRegistryAccess() { return runtime_->ClearRegistryAccess(); }

runner::RuntimeSetupResult ManagedRunner::EnableHostPrerequisite(const Context& ctx) {
  return runtime_->EnableHostPrerequisite(ctx);
}

Status ManagedRunner::DeclineHostPrerequisite(const Context& ctx) { return runtime_->DeclineHostPrerequisite(ctx); }

Result<runner::RuntimeRequirement> ManagedRunner::DeclineOptionalHostPrerequisite(const Context& ctx) {
  return runtime_->DeclineOptionalHostPrerequisite(ctx);
}

Status ManagedRunner::RestartForHostPrerequisite(const Context& ctx) {
  return runtime_->RestartForHostPrerequisite(ctx);
}

}  // namespace tavrel::service
