// The managed runner's capsule and session operations: image status, pulls
// and removal through the machine's Podman, and sessions launched, stopped
// and reached as every container runner does (container_sessions.h), with
// the runtime's private Podman, the gate's relays and the managed labels.
#include "base/host_aliases.h"
#include "images/capsule_pulls.h"
#include "runner/container_sessions.h"
#include "runtime/engine_commands.h"
#include "images/image_status.h"
#include "runner/managed_runtime.h"
#include "images/offline_archives.h"
#include "runner/ports.h"
#include "runner/session_relay.h"

namespace tavrel::runner {

namespace {

// Describes this runner to the shared container-session functions. The callbacks hold a reference
// to the runner, so an engine must not outlive it. Each operation builds its own engine, so a
// leftoverRecord set before the first launch is the one that launch uses.
sessionEngine managedEngine(ManagedRuntimeRunner& r) {
  sessionEngine e;
  e.provider = std::string(kManagedProvider);
  e.run = [&r](const Context& c, const std::vector<std::string>& a) { return r.run(c, a); };
  e.start = [&r](const Context& c, const std::vector<std::string>& a, const std::string& log) {
    return r.start(c, a, log);
  };
  e.ensureReady = [&r](const Context& c, const catalog::Capsule& capsule) { return r.EnsureReady(c, capsule); };
  e.forgetReady = [&r] { r.forgetReady(); };
  e.notReadyMessage = "managed runtime is not ready";
  e.hostAlias = std::string(kPodmanHostAlias);
  e.runArgs = managedRunArgs;
  e.gateLabels = [](const std::string& id, const catalog::Capsule& capsule) {
    return sessionLabels(id, capsule, true);
  };
  e.gateExtraArgs = {"--pids-limit=0"};
  e.relays = true;
  e.startsGateBeside = true;
  e.removeFailure = "failed to remove managed runtime session";
  e.leftoverRecord = r.leftoverRecord;
  return e;
}

// Hands over the runner's own mutex together with the tables it guards, so the shared functions
// and the destructor exclude each other.
sessionBook managedBook(ManagedRuntimeRunner& r) { return sessionBook{r.mu, r.sessions, r.stopping, r.uploads}; }

}  // namespace

ManagedRuntimeRunner::~ManagedRuntimeRunner() {
  // Sessions nobody stopped: their clients, proxies and relays end with the
  // runner.
  std::lock_guard<std::mutex> lock(mu);
  for (auto& [id, s] : sessions) {
    // Either cancel may be unset, and so may the relay. These calls run with mu held, and
    // std::mutex is not recursive: nothing they do on this thread may lock it again.
    if (s.cancelFunc) s.cancelFunc();
    if (s.cancelProcess) s.cancelProcess();
    if (s.relay) s.relay->close();
  }
}

runner::CapsuleStatus ManagedRuntimeRunner::CapsuleStatus(const Context& ctx, const catalog::Capsule& capsule) {
  // The readiness result is passed on even when the machine is not ready, so the callee decides
  // what to report. Pull and removal below work the same way.
  return managedCapsuleStatus(ctx, *this, EnsureReady(ctx, capsule), capsule);
}

PullResult ManagedRuntimeRunner::PullCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return managedPullCapsule(ctx, *this, EnsureReady(ctx, capsule), capsule);
}

RemoveResult ManagedRuntimeRunner::RemoveCapsule(const Context& ctx, const catalog::Capsule& capsule) {
  return managedRemoveCapsule(ctx, *this, EnsureReady(ctx, capsule), capsule);
}

Result<session::Handle> ManagedRuntimeRunner::RunSession(const Context& ctx, const RunOptions& options) {
  return launchContainerSession(ctx, managedEngine(*this), managedBook(*this), options);
}

SavingStop ManagedRuntimeRunner::StopSessionSaving(const Context& ctx, const std::string& sessionID,
                                                   const std::string& reason) {
  return stopContainerSession(ctx, managedEngine(*this), managedBook(*this), sessionID, reason);
}

Status ManagedRuntimeRunner::StopSession(const Context& ctx, const std::string& sessionID) {
  // Only the error is kept; a caller that needs the rest of the saving result calls
  // StopSessionSaving itself.
  return StopSessionSaving(ctx, sessionID, "close").Err;
}

Status ManagedRuntimeRunner::ShutdownRuntime(const Context& ctx) {
  // Errors are collected instead of returned at once, so a leftover that cannot be removed does
  // not keep the machine running. Without a client binary the removal is skipped, but the
  // machine's own shutdown still runs.
  std::vector<Error> errs;
  if (!discoverBinaryIfMissing().empty()) {
    if (Status st = removeLeftoverSessionsAtQuit(ctx, managedEngine(*this)); !st) errs.push_back(st.error());
  }
  // The qualified name matters: a plain ShutdownRuntime(ctx) would call this override again
  // without end.
  if (Status st = ManagedMachine::ShutdownRuntime(ctx); !st) errs.push_back(st.error());
  return Join(errs);
}

Status ManagedRuntimeRunner::RemoveLeftoverSessions(const Context& ctx) {
  // No client means no engine to ask, which counts as success, not as an error.
  if (discoverBinaryIfMissing().empty()) return OK();
  return removeLeftoverSessions(ctx, managedEngine(*this));
}

// The caller must not hold mu, which is locked inside to copy the entry's answer and released
// before the engine is asked. A closed answer gives false without a command. Otherwise the
// container decides: exit 0 gives true, "no such container" gives false, and another failure is an
// error, so an id missing from the table can still give true.
Result<bool> ManagedRuntimeRunner::SessionRunning(const Context& ctx, const std::string& sessionID) {
  return sessionRunning(
      ctx, mu, sessions, [this](const Context& c, const std::vector<std::string>& a) { return run(c, a); },
      sessionID);
}

// This and the next three file operations work from the handle alone, without the session table or
// mu.
Result<std::vector<session::FileEntry>> ManagedRuntimeRunner::ListFiles(const Context& ctx,
                                                                        const session::Handle& handle) {
  return sessionListFiles(ctx, handle);
}

Result<session::FileTransfer> ManagedRuntimeRunner::UploadFile(const Context& ctx, const session::Handle& handle,
                                                               const std::string& localPath,
                                                               const std::string& folder, const std::string& choice) {
  return sessionUploadFile(ctx, handle, localPath, folder, choice);
}

Result<session::FileTransfer> ManagedRuntimeRunner::DownloadFile(const Context& ctx, const session::Handle& handle,
                                                                 const std::string& path, const std::string& target) {
  return sessionDownloadFile(ctx, handle, path, target);
}

Status ManagedRuntimeRunner::DeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) {
  return sessionDeleteFile(ctx, handle, path);
}

// The context is unused, so cancelling it does not cut this call short; the lines are looked up
// through the session table, and no engine command is passed along.
Result<std::vector<runner::LogLine>> ManagedRuntimeRunner::Logs(const Context&, const std::string& sessionID) {
  return sessionLogs(mu, sessions, sessionID);
}

}  // namespace tavrel::runner
