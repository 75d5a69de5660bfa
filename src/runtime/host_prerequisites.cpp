/*
 * Finds out what the host lacks to run the runtime and, on Windows, turns on or updates WSL with
 * administrator rights. Check gathers findings from probes, and decision functions without side
 * effects reduce them to one requirement, empty when nothing is missing. On Windows, Enable and
 * Restart run Check again first, so they act on the present state and not on an earlier answer. A
 * marker file with the time of the enable request links an install to later checks: until Windows
 * has booted after that time, a WSL that is not ready or outdated reads as a pending restart. The
 * functions at the end turn these answers into setup results for ManagedMachine.
 */
#include "runtime/host_prerequisites.h"

#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/text.h"
#include "platform/host_os.h"
#include "runtime/commands.h"
#include "runtime/managed_machine.h"
#include "runtime/private_files.h"
#include "winpowershell/winpowershell.h"

namespace tavrel::runtime {

namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeTimeout = 30s;
constexpr Duration kInstallTimeout = 20min;
// One limit spans the whole update script, which can make up to four long wsl.exe calls: two forms
// of update, then two of install.
constexpr Duration kUpdateTimeout = 40min;

// Makes wsl.exe write UTF-8 instead of UTF-16; decodeWSLOutput covers the output that comes as
// UTF-16 all the same.
constexpr std::string_view kWSLUTF8 = "WSL_UTF8=1";
constexpr std::string_view kVMComputeService = "vmcompute";

// Output of wsl --status that means WSL is not ready, whatever the exit code.
constexpr std::array<std::string_view, 5> kWSLNotReadyMarkers = {
    "kernel file is not found",
    "The Windows Subsystem for Linux is not installed",
    "enable the Virtual Machine Platform Windows feature",
    "Enable \"Virtual Machine Platform\"",
    "WSL2 is unable to start since virtualization is not enabled",
};

// Install states of the Virtual Machine Platform feature that mean it is off.
constexpr std::array<std::string_view, 2> kVMPOffStates = {"2", "3"};

// Machine-creation output -> requirement.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kMachineInitFailures = {{
    {"HCS_E_HYPERV_NOT_INSTALLED", kRequirementVirtualizationDisabled},
}};

constexpr std::string_view kDeclineText =
    "Windows Subsystem for Linux is required; Tavrel cannot continue without it";
constexpr std::string_view kRestartComment =
    "Restarting to finish turning on Windows Subsystem for Linux for Tavrel.";

// An owed restart counts as success: the install did its work and only the boot is left.
bool exitSucceeded(int code) { return code == 0 || code == kExitRestartOwed; }

// The value after the last line "<key>=" of the probe output.
std::string lastProbeValue(std::string_view output, std::string_view key) {
  // Lines are trimmed because Windows programs end them with a carriage return as well. A missing
  // key and an empty value both come back as an empty string.
  std::string value;
  for (const std::string& raw : Split(output, "\n")) {
    std::string line = TrimSpace(raw);
    if (HasPrefix(line, key)) value = TrimSpace(std::string_view(line).substr(key.size()));
  }
  return value;
}

// The inner script's steps for one wsl.exe call: run it and keep its code.
std::string wslStep(std::string_view quotedWSL, std::string_view args) {
  // The call operator is needed because a quoted path alone is just a string to PowerShell. The
  // code is copied at once, since the next program run overwrites $LASTEXITCODE.
  return "& " + std::string(quotedWSL) + " " + std::string(args) + "\n$code = $LASTEXITCODE\n";
}

// The web download runs only if the first try ends with neither 0 nor 3010, and $code then holds
// the second result. The script does not exit here, so the caller has to append the exit line.
std::string installSteps(std::string_view quotedWSL) {
  return wslStep(quotedWSL, "--install --no-distribution") +
         "if ($code -ne 0 -and $code -ne 3010) {\n" +
         wslStep(quotedWSL, "--install --no-distribution --web-download") + "}\n";
}

