#include "platform/update_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/text.h"

extern char** environ;

namespace tavrel::platform {

std::vector<std::string> UpdateHelperEnvironment(const UpdateHelperJob& job) {
  return {
      "TAVREL_UPDATE_PID=" + std::to_string(job.ProcessID),
      "TAVREL_UPDATE_EXECUTABLE=" + job.Executable,
      "TAVREL_UPDATE_INSTALLER=" + job.Installer,
      "TAVREL_UPDATE_INSTALL_DIR=" + job.InstallDir,
      "TAVREL_UPDATE_LOG=" + job.Log,
      "TAVREL_UPDATE_OWNED_DIR=" + job.OwnedDir,
  };
}

std::string OwnedInstallDir(const std::string& dir) {
  if (dir.empty()) return "";
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return "";
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return "";
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "";
  std::string marker = dir;
  while (marker.size() > 1 && marker.back() == '/') marker.pop_back();
  marker += "/";
  marker += kInstallMarker;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return dir;
}

const std::string& WindowsInstallScript() {
  static const std::string script = R"ps(
$ErrorActionPreference = 'Stop'
function Write-UpdateNote([string]$Text) {
  try {
    $stamp = (Get-Date).ToUniversalTime().ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", [Globalization.CultureInfo]::InvariantCulture)
    Add-Content -LiteralPath $env:TAVREL_UPDATE_LOG -Value ($stamp + ' ' + $Text)
  } catch {}
}
try { Wait-Process -Id ([int]$env:TAVREL_UPDATE_PID) } catch {}
try {
  $prefix = $env:TAVREL_UPDATE_INSTALL_DIR.TrimEnd('\') + '\'
  Get-Process | Where-Object { $_.Path -and $_.Path.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase) } | ForEach-Object {
    try { Stop-Process -Id $_.Id -Force } catch {}
  }
} catch {}
try {
  $installer = Start-Process -FilePath $env:TAVREL_UPDATE_INSTALLER -ArgumentList @('/S', ('/D=' + $env:TAVREL_UPDATE_INSTALL_DIR)) -Verb RunAs -Wait -PassThru
  Write-UpdateNote ('the installer exited with ' + $installer.ExitCode)
} catch {
  Write-UpdateNote ('the installer did not run: ' + $_.Exception.Message)
}
try {
  Start-Process -FilePath $env:TAVREL_UPDATE_EXECUTABLE | Out-Null
  Write-UpdateNote 'Tavrel opened again'
} catch {
  Write-UpdateNote ('Tavrel could not be opened again: ' + $_.Exception.Message)
}
)ps";
  return script;
}

Command WindowsHelperCommand(const std::string& powershell, std::vector<std::string> environment,
                             const UpdateHelperJob& job) {
  Command cmd;
  cmd.program = powershell;
  cmd.args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", WindowsInstallScript()};
  std::vector<std::string> extra = UpdateHelperEnvironment(job);
  environment.insert(environment.end(), extra.begin(), extra.end());
  cmd.env = std::move(environment);
  return cmd;
}

std::string WindowsInstallDirPrefix(std::string_view installDir) {
  while (!installDir.empty() && installDir.back() == '\\') installDir.remove_suffix(1);
  return std::string(installDir) + "\\";
}

bool WindowsRunsFromInstallDir(std::string_view executablePath, std::string_view prefix) {
  return executablePath.size() >= prefix.size() && EqualFold(executablePath.substr(0, prefix.size()), prefix);
}

const std::string& PosixInstallScript() {
  static const std::string script = R"sh(
note() {
  printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" >>"$TAVREL_UPDATE_LOG" 2>/dev/null || :
}
# Wait for Tavrel to end (a process that has ended but not been reaped
# counts as ended).
case "$TAVREL_UPDATE_PID" in
  ''|*[!0-9]*) ;;
  *)
    while [ -e "/proc/$TAVREL_UPDATE_PID" ]; do
      state=$(sed 's/.*) //' "/proc/$TAVREL_UPDATE_PID/stat" 2>/dev/null | cut -c1)
      [ -z "$state" ] || [ "$state" = Z ] && break
      sleep 0.2
    done
    ;;
esac
# Stop Tavrel's own processes only: those of the executable itself and,
# when the installation folder is one that Tavrel installed and owns,
# whatever runs from it. A shared folder (such as /usr/bin) is never swept.
exe=$(readlink -f "$TAVREL_UPDATE_EXECUTABLE" 2>/dev/null) || exe=$TAVREL_UPDATE_EXECUTABLE
owned=
if [ -n "$TAVREL_UPDATE_OWNED_DIR" ]; then
  owned=$(readlink -f "$TAVREL_UPDATE_OWNED_DIR" 2>/dev/null) || owned=
  while [ "${owned%/}" != "$owned" ]; do owned=${owned%/}; done
fi
if [ -n "$exe" ]; then
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" = "$$" ] && continue
    path=$(readlink "$entry/exe" 2>/dev/null) || continue
    path=${path% (deleted)}
    if [ "$path" = "$exe" ]; then
      kill -KILL "$pid" 2>/dev/null || :
    elif [ -n "$owned" ]; then
      case "$path" in
        "$owned/"*) kill -KILL "$pid" 2>/dev/null || : ;;
      esac
    fi
  done
fi
# The installer arrives as a private file (mode 0600); it has been checked
# by size, digest and signer, so it may run.
[ -f "$TAVREL_UPDATE_INSTALLER" ] && chmod u+x "$TAVREL_UPDATE_INSTALLER" 2>/dev/null
if [ ! -f "$TAVREL_UPDATE_INSTALLER" ]; then
  note "the installer did not run: $TAVREL_UPDATE_INSTALLER does not exist"
elif [ ! -x "$TAVREL_UPDATE_INSTALLER" ]; then
  note "the installer did not run: $TAVREL_UPDATE_INSTALLER is not executable"
else
  "$TAVREL_UPDATE_INSTALLER" /S "/D=$TAVREL_UPDATE_INSTALL_DIR" </dev/null >/dev/null 2>&1
  note "the installer exited with $?"
fi
if [ -f "$TAVREL_UPDATE_EXECUTABLE" ] && [ -x "$TAVREL_UPDATE_EXECUTABLE" ]; then
  "$TAVREL_UPDATE_EXECUTABLE" </dev/null >/dev/null 2>&1 &
  note "Tavrel opened again"
else
  note "Tavrel could not be opened again: $TAVREL_UPDATE_EXECUTABLE is not an executable file"
fi
)sh";
  return script;
}

namespace {

// The first shell only puts the helper in the background and exits, so the
// helper belongs to no process of ours and runs on after Tavrel is gone.
constexpr const char* kLauncher = "/bin/sh -c \"$1\" tavrel-update-helper & exit 0";

class posixUpdateHelper : public UpdateHelper {
 public:
  Status Start(const UpdateHelperJob& job) override {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (HasPrefix(entry, "TAVREL_UPDATE_")) continue;
      env.emplace_back(entry);
    }
    std::vector<std::string> extra = UpdateHelperEnvironment(job);
    env.insert(env.end(), extra.begin(), extra.end());

    std::vector<std::string> args = {"sh", "-c", kLauncher, "tavrel-update", PosixInstallScript()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Wrap(ErrnoError(rc), "start /bin/sh");
    // The launcher exits at once; reap it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return OK();
  }
};

}  // namespace

std::shared_ptr<UpdateHelper> HostUpdateHelper() { return std::make_shared<posixUpdateHelper>(); }

}  // namespace tavrel::platform
