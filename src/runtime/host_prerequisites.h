// The host check of the managed runtime: before the machine is created or
// started, the Windows computer must have the right processor, a recent
// enough Windows build, virtualization, a working WSL 2 of version 2.5.1 or
// later, and no restart still owed after WSL was turned on. The check
// answers with at most one requirement (the one change the computer still
// needs) and a technical detail.
//
// Two requirements have remedies of Tavrel's own, each an elevated
// PowerShell script behind the administrator prompt: turning WSL on
// ("wsl-disabled") and updating it ("wsl-outdated"). After turning WSL on
// with a restart owed, Tavrel notes the time in the WSL enable marker,
// registers itself to open again after the restart, and restarts Windows
// when asked.
//
// Nothing about the host is cached: every Check, Enable and Restart looks
// afresh. The only state is the marker file and the RunOnce value, each
// replaced whole, so no lock is taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "platform/windows_host.h"
#include "runtime/results.h"
#include "runtime/managed_home.h"

namespace tavrel::runtime {

// The answer of the host check. An empty Requirement means the host is
// ready, and the Detail is empty too.
struct hostPrerequisiteStatus {
  RuntimeRequirement Requirement;
  std::string Detail;  // technical reasons, joined by "; "
  bool operator==(const hostPrerequisiteStatus&) const = default;
};

// What Enable answers: the status after the remedy and the remedy's error
// (empty on success). On an error the status is the one before the remedy.
struct enabledHostPrerequisite {
  hostPrerequisiteStatus Status;
  Error Err;
};

// ---- Programs ----

// <Windows folder>/System32/wsl.exe and shutdown.exe.
std::string windowsWSLPath();
std::string windowsShutdownPath();

// Runs a program to its end without a window, with our environment less
// PSModulePath followed by `extra`; both outputs decoded with
// decodeWSLOutput; the result by the runners' command-result rule.
CommandResult runHiddenWindowsCommand(const Context& ctx, const std::vector<std::string>& extra,
                                      const std::string& program,
                                      const std::vector<std::string>& args);
// How the host check runs a program: runHiddenWindowsCommand.
using windowsCommandFunc =
    std::function<CommandResult(const Context& ctx, const std::vector<std::string>& extra,
                                const std::string& program, const std::vector<std::string>& args)>;
// `run` (runHiddenWindowsCommand by default) with a time limit of 30
// seconds. `ended`, when given, gets the limit's or the caller's context
// error when that ended the run (empty otherwise).
CommandResult probe(const Context& ctx, const std::vector<std::string>& extra,
                    const std::string& program, const std::vector<std::string>& args,
                    Error* ended = nullptr, const windowsCommandFunc& run = runHiddenWindowsCommand);

// How the runner reaches the host.
class hostPrerequisites {
 public:
  virtual ~hostPrerequisites() = default;
  // Never fails; problems met go into the Detail.
  virtual hostPrerequisiteStatus Check(const Context& ctx) = 0;
  // Continuing without the requirement; on Windows every one is needed.
  virtual Status Decline(const Context& ctx) = 0;
  // Runs the remedy of the current requirement when Tavrel has one.
  virtual enabledHostPrerequisite Enable(const Context& ctx) = 0;
  // Restarts the computer when a restart is pending.
  virtual Status Restart(const Context& ctx) = 0;
};

// The Windows check. `host` answers the system's questions; the programs
// are found under the Windows folder (winpowershell::SystemRoot()).
class windowsHostPrerequisites : public hostPrerequisites {
 public:
  windowsHostPrerequisites(ManagedRuntimeHome home, std::shared_ptr<platform::WindowsHost> host,
                           std::function<Time()> now = [] { return Time::Now(); });

  hostPrerequisiteStatus Check(const Context& ctx) override;
  Status Decline(const Context& ctx) override;
  enabledHostPrerequisite Enable(const Context& ctx) override;
  Status Restart(const Context& ctx) override;

  const ManagedRuntimeHome home;  // its Data folder holds the WSL enable marker
  // Runs every program of the check and the remedies. Windows exit codes
  // are 32 bits wide (3010), so tests on other systems may translate the
  // codes of their stand-ins here.
  windowsCommandFunc runCommand = runHiddenWindowsCommand;

 private:
  enabledHostPrerequisite installWSL(const Context& ctx, const hostPrerequisiteStatus& before);
  enabledHostPrerequisite updateWSL(const Context& ctx, const hostPrerequisiteStatus& before);
  // The elevated remedy: the wrapper of `inner` run by PowerShell.
  CommandResult runElevated(const Context& ctx, Duration limit, const std::string& inner);
  hostPrerequisiteStatus reopenAfterRestart(hostPrerequisiteStatus status);