// The check on a host whose runtime needs nothing from the host.
class nativeHostPrerequisites : public hostPrerequisites {
 public:
  hostPrerequisiteStatus Check(const Context&) override { return {}; }
  Status Decline(const Context&) override { return OK(); }
  enabledHostPrerequisite Enable(const Context&) override { return {}; }
  // Nothing on such a host can leave a restart pending, so asking for one is an error and not a
  // silent success.
  Status Restart(const Context&) override {
    return Errorf("no restart is pending for Windows Subsystem for Linux (status {})", Quote(""));
  }
};

}  // namespace

// ---- Texts and decisions ----

std::string requirementRemedyFailureMessage(std::string_view requirement) {
  // Only the two requirements that Enable can act on have a text. The others yield an empty one,
  // which enableHostPrerequisite passes on as the user's message.
  if (requirement == kRequirementWSLOutdated) {
    return "Windows did not update Windows Subsystem for Linux. If you declined the "
           "administrator prompt, try again. You can also update it yourself: run wsl --update "
           "in a terminal, then open Tavrel again.";
  }
  if (requirement == kRequirementWSLDisabled) {
    return "Windows did not turn on Windows Subsystem for Linux. If you declined the "
           "administrator prompt, try again.";
  }
  return "";
}

// Searches the whole output, so the code may stand anywhere in a longer error line. Without a
// known code the requirement is empty, and the failure stays an ordinary one.
RuntimeRequirement hostRequirementFromMachineInitFailure(std::string_view output) {
  for (const auto& [key, requirement] : kMachineInitFailures) {
    if (output.find(key) != std::string_view::npos) return std::string(requirement);
  }
  return "";
}

// The processor is judged first, because no Windows update would help an ARM64 PC that also has an
// old build. A build number of 0 passes, as it says nothing about the age of the system.
std::optional<hostPrerequisiteStatus> unsupportedWindowsHost(uint32_t build, bool nativeARM64) {
  if (nativeARM64) {
    return hostPrerequisiteStatus{std::string(kRequirementWindowsOnARM),
                                  "Tavrel's x64 build is running emulated on an ARM64 PC, where "
                                  "its x64 VM disk and apps cannot run"};
  }
  if (build > 0 && build < kMinimumWindowsBuildNumber) {
    return hostPrerequisiteStatus{
        std::string(kRequirementWindowsUpdate),
        fmt::format("Windows build {} is older than build {}", build, kMinimumWindowsBuildNumber)};
  }
  return std::nullopt;
}

// Reports the first thing missing, in the order network command, tun device, id mappers; a host
// lacking several gets the next one on a later check. The mappers matter only to a user who has
// subordinate ids.
hostPrerequisiteStatus decideRootlessPrerequisite(const rootlessFindings& f) {
  if (!f.Rootless) return {};
  if (!f.NetworkCommandFound) {
    const bool pasta = f.NetworkCommand == "pasta";
    return {std::string(pasta ? kRequirementPastaMissing : kRequirementSlirp4netnsMissing),
            "podman without root runs its containers' network with " + f.NetworkCommand +
                ", which it does not find"};
  }
  if (!f.TunOpen) {
    return {std::string(kRequirementTunUnavailable),
            f.NetworkCommand + " needs /dev/net/tun, which the user may not read and write"};
  }
  if (f.SubordinateIds && !f.IdMappersFound) {
    return {std::string(kRequirementUidmapMissing),
            "the user has subordinate ids, and newuidmap or newgidmap is not on the search path"};
  }
  return {};
}

// The defaults are set before parsing, so unreadable or oddly shaped JSON ends as slirp4netns not
// found. For a host object with rootlessNetworkCmd "pasta" and a pasta object whose executable is
// "/usr/bin/pasta", the result is pasta, found. Each level is checked to be an object before a
// value is taken from it.
void rootlessNetworkFromInfo(std::string_view infoJson, rootlessFindings& f) {
  f.NetworkCommand = "slirp4netns";
  f.NetworkCommandFound = false;
  Result<Json> info = ParseJson(infoJson);
  if (!info.ok() || !info->is_object()) return;
  const Json host = info->value("host", Json::object());
  if (!host.is_object()) return;
  const Json named = host.value("rootlessNetworkCmd", Json());
  if (named.is_string() && !named.get<std::string>().empty()) f.NetworkCommand = named.get<std::string>();
  // A name other than pasta is looked up under the slirp4netns entry.
  const Json program = host.value(f.NetworkCommand == "pasta" ? "pasta" : "slirp4netns", Json::object());
  if (!program.is_object()) return;
  const Json executable = program.value("executable", Json());
  f.NetworkCommandFound = executable.is_string() && !executable.get<std::string>().empty();
}

