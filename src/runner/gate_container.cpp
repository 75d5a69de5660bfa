/*
 * Builds, starts and removes a session's gate container with engine command lines, and prepares
 * what those commands need: a network, a program file on the host and a short-lived env file for
 * secrets. createSessionGate takes a computer-wide file lock, checks the ports, stages the
 * program, then creates network and container; startCreatedSessionGate starts the container and
 * gives the lock back. The lock travels inside createdSessionGate, so dropping that object
 * releases it too. The staged program and the fallback folder are remembered in process-wide
 * statics behind mutexes. Once the app runs, attachHealthInputs asks it what it accepts and trims
 * the attach request to match.
 */
#include "runner/gate_container.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <map>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/url.h"
#include "gate/gate.h"
#include "runner/launch_inputs.h"
#include "runner/ports.h"
#include "runner/startup_diagnosis.h"
#include "runtime/engine_commands.h"
#include "runtime/managed_home.h"

namespace tavrel::runner {

Status sessionGate::remove(const Context& ctx, const CommandFunc& run) const {
  std::vector<Error> failures;
  CommandResult rm = run(ctx, removeContainerArgs(container));
  // A nonzero exit counts as a failure only when the output does not say the container is gone.
  // That lets createSessionGate call this after a failed container create, when only the network
  // exists.
  if (rm.ExitCode != 0 && !containerAlreadyGone(rm.Stdout, rm.Stderr, rm.ExitCode)) {
    failures.push_back(Errorf("remove the session's gate: {}", combinedOutput(rm)));
  }
  // The container goes first because it is attached to this network. A failure above does not skip
  // this step.
  CommandResult net = run(ctx, removeNetworkArgs(network));
  if (net.ExitCode != 0 && !networkAlreadyGone(net.Stdout, net.Stderr, net.ExitCode)) {
    failures.push_back(Errorf("remove the session's network: {}", combinedOutput(net)));
  }
  if (failures.empty()) return OK();
  return Join(failures);
}

// The views point into the program linked into the executable, so handing them out copies no
// program bytes.
const std::vector<std::pair<std::string, std::string_view>>& sessionGatePrograms() {
  static const std::vector<std::pair<std::string, std::string_view>> table = {
      {std::string(kSessionGatePlatform), embeddedSessionGateProgram()}};
  return table;
}

std::optional<std::string_view> sessionGateBinary(const catalog::Capsule& capsule) {
  std::string platform = capsuleRunPlatform(capsule);
  for (const auto& [entry, program] : sessionGatePrograms()) {
    // SamePlatform decides the match, not string equality, so the capsule's platform text need not
    // be spelled exactly like the table's entry.
    if (catalog::SamePlatform(entry, platform)) return program;
  }
  return std::nullopt;
}

namespace {

// The gate's own label first, then the given ones, each after "--label".
std::vector<std::string> labelArgs(const std::vector<std::string>& labels) {
  std::vector<std::string> args = {"--label", std::string(kSessionGateRoleLabel)};
  for (const auto& label : labels) {
    args.emplace_back("--label");
    args.push_back(label);
  }
  return args;
}

// `to` and `more` must be different vectors, since inserting a vector's own range into itself is
// undefined.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// A private folder holding the create's env file; removed with the object.
class gateEnvFile {
 public:
  ~gateEnvFile() {
    // dir_ is set only once mkdtemp has succeeded, so an object whose write never ran, or made no
    // folder, removes nothing. A write that fails later still has its folder removed here.
    if (!dir_.empty()) (void)RemoveAll(dir_);
  }
  // Call this once per object: a second call would overwrite dir_, and the destructor would then
  // remove only the newer folder.
  Status write(const std::vector<std::string>& lines) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = JoinPath(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "tavrel-gate-XXXXXX");
    // mkdtemp replaces the X's inside pattern itself, so afterwards pattern holds the real folder
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) return ErrnoError();  // created with mode 0700
    dir_ = pattern;
    path_ = JoinPath(dir_, "gate.env");
    std::string text;
    for (const auto& line : lines) {
      // The explicit length 3 keeps the NUL in the search set; a view made from the bare literal
      // would end before it. An env file holds one variable per line, so a value with a line break
      // would otherwise spill into a line of its own. The error leaves the value out.
      if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
        return Errorf("a secret of the gate holds a line break or a NUL byte");
      }
      text += line;
      text += '\n';
    }
    return WriteFileAtomic(path_, text, 0600);
  }
  // Empty until write has made the folder. sessionGateCreateArgs gets that empty path when there
  // are no secrets, and then does not use it.
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// "NAME=value" lines of the gate's secrets; empty when there are none.
std::vector<std::string> sessionGateSecretEnv(const std::optional<sessionRelayPlan>& relays,
                                              const std::optional<sessionTURN>& turn) {
  std::vector<std::string> env;
  if (relays) env.push_back(fmt::format("{}={}", gate::kRelayTokenVariable, relays->token));
  if (turn) {
    env.push_back(fmt::format("{}={}", gate::kTurnUsernameVariable, turn->credentials.Username));
    env.push_back(fmt::format("{}={}", gate::kTurnPasswordVariable, turn->credentials.Password));
  }
  return env;
}

