// The managed runtime where the machine is the computer itself: readiness,
// setup, the runtime's own Podman service, warm-up, shutdown and removal
// over the computer's podman in the private environment.

#include <mutex>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/path.h"
#include "base/semver.h"
#include "base/text.h"
#include "base/url.h"
#include "runtime/commands.h"
#include "runtime/managed_machine.h"
#include "runtime/podman_config.h"
#include "runtime/runtime_setup.h"

namespace tavrel::runtime {

namespace {

constexpr std::string_view kRuntimeReadyMessage = "Tavrel-managed runtime is ready";
// Carries the leading v, as the result of podmanVersion does, so that the two can be compared.
constexpr std::string_view kMinimumPodman = "v4.0.0";
constexpr std::string_view kStageEngineService = "podman-service";
// Bounds the whole polling loop in startEngineService, not a single ping.
constexpr auto kServiceStartLimit = std::chrono::seconds(30);
constexpr std::string_view kMachineStepsSkipped =
    "skipped: on Linux the computer is the machine, so the machine disk, WSL, the machine's SSH identity "
    "and the disk download (Windows steps) have no place; the computer's podman runs in Tavrel's own "
    "environment";

// Files that cannot be read are left out without an error, so a system configuration file that
// does not exist adds nothing; the others keep their order.
std::vector<std::string> readExisting(const char* const* files, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    Result<std::string> text = ReadFile(files[i]);
    if (text.ok()) out.push_back(std::move(*text));
  }
  return out;
}

// "podman version 4.3.1" -> "v4.3.1"; empty when no version is found.
std::string podmanVersion(std::string_view output) {
  // Tries each word in turn: "podman" and "version" are not valid versions even with a v in front,
  // "4.3.1" is.
  for (const std::string& field : Fields(output)) {
    std::string v = semver::WithV(field);
    if (semver::IsValid(v)) return semver::Canonical(v);
  }
  return "";
}

// The processes of this user that serve `socket` as a podman service: one
// an earlier run of Tavrel left running.
std::vector<pid_t> servingProcesses(const std::string& socket) {
  std::vector<pid_t> out;
  const std::string wanted = "unix://" + socket;
  Result<std::vector<std::string>> entries = ReadDirNames("/proc");
  if (!entries.ok()) return out;
  for (const std::string& name : *entries) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    const std::string dir = "/proc/" + name;
    // A process may end between the listing and these reads, so a failed stat or read only moves
    // on to the next entry.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    Result<std::string> cmdline = ReadFile(dir + "/cmdline");
    if (!cmdline.ok()) continue;
    // The kernel separates the arguments in cmdline with NUL bytes. The length is given because a
    // string_view made from the bare literal would be empty.
    std::vector<std::string> args = Split(*cmdline, std::string_view("\0", 1));
    bool service = false, serves = false;
    // The pair is looked for at any position, since global options may stand before the
    // subcommand. Writing the bound as i + 1 keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "system" && args[i + 1] == "service") service = true;
    }
    // Compared as a whole argument, so a service on a longer path that merely begins with this
    // socket's path does not match.
    for (const std::string& a : args) serves = serves || a == wanted;
    if (service && serves) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Unmounts what is mounted at or below `root` (deepest first): the store's
// overlay driver keeps its folder mounted after podman ends.
Status unmountBelow(const std::string& root) {
  Result<std::string> info = ReadFile("/proc/self/mountinfo");
  // Without the mount table there is nothing to look for, and that counts as success.
  if (!info.ok()) return OK();
  const std::string prefix = path::Clean(root);
  std::vector<std::string> points;
  for (const std::string& line : Split(*info, "\n")) {
    std::vector<std::string> fields = Fields(line);
    // The mount point is the fifth field of a mountinfo line; shorter lines, such as the empty one
    // after the last newline, are passed over.
    if (fields.size() < 5) continue;
    const std::string& point = fields[4];  // octal escapes stay: such a path is never ours
    // The added slash keeps siblings out: for the root /a/run, /a/run/x matches and /a/running
    // does not.
    if (point == prefix || HasPrefix(point, prefix + "/")) points.push_back(point);
  }
  // A mount inside another has the longer path, so sorting by length puts it before its parent.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : points) {
    // EINVAL (not a mount point) and ENOENT (path gone) mean there is nothing left to unmount
    // here. MNT_DETACH takes the mount out of the tree even while it is in use.
    if (::umount2(point.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
      return Wrapf(ErrnoError(), "unmount {}", point);
    }
  }
  return OK();
}

// What the computer lacks for podman without root, from its `podman info`.
hostPrerequisiteStatus rootlessPrerequisite(std::string_view infoJson) {
  rootlessFindings f;
  f.Rootless = ::geteuid() != 0;
  // Root needs none of this. The empty status has an empty Requirement, which the callers read as
  // nothing missing.
  if (!f.Rootless) return {};
  rootlessNetworkFromInfo(infoJson, f);
  f.TunOpen = ::access("/dev/net/tun", R_OK | W_OK) == 0;
  std::string user;
  // An account without a passwd entry leaves the name empty; the numeric id is passed along with
  // it below.
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr) user = pw->pw_name;
  for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
    Result<std::string> text = ReadFile(file);
    f.SubordinateIds = f.SubordinateIds || (text.ok() && hasSubordinateRange(*text, user, ::geteuid()));
  }
  // Both helpers are needed, one for user ids and one for group ids.
  f.IdMappersFound = !findOnSearchPath("newuidmap").empty() && !findOnSearchPath("newgidmap").empty();
  return decideRootlessPrerequisite(f);
}

