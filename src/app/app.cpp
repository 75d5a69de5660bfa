#include "app/app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/bridge.h"
#include "app/single_instance.h"
#include "app/version.h"
#include "applog/applog.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/thread.h"
#include "crashreport/crashreport.h"
#include "headless/harness.h"
#include "runner/managed_runtime.h"
#include "runtime/managed_home.h"
#include "settings/release_config.h"
#include "settings/settings.h"
#include "systemproxy/systemproxy.h"

namespace tavrel::app {

// ---- Desktop opens ----

void DesktopOpens::add(std::string path) {
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    files_.push_back(std::move(path));
    tell = ready_ && events_ != nullptr;
  }
  // The caller (a second launch) never waits for the page.
  if (!tell) return;
  try {
    StartThread([events = events_] { events->Emit("tavrel:desktop-open", Json()); }).detach();
  } catch (const std::system_error& e) {
    Logf("desktop opens: the page takes the file on its next look, since the news could not start: {}", e.what());
  }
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

std::vector<std::string> DesktopOpens::take() {
  std::lock_guard lock(mu_);
  return std::exchange(files_, {});
}

void openFilesFromArgs(DesktopOpens& opens, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (path::IsAbs(arg) && IsRegularFile(arg)) opens.add(arg);
  }
}

// ---- Tabs ----

Status FromJson(const Json& j, OpenTab& out) {
  if (!j.is_object()) return Error("a tab is a JSON object");
  if (const Json* v = FindMember(j, "key")) TAVREL_TRY(DecodeValue(*v, out.Key, "tab key"));
  if (const Json* v = FindMember(j, "title")) TAVREL_TRY(DecodeValue(*v, out.Title, "tab title"));
  if (const Json* v = FindMember(j, "app")) TAVREL_TRY(DecodeValue(*v, out.App, "tab app"));
  if (const Json* v = FindMember(j, "current")) TAVREL_TRY(DecodeValue(*v, out.Current, "tab current"));
  return OK();
}

Json ToJson(const OpenTab& t) {
  Json j = Json::object();
  j["key"] = t.Key;
  j["title"] = t.Title;
  j["app"] = t.App;
  j["current"] = t.Current;
  return j;
}

std::string windowTitleFor(const std::vector<OpenTab>& tabs) {
  for (const OpenTab& t : tabs) {
    if (t.Current && t.App && !t.Title.empty()) return t.Title;
  }
  return std::string(kWindowTitle);
}

// ---- App ----

namespace {

// The service as the preview route's source.
class ServicePreviewSource final : public PreviewObjectSource {
 public:
  explicit ServicePreviewSource(std::shared_ptr<service::Service> svc) : svc_(std::move(svc)) {}
  Result<UniqueFd> OpenProjectPreviewObject(const std::string& projectID, const std::string& name) override {
    return svc_->OpenProjectPreviewObject(projectID, name);
  }
  Result<std::vector<session::PreviewObject>> ProjectPreviewObjects(const std::string& projectID) override {
    return svc_->ProjectPreviewObjects(projectID);
  }

 private:
  std::shared_ptr<service::Service> svc_;
};

}  // namespace

App::App(std::shared_ptr<service::Service> service, std::string dataDir, std::optional<std::string> previewToken)
    : service_(std::move(service)),
      dataDir_(std::move(dataDir)),
      previews_(std::make_shared<ServicePreviewSource>(service_), std::move(previewToken)),
      dialogs_(std::make_shared<platform::HeadlessDialogs>()),
      opener_(platform::NewSystemOpener()) {
  bindStateOperations(*this);
  bindProjectOperations(*this);
  bindSessionOperations(*this);
  bindSettingsOperations(*this);
  bindDesktopOperations(*this);
  const char* home = std::getenv("HOME");
  operations_.SetShownFolders(service_->projects().Root(), home != nullptr ? home : "");
}

// The service may outlive the App (background tasks hold it); the page's
// events go with the App.
App::~App() {
  service_->SetAppDownloadProgressListener({});
  service_->SetAIServiceNoticeListener({});
  service_->SetDesktopSaveListener({});
  service_->SetSessionPageOpenListener({});
  service_->SetSessionHealthListener({});
  joinWelcomeTask();
  std::thread warm;
  {
    std::lock_guard lock(mu_);
    warm = std::move(warmTask_);
  }
  if (warm.joinable()) {
    // Without a shutdown before: the warm-up is ended here.
    service_->stopWarmRuntime(true);
    warm.join();
  }
}

std::unique_ptr<App> NewApp() { return std::make_unique<App>(service::New()); }