// The create command; `envFile` (named only when there are secrets)
// holds them.
std::vector<std::string> sessionGateCreateArgs(const sessionGate& gate, int sessionPort,
                                               const catalog::Capsule& capsule,
                                               const std::vector<std::string>& labels,
                                               const std::vector<std::string>& extraCreateArgs,
                                               const std::optional<sessionRelayPlan>& relays,
                                               const std::optional<sessionTURN>& turn,
                                               const std::string& envFile, const std::string& programFile,
                                               engineDialect dialect) {
  // Order matters: everything before the image reference is an option of the engine, everything
  // after it is an argument of the entrypoint program.
  std::vector<std::string> args = {"create", "--name", gate.container, "--network", gate.network,
                                   "--platform", capsuleRunPlatform(capsule)};
  // Podman copies the host's proxy variables into containers by default; this turns that off.
  // Docker has no such option and would refuse the command.
  if (dialect == engineDialect::podman) args.emplace_back("--http-proxy=false");
  // Ports are published on the loopback address only, so other computers cannot reach them
  // directly. The program is mounted from the host and replaces the image's own entrypoint.
  append(args, {
      "-p", fmt::format("127.0.0.1:{}:{}", sessionPort, kSessionGatePort),
      "-v", fmt::format("{}:{}:ro", programFile, kSessionGateProgramPath),
      "--stop-timeout", "0",
      "--entrypoint", std::string(kSessionGateProgramPath)});
  append(args, labelArgs(labels));
  append(args, extraCreateArgs);
  // This condition must stay the same as the one under which sessionGateSecretEnv returns lines;
  // otherwise the command would name an env file that was not written, or leave out one that was.
  if (relays || turn) {
    args.emplace_back("--env-file");
    args.push_back(envFile);
  }
  if (turn) {
    args.emplace_back("-p");
    args.push_back(fmt::format("127.0.0.1:{}:{}", turn->port, turn->port));
  }
  // The gate is created from the capsule's own image; only the entrypoint differs.
  args.push_back(capsuleImageRef(capsule));
  append(args, {"-listen", fmt::format(":{}", kSessionGatePort), "-upstream",
                fmt::format("http://127.0.0.1:{}", capsule.Contract.ContainerPort)});
  if (relays) {
    for (const auto& route : relays->routes) {
      args.emplace_back("-relay");
      args.push_back(route.name + "=" + route.address);
    }
  }
  append(args, gateCommandArgs(turn));
  return args;
}

}  // namespace