// Ends the process that keeps podman's user namespace of this runtime root
// open between commands, once its store is gone: the one its pid file names,
// when that is this user's podman.
void stopPauseProcess(const ManagedRuntimeHome& home, const std::string& podman) {
  for (const std::string file : {path::Join(home.Run, "libpod/tmp/pause.pid"),
                                  path::Join(home.Run, "libpod/pause.pid")}) {
    Result<std::string> text = ReadFile(file);
    if (!text.ok()) continue;
    const std::string pid = TrimSpace(*text);
    // Digits only: a minus sign would make kill address a process group instead of one process.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    const std::string proc = "/proc/" + pid;
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    // A pid file can outlive its process and the number can be used again, so the running
    // executable must be this podman before it is signalled. Two paths that both fail to resolve
    // would be equal as empty paths, which is why ec is checked too.
    if (std::filesystem::canonical(proc + "/exe", ec) != std::filesystem::canonical(podman, ec) || ec) continue;
    ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  }
}

// Asks without waiting, through a context that is already cancelled: a value means the process has
// ended, none that no end was seen. The exit error that Done delivers once is used up here.
bool ended(Process& p) {
  auto [done, cancel] = WithCancel(Background());
  cancel();
  return p.Done(done).has_value();
}

}  // namespace

// ---- The runtime's own Podman service ----

std::string ManagedMachine::engineServiceSocket() const { return path::Join(home.Run, "podman.sock"); }

// The host in the URL only fills in the request, as the connection goes to the Unix socket. A
// refused connection, a timeout and any status but 200 all count as no answer. The short timeout
// keeps a silent service from holding up a round of the polling loop in startEngineService.
bool ManagedMachine::engineServiceAnswers(const Context& ctx) const {
  HttpRequest ping;
  ping.url = "http://d/v5.0.0/libpod/_ping";
  ping.unix_socket = engineServiceSocket();
  ping.timeout = std::chrono::seconds(2);
  Result<HttpResponse> got = HttpDo(ctx, ping);
  return got.ok() && got->status == 200;
}

Status ManagedMachine::startEngineService(const Context& ctx) {
  // Held for the whole start, so two callers cannot both launch a service: the second waits and
  // then finds the first one's answering. stopEngineService takes the same lock.
  std::lock_guard lock(serviceMu);
  const std::string socket = engineServiceSocket();
  // A service that answers is kept even if an earlier run started it. service_ may then stay
  // empty, and stopEngineService finds the process through /proc instead.
  if (engineServiceAnswers(ctx)) return OK();
  // Whatever is still held here does not answer. It may have ended already, as after the early
  // return in the loop below, so the result of Stop does not matter.
  if (service_) (void)service_->Stop(Background());
  service_.reset();
  // A socket file left by an ended service would make a new bind to the same path fail. ENOENT
  // just means there was none.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return Wrapf(ErrnoError(), "remove {}", socket);
  TAVREL_TRY(home.Ensure());
  const std::string log = path::Join(home.Logs, "podman-service.log");
  // Started on Background so that the service outlives the request that caused it; ctx bounds only
  // the wait for its first answer. --time=0 turns off podman's exit after idle time.
  Result<std::shared_ptr<Process>> started = start(Background(), {"system", "service", "--time=0", "unix://" + socket}, log);
  if (!started.ok()) return Wrap(started.error(), "start the runtime's podman service");
  service_ = *started;

  auto [limited, cancel] = WithTimeout(ctx, kServiceStartLimit);
  ScopedCancel guard(cancel);
  while (!engineServiceAnswers(limited)) {
    // Checked on each round, so a service that fails at once is reported with its own log text
    // instead of after the full limit.
    if (ended(*service_)) {
      Result<std::string> out = ReadFile(log);
      return Errorf("the runtime's podman service ended at its start: {}",
                    boundedManagedDiagnostic(out.ok() ? *out : ""));
    }
    // Pauses a tenth of a second between pings and leaves early when the limit or the caller's
    // context ends. The service is then stopped, so that no unanswering process stays behind.
    if (limited.Wait(std::chrono::milliseconds(100))) {
      (void)service_->Stop(Background());
      service_.reset();
      return Errorf("the runtime's podman service did not answer on {} within {}s", socket,
                    std::chrono::duration_cast<std::chrono::seconds>(kServiceStartLimit).count());
    }
  }
  // Only the user reaches the service (its folder is private too).
  if (::chmod(socket.c_str(), 0600) != 0) return Wrapf(ErrnoError(), "chmod {}", socket);
  return OK();
}