std::shared_ptr<platform::Dialogs> App::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

void App::setDialogs(std::shared_ptr<platform::Dialogs> dialogs) {
  std::lock_guard lock(mu_);
  dialogs_ = std::move(dialogs);
}

std::shared_ptr<platform::Opener> App::opener() const {
  std::lock_guard lock(mu_);
  return opener_;
}

void App::setOpener(std::shared_ptr<platform::Opener> opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

void App::setWindow(WindowControls window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
}

void App::SetOpenTabs(std::vector<OpenTab> tabs) {
  const std::string title = windowTitleFor(tabs);
  {
    std::lock_guard lock(tabsMu_);
    tabs_ = std::move(tabs);
  }
  std::function<void(const std::string&)> setTitle;
  {
    std::lock_guard lock(mu_);
    if (!shellCtx_) return;
    setTitle = window_.setTitle;
  }
  if (setTitle) setTitle(title);
}

std::vector<OpenTab> App::openTabs() const {
  std::lock_guard lock(tabsMu_);
  return tabs_;
}

Status App::ReportWindowError(const std::string& kind, const std::string& message, const std::string& detail) const {
  // A key the app's frame missed is worth a line, not an error.
  if (kind == "keyboard") Logf("A key reached Tavrel's window instead of the app: {}", message);
  else Logf("Tavrel's window had a {} error: {}", kind, message);
  if (kind != "render") return OK();
  const settings::Settings saved = settings::Store(settings::DefaultPath()).Load();
  if (saved.WelcomeDone && saved.UsageReportsOff) return OK();
  const std::string text =
      fmt::format("Tavrel {} window {} error\n{}\n\n{}\n", ProductVersion(), kind, message, detail);
  if (auto kept = crashreport::Record(dataDir_, "window", text, Time::Now()); !kept) {
    return Wrap(kept.error(), "keep the window's crash report");
  }
  return OK();
}

void App::OpenURL(const std::string& address) const {
  if (Status st = opener()->OpenURL(address); !st) {
    Logf("Tavrel did not open an address in the browser: {}", st.error().message());
  }
}

void App::quit() const {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = window_.quit;
  }
  if (quit) quit();
}

Context App::context() const {
  std::lock_guard lock(mu_);
  return shellCtx_.value_or(Background());
}

std::string App::AppVersion() const { return ProductVersion(); }

void App::showWindow() const {
  std::function<void()> show;
  {
    std::lock_guard lock(mu_);
    show = window_.show;
  }
  if (show) show();
}

void App::maximiseWindow() const {
  std::function<void()> maximise;
  {
    std::lock_guard lock(mu_);
    maximise = window_.maximise;
  }
  if (maximise) maximise();
}

void App::startup(const Context& shellCtx) {
  {
    std::lock_guard lock(mu_);
    shellCtx_ = shellCtx;
  }
  desktop_.ready(shellCtx);
  // The service's news for the page.
  service_->SetAppDownloadProgressListener([events = events_](const service::AppDownloadProgress& p) {
    events->Emit("tavrel:app-download-progress", service::ToJson(p));
  });
  service_->SetAIServiceNoticeListener([events = events_](const service::AIServiceNotice& n) {
    events->Emit("tavrel:ai-service-notice", service::ToJson(n));
  });
  service_->SetDesktopSaveListener([events = events_](const service::DesktopSave& s) {
    events->Emit("tavrel:desktop-save", service::ToJson(s));
  });
  service_->SetSessionPageOpenListener([events = events_](const service::SessionPageOpen& n) {
    events->Emit("tavrel:session-page-open", service::ToJson(n));
  });
  service_->SetSessionHealthListener([events = events_](const service::SessionHealth& h) {
    events->Emit("tavrel:session-health", service::ToJson(h));
  });

  // The notes of the last update's install helper, then usage reports
  // (with crash delivery).
  service_->LogLastUpdateInstall();
  service_->StartUsageReports({tavrelDataDir(), ProductVersion(), tavrelProcessName()});

  // Background work, each on a task of its own: the welcome preparation
  // (waited for at quit), the runtime warm-up and the close of session
  // tools an earlier run left open.
  try {
    std::thread task = StartThread([svc = service_] { svc->PrepareWelcomeDialog(); });
    std::lock_guard lock(mu_);
    if (welcomeTask_.joinable()) {
      task.detach();  // a second start-up: the first task asks for both
    } else {
      welcomeTask_ = std::move(task);
    }
  } catch (const std::system_error& e) {
    Logf("welcome: the country question waits for the dialog, since it could not start: {}", e.what());
  }
  try {
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> endedFuture = ended->get_future().share();
    std::thread task = StartThread([svc = service_, ended] {
      svc->WarmRuntime();
      ended->set_value();
    });
    std::lock_guard lock(mu_);
    if (warmTask_.joinable()) {
      task.detach();  // a second start-up: the first warm-up is the one
    } else {
      warmTask_ = std::move(task);
      warmEnded_ = std::move(endedFuture);
    }
  } catch (const std::system_error& e) {
    Logf("runtime: not started as Tavrel opened: {}", e.what());
  }
  // Counted at once: a quit right after the start waits for it.
  service_->CloseLeftoverSessionTools();
}

