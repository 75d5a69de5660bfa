/*
 * Runs programs through base/process.h and turns the results into this layer's types. Short
 * commands pass through runCommandWithInput and come back as a CommandResult; long-running ones
 * pass through startProcessWithEnv and come back as a shared Process that owns its child.
 * endSessionProcess uses both kinds: it removes the container, gives the client time to end, stops
 * it if needed and then cancels.
 */
#include "runtime/commands.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace tavrel::runtime {

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr size_t kManagedDiagnosticRunes = 8192;

// A started child of base/process.h.
class osProcess : public Process {
 public:
  explicit osProcess(tavrel::Process child) : child_(std::move(child)) {}

  std::optional<Error> Done(const Context& ctx) override { return child_.ReceiveDone(ctx); }

  Status Stop(const Context& ctx) override {
    // Tested first so that a child which ended by itself is not reported as stopped;
    // endSessionProcess tells the two outcomes apart by this error.
    if (child_.Ended()) return ErrProcessAlreadyFinished();
    return child_.Stop(ctx, kStopGrace);
  }

 private:
  tavrel::Process child_;
};

}  // namespace

const Error& ErrProcessAlreadyFinished() {
  static const Error e("process already finished");
  return e;
}

CommandResult ExecCommandExecutor::Run(const Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
  return RunInput(ctx, std::nullopt, program, args);
}

CommandResult ExecCommandExecutor::RunInput(const Context& ctx,
                                            const std::optional<std::string>& input,
                                            const std::string& program,
                                            const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  return runCommandWithInput(ctx, cmd, input);
}

Result<std::shared_ptr<Process>> ExecCommandExecutor::Start(const Context& ctx,
                                                            const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& logPath) {
  return startProcessWithEnv(ctx, program, args, logPath, {}, "");
}

CommandResult runCommandWithInput(const Context& ctx, const Command& cmd,
                                  const std::optional<std::string>& input) {
  RunOutput out = RunCommand(ctx, cmd, input);
  return CommandResultOf(out.stdOut, out.stdErr, out.error);
}

std::string combinedOutput(std::string_view stdOut, std::string_view stdErr) {
  std::string out = TrimSpace(stdOut);
  std::string err = TrimSpace(stdErr);
  if (out.empty()) return err;
  if (err.empty()) return out;
  return out + "\n" + err;
}

std::string combinedOutput(const CommandResult& r) { return combinedOutput(r.Stdout, r.Stderr); }

Result<std::shared_ptr<Process>> startProcessWithEnv(const Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::string& logPath,
                                                     const std::vector<std::string>& env,
                                                     const std::string& dir) {
  Command cmd{program, args, env, dir};
  TAVREL_ASSIGN_OR_RETURN(tavrel::Process child, StartProcess(ctx, cmd, logPath));
  return std::shared_ptr<Process>(std::make_shared<osProcess>(std::move(child)));
}

EndedSessionProcess endSessionProcess(const Context& ctx, const std::shared_ptr<Process>& process,
                                      const CancelFunc& cancelProcess, Duration wait,
                                      const std::function<CommandResult(const Context&)>& removeContainer,
                                      Clock& clock) {
  EndedSessionProcess ended;
  // The result is only recorded: the client is waited for and, if need be, stopped even when the
  // removal failed.
  ended.removal = removeContainer(ctx);
  if (!process) {
    ended.outcome = kProcessNotStarted;
  } else {
    // The wait ends when the process delivers, when `wait` has passed on
    // the clock, or when the caller's context ends.
    auto [waitCtx, stopWaiting] = WithCancel(ctx);
    std::thread timer;
    try {
      // The thread holds the clock by reference, which is valid because it is joined before this
      // function returns.
      timer = StartThread([&clock, waitCtx = waitCtx, stopWaiting = stopWaiting, wait] {
        clock.Sleep(waitCtx, wait);
        stopWaiting();
      });
    } catch (const std::system_error&) {
      // No task for the clock: the wait runs on the real one.
      std::tie(waitCtx, stopWaiting) = WithTimeout(ctx, wait);
    }
    std::optional<Error> delivered = process->Done(waitCtx);
    // Must come before the join: cancelling wakes a sleep still in progress. If the client ends
    // after 1 s of a 10 s wait, the join need not sit out the other 9.
    stopWaiting();
    if (timer.joinable()) timer.join();
    // Any delivered result counts as exited, also one that carries an error; only nullopt means
    // the wait ended first.
    if (delivered) {
      ended.outcome = kProcessExited;
    } else {
      Logf("session client still running {} after its container's removal; stopping it",
           FormatDuration(wait));
      // Takes the caller's context, because waitCtx is already cancelled and would leave no grace
      // period.
      Status stopped = process->Stop(ctx);
      if (stopped.ok()) {
        ended.outcome = kProcessStopped;
      } else if (stopped.error().Is(ErrProcessAlreadyFinished())) {
        ended.outcome = kProcessAlreadyExited;
      } else {
        ended.outcome = kProcessFailed;
      }
    }
  }
  // Comes last because a client bound to the cancelled context would otherwise lose its chance to
  // end by itself.
  if (cancelProcess) cancelProcess();
  return ended;
}

std::string boundedManagedDiagnostic(std::string_view text) {
  std::string s = TrimSpace(text);
  size_t runes = RuneCount(s);
  if (runes <= kManagedDiagnosticRunes) return s;
  // For 8200 code points this is 8. The loop steps over whole code points, not bytes, so the cut
  // cannot split a UTF-8 sequence; the result is "..." and the last 8192.
  size_t skip = runes - kManagedDiagnosticRunes;
  size_t i = 0;
  for (size_t n = 0; n < skip && i < s.size(); ++n) {
    size_t size = 0;
    DecodeRune(s, i, size);
    i += size;
  }
  return "..." + s.substr(i);
}

bool networkAlreadyGone(std::string_view stdOut, std::string_view stdErr, int /*exitCode*/) {
  // Both streams are searched, in any letter case, and the text alone decides: the exit code is
  // not consulted.
  std::string text = ToLowerASCII(combinedOutput(stdOut, stdErr));
  return text.find("network not found") != std::string::npos ||
         text.find("no such network") != std::string::npos ||
         text.find("unable to find network") != std::string::npos;
}

}  // namespace tavrel::runtime