void ManagedMachine::stopEngineService() {
  std::lock_guard lock(serviceMu);
  if (service_) {
    // A failed stop is only logged, because the search below gets another chance at the same
    // process.
    if (Status st = service_->Stop(Background()); !st) {
      Logf("runtime: stop the podman service: {}", st.error().message());
    }
    service_.reset();
  }
  // Also reaches services of earlier runs, which service_ knows nothing about.
  for (pid_t left : servingProcesses(engineServiceSocket())) {
    ::kill(left, SIGTERM);
    // Signal 0 only tests whether the process exists. Fifty rounds of a tenth of a second give it
    // about five seconds to end before SIGKILL.
    for (int i = 0; i < 50 && ::kill(left, 0) == 0; ++i) ::usleep(100000);
    if (::kill(left, 0) == 0) ::kill(left, SIGKILL);
  }
  (void)::unlink(engineServiceSocket().c_str());
}

// ---- Loopback registries and the configuration ----

Status ManagedMachine::trustLoopbackRegistry(const std::string& host) {
  // Plain HTTP only to this computer's own loopback: "host" or "host:port".
  std::string_view name = host;
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:5000" gives
  // "[::1]", where a cut at the first colon would leave "[". "localhost:5000" gives "localhost".
  if (name.starts_with("[")) {
    name = name.substr(0, name.find(']') == std::string_view::npos ? name.size() : name.find(']') + 1);
  } else if (name.find(':') != std::string_view::npos) {
    name = name.substr(0, name.find(':'));
  }
  if (!url::IsLoopbackHost(name)) return Errorf("the registry {} is not on this computer's loopback", host);
  {
    // The scope ends the lock before the configuration is written; loopbackRegistries locks mu
    // too, so the list could not be read that way while it is held here.
    std::lock_guard lock(mu);
    for (const std::string& h : loopbackHosts_) {
      if (h == host) return OK();
    }
    loopbackHosts_.push_back(host);
  }
  return ensureRuntimeConfiguration();
}

// Returns a copy, so the caller can go through it without the lock while other hosts are added.
std::vector<std::string> ManagedMachine::loopbackRegistries() const {
  std::lock_guard lock(mu);
  return loopbackHosts_;
}

std::string ManagedMachine::wantedContainersConf() const {
  // A separate machine needs only the helper folders. On the computer itself the text also takes
  // in the system's own files and the runtime's private engine folders, and whether podman runs
  // without root.
  if (!machineIsComputer) return containersConfText(runtimeHelperDirs());
  return computerContainersConfText(
      readExisting(kSystemContainersConfFiles, std::size(kSystemContainersConfFiles)), runtimeHelperDirs(),
      computerEngineDirsOf(home), ::geteuid() != 0);
}

std::string ManagedMachine::wantedStorageConf() const {
  return computerStorageConfText(readExisting(kSystemStorageConfFiles, std::size(kSystemStorageConfFiles)),
                                 computerEngineDirsOf(home));
}

// ---- Readiness and setup ----