namespace {

// A folder of this user's that no other user can have prepared, for the
// network turn and the gate program: $XDG_RUNTIME_DIR when it is set and
// checks out; else "tavrel-<uid>" in the temporary folder when it is (or
// can be made) a private folder of the user's; else the runtime's root;
// else a fresh folder of this process's own in the temporary folder. A
// name another user took first is passed over, never used. With
// `runsPrograms`, folders on a file system mounted noexec (which a bind
// mount keeps) are passed over too.
Result<std::string> privateFolder(bool runsPrograms) {
  // A folder whose mount flags cannot be read counts as unusable when programs must run from it.
  // As the answer depends on runsPrograms, the lock file and the gate program can end up in
  // different folders.
  auto usable = [runsPrograms](const std::string& dir) {
    struct statvfs fs {};
    return !runsPrograms || (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0);
  };
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is passed over, as it would mean different folders in processes with different
  // working directories.
  if (xdg != nullptr && xdg[0] == '/' && CheckPrivateDir(xdg).ok() && usable(xdg)) return std::string(xdg);
  const char* tmp = std::getenv("TMPDIR");
  const std::string temporary = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::string own = fmt::format("tavrel-{}", ::geteuid());
  if (MakePrivateDirs(temporary, own, 0700).ok() && usable(JoinPath(temporary, own))) {
    return JoinPath(temporary, own);
  }
  const runtime::ManagedRuntimeHome home = runtime::DefaultManagedRuntimeHome();
  if (home.Ensure().ok() && usable(home.Root)) return home.Root;
  static std::mutex mu;
  static auto* fresh = new std::string;  // never destroyed: launches may run at exit
  std::lock_guard lock(mu);
  // The fresh folder is kept for later calls in this process, and replaced when it has been
  // deleted meanwhile or no longer passes the private-folder check.
  if (fresh->empty() || !CheckPrivateDir(*fresh).ok()) {
    std::string pattern = JoinPath(temporary, "tavrel-session-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return Wrapf(ErrnoError(), "create a private folder in {}", pattern);
    *fresh = pattern;
  }
  // Reached only with runsPrograms set, since usable accepts every folder otherwise.
  if (!usable(*fresh)) return Errorf("no private folder of this user's runs programs ({} is mounted noexec)", *fresh);
  return *fresh;
}

}  // namespace

std::string sessionNetworkTurnPath() {
  // Root's bridges are the whole computer's; a rootless engine keeps its
  // own in a namespace of the user's, where a turn of the user's suffices.
  const uid_t uid = ::geteuid();
  if (uid == 0 && IsDirectory("/run")) return "/run/tavrel-session-networks.lock";
  // The lock file is never executed, so a noexec folder will do.
  Result<std::string> folder = privateFolder(false);
  // An empty path tells takeSessionNetworkTurn that there is nowhere to keep the lock, which it
  // reports as an error.
  return folder.ok() ? JoinPath(*folder, "tavrel-session-networks.lock") : "";
}

// The returned descriptor is the turn: closing it releases the lock. Each call opens the file
// anew, so flock also keeps two threads of one process apart.
Result<UniqueFd> takeSessionNetworkTurn(const Context& ctx) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  const std::string path = sessionNetworkTurnPath();
  auto failed = [](const Error& e) { return Wrap(e, "wait for the turn to create a session network"); };
  if (path.empty()) return failed(Error("there is no private folder of this user's to keep it in"));
  // Close-on-exec, so that no engine process started meanwhile keeps the turn.
  Result<UniqueFd> fd = OpenNoFollow(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd.ok()) return failed(fd.error());
  struct stat st {};
  // The check runs on the open descriptor, not on the path, so the file examined is the very one
  // that gets locked.
  if (::fstat(fd->get(), &st) != 0) return failed(Wrapf(ErrnoError(), "stat {}", path));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return failed(Errorf("{} is not a file of this user's", path));
  }
  for (;;) {
    // A blocking flock would not notice the context ending. Trying without waiting and sleeping 20
    // ms between tries lets a cancelled launch leave the queue promptly.
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
    // Only a lock held elsewhere or an interrupted call is worth another try; other errors would
    // repeat forever.
    if (errno != EWOULDBLOCK && errno != EINTR) return failed(Wrapf(ErrnoError(), "lock {}", path));
    if (!RealClock().Sleep(ctx, kPoll)) return failed(ctx.Err());
  }
}