  std::shared_ptr<platform::WindowsHost> host_;
  std::function<Time()> now_;
};

// The check of the runner's constructor: the Windows check on Windows; on
// this Linux build, where Podman's machine needs no WSL, a check that finds
// nothing missing.
std::shared_ptr<hostPrerequisites> defaultHostPrerequisites(const ManagedRuntimeHome& home);

// ---- The runner's operations, over its host check ----

// Runs the remedy and answers it as a setup result with the stage
// "machine-prerequisites".
RuntimeSetupResult enableHostPrerequisite(const Context& ctx, hostPrerequisites& prerequisites);
// The requirement a failed decline was about, on its error.
struct undeclinedRequirement {
  RuntimeRequirement requirement;
};

// The requirement that was declined (empty when none was open), or
// "continue without <requirement>: <why not>" (with undeclinedRequirement).
Result<RuntimeRequirement> declineOptionalHostPrerequisite(const Context& ctx,
                                                           hostPrerequisites& prerequisites);

// ---- Texts and decisions ----

inline constexpr uint32_t kMinimumWindowsBuildNumber = 19041;
inline constexpr std::string_view kMinimumWSLVersion = "2.5.1";
inline constexpr std::string_view kWSLEnableMarkerName = "wsl-enable-requested";
inline constexpr std::string_view kRunOnceValueName = "BrannocTavrelFinishSetup";
// The exit code of a WSL install or update that owes a restart.
inline constexpr int kExitRestartOwed = 3010;

// The text shown when Tavrel's own remedy for `requirement` failed; empty
// when it has none.
std::string requirementRemedyFailureMessage(std::string_view requirement);

// The requirement of a machine creation that failed with `output`; empty
// when nothing is known.
RuntimeRequirement hostRequirementFromMachineInitFailure(std::string_view output);

// "windows-on-arm" or "windows-update" with its detail when this Windows
// cannot run the runtime at all; nullopt otherwise. A build of 0 (unknown)
// passes.
std::optional<hostPrerequisiteStatus> unsupportedWindowsHost(uint32_t build, bool nativeARM64);

// What the host check found, and the requirement that follows from it.
struct hostFindings {
  bool VirtualizationDisabled = false;
  bool WSLReady = false;
  bool WSLOutdated = false;
  Time EnableRequested;  // the marker; the zero time when none
  Time BootTime;
  std::string Problems;  // joined by "; "
};
hostPrerequisiteStatus decideHostPrerequisite(const hostFindings& f);

// What podman needs of the computer to run as an ordinary user (root needs
// none of it).
struct rootlessFindings {
  bool Rootless = false;
  std::string NetworkCommand;  // the program of its containers' network: "slirp4netns" or "pasta"
  bool NetworkCommandFound = false;
  bool TunOpen = false;         // the user may read and write /dev/net/tun, which that program needs
  bool SubordinateIds = false;  // /etc/subuid or /etc/subgid gives the user a range
  bool IdMappersFound = false;  // newuidmap and newgidmap are on the search path
};
hostPrerequisiteStatus decideRootlessPrerequisite(const rootlessFindings& f);
// The network program and whether podman found it, from `podman info
// --format json`: podman's own rootlessNetworkCmd, else slirp4netns (podman
// before 5 names none and uses slirp4netns).
void rootlessNetworkFromInfo(std::string_view infoJson, rootlessFindings& f);
// Whether a subuid/subgid file gives `user` (by name or uid) a range.
bool hasSubordinateRange(std::string_view fileText, std::string_view user, uint32_t uid);

// Whether `wsl --version` says this WSL is older than 2.5.1: a non-zero
// exit code is outdated; otherwise the first "N.N.N" of the output decides
// (none found: not outdated). `found` gets the version text found.
bool wslVersionOutdated(int exitCode, std::string_view stdOut, std::string* found = nullptr);
// The detail of an outdated WSL.
std::string wslOutdatedDetail(std::string_view found);
// False when `wsl --status` exited non-zero or printed a marker of a WSL
// that is not ready.
bool wslStatusReady(int exitCode, std::string_view combined);
// Output of a Windows program: UTF-16 little-endian (even length, a zero
// byte) becomes UTF-8 without its byte-order mark; else kept as it is.
std::string decodeWSLOutput(std::string_view bytes);
// The virtualization probe's readings.
bool virtualizationDisabledFromProbe(std::string_view output);
bool virtualMachinePlatformOffFromProbe(std::string_view output);
// The last line that is not blank, trimmed; empty when none.
std::string lastOutputLine(std::string_view text);
// The clock's now minus the time since boot.
Time windowsBootTime(Time now, uint64_t millisecondsSinceBoot);

// ---- The WSL enable marker ----

std::string wslEnableMarkerPath(const ManagedRuntimeHome& home);
// Writes `t` in UTC as RFC 3339 (fraction as needed) through the private
// writer; "record WSL enable request: ..." on failure.
Status recordWSLEnableRequest(Time t, const ManagedRuntimeHome& home);
// The zero time when there is no marker.
Result<Time> readWSLEnableRequest(const ManagedRuntimeHome& home);

// ---- PowerShell scripts ----

// The probe printing "hypervisor=", "firmware=" and "vmp=" lines.
extern const std::string_view kVirtualizationProbeScript;
// The arguments PowerShell runs a script with.
std::vector<std::string> powerShellCommandArgs(const std::string& script);
// In single quotes, each single quote doubled.
std::string powerShellQuote(std::string_view text);
// The script as UTF-16 little-endian bytes in standard base64.
std::string powerShellEncodedCommand(std::string_view script);
// The wrapper that runs `inner` in a PowerShell elevated through the
// administrator prompt, waits for it and exits with its exit code. A
// declined prompt stops the wrapper (-ErrorAction Stop), so it exits
// non-zero instead of passing on the missing process's empty code as 0.
std::string windowsElevatedScript(std::string_view powerShellPath, std::string_view inner);
// wsl.exe --install --no-distribution, with --web-download as a second try.
std::string windowsWSLElevatedInstallScript(std::string_view wslPath);
// wsl.exe --update --web-download, then plain --update as a second try;
// a WSL that does not know --version afterwards gets the install script.
std::string windowsWSLElevatedUpdateScript(std::string_view wslPath);

// The shutdown.exe arguments of the restart.
std::vector<std::string> windowsRestartArgs();

// Registers Tavrel's executable to open once after the next sign-in.
Status registerTavrelReopenAfterRestart(platform::WindowsHost& host);

}  // namespace tavrel::runtime
