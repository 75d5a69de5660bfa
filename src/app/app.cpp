#include "app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "app/version.h"
#include "applog/applog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "crashreport/crashreport.h"
#include "runner/managed_runtime.h"
#include "settings/release_config.h"
#include "settings/settings.h"
#include "systemproxy/systemproxy.h"

namespace tavrel::app {

// ---- Desktop opens ----

void DesktopOpens::add(std::string path) {
  std::lock_guard lock(mu_);
  files_.push_back(std::move(path));
}

void DesktopOpens::ready(const Context&) {
  std::lock_guard lock(mu_);
  ready_ = true;
}

bool DesktopOpens::isReady() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::vector<std::string> DesktopOpens::pending() const {
  std::lock_guard lock(mu_);
  return files_;
}

void openFilesFromArgs(DesktopOpens& opens, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (path::IsAbs(arg) && IsRegularFile(arg)) opens.add(arg);
  }
}

// ---- App ----

std::unique_ptr<App> NewApp() { return std::make_unique<App>(service::New()); }

Context App::context() const {
  std::lock_guard lock(mu_);
  return shellCtx_.value_or(Background());
}

std::string App::AppVersion() const { return ProductVersion(); }

void App::startup(const Context& shellCtx) {
  {
    std::lock_guard lock(mu_);
    shellCtx_ = shellCtx;
  }
  desktop_.ready(shellCtx);
  // The service's listeners for the page, the update notes, usage reports
  // and the background tasks (welcome, runtime warm-up, leftover session
  // tools) start here as the service gains them.
}

void App::shutdown(const Context&, std::ostream& err) { shutdownWithin(kShutdownBudget, err); }

bool App::shutdownWithin(Duration budget, std::ostream& err) {
  auto [ctx, cancel] = WithTimeout(Background(), budget);
  ScopedCancel release(cancel);
  // The service's shutdown runs on a task of its own, so that a runner
  // that does not keep to the deadline cannot hold the process past it.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> done = outcome->get_future();
  std::thread task([svc = service_, ctx = ctx, outcome] { outcome->set_value(svc->Shutdown(ctx)); });
  Error failure;
  if (done.wait_for(budget) != std::future_status::ready) {
    // Left behind; it holds the service until the process ends.
    task.detach();
    overran_ = true;
    failure = ErrDeadlineExceeded();
  } else {
    task.join();
    if (Status st = done.get(); !st) failure = st.error();
  }
  if (failure) err << "Tavrel shutdown cleanup failed: " << failure.message() << "\n" << std::flush;
  return !overran_;
}

void App::onSecondInstanceLaunch(const std::vector<std::string>& args, const std::string&,
                                 const std::function<void()>& show) {
  openFilesFromArgs(desktop_, args);
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = shellCtx_.has_value();
  }
  if (started && show) show();
}

// ---- Start-up steps ----

ModeOutcome runRemoveRuntimeIfRequested(const std::vector<std::string>& args, std::ostream& err) {
  if (args.empty() || args[0] != "--remove-runtime") return {};
  auto runner = runner::NewManagedRuntimeRunnerWithConfig("", {}, "", std::nullopt);
  auto [ctx, cancel] = WithTimeout(Background(), kRemoveRuntimeBudget);
  ScopedCancel release(cancel);
  if (Status st = runner->RemoveRuntime(ctx); !st) {
    err << "remove Tavrel's runtime: " << st.error().message() << "\n" << std::flush;
    return {true, 1};
  }
  return {true, 0};
}

ModeOutcome runHeadlessIfRequested(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty() || args[0] != "--headless-managed-smoke") return {};
  Json result = Json::object();
  result["ok"] = false;
  result["error"] = "the headless smoke harness is not part of this build";
  out << DumpJson(result, 2) << "\n" << std::flush;
  return {true, 1};
}

std::string tavrelDataDir() { return path::Dir(settings::DefaultPath()); }

std::string tavrelProcessName() {
  const std::string exe = settings::ExecutablePath();
  if (exe.empty()) {
    Logf("Tavrel's OS crash reports are unavailable: {}", "the running program's path cannot be found");
    return "";
  }
  return path::Base(exe);
}

std::shared_ptr<applog::File> prepareProcess(const std::string& dataDir) {
  std::shared_ptr<applog::File> log;
  if (auto opened = applog::Install(dataDir)) {
    log = *opened;
  } else {
    Logf("Tavrel's log file is unavailable: {}", opened.error().message());
  }
  if (auto crashes = crashreport::Install(dataDir); !crashes) {
    Logf("Tavrel's crash capture is unavailable: {}", crashes.error().message());
  } else if (!crashes->empty()) {
    Logf("Tavrel has {} crash reports from earlier runs in {}", crashes->size(), crashreport::Dir(dataDir));
  }
  if (auto proxy = systemproxy::ApplyToProcess(); !proxy) {
    Logf("Tavrel could not apply this computer's proxy setting: {}", proxy.error().message());
  } else if (!proxy->empty()) {
    Logf("Network: {}", *proxy);
  }
  return log;
}

// ---- The shell without a window ----

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 's';
  const int saved = errno;
  (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

Status runWithoutWindow(App& app) {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC) != 0) return Wrap(ErrnoError(), "make the stop pipe");
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigemptyset(&action.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  if (::sigaction(SIGINT, &action, &oldInt) != 0 || ::sigaction(SIGTERM, &action, &oldTerm) != 0) {
    return Wrap(ErrnoError(), "handle the stop signals");
  }

  auto [shellCtx, cancelShell] = WithCancel(Background());
  app.startup(shellCtx);
  Logf("Tavrel {} runs without a window; SIGINT or SIGTERM stops it", app.AppVersion());
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  Logf("Tavrel is stopping");
  cancelShell();
  app.shutdown(shellCtx, std::cerr);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  return OK();
}

// ---- main ----

int Main(const std::vector<std::string>& args, const ShellRunner& shell) {
  if (ModeOutcome removal = runRemoveRuntimeIfRequested(args, std::cerr); removal.handled) {
    return removal.exitCode;
  }

  const std::string dataDir = tavrelDataDir();
  LogWriter before = SetLogWriter({});
  SetLogWriter(before);
  std::shared_ptr<applog::File> log = prepareProcess(dataDir);

  int code = 0;
  bool overran = false;
  if (ModeOutcome headless = runHeadlessIfRequested(args, std::cout); headless.handled) {
    code = headless.exitCode;
  } else {
    std::unique_ptr<App> app = NewApp();
    openFilesFromArgs(app->desktop(), args);
    if (Status st = shell(*app); !st) std::cerr << "Error: " << st.error().message() << "\n" << std::flush;
    Logf("Tavrel has shut down");
    overran = app->shutdownOverran();
  }

  // The log closes last of all.
  if (log) {
    SetLogWriter(before);
    (void)log->Close();
  }
  if (overran) {
    // The service's shutdown still runs: the process ends here, without
    // static destructors pulling its state away under it.
    std::cout << std::flush;
    std::cerr << std::flush;
    std::_Exit(code);
  }
  return code;
}

}  // namespace tavrel::app