namespace {

// What a check of the program's file saw, to tell at the next use whether
// anything wrote to it since: a write in place changes its change time, a
// replacement its inode.
struct checkedProgramFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec ctime{};
  timespec checkedAt{};  // the coarse clock file times come from, after the check
};

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when the file is the one `seen` describes and cannot have changed
// since: a change time equal to the check's own tick could hide a write
// in that same tick, so such a file is read again.
bool unchangedSince(const struct stat& st, const checkedProgramFile& seen) {
  // With a change time of 100.004 s, a check stamped 100.004 s does not vouch for the file, but
  // one stamped 100.008 s does. The change time is compared because, unlike the modification time,
  // a program cannot set it to a value of its choice.
  return st.st_dev == seen.dev && st.st_ino == seen.ino && st.st_size == seen.size &&
         sameTime(st.st_ctim, seen.ctime) && before(seen.ctime, seen.checkedAt);
}

}  // namespace

// Looks for a file named after the program's digest, accepts it at once if nothing has touched it
// since the last check, otherwise compares its bytes and rewrites it if they differ.
Result<std::string> sessionGateProgramFile(std::string_view program) {
  static std::mutex mu;
  // Never destroyed: launches may run at exit.
  static auto* checked = new std::map<std::string, checkedProgramFile, std::less<>>;
  static auto* embeddedDigest = new std::string;  // the digest of the program linked in, once known
  auto failed = [](const Error& e) { return Wrap(e, "stage the session gate"); };
  // Held to the end, file reads and writes included, so threads of this process do not stage the
  // same file at the same time.
  std::lock_guard lock(mu);
  Result<std::string> folder = privateFolder(true);
  if (!folder.ok()) return failed(folder.error());
  if (Status made = MakePrivateDirs(*folder, "tavrel-session-gates", 0700); !made) return failed(made.error());
  const std::string dir = JoinPath(*folder, "tavrel-session-gates");
  const std::string_view embedded = embeddedSessionGateProgram();
  // Compares address and length, not content: this recognises the linked-in program cheaply, so
  // its digest is computed once per process. Other programs are hashed at every call.
  const bool linkedIn = program.data() == embedded.data() && program.size() == embedded.size();
  if (linkedIn && embeddedDigest->empty()) *embeddedDigest = Sha256Hex(program).substr(0, 16);
  const std::string digest = linkedIn ? *embeddedDigest : Sha256Hex(program).substr(0, 16);
  // With the digest in the name, a different program gets a different file and leaves alone the
  // one that running gates have mounted.
  const std::string file = JoinPath(dir, "tavrel-session-gate-" + digest);
  struct stat st {};
  // Besides answering, this fills st, which the code below relies on. lstat makes a symbolic link
  // fail the regular-file test, and the mode must be exactly 0755, with no set-id or sticky bits.
  auto fitting = [&] {
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0755 && static_cast<uint64_t>(st.st_size) == program.size();
  };
  bool present = fitting();
  if (auto it = checked->find(file); present && it != checked->end() && unchangedSince(st, it->second)) return file;
  // A file of an earlier process, or one that may have changed, is taken
  // only when it holds the same bytes.
  Result<std::string> existing = present ? ReadFile(file) : Result<std::string>(Errorf("missing"));
  if (!existing.ok() || *existing != program) {
    if (Status w = WriteFileAtomic(file, program, 0755); !w.ok()) return failed(w.error());
    // The write changes the file's inode or times, so st must be read again before it is recorded.
    present = fitting();
  }
  if (!present) return failed(Errorf("{} changed while it was written", file));
  // st was taken before the bytes were read. A write that slips in during the reading therefore
  // gives a different change time at the next call, and the file is read again.
  checkedProgramFile seen{st.st_dev, st.st_ino, st.st_size, st.st_ctim, {}};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &seen.checkedAt);
  (*checked)[file] = seen;
  return file;
}