void App::shutdown(const Context&, std::ostream& err) { shutdownWithin(kShutdownBudget, err); }

bool App::shutdownWithin(Duration budget, std::ostream& err) {
  auto [ctx, cancel] = WithTimeout(Background(), budget);
  ScopedCancel release(cancel);
  // The service's shutdown runs on a task of its own, so that a runner
  // that does not keep to the deadline cannot hold the process past it.
  auto outcome = std::make_shared<std::promise<Status>>();
  std::future<Status> done = outcome->get_future();
  std::thread task;
  try {
    task = StartThread([svc = service_, ctx = ctx, outcome] { outcome->set_value(svc->Shutdown(ctx)); });
  } catch (const std::system_error& e) {
    // Without a thread of its own the shutdown runs here: the sessions are
    // stopped all the same, only the budget's cut is left to the service.
    Logf("Tavrel's shutdown runs in place, since its task could not start: {}", e.what());
    outcome->set_value(service_->Shutdown(ctx));
  }
  Error failure;
  if (!task.joinable()) {
    if (Status st = done.get(); !st) failure = st.error();
  } else if (done.wait_for(budget + kShutdownReturnGrace) != std::future_status::ready) {
    // Left behind; it holds the service until the process ends.
    task.detach();
    overran_ = true;
    failure = ErrDeadlineExceeded();
  } else {
    task.join();
    if (Status st = done.get(); !st) failure = st.error();
  }
  // The warm-up was cancelled by the shutdown; it must end before the
  // program does.
  if (!overran_ && !joinWarmTask(ctx.Remaining().value_or(Duration::zero()))) {
    overran_ = true;
    if (!failure) failure = ErrDeadlineExceeded();
  }
  if (failure) {
    shutdownFailed_ = true;
    err << "Tavrel shutdown cleanup failed: " << failure.message() << "\n" << std::flush;
  }
  // Nothing of the welcome may still run once the program ends (after an
  // overrun the process ends at once instead).
  if (!overran_) {
    joinWelcomeTask();
    service_->waitForWelcomeQuestion(ctx);
  }
  return !overran_;
}

bool App::joinWarmTask(Duration within) {
  std::thread task;
  std::shared_future<void> ended;
  {
    std::lock_guard lock(mu_);
    task = std::move(warmTask_);
    ended = warmEnded_;
  }
  if (!task.joinable()) return true;
  if (ended.valid() && ended.wait_for(std::max(within, Duration::zero())) != std::future_status::ready) {
    task.detach();  // it holds the service until the process ends
    return false;
  }
  task.join();
  return true;
}

void App::joinWelcomeTask() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    task = std::move(welcomeTask_);
  }
  if (task.joinable()) task.join();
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
  // A Tavrel running on the same data folder has its apps in this runtime:
  // removing it would kill them unsaved under the open window.
  Result<UniqueFd> held = HoldInstanceLock(tavrelDataDir());
  if (!held) {
    err << "remove Tavrel's runtime: " << held.error().message() << "; quit it first\n" << std::flush;
    return {true, 1};
  }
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
  // The harness's service would settle the session records of a Tavrel
  // running on the same data folder, and its teardown remove that Tavrel's
  // machine: it runs only while it holds the folder, and otherwise reports
  // a failed run.
  std::optional<UniqueFd> held;
  headless::ModeOutcome run = headless::RunHeadlessIfRequested(
      args, ProductVersion(), out, std::cerr, [&held]() -> Status {
        TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, HoldInstanceLock(tavrelDataDir()));
        held = std::move(fd);
        return OK();
      });
  return {run.handled, run.exitCode};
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
std::once_flag stopPipeMade;

void onStopSignal(int) { requestStop(); }

}  // namespace

void requestStop() {
  const char byte = 's';
  const int saved = errno;
  if (stopPipe[1] >= 0) (void)!::write(stopPipe[1], &byte, 1);
  errno = saved;
}