std::string ManagedMachine::checkComputerPodman(const Context& ctx, RuntimeRequirement& requirement,
                                                std::string& detail) {
  // There are three outcomes: the version text; an empty return with requirement set, when podman
  // is missing or too old; and an empty return with only detail set, when the caller's context
  // ended. Callers therefore look at requirement before the version.
  if (binary().empty()) {
    requirement = std::string(kRequirementPodmanMissing);
    detail = "no podman on the search path";
    return "";
  }
  CommandResult version = run(ctx, {"--version"});
  if (version.ExitCode != 0 && ctx.Done()) {
    // Killed by the caller's end (a launch cancelled): no news of podman.
    detail = ctx.Err().message();
    return "";
  }
  // Any other failure, including 127 for a program that cannot be found, is reported as podman
  // missing.
  if (version.ExitCode != 0) {
    requirement = std::string(kRequirementPodmanMissing);
    detail = combinedOutput(version);
    return "";
  }
  const std::string v = podmanVersion(version.Stdout);
  // Output without a version counts as outdated and is quoted as it came. v4.0.0 itself passes,
  // v3.4.4 does not.
  if (v.empty() || semver::Compare(v, kMinimumPodman) < 0) {
    requirement = std::string(kRequirementPodmanOutdated);
    detail = "podman " + (v.empty() ? TrimSpace(version.Stdout) : v) + " is older than " + std::string(kMinimumPodman);
    return "";
  }
  // The whole line goes back for the diagnostics, such as "podman version 4.3.1"; v serves only
  // the comparison.
  return TrimSpace(version.Stdout);
}

// Asks podman and the host in turn, and the first shortfall is the answer. It does not look at the
// engine service, which computerSetupRuntime starts. d is a copy, so its additions reach the
// caller only through the returned status.
RuntimeStatus ManagedMachine::computerEnsureReady(const Context& ctx, Diagnostics d) {
  d["machine"] = "computer";
  RuntimeRequirement requirement;
  std::string detail;
  const std::string version = checkComputerPodman(ctx, requirement, detail);
  if (!requirement.empty()) {
    d["requirement"] = requirement;
    return Unavailable(kManagedProvider, detail, RequirementUserMessage(requirement), d);
  }
  // No requirement and no version: the check was cut short by the caller's end, so the user is not
  // told to install anything.
  if (version.empty()) return Unavailable(kManagedProvider, detail, std::string(kRuntimeSetupUnfinished), d);
  d["version"] = version;
  CommandResult info = run(ctx, {"info", "--format", "json"});
  if (info.ExitCode != 0) {
    return Unavailable(kManagedProvider, combinedOutput(info), std::string(kRuntimeSetupUnfinished), d);
  }
  if (hostPrerequisiteStatus missing = rootlessPrerequisite(info.Stdout); !missing.Requirement.empty()) {
    d["requirement"] = missing.Requirement;
    return Unavailable(kManagedProvider, missing.Detail, RequirementUserMessage(missing.Requirement), d);
  }
  return Ready(kManagedProvider, std::string(kRuntimeReadyMessage), d);
}

// Makes the checks of computerEnsureReady in the same order, then starts the service and clears
// stale sessions. Something the user has to provide gives a blocked result; other errors give a
// failed one that names the stage.
RuntimeSetupResult ManagedMachine::computerSetupRuntime(const Context& ctx, Diagnostics d) {
  // Holds d by reference, so a failure carries everything recorded up to that step.
  auto failed = [&](std::string_view stage, std::string message) {
    d["stage"] = std::string(stage);
    return FailedSetup(kManagedProvider, std::move(message), std::string(kRuntimeSetupUnfinished), d);
  };
  d["machine"] = "computer";
  d["machineSteps"] = std::string(kMachineStepsSkipped);
  static std::once_flag said;  // the diagnostic says it; the log, once a run
  std::call_once(said, [] { Logf("runtime: the machine's own steps are {}", kMachineStepsSkipped); });
  RuntimeRequirement requirement;
  std::string detail;
  const std::string version = checkComputerPodman(ctx, requirement, detail);
  if (!requirement.empty()) {
    d["stage"] = std::string(kStageMachinePrerequisites);
    d["requirement"] = requirement;
    return BlockedSetup(kManagedProvider, requirement, detail, d);
  }
  if (version.empty()) return failed(kStageMachinePrerequisites, detail);
  d["version"] = version;
  CommandResult info = run(ctx, {"info", "--format", "json"});
  if (info.ExitCode != 0) return failed(kStageRuntimeInfo, combinedOutput(info));
  if (hostPrerequisiteStatus missing = rootlessPrerequisite(info.Stdout); !missing.Requirement.empty()) {
    d["stage"] = std::string(kStageMachinePrerequisites);
    d["requirement"] = missing.Requirement;
    return BlockedSetup(kManagedProvider, missing.Requirement, missing.Detail, d);
  }
  if (Status st = startEngineService(ctx); !st) return failed(kStageEngineService, st.error().message());
  d["podmanService"] = engineServiceSocket();
  if (Status st = cleanupStaleSessions(ctx, d); !st) return failed(kStageRuntimeInfo, st.error().message());
  // Reached only when each step above has succeeded.
  machineUsed = true;
  return SuccessfulSetup(kManagedProvider, std::string(kRuntimeReadyMessage), d);
}