// Accepts lines of three fields, owner, first id and count, where the owner is the user's name or
// number. For uid 1000, "1000:100000:65536" counts, while "1000:100000:0" does not, since a range
// of no ids is no range. The count is tested as text, so no number is too large for it.
bool hasSubordinateRange(std::string_view fileText, std::string_view user, uint32_t uid) {
  const std::string id = std::to_string(uid);
  for (const std::string& line : Split(fileText, "\n")) {
    std::vector<std::string> parts = Split(TrimSpace(line), ":");
    if (parts.size() != 3 || (parts[0] != user && parts[0] != id)) continue;
    if (!parts[2].empty() && parts[2].find_first_not_of("0123456789") == std::string::npos &&
        parts[2] != std::string(parts[2].size(), '0')) {
      return true;
    }
  }
  return false;
}

// The order of the tests is the rule. Disabled virtualization comes first because installing WSL
// cannot cure it, and a ready, current WSL comes before the marker, so an old marker does no harm.
hostPrerequisiteStatus decideHostPrerequisite(const hostFindings& f) {
  if (f.VirtualizationDisabled) {
    return {std::string(kRequirementVirtualizationDisabled),
            "firmware virtualization is off and no hypervisor is running"};
  }
  if (f.WSLReady && !f.WSLOutdated) return {};
  // A zero time means no request was recorded. With a request at 10:00 and a boot at 08:00 the
  // restart is pending; after a boot at 10:20 the same findings read as outdated or disabled.
  if (!f.EnableRequested.IsZero() && f.EnableRequested > f.BootTime) {
    return {std::string(kRequirementRestartPending), f.Problems};
  }
  if (f.WSLReady) return {std::string(kRequirementWSLOutdated), f.Problems};
  return {std::string(kRequirementWSLDisabled), f.Problems};
}

bool wslVersionOutdated(int exitCode, std::string_view stdOut, std::string* found) {
  if (found != nullptr) found->clear();
  std::string version;
  static const RE2 kVersion(R"((\d+\.\d+\.\d+))");
  bool matched = RE2::PartialMatch(stdOut, kVersion, &version);
  if (found != nullptr) *found = version;
  if (exitCode != 0) return true;
  if (!matched) return false;
  return semver::Compare("v" + version, "v" + std::string(kMinimumWSLVersion)) < 0;
}

std::string wslOutdatedDetail(std::string_view found) {
  return fmt::format("Podman needs WSL {} or later; this PC has {}", kMinimumWSLVersion,
                     found.empty() ? "a WSL without --version" : found);
}

// Expects decoded text with both streams in it: the markers would not match UTF-16 bytes.
bool wslStatusReady(int exitCode, std::string_view combined) {
  if (exitCode != 0) return false;
  for (std::string_view marker : kWSLNotReadyMarkers) {
    if (combined.find(marker) != std::string_view::npos) return false;
  }
  return true;
}

// UTF-8 text holds no zero bytes, while plain letters in UTF-16LE have one each: "OK" is 4F 00 4B
// 00. Output of even length with a zero byte is therefore converted, and everything else is
// returned as it came.
std::string decodeWSLOutput(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.size() % 2 != 0 || bytes.find('\0') == std::string_view::npos) {
    return std::string(bytes);
  }
  std::string text = UTF16LEToUTF8(bytes);
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // The UTF-16 byte order mark turns into these three bytes, which would otherwise stick to the
  // first line.
  if (HasPrefix(text, kBOM)) text.erase(0, kBOM.size());
  return text;
}

