// The program's start-up and shutdown, and the App object that the desktop
// shell binds to the page.
//
// main runs, in order: the --remove-runtime mode; the data folder, the
// application log, crash capture and the computer's proxy settings; the
// headless mode; the service (inside App) and the files named on the
// command line; then the shell, which calls App::startup when it starts and
// App::shutdown when it ends. The log closes last of all.
//
// Two shells carry the page: the browser bridge (bridge.h), and the desktop
// window (window_gtk.h, a library of its own) where a display is. Without
// either the program runs without a window, from startup until SIGINT or
// SIGTERM. Only one Tavrel runs per data folder: a later launch hands its
// arguments to the first and ends before it builds anything
// (single_instance.h).
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "app/operations.h"
#include "app/preview_objects.h"
#include "base/context.h"
#include "base/error.h"
#include "applog/applog.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "service/service.h"

namespace tavrel::app {

// The budget of the service's shutdown at quit.
inline constexpr Duration kShutdownBudget = std::chrono::seconds(45);
// How long past its budget the shutdown's task is given to return: its
// steps end with their context, and then need a moment to report.
inline constexpr Duration kShutdownReturnGrace = std::chrono::seconds(2);
// The budget of --remove-runtime.
inline constexpr Duration kRemoveRuntimeBudget = std::chrono::minutes(10);

// The folder of the settings file.
std::string tavrelDataDir();

// Files waiting to be opened in the page, in arrival order.
class DesktopOpens {
 public:
  // Once ready, every add tells `events` (when given) with
  // "tavrel:desktop-open", on a task of its own.
  explicit DesktopOpens(std::shared_ptr<EventSink> events = nullptr) : events_(std::move(events)) {}
  void add(std::string path);
  // From now on the page is told of files as they arrive. Files queued
  // before wait silently until the page takes them.
  void ready(const Context& shellCtx);
  bool isReady() const;
  std::vector<std::string> pending() const;
  // The waiting files; the queue is left empty.
  std::vector<std::string> take();

 private:
  const std::shared_ptr<EventSink> events_;
  mutable std::mutex mu_;
  bool ready_ = false;
  std::vector<std::string> files_;
};

// One of the page's tabs, as the page reports it.
struct OpenTab {
  std::string Key;
  std::string Title;
  bool App = false;
  bool Current = false;
};
// {"key", "title", "app", "current"}.
Status FromJson(const Json& j, OpenTab& out);
Json ToJson(const OpenTab& t);

inline constexpr std::string_view kWindowTitle = "Brannoc Tavrel";

// The title of the first current app tab with a title, else kWindowTitle.
std::string windowTitleFor(const std::vector<OpenTab>& tabs);

// What the shell lets the App do to its window; either may be empty.
struct WindowControls {
  std::function<void(const std::string& title)> setTitle;
  // Ends the shell, which then runs the shutdown.
  std::function<void()> quit;
  // Restores the window from the minimised state and brings it to the front.
  std::function<void()> show;
  std::function<void()> maximise;
};

// Queues every argument that names an existing regular file by an absolute
// path; anything else is ignored.
void openFilesFromArgs(DesktopOpens& opens, const std::vector<std::string>& args);

class App {
 public:
  // Fills the operation table. `dataDir` is where window crash reports
  // go; `previewToken` replaces the run's preview token (tests).
  explicit App(std::shared_ptr<service::Service> service, std::string dataDir = tavrelDataDir(),
               std::optional<std::string> previewToken = std::nullopt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  service::Service& service() { return *service_; }
  DesktopOpens& desktop() { return desktop_; }
  // The bound operations.
  Operations& operations() { return operations_; }
  // Events to the page; the shells attach their sinks.
  Events& events() { return *events_; }
  PreviewObjects& previews() { return previews_; }
  const std::string& dataDir() const { return dataDir_; }

  // The native dialogs (headless until the shell sets its own) and the
  // browser; set by the shell before the page runs.
  std::shared_ptr<platform::Dialogs> dialogs() const;
  void setDialogs(std::shared_ptr<platform::Dialogs> dialogs);
  std::shared_ptr<platform::Opener> opener() const;
  void setOpener(std::shared_ptr<platform::Opener> opener);
  void setWindow(WindowControls window);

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
  // Whether a shutdown overran its budget, or calls of the page were left
  // running (leaveCallsRunning): the process must then end without
  // unwinding under them.
  bool shutdownOverran() const { return overran_ || callsLeftRunning_; }
  // Whether the shutdown did not finish its work (it failed or overran):
  // the program then exits with a failure.
  bool shutdownFailed() const { return shutdownFailed_; }
  // A shell whose calls of the page did not return in time leaves them
  // running; they use the App until the process ends.
  void leaveCallsRunning() { callsLeftRunning_ = true; }
  // The window is brought to the front by `show` once the shell context is
  // stored.
  void onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string& workDir,
                              const std::function<void()>& show);