// ---- Removal ----

Status ManagedMachine::computerTeardown(const Context& ctx) {
  // The service goes first, so that it does not work on the store while its contents are removed.
  stopEngineService();
  if (discoverBinaryIfMissing().empty()) return OK();
  // The removals below act on every container and image podman lists: make
  // sure first that it lists the runtime's own store, never the computer's.
  const computerEngineDirs dirs = computerEngineDirsOf(home);
  CommandResult store = run(ctx, {"info", "--format", "{{.Store.GraphRoot}}"});
  if (store.ExitCode != 0) return Errorf("find the runtime's store: {}", combinedOutput(store));
  // Both sides are cleaned, so a trailing slash is no difference. Any other store ends the
  // teardown before the first removal.
  if (path::Clean(TrimSpace(store.Stdout)) != path::Clean(dirs.graphRoot)) {
    return Errorf("podman uses the store {} rather than the runtime's own {}; nothing was removed",
                  Quote(TrimSpace(store.Stdout)), Quote(dirs.graphRoot));
  }
  // Everything in the runtime's own store is Tavrel's: its sessions'
  // containers, their networks and the capsule images.
  CommandResult containers = run(ctx, {"ps", "-a", "--format", "{{.ID}}"});
  if (containers.ExitCode != 0) return Errorf("list the runtime's containers: {}", combinedOutput(containers));
  for (const std::string& id : Fields(containers.Stdout)) {
    CommandResult r = run(ctx, {"rm", "-f", "-v", id});
    // An error that managedMachineIsGone accepts counts as removed, and the loop goes on.
    if (r.ExitCode != 0 && !managedMachineIsGone(combinedOutput(r))) {
      return Errorf("remove the runtime's container {}: {}", id, combinedOutput(r));
    }
  }
  // Networks are removed as far as possible: unlike for containers and images, a failed listing or
  // removal does not end the teardown. The label filter leaves out networks without the runtime's
  // label.
  CommandResult networks = run(ctx, {"network", "ls", "--filter", "label=" + std::string(kManagedRuntimeLabel),
                                     "--format", "{{.Name}}"});
  for (const std::string& name : Fields(networks.Stdout)) (void)run(ctx, {"network", "rm", "-f", name});
  CommandResult images = run(ctx, {"images", "-q", "--no-trunc"});
  if (images.ExitCode != 0) return Errorf("list the runtime's images: {}", combinedOutput(images));
  for (const std::string& id : Fields(images.Stdout)) {
    CommandResult r = run(ctx, {"image", "rm", "-f", id});
    if (r.ExitCode != 0 && !managedMachineIsGone(combinedOutput(r))) {
      return Errorf("remove the runtime's image {}: {}", id, combinedOutput(r));
    }
  }
  // Without root the store holds files of the user's subordinate ids, which
  // only podman's user namespace may delete; its overlay folder stays
  // mounted in that namespace, so it is unmounted there first.
  if (::geteuid() != 0) {
    // The folders are passed as $1 and $2, so spaces or quotes in them need no escaping, and the
    // "sh" after the script fills $0. The unmount may fail when nothing is mounted; the exit code
    // is that of rm.
    CommandResult r = run(ctx, {"unshare", "sh", "-c", "umount -l \"$1/overlay\" 2>/dev/null; rm -rf \"$1\" \"$2\"",
                                "sh", dirs.graphRoot, dirs.runRoot});
    if (r.ExitCode != 0) return Errorf("remove the runtime's store: {}", combinedOutput(r));
    // Comes after the unshare, which itself uses the user namespace this process keeps open.
    stopPauseProcess(home, binary());
    return OK();
  }
  // As root this only unmounts; the files below home.Root are not deleted here.
  return unmountBelow(home.Root);
}

}  // namespace tavrel::runtime