// Both values must be an explicit false; a missing one proves nothing. The firmware flag alone
// will not do, because Windows can report it as false while a hypervisor is running. PowerShell
// writes "False", hence the comparison without case.
bool virtualizationDisabledFromProbe(std::string_view output) {
  return EqualFold(lastProbeValue(output, "hypervisor="), "false") &&
         EqualFold(lastProbeValue(output, "firmware="), "false");
}

// Compares whole lines, so neither "vmp=" without a value nor a longer number that begins with 2
// or 3 counts as off.
bool virtualMachinePlatformOffFromProbe(std::string_view output) {
  for (const std::string& raw : Split(output, "\n")) {
    std::string line = TrimSpace(raw);
    for (std::string_view state : kVMPOffStates) {
      if (line == "vmp=" + std::string(state)) return true;
    }
  }
  return false;
}

// Shortens a program's output to the one line that goes into a problem or error text.
std::string lastOutputLine(std::string_view text) {
  std::vector<std::string> lines = Split(TrimSpace(text), "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = TrimSpace(*it);
    if (!line.empty()) return line;
  }
  return "";
}

// At 12:00 with 7200000 ms since boot, the result is 10:00.
Time windowsBootTime(Time now, uint64_t millisecondsSinceBoot) {
  return now.Add(-std::chrono::milliseconds(static_cast<int64_t>(millisecondsSinceBoot)));
}

// ---- The WSL enable marker ----

std::string wslEnableMarkerPath(const ManagedRuntimeHome& home) {
  return path::Join(home.Data, kWSLEnableMarkerName);
}

// The folder is made first because the request may come before anything else has created it. The
// time is written in the RFC 3339 form that readWSLEnableRequest parses.
Status recordWSLEnableRequest(Time t, const ManagedRuntimeHome& home) {
  Status made = MakeDirs(home.Data, 0700);
  if (!made) return Wrap(made.error(), "record WSL enable request");
  Status written = writePrivateFile(wslEnableMarkerPath(home), FormatRFC3339Nano(t));
  if (!written) return Wrap(written.error(), "record WSL enable request");
  return OK();
}

Result<Time> readWSLEnableRequest(const ManagedRuntimeHome& home) {
  const std::string marker = wslEnableMarkerPath(home);
  Result<std::string> data = ReadFile(marker);
  if (!data) {
    // No marker is the normal state, given as the zero time. Other read failures and unparsable
    // text are errors, which Check lists among its problems.
    if (IsErrno(data.error(), ENOENT)) return Time();
    return Wrap(data.error(), "read WSL enable request");
  }
  std::string text = TrimSpace(*data);
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Wrapf(t.error(), "parse WSL enable request {}", Quote(text));
  return *t;
}

// ---- Programs ----

std::string windowsWSLPath() { return path::Join(winpowershell::SystemRoot(), "System32", "wsl.exe"); }

std::string windowsShutdownPath() {
  return path::Join(winpowershell::SystemRoot(), "System32", "shutdown.exe");
}

CommandResult runHiddenWindowsCommand(const Context& ctx, const std::vector<std::string>& extra,
                                      const std::string& program,
                                      const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = winpowershell::Environ(winpowershell::ProcessEnvironment(), extra);
  RunOutput out = RunCommand(ctx, cmd);
  // Each stream is decoded on its own, since the test for UTF-16 depends on the length and bytes
  // of that stream.
  return CommandResultOf(decodeWSLOutput(out.stdOut), decodeWSLOutput(out.stdErr), out.error);
}

CommandResult probe(const Context& ctx, const std::vector<std::string>& extra,
                    const std::string& program, const std::vector<std::string>& args,
                    Error* ended, const windowsCommandFunc& run) {
  auto [probeCtx, cancel] = WithTimeout(ctx, kProbeTimeout);
  ScopedCancel release(cancel);
  CommandResult r = run(probeCtx, extra, program, args);
  // Read before the scope ends, as the release would itself end the context. It lets the caller
  // tell a timeout or a cancellation from an answer with a failing exit code.
  if (ended != nullptr) *ended = probeCtx.Err();
  return r;
}

