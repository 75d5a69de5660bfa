// Signers of the running executable and of an installer, and the start of
// the install helper.
#include <mutex>
#include <utility>

#include "appupdate/appupdate.h"
#include "base/fs.h"
#include "base/text.h"
#include "winpowershell/winpowershell.h"

namespace tavrel::appupdate {

namespace {

// Guards both slots below. It is held only to copy or swap a pointer, never while a reader or
// helper runs, so a slow signature query does not hold up a swap.
std::mutex hooksMu;

// The system's Windows PowerShell, found afresh for each query.
class systemSignerReader final : public platform::SignerReader {
 public:
  Result<std::string> ReadSigner(const Context& ctx, const std::string& path) override {
    return platform::PowerShellSignerReader(winpowershell::Path(),
                                            winpowershell::Environ(winpowershell::ProcessEnvironment(), {}))
        ->ReadSigner(ctx, path);
  }
};

// Built on first use. It hands out a reference to shared state, so the caller must hold hooksMu
// for as long as it uses that reference.
std::shared_ptr<platform::SignerReader>& signerReaderSlot() {
  static std::shared_ptr<platform::SignerReader> reader = std::make_shared<systemSignerReader>();
  return reader;
}

std::shared_ptr<platform::UpdateHelper>& updateHelperSlot() {
  static std::shared_ptr<platform::UpdateHelper> helper = platform::HostUpdateHelper();
  return helper;
}

// Returns a copy of the pointer, which keeps the reader alive through its query even if
// SetSignerReader replaces it meanwhile.
std::shared_ptr<platform::SignerReader> signerReader() {
  std::lock_guard<std::mutex> lock(hooksMu);
  return signerReaderSlot();
}

Result<std::string> readSigner(const Context& ctx, const std::string& path) {
  return signerReader()->ReadSigner(ctx, path);
}

// Derives each path from the two given. For "/cache/updates/0.1.9/Tavrel Setup.exe" the log is
// "/cache/updates/0.1.9/install.log", which is where TakeInstallNotes looks for it.
platform::UpdateHelperJob installJob(const std::string& installer, const std::string& executable, pid_t pid) {
  platform::UpdateHelperJob job;
  job.ProcessID = pid;
  job.Installer = installer;
  job.InstallDir = DirName(executable);
  job.OwnedDir = platform::OwnedInstallDir(job.InstallDir);
  job.Executable = executable;
  job.Log = JoinPath(DirName(installer), "install.log");
  return job;
}

}  // namespace

// After the swap the parameter holds the former reader, which is returned so that the caller can
// put it back.
std::shared_ptr<platform::SignerReader> SetSignerReader(std::shared_ptr<platform::SignerReader> reader) {
  std::lock_guard<std::mutex> lock(hooksMu);
  std::swap(signerReaderSlot(), reader);
  return reader;
}

std::shared_ptr<platform::UpdateHelper> SetUpdateHelper(std::shared_ptr<platform::UpdateHelper> helper) {
  std::lock_guard<std::mutex> lock(hooksMu);
  std::swap(updateHelperSlot(), helper);
  return helper;
}

// A failed query passes on its own error, while an empty subject means there is no valid signature
// to compare an installer with.
tavrel::Status InstallSupport(const std::string& executable) {
  TAVREL_ASSIGN_OR_RETURN(std::string subject, readSigner(Background(), executable));
  if (subject.empty()) return Error("this Tavrel is not validly signed, so an update's signer cannot be checked");
  return OK();
}

Result<std::string> Stage(const Context& ctx, const std::string& installer, const std::string& /*stagingDir*/,
                          const std::string& executable) {
  TAVREL_ASSIGN_OR_RETURN(std::string ours, readSigner(ctx, executable));
  TAVREL_ASSIGN_OR_RETURN(std::string theirs, readSigner(ctx, installer));
  // The whole subject must match, byte for byte. The test for an empty subject matters because two
  // unsigned files would otherwise compare equal.
  if (!ours.empty() && theirs == ours) return installer;
  return Errorf("the update's installer is signed by {}, not Tavrel's {}", Quote(theirs), Quote(ours));
}

Command WindowsInstallCommand(const std::string& installer, const std::string& executable, pid_t pid) {
  return platform::WindowsHelperCommand(winpowershell::Path(),
                                        winpowershell::Environ(winpowershell::ProcessEnvironment(), {}),
                                        installJob(installer, executable, pid));
}

// Success means that the helper was started, not that the installer has run. What happens later is
// told through the log.
tavrel::Status Install(const std::string& installer, const std::string& executable, pid_t pid) {
  std::shared_ptr<platform::UpdateHelper> helper;
  {
    std::lock_guard<std::mutex> lock(hooksMu);
    helper = updateHelperSlot();
  }
  tavrel::Status started = helper->Start(installJob(installer, executable, pid));
  if (!started.ok()) return Wrap(started.error(), "start the update");
  return OK();
}

}  // namespace tavrel::appupdate