  // A file the shell's file-open callback delivers (desktops that send open
  // requests to the running program); queued without checks.
  void openFromDesktop(const std::string& path) { desktop_.add(path); }

  // ---- The App's own operations (bound) ----
  std::string AppVersion() const;
  // Keeps the page's tabs and, once started, sets the window title.
  void SetOpenTabs(std::vector<OpenTab> tabs);
  std::vector<OpenTab> openTabs() const;
  // Logs an error of the page; a "render" error also becomes a crash
  // report unless the user finished the welcome with usage reports off.
  Status ReportWindowError(const std::string& kind, const std::string& message, const std::string& detail) const;
  // Hands an http or https address to the browser; others are logged and
  // dropped.
  void OpenURL(const std::string& address) const;
  // Asks the shell to quit.
  void quit() const;

  // Restores the window and brings it to the front, when one runs.
  void showWindow() const;
  // Maximises the window; without one (the browser) it does nothing.
  void maximiseWindow() const;

 private:
  std::shared_ptr<service::Service> service_;
  const std::string dataDir_;
  const std::shared_ptr<Events> events_ = std::make_shared<Events>();
  Operations operations_;
  DesktopOpens desktop_{events_};
  PreviewObjects previews_;
  mutable std::mutex mu_;
  std::optional<Context> shellCtx_;  // mu_
  std::atomic<bool> overran_{false};
  std::atomic<bool> shutdownFailed_{false};
  std::atomic<bool> callsLeftRunning_{false};
  std::shared_ptr<platform::Dialogs> dialogs_;  // mu_
  std::shared_ptr<platform::Opener> opener_;    // mu_
  WindowControls window_;                       // mu_
  mutable std::mutex tabsMu_;
  std::vector<OpenTab> tabs_;  // tabsMu_
  // The welcome's preparation, started at start-up; the quit waits for it
  // and for the country question it starts.
  std::thread welcomeTask_;  // mu_
  void joinWelcomeTask();
  // The runtime warm-up started with the window; the quit waits for its
  // end (it holds the service) within what is left of its budget.
  std::thread warmTask_;  // mu_
  std::shared_future<void> warmEnded_;  // mu_
  bool joinWarmTask(Duration within);
};

// Fills the table of `app` (bindings*.cpp, one file per topic).
void bindStateOperations(App& app);
void bindProjectOperations(App& app);
void bindSessionOperations(App& app);
void bindSettingsOperations(App& app);
void bindDesktopOperations(App& app);

// A new service and the App holding it.
std::unique_ptr<App> NewApp();

// ---- Start-up steps ----

struct ModeOutcome {
  bool handled = false;
  int exitCode = 0;
};

// Removes the managed runtime when the first argument is exactly
// "--remove-runtime": 0 on success, 1 after "remove Tavrel's runtime: <error>"
// on `err`. It runs only while it holds the data folder's single-instance
// lock, so never under a Tavrel that has apps open in the runtime.
ModeOutcome runRemoveRuntimeIfRequested(const std::vector<std::string>& args, std::ostream& err);

// The headless smoke harness, for a first argument of exactly
// "--headless-managed-smoke".
ModeOutcome runHeadlessIfRequested(const std::vector<std::string>& args, std::ostream& out);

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

// Catches SIGINT and SIGTERM from the moment it is made until it goes, so
// a signal that arrives while the shell is still starting stops it too.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until a stop signal has arrived or requestStop was called.
  Status Wait();

 private:
  Status caught_;
  bool restoreInt_ = false;
  bool restoreTerm_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

// Ends StopSignals::Wait as a stop signal does (safe in a signal handler).
void requestStop();

// The shell for these arguments: the browser bridge for "--browser" or a
// non-empty TAVREL_UI_BRIDGE, else none.
ShellRunner chooseShell(const std::vector<std::string>& args);

// The whole program after its name; gives the exit code: 1 when the shell
// could not run or a first instance did not take this launch's arguments.
// Without a shell it takes chooseShell's.
int Main(const std::vector<std::string>& args, const ShellRunner& shell = {});

}  // namespace tavrel::app