// ---- PowerShell scripts ----

// Single quotes only, so the script survives any command-line quoting.
const std::string_view kVirtualizationProbeScript =
    "$computer = Get-CimInstance -ClassName Win32_ComputerSystem\n"
    "$processor = Get-CimInstance -ClassName Win32_Processor | Select-Object -First 1\n"
    "$platform = Get-CimInstance -ClassName Win32_OptionalFeature "
    "-Filter 'Name=''VirtualMachinePlatform'''\n"
    "'hypervisor=' + $computer.HypervisorPresent\n"
    "'firmware=' + $processor.VirtualizationFirmwareEnabled\n"
    "'vmp=' + $platform.InstallState\n";

// Skipping the profile keeps its output out of the text that gets parsed, and the non-interactive
// mode keeps a prompt from hanging the call.
std::vector<std::string> powerShellCommandArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", script};
}

// PowerShell expands nothing inside single quotes, and a quote there is written twice: it's
// becomes 'it''s'.
std::string powerShellQuote(std::string_view text) {
  return "'" + ReplaceAll(text, "'", "''") + "'";
}

// PowerShell's -EncodedCommand takes Base64 over UTF-16LE, not UTF-8: "A" is 41 00 and so QQA=.
std::string powerShellEncodedCommand(std::string_view script) {
  return Base64Encode(UTF8ToUTF16LE(script), Base64::Std);
}

// The outer script runs with the user's rights and asks Windows to start the inner one elevated.
// Waiting with -PassThru makes the inner exit code available, and the last line hands it on; the
// elevated process's output does not come back this way. A declined prompt is an error that
// -ErrorAction Stop makes final, so the exit line is not reached without a process. Encoding
// spares the inner script's quotes and line breaks from the argument list.
std::string windowsElevatedScript(std::string_view powerShellPath, std::string_view inner) {
  return fmt::format(
      "$process = Start-Process -FilePath {} -ArgumentList "
      "'-NoProfile','-NonInteractive','-EncodedCommand','{}' -Verb RunAs -Wait -PassThru "
      "-ErrorAction Stop\n"
      "exit $process.ExitCode",
      powerShellQuote(powerShellPath), powerShellEncodedCommand(inner));
}

std::string windowsWSLElevatedInstallScript(std::string_view wslPath) {
  return installSteps(powerShellQuote(wslPath)) + "exit $code\n";
}

// The --version call tells whether the update left a WSL that knows this option; if not, the
// install steps follow. It is judged by $LASTEXITCODE so that $code keeps the update's result. If
// the web update exits 1, the plain update 3010 and --version 0, the script exits 3010.
std::string windowsWSLElevatedUpdateScript(std::string_view wslPath) {
  const std::string wsl = powerShellQuote(wslPath);
  return wslStep(wsl, "--update --web-download") +
         "if ($code -ne 0 -and $code -ne 3010) {\n" + wslStep(wsl, "--update") + "}\n" +
         "& " + wsl + " --version | Out-Null\n" +
         "if ($LASTEXITCODE -eq 0) { exit $code }\n" + installSteps(wsl) + "exit $code\n";
}

// The /t value delays the restart by five seconds, and shutdown.exe returns before that. Its exit
// code thus says whether the restart was accepted, not whether it happened.
std::vector<std::string> windowsRestartArgs() {
  return {"/r", "/t", "5", "/c", std::string(kRestartComment)};
}

// Windows runs a RunOnce entry at the next sign-in and removes it, so Tavrel reopens once and not
// at each start.
Status registerTavrelReopenAfterRestart(platform::WindowsHost& host) {
  Result<std::string> exe = host.ExecutablePath();
  if (!exe) return Wrap(exe.error(), "find Tavrel's executable to reopen after restart");
  Result<std::unique_ptr<platform::RunOnceKey>> key = host.OpenRunOnce();
  if (!key) return Wrap(key.error(), "open the RunOnce key to reopen Tavrel after restart");
  Status set = (*key)->SetProgram(kRunOnceValueName, *exe);
  if (!set) return Wrap(set.error(), "register Tavrel to reopen after restart");
  return OK();
}

