// The program's start-up and shutdown, and the App object that the desktop
// shell binds to the page.
//
// main runs, in order: the --remove-runtime mode; the data folder, the
// application log, crash capture and the computer's proxy settings; the
// headless mode; the service (inside App) and the files named on the
// command line; then the shell, which calls App::startup when it starts and
// App::shutdown when it ends. The log closes last of all.
//
// The desktop window is not part of this build: the shell here runs without
// a window, from startup until SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "applog/applog.h"
#include "service/service.h"

namespace tavrel::app {

// The budget of the service's shutdown at quit.
inline constexpr Duration kShutdownBudget = std::chrono::seconds(45);
// The budget of --remove-runtime.
inline constexpr Duration kRemoveRuntimeBudget = std::chrono::minutes(10);

// Files waiting to be opened in the page, in arrival order.
class DesktopOpens {
 public:
  void add(std::string path);
  // From now on the page can be told of files.
  void ready(const Context& shellCtx);
  bool isReady() const;
  std::vector<std::string> pending() const;

 private:
  mutable std::mutex mu_;
  bool ready_ = false;
  std::vector<std::string> files_;
};

// Queues every argument that names an existing regular file by an absolute
// path; anything else is ignored.
void openFilesFromArgs(DesktopOpens& opens, const std::vector<std::string>& args);

class App {
 public:
  explicit App(std::shared_ptr<service::Service> service) : service_(std::move(service)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  service::Service& service() { return *service_; }
  DesktopOpens& desktop() { return desktop_; }

  // The stored shell context, or a background context while none is.
  Context context() const;

  // The shell's callbacks.
  void startup(const Context& shellCtx);
  // Gives the service's shutdown kShutdownBudget (a fresh context, not the
  // shell's); a failure or an overrun goes to `err` as "Tavrel shutdown
  // cleanup failed: <reason>".
  void shutdown(const Context& shellCtx, std::ostream& err);
  // The same with another budget. False when the shutdown overran it: its
  // task is then left running, and the process must end without running
  // its static destructors under it (Main does).
  bool shutdownWithin(Duration budget, std::ostream& err);
  // Whether a shutdown overran its budget.
  bool shutdownOverran() const { return overran_; }
  // The window is brought to the front by `show` once the shell context is
  // stored.
  void onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workDir,
                              const std::function<void()>& show);

  // The product version (bound).
  std::string AppVersion() const;

 private:
  std::shared_ptr<service::Service> service_;
  DesktopOpens desktop_;
  mutable std::mutex mu_;
  std::optional<Context> shellCtx_;  // mu_
  std::atomic<bool> overran_{false};
};

// A new service and the App holding it.
std::unique_ptr<App> NewApp();

// ---- Start-up steps ----

struct ModeOutcome {
  bool handled = false;
  int exitCode = 0;
};

// Removes the managed runtime when the first argument is exactly
// "--remove-runtime": 0 on success, 1 after "remove Tavrel's runtime: <error>"
// on `err`.
ModeOutcome runRemoveRuntimeIfRequested(const std::vector<std::string>& args, std::ostream& err);

// The headless smoke harness, for a first argument of exactly
// "--headless-managed-smoke".
ModeOutcome runHeadlessIfRequested(const std::vector<std::string>& args, std::ostream& out);

// The folder of the settings file.
std::string tavrelDataDir();
// The running executable's base name; "" (and a log line) when unknown.
std::string tavrelProcessName();

// The application log, crash capture and the proxy settings; each failure
// is logged and start-up goes on. Gives the log file, when it opened.
std::shared_ptr<applog::File> prepareProcess(const std::string& dataDir);

// Runs the shell: calls app.startup, waits until the shell ends, calls
// app.shutdown. An error means the shell could not run.
using ShellRunner = std::function<Status(App& app)>;

// The shell without a window: runs until SIGINT or SIGTERM.
Status runWithoutWindow(App& app);

// The whole program after its name; gives the exit code.
int Main(const std::vector<std::string>& args, const ShellRunner& shell = runWithoutWindow);

}  // namespace tavrel::app