CommandResult runWholeStep(const Context& ctx, const CommandFunc& run, const std::vector<std::string>& args) {
  // A launch cancelled meanwhile still waits here for the step, up to the limit.
  auto [stepCtx, done] = WithTimeout(WithoutCancel(ctx), kEngineStepLimit);
  ScopedCancel release(done);
  return run(stepCtx, args);
}

Result<createdSessionGate> createSessionGate(const Context& ctx, const CommandFunc& run, const std::string& sessionID,
                                             int sessionPort, const catalog::Capsule& capsule,
                                             std::string_view program, const std::vector<std::string>& labels,
                                             const std::vector<std::string>& extraCreateArgs,
                                             const std::optional<sessionRelayPlan>& relays,
                                             const std::optional<sessionTURN>& turn, engineDialect dialect) {
  // Holds the turn from the moment it is taken, so every early return below gives it back when
  // this object is destroyed.
  createdSessionGate out;
  sessionGate& gate = out.gate;
  // Session id "abc" gives "abc-gate" for both container and network.
  gate.container = sessionID + std::string(kSessionGateSuffix);
  gate.network = gate.container;

  TAVREL_ASSIGN_OR_RETURN(out.turn, takeSessionNetworkTurn(ctx));
  // Checked only after the turn is held: a gate ahead in the queue binds its ports at its start,
  // which comes before it gives the turn back. Without TURN the second port is 0 and is skipped.
  for (int port : {sessionPort, turn ? turn->port : 0}) {
    if (port != 0 && !loopbackPortFree(port)) {
      return Error::WithPayload(fmt::format("the session's port {} is taken", port), sessionPortTaken{port});
    }
  }
  // Staged before the network is created, so a failure here leaves nothing in the engine to
  // remove.
  TAVREL_ASSIGN_OR_RETURN(std::string programFile, sessionGateProgramFile(program));
  std::vector<std::string> networkArgs = {"network", "create"};
  if (dialect == engineDialect::podman) networkArgs.emplace_back("--disable-dns");
  append(networkArgs, labelArgs(labels));
  networkArgs.push_back(gate.network);
  CommandResult created = runWholeStep(ctx, run, networkArgs);
  if (created.ExitCode != 0) {
    return Errorf("create the session's network: {}", combinedOutput(created));
  }

  // From here on every failure removes what exists; the removal's own
  // errors give way to the step's.
  auto fail = [&](Error err) -> Result<createdSessionGate> {
    // Runs without the launch's cancellation, as a cancelled launch may be the very reason for
    // cleaning up. The payload tells the caller that something was left behind, while the message
    // stays that of the failed step.
    if (Status removed = gate.remove(WithoutCancel(ctx), run); !removed.ok()) {
      return Error::WithPayload(err.message(), sessionGateLeft{}, err);
    }
    return err;
  };

  // Must outlive the create command, which reads the file. Its destructor then removes the folder
  // on success and on failure alike.
  gateEnvFile envFile;
  std::vector<std::string> secrets = sessionGateSecretEnv(relays, turn);
  if (!secrets.empty()) {
    Status written = envFile.write(secrets);
    if (!written.ok()) return fail(Wrap(written.error(), "stage the session gate's environment"));
  }
  CommandResult r = runWholeStep(ctx, run, sessionGateCreateArgs(gate, sessionPort, capsule, labels, extraCreateArgs,
                                                               relays, turn, envFile.path(), programFile, dialect));
  if (r.ExitCode != 0) return fail(Errorf("create the session's gate: {}", combinedOutput(r)));
  return out;
}

Status startCreatedSessionGate(const Context& ctx, const CommandFunc& run, createdSessionGate& created) {
  CommandResult started = runWholeStep(ctx, run, startContainerArgs(created.gate.container));
  // Given back before the exit code is looked at, so a failed start does not keep other launches
  // waiting.
  created.turn.reset();
  if (started.ExitCode != 0) return Errorf("start the session's gate: {}", combinedOutput(started));
  return OK();
}

