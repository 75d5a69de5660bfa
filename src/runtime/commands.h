// Running the container engine and other programs: short commands whose
// output is captured into a CommandResult, long-running children (a
// session's engine client, writing to the session log) wrapped as a
// Process that can be awaited once and stopped, and the texts every
// command failure is reported with.
//
// The outcome records come from base/process.h: CommandResult, built by
// CommandResultOf (the runners' commandResult) with ExitCodeOf (exitCode).
// On Windows every child is also created hidden and without a console
// (CREATE_NO_WINDOW); Linux children have no window to hide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace tavrel::runtime {

using tavrel::CommandResult;

// Stop() of a process whose child had already ended.
const Error& ErrProcessAlreadyFinished();  // "process already finished"

// A long-running child.
class Process {
 public:
  virtual ~Process() = default;
  // The done queue: blocks until the child has ended. The first receive
  // gets the wait result (empty on a clean exit); later receives find the
  // queue closed and get an empty Error. nullopt when `ctx` ends first.
  virtual std::optional<Error> Done(const Context& ctx) = 0;
  // Asks the child to end, waits up to 5 seconds (or until `ctx` ends),
  // then kills it. ErrProcessAlreadyFinished when it had already ended.
  virtual Status Stop(const Context& ctx) = 0;
};

// Runs the engine with arguments; the runners' command functions.
using CommandFunc =
    std::function<CommandResult(const Context& ctx, const std::vector<std::string>& args)>;

class CommandExecutor {
 public:
  virtual ~CommandExecutor() = default;
  virtual CommandResult Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
  virtual CommandResult RunInput(const Context& ctx, const std::optional<std::string>& input,
                                 const std::string& program,
                                 const std::vector<std::string>& args) = 0;
  virtual Result<std::shared_ptr<Process>> Start(const Context& ctx, const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& logPath) = 0;
};

// Runs real programs; stateless, usable from any thread.
class ExecCommandExecutor : public CommandExecutor {
 public:
  CommandResult Run(const Context& ctx, const std::string& program,
                    const std::vector<std::string>& args) override;
  CommandResult RunInput(const Context& ctx, const std::optional<std::string>& input,
                         const std::string& program, const std::vector<std::string>& args) override;
  // startProcessWithEnv with our environment and working folder.
  Result<std::shared_ptr<Process>> Start(const Context& ctx, const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::string& logPath) override;
};

// Runs `cmd` to its end, bound to `ctx`. With `input` (also an empty one)
// the bytes are its standard input; without, it reads the null device.
CommandResult runCommandWithInput(const Context& ctx, const Command& cmd,
                                  const std::optional<std::string>& input);

// Both outputs trimmed: standard error alone when standard output is
// empty, standard output alone when standard error is empty, else both
// joined by one line feed.
std::string combinedOutput(std::string_view stdOut, std::string_view stdErr);
std::string combinedOutput(const CommandResult& r);

// Starts a long-running child bound to `ctx`. A non-empty `env` replaces
// ours, a non-empty `dir` is its working folder, a non-empty `logPath` is
// appended to (created with mode 0600) with both outputs. The log-file or
// start error is returned as it comes; nothing runs then.
Result<std::shared_ptr<Process>> startProcessWithEnv(const Context& ctx, const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::string& logPath,
                                                     const std::vector<std::string>& env,
                                                     const std::string& dir);

// What endSessionProcess says happened to the client.
inline constexpr std::string_view kProcessNotStarted = "not-started";
inline constexpr std::string_view kProcessExited = "exited";
inline constexpr std::string_view kProcessStopped = "stopped";
inline constexpr std::string_view kProcessAlreadyExited = "already-exited";
inline constexpr std::string_view kProcessFailed = "failed";

struct EndedSessionProcess {
  CommandResult removal;  // the container removal's own result
  std::string outcome;
};

// Ends a session's engine client after its container: runs
// `removeContainer`, then waits up to `wait` (on `clock`) for the process
// to end by itself, else logs and stops it. `cancelProcess`, when given,
// runs in every case. Never fails.
EndedSessionProcess endSessionProcess(const Context& ctx, const std::shared_ptr<Process>& process,
                                      const CancelFunc& cancelProcess, Duration wait,
                                      const std::function<CommandResult(const Context&)>& removeContainer,
                                      Clock& clock = RealClock());

// Trimmed; past 8192 code points, "..." and the last 8192 of them.
std::string boundedManagedDiagnostic(std::string_view text);

// True when the engine's output says the network is gone already.
bool networkAlreadyGone(std::string_view stdOut, std::string_view stdErr, int exitCode);

}  // namespace tavrel::runtime