StopSignals::StopSignals() {
  std::call_once(stopPipeMade, [] { (void)::pipe2(stopPipe, O_CLOEXEC); });
  if (stopPipe[0] < 0) {
    caught_ = Error("make the stop pipe: the system refused a pipe");
    return;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigemptyset(&action.sa_mask);
  restoreInt_ = ::sigaction(SIGINT, &action, &oldInt_) == 0;
  restoreTerm_ = restoreInt_ && ::sigaction(SIGTERM, &action, &oldTerm_) == 0;
  if (!restoreTerm_) caught_ = Wrap(ErrnoError(), "handle the stop signals");
}

StopSignals::~StopSignals() {
  if (restoreInt_) ::sigaction(SIGINT, &oldInt_, nullptr);
  if (restoreTerm_) ::sigaction(SIGTERM, &oldTerm_, nullptr);
}

Status StopSignals::Wait() {
  if (!caught_) return caught_;
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  return OK();
}

Status runWithoutWindow(App& app) {
  StopSignals signals;
  auto [shellCtx, cancelShell] = WithCancel(Background());
  app.startup(shellCtx);
  Logf("Tavrel {} runs without a window; SIGINT or SIGTERM stops it", app.AppVersion());
  Status waited = signals.Wait();
  Logf("Tavrel is stopping");
  cancelShell();
  app.shutdown(shellCtx, std::cerr);
  return waited;
}

ShellRunner chooseShell(const std::vector<std::string>& args) {
  const char* bridge = ::getenv("TAVREL_UI_BRIDGE");
  const bool wantBridge =
      (bridge != nullptr && *bridge != '\0') || std::find(args.begin(), args.end(), "--browser") != args.end();
  return wantBridge ? ShellRunner(runWithBrowserBridge) : ShellRunner(runWithoutWindow);
}

// ---- main ----

namespace {

std::string workingFolder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// The lock comes before the service: a second launch must not build one,
// since building it settles the first instance's session records.
int runFirstInstance(const std::string& dataDir, const std::vector<std::string>& args, const ShellRunner& shell,
                     bool& overran) {
  auto instance = ClaimInstance(dataDir, args, workingFolder());
  if (!instance) {
    std::cerr << "Error: " << instance.error().message() << "\n" << std::flush;
    return 1;
  }
  if (!*instance) {
    Logf("Tavrel is already running; this launch's files went to it");
    return 0;
  }
  std::unique_ptr<App> app = NewApp();
  openFilesFromArgs(app->desktop(), args);
  (*instance)->Serve([&app](const std::vector<std::string>& secondArgs, const std::string& workDir) {
    Logf("Tavrel's second launch handed over {} arguments", secondArgs.size());
    app->onSecondInstanceLaunch(secondArgs, workDir, [&app] { app->showWindow(); });
  });
  int code = 0;
  if (Status st = shell(*app); !st) {
    std::cerr << "Error: " << st.error().message() << "\n" << std::flush;
    code = 1;
  }
  // No second launch reaches the App once it starts to go.
  instance->reset();
  Logf("Tavrel has shut down");
  overran = app->shutdownOverran();
  // A shutdown that did not finish its work is no success.
  if (app->shutdownFailed() && code == 0) code = 1;
  // What was left running (the shutdown's task, calls of the page) uses the
  // App and its service until the process ends, which Main ends at once.
  if (overran) (void)app.release();
  return code;
}

}  // namespace

int Main(const std::vector<std::string>& args, const ShellRunner& shell) {
  if (ModeOutcome removal = runRemoveRuntimeIfRequested(args, std::cerr); removal.handled) {
    return removal.exitCode;
  }

  const std::string dataDir = tavrelDataDir();
  LogWriter before = SetLogWriter({});
  SetLogWriter(before);
  std::shared_ptr<applog::File> log = prepareProcess(dataDir);

  // Held to the process's end, past a shutdown that overran: the runtime's
  // removal, run beside another data folder, waits for no open app of ours.
  Result<UniqueFd> runtimeLock = runtime::HoldRuntimeRoot(runtime::defaultManagedRuntimeRoot(), false);
  if (!runtimeLock) Logf("Tavrel runs without holding its runtime's folder: {}", runtimeLock.error().message());

  int code = 0;
  bool overran = false;
  if (ModeOutcome headless = runHeadlessIfRequested(args, std::cout); headless.handled) {
    code = headless.exitCode;
  } else {
    code = runFirstInstance(dataDir, args, shell ? shell : chooseShell(args), overran);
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
