// The update's install helper: a process of its own that outlives Tavrel,
// waits for Tavrel's process to end, stops Tavrel's own processes that still
// run, runs the installer, opens Tavrel again and notes each
// outcome as one line of a log file that the next start of Tavrel reads.
//
// Each note line is the time in UTC ("2025-01-02T03:04:05Z"), a space and
// the note. Everything that varies (paths, the process id) reaches the helper's fixed
// script only through the TAVREL_UPDATE_* environment variables.
//
// On Windows the helper is a hidden Windows PowerShell process whose
// installer runs elevated ("RunAs") with "/S" and "/D=<folder>"; its
// command is built here so that it can be checked on any system. On this
// Linux build the helper is a detached POSIX shell in a session of its own
// that does the same steps: it runs the installer with the same two
// arguments as the user (there is no elevation prompt to ask for) and
// compares paths with letter case, as the file system does. It ends only
// the processes of Tavrel's executable itself and, when the installation
// folder is Tavrel's own (OwnedInstallDir), those that run from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tavrel::platform {

// What one helper is told.
struct UpdateHelperJob {
  pid_t ProcessID = 0;      // TAVREL_UPDATE_PID: the Tavrel to wait for
  std::string Installer;    // TAVREL_UPDATE_INSTALLER
  std::string InstallDir;   // TAVREL_UPDATE_INSTALL_DIR
  std::string Executable;   // TAVREL_UPDATE_EXECUTABLE: reopened at the end
  std::string Log;          // TAVREL_UPDATE_LOG: the notes
  // TAVREL_UPDATE_OWNED_DIR: the installation folder when Tavrel owns it
  // (OwnedInstallDir), else empty.
  std::string OwnedDir;
};

// The six "TAVREL_UPDATE_*=value" entries, pid in decimal.
std::vector<std::string> UpdateHelperEnvironment(const UpdateHelperJob& job);

// The file a Tavrel installation leaves in the folder it made for itself.
inline constexpr std::string_view kInstallMarker = ".tavrel-installation";

// `dir` when Tavrel installed and owns it: it holds kInstallMarker as a
// regular file, belongs to this user or to root and is not writable by
// others; else "". Only such a folder is swept of the processes that run
// from it before an update.
std::string OwnedInstallDir(const std::string& dir);

// ---- the Windows helper ----

// CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP.
inline constexpr uint32_t kWindowsHelperCreationFlags = 0x08000200;

const std::string& WindowsInstallScript();

// The helper's process: `powershell` with "-NoProfile", "-NonInteractive",
// "-WindowStyle", "Hidden", "-Command" and the script, in `environment`
// (already cleaned for PowerShell children) plus the job's variables. It
// is started hidden with kWindowsHelperCreationFlags, standard streams on
// the null device, bound to no cancellation.
Command WindowsHelperCommand(const std::string& powershell, std::vector<std::string> environment,
                             const UpdateHelperJob& job);

// The script's folder rule: the installation folder without trailing
// backslashes, then one backslash.
std::string WindowsInstallDirPrefix(std::string_view installDir);
// Whether a process's executable path lies in that folder: an ordinal
// prefix comparison ignoring letter case.
bool WindowsRunsFromInstallDir(std::string_view executablePath, std::string_view prefix);

// ---- the helper of this build ----

const std::string& PosixInstallScript();

class UpdateHelper {
 public:
  virtual ~UpdateHelper() = default;
  // Starts the helper and returns at once, leaving it running on its own.
  virtual Status Start(const UpdateHelperJob& job) = 0;
};

// The detached POSIX shell helper.
std::shared_ptr<UpdateHelper> HostUpdateHelper();

}  // namespace tavrel::platform