// ---- The Windows check ----

windowsHostPrerequisites::windowsHostPrerequisites(ManagedRuntimeHome h,
                                                   std::shared_ptr<platform::WindowsHost> host,
                                                   std::function<Time()> now)
    : home(std::move(h)), host_(std::move(host)), now_(std::move(now)) {}

hostPrerequisiteStatus windowsHostPrerequisites::Check(const Context& ctx) {
  std::vector<std::string> problems;

  const uint32_t build = host_->BuildNumber();
  // Stays false if the architecture can't be read, so the check goes on as on an x64 PC and only
  // notes the problem.
  bool arm64 = false;
  if (Result<bool> native = host_->NativeProcessorIsARM64(); native) {
    arm64 = *native;
  } else {
    problems.push_back(Wrap(native.error(), "read the native processor architecture").message());
  }
  if (std::optional<hostPrerequisiteStatus> unsupported = unsupportedWindowsHost(build, arm64)) {
    // The verdict's own detail goes before the problems already noted. Returning here skips the
    // probes, whose answers could not change the outcome.
    problems.insert(problems.begin(), unsupported->Detail);
    unsupported->Detail = JoinStrings(problems, "; ");
    return *unsupported;
  }

  hostFindings f;
  f.BootTime = windowsBootTime(now_(), host_->MillisecondsSinceBoot());

  CommandResult virt = probe(ctx, {}, winpowershell::Path(),
                             powerShellCommandArgs(std::string(kVirtualizationProbeScript)),
                             nullptr, runCommand);
  // A failed probe leaves both findings at "not off": only a definite answer from Windows may
  // count against the host.
  bool vmpOff = false;
  if (virt.ExitCode != 0) {
    problems.push_back(fmt::format("virtualization probe exited {}: {}", virt.ExitCode,
                                   lastOutputLine(combinedOutput(virt))));
  } else {
    f.VirtualizationDisabled = virtualizationDisabledFromProbe(virt.Stdout);
    vmpOff = virtualMachinePlatformOffFromProbe(virt.Stdout);
    if (vmpOff) problems.push_back("the Virtual Machine Platform feature is off");
  }

  const std::string wsl = windowsWSLPath();
  CommandResult status = probe(ctx, {std::string(kWSLUTF8)}, wsl, {"--status"}, nullptr, runCommand);
  const std::string statusOutput = combinedOutput(status);
  const bool statusReady = wslStatusReady(status.ExitCode, statusOutput);
  if (!statusReady) {
    problems.push_back(fmt::format("wsl --status exited {}: {}", status.ExitCode,
                                   lastOutputLine(statusOutput)));
  }

  // Presumed present when the query fails, so only a definite absence makes WSL not ready.
  bool servicePresent = true;
  if (Result<bool> present = host_->ServicePresent(kVMComputeService); !present) {
    problems.push_back(present.error().message());
  } else if (!*present) {
    servicePresent = false;
    problems.push_back(
        "the vmcompute service is missing, so the Virtual Machine Platform feature is off");
  }

  // A successful wsl --status is not enough by itself; a missing service or a feature that is off
  // overrules it.
  f.WSLReady = statusReady && servicePresent && !vmpOff;
  if (f.WSLReady) {
    Error ended;
    CommandResult version = probe(ctx, {std::string(kWSLUTF8)}, wsl, {"--version"}, &ended, runCommand);
    // A probe cut short says nothing about the version, yet a failing exit code would read as
    // outdated. WSLOutdated therefore stays false here.
    if (ended) {
      problems.push_back(fmt::format("wsl --version did not answer: {}", ended.message()));
    } else {
      std::string found;
      f.WSLOutdated = wslVersionOutdated(version.ExitCode, version.Stdout, &found);
      if (f.WSLOutdated) problems.push_back(wslOutdatedDetail(found));
    }
  }

  if (Result<Time> marker = readWSLEnableRequest(home); marker) {
    // On a marker error EnableRequested keeps its zero time, so the answer cannot be a pending
    // restart.
    f.EnableRequested = *marker;
  } else {
    problems.push_back(marker.error().message());
  }

  f.Problems = JoinStrings(problems, "; ");
  return decideHostPrerequisite(f);
}

