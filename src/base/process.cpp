/*
 * Starts programs with posix_spawn, each leading its own process group, and turns their wait
 * status into an Error. RunCommand works in the calling thread: it moves input and output through
 * pipes with poll and reaps the child before it returns. StartProcess leaves the reaping to a
 * detached thread, which records the result in the shared Process::State and then wakes the
 * waiters. In both, the end of the context sends SIGKILL through Child::SignalGroup, whose lock
 * keeps a signal from racing with the reaping.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/thread.h"

extern char** environ;

namespace tavrel {

namespace {

// How long RunCommand keeps reading after it killed the process group, for
// output pipes held open by a process outside the group.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(500);

std::string signalName(int sig) {
  // sigdescr_np gives null for a number it does not know, hence the plain "signal N"; "Killed"
  // becomes "killed".
  const char* d = sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  return ToLowerASCII(d);
}

// Exit code 3 gives "exit status 3" with code 3; an end by SIGKILL gives "signal: killed" with
// code -1 and the signal's number.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error::WithPayload(fmt::format("exit status {}", code), ExitStatus{code, 0, false});
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    bool core = WCOREDUMP(status);
    std::string text = "signal: " + signalName(sig) + (core ? " (core dumped)" : "");
    return Error::WithPayload(std::move(text), ExitStatus{-1, sig, core});
  }
  return Errorf("unexpected wait status {}", status);
}

// A spawned child and the guard that keeps us from signalling a process
// group after its leader was reaped (its id could be reused by then).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // A negative pid addresses the whole group. spawn makes the child its leader, so the group id
  // equals pid_.
  void SignalGroup(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) ::kill(-pid_, sig);
  }

  // Waits for the end, then reaps; the wait status or an error.
  Result<int> Wait() {
    siginfo_t info;
    // WNOWAIT leaves the ended child unreaped, so its pid stays taken and this long wait needs no
    // lock. Blocking in waitpid under the lock instead would make SignalGroup wait for the very
    // child it is to end.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Wrap(ErrnoError(), "wait");
    }
    // The child has ended by now, so waitpid does not block for long; reaping and setting reaped_
    // under one lock leaves no gap for a signal.
    std::lock_guard<std::mutex> lock(mu_);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (r < 0) return Wrap(ErrnoError(), "wait");
    return status;
  }

 private:
  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a "/", else found in PATH.
Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Error("exec: no command");
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  for (const auto& dir : Split(env != nullptr ? env : "", ":")) {
    // Like Go, never run a program found through a relative PATH entry.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = JoinPath(dir, program);
    if (isExecutableFile(candidate)) return candidate;
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(program));
}

// The standard streams of a child: fds to place at 0, 1 and 2.
struct Streams {
  int in, out, err;
};

Result<std::unique_ptr<Child>> spawn(const Command& cmd, const Streams& fds) {
  TAVREL_ASSIGN_OR_RETURN(std::string path, lookPath(cmd.program));
  // posix_spawn gives one error number for whatever failed, so the folder is checked beforehand to
  // let the message name it. A path that exists but is no folder gives ENOTDIR.
  if (!cmd.dir.empty() && !IsDirectory(cmd.dir)) {
    struct stat st;
    int err = ::stat(cmd.dir.c_str(), &st) != 0 ? errno : ENOTDIR;
    return Wrapf(ErrnoError(err), "chdir {}", cmd.dir);
  }

  std::vector<std::string> argStore;
  argStore.push_back(cmd.program);
  argStore.insert(argStore.end(), cmd.args.begin(), cmd.args.end());
  // argv and envp point into argStore and envStore, so each store is filled before its pointers
  // are taken; a later push_back could move the strings.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = cmd.env;
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child carries out these actions in the order they are added. The copies at 0 to 2 lose
  // close-on-exec, and closing from 3 up comes last because it also closes the originals there. A
  // relative program path with a "/" is resolved after the change of folder.
  posix_spawn_file_actions_adddup2(&fa, fds.in, 0);
  posix_spawn_file_actions_adddup2(&fa, fds.out, 1);
  posix_spawn_file_actions_adddup2(&fa, fds.err, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group with the child's own pid as its id, which SignalGroup relies on. The
  // empty mask and the default handlers keep signals that we block or ignore from staying that way
  // in the child.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(),
                         cmd.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Wrapf(ErrnoError(rc), "start {}", path);
  return std::make_unique<Child>(pid);
}

Result<UniqueFd> openDevNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Wrap(ErrnoError(), "open /dev/null");
  return UniqueFd(fd);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Wrap(ErrnoError(), "create a pipe");
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

// write(2) with SIGPIPE held back, so a child that closed its input gives
// EPIPE here instead of a signal that ends us.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, data, n);
  int err = errno;
  // The blocked SIGPIPE is now pending for this thread. It is taken off with a zero timeout before
  // the old mask returns, or it would be delivered at that moment.
  if (r < 0 && err == EPIPE) {
    struct timespec zero {};
    ::sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

Status runPiped(UniqueFd& outR, UniqueFd& errR, UniqueFd& inW, int wakeR,
                std::string_view input, const std::atomic<bool>& killed, RunOutput& out) {
  size_t inputDone = 0;
  // With a blocking descriptor a large write could wait for the child to read while the child
  // waits for us to empty its output, and neither would move on.
  if (inW.valid()) ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  std::optional<SteadyTime> drainUntil;
  std::string buf(1 << 16, '\0');
  while (outR.valid() || errR.valid()) {
    // The deadline is fixed once, so output that keeps arriving cannot extend it. From then on the
    // wake pipe is no longer polled and the timeout is the time left, at most 500 ms.
    if (killed.load() && !drainUntil) drainUntil = std::chrono::steady_clock::now() + kDrainAfterKill;
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    struct pollfd pfd[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iWake = -1;
    if (outR.valid()) pfd[iOut = n++] = {outR.get(), POLLIN, 0};
    if (errR.valid()) pfd[iErr = n++] = {errR.get(), POLLIN, 0};
    if (inW.valid()) pfd[iIn = n++] = {inW.get(), POLLOUT, 0};
    if (!drainUntil) pfd[iWake = n++] = {wakeR, POLLIN, 0};
    int r = ::poll(pfd, static_cast<nfds_t>(n), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wrap(ErrnoError(), "wait for the program's output");
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      // Any event counts, also a hang-up without data: the read then returns 0 and our end is
      // closed. One read of at most 64 KiB per pass lets both outputs and the input take turns.
      if (idx < 0 || pfd[idx].revents == 0) return;
      ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got > 0) {
        sink.append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(iOut, outR, out.stdOut);
    drain(iErr, errR, out.stdErr);
    if (iIn >= 0 && pfd[iIn].revents != 0) {
      size_t chunk = std::min<size_t>(input.size() - inputDone, 1 << 16);
      // Empty input makes a chunk of 0 and closes the pipe at once, which the child sees as
      // end-of-file. A write error other than EAGAIN or EINTR drops the rest of the input without
      // failing the run, since a program may stop reading early.
      ssize_t w = chunk == 0 ? 0 : writeNoSigpipe(inW.get(), input.data() + inputDone, chunk);
      if (w > 0) inputDone += static_cast<size_t>(w);
      if (inputDone == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) inW.reset();
    }
    if (iWake >= 0 && pfd[iWake].revents != 0) {
      char c;
      (void)!::read(wakeR, &c, 1);
    }
  }
  return OK();
}

}  // namespace

RunOutput RunCommand(const Context& ctx, const Command& cmd, const std::optional<std::string>& input) {
  RunOutput out;
  if (Error e = ctx.Err()) {
    out.error = e;
    return out;
  }
  struct Fds {
    Pipe out, err, wake, in;
    UniqueFd devNull;
  };
  auto setup = [&]() -> Result<Fds> {
    Fds f;
    TAVREL_ASSIGN_OR_RETURN(f.out, makePipe());
    TAVREL_ASSIGN_OR_RETURN(f.err, makePipe());
    TAVREL_ASSIGN_OR_RETURN(f.wake, makePipe());
    if (input) {
      TAVREL_ASSIGN_OR_RETURN(f.in, makePipe());
    } else {
      TAVREL_ASSIGN_OR_RETURN(f.devNull, openDevNull(O_RDONLY));
    }
    return f;
  };
  auto fds = setup();
  if (!fds.ok()) {
    out.error = fds.error();
    return out;
  }
  Pipe& o = fds->out;
  Pipe& e = fds->err;
  Pipe& wake = fds->wake;
  Pipe& in = fds->in;
  UniqueFd& devNull = fds->devNull;
  auto child = spawn(cmd, {input ? in.read.get() : devNull.get(), o.write.get(), e.write.get()});
  if (!child.ok()) {
    out.error = child.error();
    return out;
  }
  // The child has its own copies now.
  o.write.reset();
  // As long as we held a write end ourselves, the reads would not see end-of-file after the
  // child's exit.
  e.write.reset();
  in.read.reset();
  devNull.reset();

  std::atomic<bool> killed{false}, watchDone{false};
  Child& c = **child;
  int wakeW = wake.write.get();
  // The order matters: killed is set before the byte that wakes poll, so the next pass sees it,
  // and watchDone comes last because RunCommand may then return and end the locals used here.
  auto stopWatch = ctx.AfterFunc([&c, &killed, &watchDone, wakeW] {
    c.SignalGroup(SIGKILL);
    killed.store(true);
    (void)!::write(wakeW, "x", 1);
    watchDone.store(true);
  });
  Status io = runPiped(o.read, e.read, in.write, wake.read.get(),
                       input ? std::string_view(*input) : std::string_view(), killed, out);
  if (!io.ok()) c.SignalGroup(SIGKILL);
  o.read.reset();
  e.read.reset();
  in.write.reset();
  // The context is still watched here, so a child that closed its outputs but runs on is killed
  // when ctx ends.
  auto status = c.Wait();
  // AfterFunc's unregister returns false when the callback already ran or
  // is running; either way it no longer touches our locals after this.
  if (!stopWatch()) {
    while (!watchDone.load()) std::this_thread::yield();
  }
  // A failed wait outranks a failed poll, which outranks the exit status: after a poll failure the
  // status could show our own SIGKILL instead of the cause.
  if (!status.ok()) {
    out.error = status.error();
  } else if (!io.ok()) {
    out.error = io.error();
  } else {
    out.error = exitError(*status);
  }
  return out;
}

int ExitCodeOf(const Error& runError) {
  if (!runError) return 0;
  if (const auto* st = runError.As<ExitStatus>()) return st->code;
  return 127;
}

CommandResult CommandResultOf(std::string_view stdOut, std::string_view stdErr,
                              const Error& runError) {
  CommandResult r{std::string(stdOut), std::string(stdErr), ExitCodeOf(runError)};
  if (runError) {
    bool isExit = runError.As<ExitStatus>() != nullptr;
    bool blank = TrimSpace(stdOut).empty() && TrimSpace(stdErr).empty();
    if (!isExit || blank) {
      r.Stderr = TrimSpace(std::string(stdErr) + "\n" + runError.message());
    }
  }
  return r;
}

// ---- long-running children ----

struct Process::State {
  std::unique_ptr<Child> child;
  mutable std::mutex mu;
  std::condition_variable cv;
  // mu guards ended, delivered, result and onDone. Once ended is true, result no longer changes.
  bool ended = false;
  bool delivered = false;
  Error result;
  std::vector<std::function<void(const Error&)>> onDone;
  // Cancelled when the child has ended, so waits can select on it.
  Context endedCtx;
  CancelFunc markEnded;
};

pid_t Process::Pid() const { return state_->child->pid(); }

bool Process::Ended() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ended;
}

bool Process::Wait(const Context& ctx) const {
  if (Ended()) return true;
  // This context ends with ctx or with the child, whichever is first. The final Ended() tells the
  // two apart, so a child that ended together with ctx still gives true.
  auto [both, cancel] = WithCancel(ctx);
  auto unregister = state_->endedCtx.AfterFunc(cancel);
  both.WaitDone();
  unregister();
  cancel();
  return Ended();
}

Error Process::ExitError() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Before the end this is an empty Error, the same as after a clean exit; Ended() tells them
  // apart.
  return state_->result;
}

std::optional<Error> Process::ReceiveDone(const Context& ctx) const {
  if (!Wait(ctx)) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->delivered) return Error();
  state_->delivered = true;
  return state_->result;
}

void Process::OnDone(std::function<void(const Error&)> fn) const {
  // The lock decides between queueing and calling here, so fn is neither lost nor run twice when
  // the child ends meanwhile. It is called unlocked because it may use this Process again and mu
  // is not recursive.
  std::unique_lock<std::mutex> lock(state_->mu);
  if (!state_->ended) {
    state_->onDone.push_back(std::move(fn));
    return;
  }
  Error r = state_->result;
  lock.unlock();
  fn(r);
}

Status Process::Stop(const Context& ctx, Duration grace, Clock& clock) const {
  if (Ended()) return OK();
  state_->child->SignalGroup(SIGTERM);
  {
    auto [waitCtx, cancel] = WithCancel(ctx);
    auto unregister = state_->endedCtx.AfterFunc(cancel);
    clock.Sleep(waitCtx, grace);
    unregister();
    cancel();
  }
  if (Ended()) return OK();
  state_->child->SignalGroup(SIGKILL);
  // After SIGKILL the end is a matter of moments; a done `ctx` gets a short
  // last chance before we give up.
  if (Wait(ctx)) return OK();
  // Built on Background() because ctx is already done, and a wait derived from it would return at
  // once.
  auto [lastCtx, lastCancel] = WithTimeout(Background(), std::chrono::seconds(1));
  ScopedCancel guard(lastCancel);
  if (Wait(lastCtx)) return OK();
  return Wrapf(ctx.Err(), "stop process {}", Pid());
}

Result<Process> StartProcess(const Context& ctx, const Command& cmd, const std::string& logPath) {
  if (Error e = ctx.Err()) return e;
  UniqueFd log;
  if (!logPath.empty()) {
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return Wrapf(ErrnoError(), "open {}", logPath);
    log.reset(fd);
  } else {
    TAVREL_ASSIGN_OR_RETURN(log, openDevNull(O_WRONLY));
  }
  TAVREL_ASSIGN_OR_RETURN(UniqueFd devNull, openDevNull(O_RDONLY));
  TAVREL_ASSIGN_OR_RETURN(auto child, spawn(cmd, {devNull.get(), log.get(), log.get()}));

  auto state = std::make_shared<Process::State>();
  state->child = std::move(child);
  auto [endedCtx, markEnded] = WithCancel(Background());
  state->endedCtx = endedCtx;
  state->markEnded = markEnded;
  // The weak pointer keeps a registration in a long-lived ctx from holding the state. The thread
  // below owns a reference, so the child is reaped even after the Process handles are gone.
  std::weak_ptr<Process::State> weak = state;
  auto unwatch = ctx.AfterFunc([weak] {
    if (auto s = weak.lock()) s->child->SignalGroup(SIGKILL);
  });

  StartThread([state, unwatch, log = std::move(log)]() mutable {
    auto status = state->child->Wait();
    unwatch();
    log.reset();
    Error result = status.ok() ? exitError(*status) : status.error();
    std::vector<std::function<void(const Error&)>> callbacks;
    {
      // ended and result are set before markEnded, since Wait checks Ended() when it wakes. The
      // callbacks are swapped out and run unlocked, so they may call Process methods; a waiter can
      // return before they have run.
      std::lock_guard<std::mutex> lock(state->mu);
      state->ended = true;
      state->result = result;
      callbacks.swap(state->onDone);
    }
    state->markEnded();
    for (auto& fn : callbacks) fn(result);
  }).detach();
  return Process(state);
}

}  // namespace tavrel