Result<sessionGate> startSessionGate(const Context& ctx, const CommandFunc& run, const std::string& sessionID,
                                     int sessionPort, const catalog::Capsule& capsule,
                                     std::string_view program, const std::vector<std::string>& labels,
                                     const std::vector<std::string>& extraCreateArgs,
                                     const std::optional<sessionRelayPlan>& relays,
                                     const std::optional<sessionTURN>& turn) {
  // Passes no dialect, so the commands are built for podman, the default.
  TAVREL_ASSIGN_OR_RETURN(createdSessionGate created, createSessionGate(ctx, run, sessionID, sessionPort, capsule,
                                                                        program, labels, extraCreateArgs, relays,
                                                                        turn));
  // startCreatedSessionGate removes nothing itself, so it is done here. An error of the removal is
  // dropped in favour of the start's.
  if (Status st = startCreatedSessionGate(ctx, run, created); !st.ok()) {
    (void)created.gate.remove(WithoutCancel(ctx), run);
    return st.error();
  }
  return created.gate;
}

std::array<std::string, 2> appNetworkArgs(int sessionPort, const std::optional<sessionGate>& gate,
                                          const catalog::Capsule& capsule) {
  // No port is published here: in a joined namespace the ports belong to the gate, which published
  // them at its own create.
  if (gate) return {"--network", "container:" + gate->container};
  return {"-p", fmt::format("127.0.0.1:{}:{}", sessionPort, capsule.Contract.ContainerPort)};
}

namespace {

TAVREL_JSON_READER(imageHealth,
    f("attachContractVersion", r.attachContractVersion)("takesTopRow", r.takesTopRow)
     ("takesStartingFiles", r.takesStartingFiles))

}  // namespace

Result<imageHealth> readImageHealth(const Context& ctx, const std::string& address) {
  // Parsed only to reject a malformed address before any request is made; the parsed value is not
  // used further.
  auto parsed = url::Parse(address);
  if (!parsed.ok()) return parsed.error();
  HttpRequest req;
  req.url = address;
  req.timeout = kImageHealthTimeout;
  req.max_body_bytes = kImageHealthBodyLimit;
  auto resp = HttpDo(ctx, req);
  if (!resp.ok()) return Wrap(resp.error(), "read the app's health before the attach");
  auto doc = ParseJson(resp->body);
  if (!doc.ok()) return Wrap(doc.error(), "read the app's health before the attach");
  // Valid JSON can also be a list, a number or null, none of which can carry the fields read
  // below.
  if (!doc->is_object()) {
    return Errorf("read the app's health before the attach: the answer is a JSON {}, not an object",
                  JsonTypeName(*doc));
  }
  imageHealth health;
  Status decoded = FromJson(*doc, health);
  if (!decoded.ok()) return Wrap(decoded.error(), "read the app's health before the attach");
  return health;
}

session::Request attachHealthInputs(const Context& ctx, const std::optional<sessionGate>& gate,
                                    const std::string& agentHealthURL, session::Request request) {
  // Reset first, so a value set by the caller cannot survive the early returns.
  request.PlatformRoutesGated = false;
  // With no gate and no host inputs, no answer could change the request, so the round trip is
  // saved.
  if (!gate && request.HostTitle.empty() && request.StartingFiles.empty()) return request;
  auto health = readImageHealth(ctx, agentHealthURL);
  if (!health.ok()) {
    Logf("attach: {}; the session's platform routes stay closed, its top row keeps its default "
         "and it places no starting files",
         health.error().message());
    request.HostTitle.clear();
    request.StartingFiles.clear();
    return request;
  }
  // Needs both a gate and an app that reports a contract version: a gate with version 1 gives
  // true, a gate with version 0 gives false, and no gate gives false whatever the version.
  request.PlatformRoutesGated = gate.has_value() && health->attachContractVersion > 0;
  // Inputs the app does not say it takes are dropped one by one, so an app may get its title but
  // no starting files, or the reverse.
  if (!health->takesTopRow) request.HostTitle.clear();
  if (!health->takesStartingFiles) request.StartingFiles.clear();
  return request;
}

}  // namespace tavrel::runner