// WSL is not optional on Windows, so declining it is an error.
Status windowsHostPrerequisites::Decline(const Context&) { return Errorf("{}", kDeclineText); }

// Only a disabled or an outdated WSL has a remedy here. Any other status, a pending restart
// included, is returned unchanged and without an error, so no further administrator prompt
// appears.
enabledHostPrerequisite windowsHostPrerequisites::Enable(const Context& ctx) {
  hostPrerequisiteStatus before = Check(ctx);
  if (before.Requirement == kRequirementWSLDisabled) return installWSL(ctx, before);
  if (before.Requirement == kRequirementWSLOutdated) return updateWSL(ctx, before);
  return {std::move(before), Error()};
}

// The limit also covers the time the administrator prompt waits for an answer, because the outer
// PowerShell starts inside it.
CommandResult windowsHostPrerequisites::runElevated(const Context& ctx, Duration limit,
                                                    const std::string& inner) {
  auto [runCtx, cancel] = WithTimeout(ctx, limit);
  ScopedCancel release(cancel);
  const std::string powerShell = winpowershell::Path();
  return runCommand(runCtx, {}, powerShell,
                    powerShellCommandArgs(windowsElevatedScript(powerShell, inner)));
}

enabledHostPrerequisite windowsHostPrerequisites::installWSL(const Context& ctx,
                                                            const hostPrerequisiteStatus& before) {
  // Taken before the installer starts, so that a boot at any later moment counts as the restart.
  const Time started = now_();
  CommandResult r = runElevated(ctx, kInstallTimeout, windowsWSLElevatedInstallScript(windowsWSLPath()));
  if (!exitSucceeded(r.ExitCode)) {
    return {before, Errorf("enable WSL: elevated wsl --install exited {}: {}", r.ExitCode,
                           lastOutputLine(combinedOutput(r)))};
  }
  // Has to be written before the Check below, which reads it; otherwise a WSL waiting for its
  // restart would come back as disabled. It is recorded on exit code 0 too, where a WSL found
  // ready and current makes the marker irrelevant.
  if (Status recorded = recordWSLEnableRequest(started, home); !recorded) {
    return {before, recorded.error()};
  }
  return {reopenAfterRestart(Check(ctx)), Error()};
}

enabledHostPrerequisite windowsHostPrerequisites::updateWSL(const Context& ctx,
                                                           const hostPrerequisiteStatus& before) {
  const Time started = now_();
  CommandResult r = runElevated(ctx, kUpdateTimeout, windowsWSLElevatedUpdateScript(windowsWSLPath()));
  // Unlike the install, only an owed restart is recorded. A marker after a plain 0 would turn a
  // WSL that is still outdated into a pending restart and hide the error below.
  if (r.ExitCode == kExitRestartOwed) {
    if (Status recorded = recordWSLEnableRequest(started, home); !recorded) {
      return {before, recorded.error()};
    }
  } else if (r.ExitCode != 0) {
    return {before, Errorf("update WSL: elevated wsl --update exited {}: {}", r.ExitCode,
                           lastOutputLine(combinedOutput(r)))};
  }
  hostPrerequisiteStatus after = reopenAfterRestart(Check(ctx));
  if (after.Requirement == kRequirementWSLOutdated) {
    // The error text is built first, because the next line moves `after` away.
    Error err = Errorf("update WSL: wsl --update finished, but {}", after.Detail);
    return {std::move(after), std::move(err)};
  }
  return {std::move(after), Error()};
}

// A failed registration is only added to the detail: the restart is still needed, and the user can
// open Tavrel by hand.
hostPrerequisiteStatus windowsHostPrerequisites::reopenAfterRestart(hostPrerequisiteStatus status) {
  if (status.Requirement != kRequirementRestartPending) return status;
  if (Status registered = registerTavrelReopenAfterRestart(*host_); !registered) {
    if (!status.Detail.empty()) status.Detail += "; ";
    status.Detail += registered.error().message();
  }
  return status;
}

