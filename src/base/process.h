// Running external programs. Arguments go straight to the program (never
// through a shell); each child gets its own process group, and killing a
// child kills that whole group.
//
//   RunOutput r = RunCommand(ctx, {.program = "podman", .args = {"ps"}});
//   CommandResult res = CommandResultOf(r.stdOut, r.stdErr, r.error);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tavrel {

struct Command {
  std::string program;            // a path, or a name looked up in our PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // "NAME=value"; empty inherits ours
  std::string dir;                // working folder; empty keeps ours
};

// The payload of the error of a program that did not exit with 0. Its text
// is "exit status <code>" or "signal: <name>" ("signal: killed"), with
// " (core dumped)" when the system says so.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the program
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool coreDumped = false;
};

// What RunCommand gives back.
struct RunOutput {
  std::string stdOut;  // everything the program wrote, in full
  std::string stdErr;
  // Empty when the program exited with 0; an error with an ExitStatus
  // payload when it exited otherwise or was killed (also when `ctx` ended
  // and we killed it); any other error when it could not be started
  // ("exec: \"x\": executable file not found in $PATH", "start /a/b: ...",
  // "chdir /d: ...", the context's error when it had ended before the start).
  Error error;
};

// Runs the program to its end, collecting both outputs. With `input` the
// bytes are its standard input, else it reads from /dev/null. When `ctx`
// ends first the whole process group is sent SIGKILL; RunCommand then
// returns promptly even if something outside the group keeps the output
// pipes open.
RunOutput RunCommand(const Context& ctx, const Command& cmd,
                     const std::optional<std::string>& input = std::nullopt);

// The exit code of a run error: 0 for none; the ExitStatus code (-1 for a
// signal); 127 for any error without an ExitStatus (could not start).
int ExitCodeOf(const Error& runError);

// One finished program, as the runners report it.
struct CommandResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};
// The outputs as captured, except that when the run failed with something
// other than an exit status, or with an exit status while both outputs are
// blank, Stderr becomes TrimSpace(stderr + "\n" + the error's message).
// ExitCode from ExitCodeOf.
CommandResult CommandResultOf(std::string_view stdOut, std::string_view stdErr,
                              const Error& runError);

// A started long-running child. Copies share the same child.
class Process {
 public:
  Process() = default;  // an empty handle, for assignment only
  pid_t Pid() const;
  bool Ended() const;
  // Blocks until the child has ended (true) or `ctx` is done (false).
  bool Wait(const Context& ctx) const;
  // The wait result once ended: empty on a clean exit, else the error as
  // RunOutput::error describes it.
  Error ExitError() const;

  // The done queue: blocks until the child has ended, then the first
  // receive gets the wait result when it is an error; later receives, and
  // the first after a clean exit, get an empty Error (the queue is closed).
  // nullopt when `ctx` is done first.
  std::optional<Error> ReceiveDone(const Context& ctx) const;
  // Calls `fn` with the wait result once the child has ended (at once,
  // in this thread, when it already has).
  void OnDone(std::function<void(const Error&)> fn) const;

  // Sends SIGTERM to the child's process group, waits up to `grace` on
  // `clock` for the end, then sends SIGKILL and waits for the end (SIGKILL
  // goes at once when `ctx` ends during the grace). OK when the child has
  // ended, also when it had already; the context's error (wrapped "stop
  // process <pid>") when `ctx` ends before the child does even after
  // SIGKILL.
  Status Stop(const Context& ctx, Duration grace = std::chrono::seconds(5),
              Clock& clock = RealClock()) const;

  struct State;

 private:
  explicit Process(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Result<Process> StartProcess(const Context&, const Command&, const std::string&);
  std::shared_ptr<State> state_;
};

// Starts a long-running child bound to `ctx`: when `ctx` ends, its process
// group is sent SIGKILL. Standard input is /dev/null. With a non-empty
// `logPath` both outputs are appended to that file (created with mode 0600
// when missing; an open error "open <path>: ..." is returned and nothing
// starts), otherwise they go to /dev/null. A background thread waits for
// the end, closes the log and delivers the result (see Process).
Result<Process> StartProcess(const Context& ctx, const Command& cmd, const std::string& logPath);

}  // namespace tavrel