// Refuses unless a fresh Check finds a restart pending, so a stale request cannot restart the PC.
Status windowsHostPrerequisites::Restart(const Context& ctx) {
  hostPrerequisiteStatus status = Check(ctx);
  if (status.Requirement != kRequirementRestartPending) {
    return Errorf("no restart is pending for Windows Subsystem for Linux (status {})",
                  Quote(status.Requirement));
  }
  CommandResult r = runCommand(ctx, {}, windowsShutdownPath(), windowsRestartArgs());
  if (r.ExitCode != 0) {
    return Errorf("restart Windows: shutdown exited {}: {}", r.ExitCode,
                  lastOutputLine(combinedOutput(r)));
  }
  return OK();
}

std::shared_ptr<hostPrerequisites> defaultHostPrerequisites(const ManagedRuntimeHome& home) {
  if (platform::HostOS() == platform::OS::Windows) {
    return std::make_shared<windowsHostPrerequisites>(home, platform::HostWindowsHost());
  }
  return std::make_shared<nativeHostPrerequisites>();
}

// ---- The runner's operations ----

RuntimeSetupResult enableHostPrerequisite(const Context& ctx, hostPrerequisites& prerequisites) {
  Diagnostics diagnostics = {{"stage", "machine-prerequisites"}};
  enabledHostPrerequisite enabled = prerequisites.Enable(ctx);
  const RuntimeRequirement& requirement = enabled.Status.Requirement;
  // The error is tested before the requirement because a failed Enable carries both. An error
  // gives a failed setup, a requirement alone, such as a pending restart, a blocked one, and
  // neither a successful one.
  if (enabled.Err) {
    diagnostics["requirement"] = requirement;
    RuntimeSetupResult r =
        FailedSetup(kManagedProvider, enabled.Err.message(),
                    requirementRemedyFailureMessage(requirement), std::move(diagnostics));
    r.Requirement = requirement;
    return r;
  }
  if (!requirement.empty()) {
    diagnostics["requirement"] = requirement;
    return BlockedSetup(kManagedProvider, requirement, enabled.Status.Detail,
                        std::move(diagnostics));
  }
  return SuccessfulSetup(kManagedProvider, "host prerequisites are ready", std::move(diagnostics));
}

// Returns the requirement that was given up, or an empty one if nothing was missing, in which case
// Decline is not called. If declining is refused, the error carries the requirement as its
// payload, so a caller can act on it without reading the text.
Result<RuntimeRequirement> declineOptionalHostPrerequisite(const Context& ctx,
                                                           hostPrerequisites& prerequisites) {
  hostPrerequisiteStatus status = prerequisites.Check(ctx);
  if (status.Requirement.empty()) return RuntimeRequirement();
  if (Status declined = prerequisites.Decline(ctx); !declined) {
    return Error::WithPayload(fmt::format("continue without {}: {}", status.Requirement, declined.error().message()),
                              undeclinedRequirement{status.Requirement}, declined.error());
  }
  return status.Requirement;
}

// ---- ManagedMachine ----

RuntimeSetupResult ManagedMachine::EnableHostPrerequisite(const Context& ctx) {
  // Comes before the host is changed. The two decline methods change nothing on the host through
  // this class and leave it out.
  forgetReady();
  return enableHostPrerequisite(ctx, *prerequisites);
}

Status ManagedMachine::DeclineHostPrerequisite(const Context& ctx) {
  return prerequisites->Decline(ctx);
}

Result<RuntimeRequirement> ManagedMachine::DeclineOptionalHostPrerequisite(
    const Context& ctx) {
  return declineOptionalHostPrerequisite(ctx, *prerequisites);
}

Status ManagedMachine::RestartForHostPrerequisite(const Context& ctx) {
  forgetReady();
  return prerequisites->Restart(ctx);
}

}  // namespace tavrel::runtime
