#include "runner/container_sessions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/thread.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "runner/capsule_env.h"
#include "runtime/engine_commands.h"
#include "runner/launch_inputs.h"
#include "runner/ports.h"
#include "runner/project_mirror.h"
#include "runner/runtime_installed.h"
#include "runner/session_proxy.h"
#include "runner/session_relay.h"
#include "runner/session_turn.h"
#include "runner/startup_diagnosis.h"
#include "session/capsule_http.h"
#include "session/project_path.h"

namespace tavrel::runner {
namespace {

constexpr mode_t kLogFolderMode = 0700;
// Starts of a gate whose ports another process took meanwhile.
constexpr int kGatePortTries = 3;
const std::vector<std::string> kManagedCapsuleEnvDefaults = {"SELKIES_VIDEO_ENCODER=vp8enc",
                                                             "SELKIES_FALLBACK_VIDEO_ENCODER=vp8enc"};

// Undo actions run in reverse order of registration unless dismissed.
class undoStack {
 public:
  ~undoStack() {
    if (dismissed_) return;
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void push(std::function<void()> f) { actions_.push_back(std::move(f)); }
  void dismiss() { dismissed_ = true; }

 private:
  std::vector<std::function<void()>> actions_;
  bool dismissed_ = false;
};

// Ends `cancel` once the engine client has exited: the app's startup
// cannot succeed any more, so its wait need not run out its limit.
class exitWatch {
 public:
  exitWatch(std::shared_ptr<Process> process, CancelFunc cancel) {
    std::tie(ctx_, stop_) = WithCancel(Background());
    thread_ = StartThread([this, process = std::move(process), cancel = std::move(cancel)] {
      if (process->Done(ctx_).has_value()) {
        exited_ = true;
        cancel();
      }
    });
  }
  ~exitWatch() {
    stop_();
    thread_.join();
  }
  bool exited() const { return exited_; }

 private:
  Context ctx_;
  CancelFunc stop_;
  std::atomic<bool> exited_{false};
  std::thread thread_;
};

std::string portText(int port) { return std::to_string(port); }

// Ends the app's engine client at once (its context's end kills it) and
// waits a moment for it to go: a launch that was cancelled, or whose gate
// failed, must not leave it creating and starting the container after the
// container's removal has run.
void stopClientNow(const sessionEngine& engine, const std::string& container, const std::shared_ptr<Process>& process,
                   const CancelFunc& cancelProcess) {
  constexpr auto kClientKillWait = std::chrono::seconds(5);
  // The client is never killed while it creates or starts the container:
  // the engine's monitor and runtime it has begun would outlive it, outside
  // every listing, holding the session's ports. It gets kEngineStepLimit
  // to have the container running (or to end by itself) first.
  {
    auto [settleCtx, settled] = WithTimeout(Background(), kEngineStepLimit);
    ScopedCancel release(settled);
    for (;;) {
      auto [pollCtx, polled] = WithTimeout(settleCtx, std::chrono::milliseconds(100));
      ScopedCancel releasePoll(polled);
      if (process->Done(pollCtx).has_value() || settleCtx.Done()) break;
      const CommandResult state = engine.run(settleCtx, containerStatusArgs(container));
      const std::string status = TrimSpace(state.Stdout);
      if (state.ExitCode == 0 && status != "created" && status != "configured" && status != "initialized") break;
    }
  }
  cancelProcess();
  auto [waitCtx, done] = WithTimeout(Background(), kClientKillWait);
  ScopedCancel release(done);
  if (!process->Done(waitCtx).has_value()) {
    Logf("session client still running {} after it was killed", FormatDuration(kClientKillWait));
  }
}

// The launch's error for an engine that is not ready.
Error notReadyError(const sessionEngine& engine, const RuntimeStatus& status) {
  Json diagnostics = Json::object();
  for (const auto& [k, v] : status.Diagnostics) diagnostics[k] = v;
  return session::NewRuntimeError(engine.notReadyMessage,
                                  status.UserMessage.empty() ? engine.notReadyMessage : status.UserMessage,
                                  {{"provider", engine.provider}, {"diagnostics", diagnostics}});
}

}  // namespace

// ---- The launch ----

Status prepareProjectMount(const std::string& projectDir) {
  return WalkTree(projectDir, [](const WalkEntry& e) -> Status {
    if (e.type == FileType::Directory || !session::IsEditorLockFile(e.name)) return OK();
    if (::unlink(e.path.c_str()) != 0 && errno != ENOENT) return Wrapf(ErrnoError(), "remove {}", e.path);
    return OK();
  });
}

std::string sessionLogPath(const std::string& projectDir, const std::string& sessionID,
                           std::string_view provider) {
  return path::Clean(JoinPath(JoinPath(JoinPath(projectDir, ".."), "logs"),
                              sessionID + "-" + std::string(provider) + ".log"));
}

std::vector<std::string> sessionLabels(const std::string& sessionID, const catalog::Capsule& capsule,
                                       bool managed) {
  std::vector<std::string> labels = {"tavrel.session=" + sessionID, "tavrel.capsule=" + capsule.ID};
  if (managed) labels.emplace_back("tavrel.runtime=managed");
  return labels;
}

void appendSessionRunArgs(std::vector<std::string>& args, const std::string& sessionID, int port,
                          const std::optional<sessionGate>& gate, const std::string& copyDir,
                          const catalog::Capsule& capsule, bool managed) {
  for (auto& a : appNetworkArgs(port, gate, capsule)) args.push_back(std::move(a));
  args.emplace_back("-v");
  args.push_back(copyDir + ":" + capsule.Contract.ProjectMount);
  for (auto& label : sessionLabels(sessionID, capsule, managed)) {
    args.emplace_back("--label");
    args.push_back(std::move(label));
  }
}

std::vector<std::string> managedRunArgs(const std::string& sessionID, int port,
                                        const std::optional<sessionGate>& gate, const std::string& copyDir,
                                        const catalog::Capsule& capsule) {
  std::vector<std::string> args = {"run",           "--rm", "--name", sessionID, "--platform",
                                   capsuleRunPlatform(capsule), "--http-proxy=false", "--pids-limit=0"};
  appendSessionRunArgs(args, sessionID, port, gate, copyDir, capsule, true);
  for (auto& e : capsuleEnvRunArgsWithDefaults(kManagedCapsuleEnvDefaults)) args.push_back(std::move(e));
  args.push_back(capsuleImageRef(capsule));
  return args;
}

Result<session::Handle> launchContainerSession(const Context& ctx, const sessionEngine& engine,
                                               const sessionBook& book, const RunOptions& options) {
  const catalog::Capsule& capsule = options.Capsule;
  // 1. The launch's own copy of the request.
  TAVREL_ASSIGN_OR_RETURN(session::Request request, session::Normalize(options.Request));
  // 2. Editor lock files left by an earlier session.
  TAVREL_TRY(prepareProjectMount(request.ProjectDir));
  // 3. Readiness.
  RuntimeStatus status = engine.ensureReady(ctx, capsule);
  if (!status.Ready) return notReadyError(engine, status);
  // The ready answer may be a kept one: a failure that the engine may have
  // caused asks it again, and an engine that is not ready any more is what
  // the launch reports.
  auto orNotReady = [&](Error cause) -> Error {
    if (!engine.forgetReady || ctx.Done()) return cause;
    engine.forgetReady();
    RuntimeStatus now = engine.ensureReady(ctx, capsule);
    return now.Ready ? cause : notReadyError(engine, now);
  };
  // What earlier stops of this provider could not remove goes first.
  if (Status st = removeLeftoverSessions(ctx, engine); !st) {
    Logf("{}: what earlier stops left is still there: {}", engine.provider, st.error().message());
  }
  // 4. Port and id.
  TAVREL_ASSIGN_OR_RETURN(int port, sessionPorts().reserve());
  const std::string sessionID = session::IDFor(capsule.ID, request.SessionToken);

  undoStack undo;
  // 6. The project mirror.
  const runtimeInstalledFilter filter = runtimeInstalledFilter::For(capsule.RuntimeInstalled);
  // Copies whose containers earlier stops left are still in use.
  std::set<std::string> live = runningSessionIDs(book.mu, book.sessions, book.stopping);
  live.merge(leftoverSessionIDs(engine.leftoverRecord));
  TAVREL_ASSIGN_OR_RETURN(std::shared_ptr<projectMirror> mirror,
                          startProjectMirror(request.ProjectDir, sessionID, live, filter));
  // What the launch may leave on the engine is recorded before the first
  // of it exists, and settled by its undo once the engine has answered its
  // removals: the app first, then its gate. A copy whose app may still run
  // stays (synced) until a later removal of the recorded app.
  const std::optional<std::string_view> gateProgram = sessionGateBinary(capsule);
  leftoverSession ahead{.container = sessionID, .gate = std::nullopt, .projectDir = request.ProjectDir};
  if (gateProgram) {
    const std::string gateName = sessionID + std::string(kSessionGateSuffix);
    ahead.gate = sessionGate{gateName, gateName};
  }
  auto appMayRun = std::make_shared<std::atomic<bool>>(false);
  auto gateMayExist = std::make_shared<std::atomic<bool>>(false);
  undo.push([mirror, appMayRun, sessionID] {
    if (!*appMayRun) {
      (void)closeProjectMirror(mirror.get());
      return;
    }
    (void)syncProjectMirror(mirror.get());
    Logf("session {}: its copy stays until its container is removed", sessionID);
  });
  recordRemovalAhead(engine, ahead);
  undo.push([&engine, ahead, appMayRun, gateMayExist] {
    leftoverSession left;
    if (*appMayRun) {
      left.container = ahead.container;
      left.projectDir = ahead.projectDir;
    }
    if (*gateMayExist) left.gate = ahead.gate;
    settleRemoval(engine, ahead, left);
  });

  // 7. The project upload address.
  TAVREL_ASSIGN_OR_RETURN(projectUploadRegistration upload,
                          book.uploads.registerSession(sessionID, request.ProjectDir, engine.hostAlias, filter));
  request.ProjectUploadURL = upload.url;
  undo.push([&book, token = upload.token] { book.uploads.unregister(token); });

  // 8. The log folder.
  const std::string logPath = sessionLogPath(request.ProjectDir, sessionID, engine.provider);
  TAVREL_TRY(MakeDirs(DirName(logPath), kLogFolderMode));

  // 9. The gate, its relays and its picture relay; created here, started
  // beside the app's container where the engine starts a joined
  // container's network owner for it (podman), else before it.
  std::optional<sessionGate> gate;
  std::optional<createdSessionGate> createdGate;
  std::optional<sessionRelayPlan> relayPlan;
  std::shared_ptr<sessionRelay> relay;
  if (gateProgram) {
    const std::string_view program = *gateProgram;
    if (engine.relays) {
      TAVREL_ASSIGN_OR_RETURN(relayPlan,
                              planSessionRelays(request.ProjectUploadURL, request.Model.BaseURL, engine.hostAlias));
    }
    TAVREL_ASSIGN_OR_RETURN(std::optional<sessionTURN> turn, planSessionTURN());
    auto createGate = [&] {
      return createSessionGate(ctx, engine.run, sessionID, port, capsule, program,
                               engine.gateLabels(sessionID, capsule), engine.gateExtraArgs, relayPlan, turn,
                               engine.dialect);
    };
    // From its creation on, the gate is removed on every way out of a
    // failed launch.
    *gateMayExist = true;
    undo.push([&engine, made = *ahead.gate, gateMayExist] {
      if (!*gateMayExist) return;
      auto [removalCtx, done] = WithTimeout(Background(), kStopRemovalLimit);
      ScopedCancel release(done);
      if (Status s = made.remove(removalCtx, engine.run); !s.ok()) {
        Logf("session {}: remove the gate of a failed launch: {}", made.container, s.error().message());
      } else {
        *gateMayExist = false;
      }
    });
    Result<createdSessionGate> tried = createGate();
    // Another Tavrel on the computer may take a port between its reservation
    // here and the gate's turn; the gate then takes others.
    for (int again = 1; !tried.ok() && tried.error().As<sessionPortTaken>() != nullptr && again < kGatePortTries;
         ++again) {
      Logf("session {}: {}; reserving others", sessionID, tried.error().message());
      TAVREL_ASSIGN_OR_RETURN(port, sessionPorts().reserve());
      TAVREL_ASSIGN_OR_RETURN(turn, planSessionTURN());
      tried = createGate();
    }
    if (!tried.ok()) {
      // What the creation made it removed again, unless it says otherwise.
      *gateMayExist = tried.error().As<sessionGateLeft>() != nullptr;
      if (tried.error().As<sessionPortTaken>() != nullptr) return tried.error();
      return orNotReady(tried.error());
    }
    createdGate = std::move(*tried);
    gate = createdGate->gate;
    // A cancel during the creation: the gate goes again (undo).
    if (ctx.Done()) return ctx.Err();
    if (turn) request.Model.TurnConfig = turn->iceConfig();
    if (!engine.startsGateBeside) {
      if (Status st = startCreatedSessionGate(ctx, engine.run, *createdGate); !st.ok()) {
        return orNotReady(st.error());
      }
      createdGate.reset();
      if (ctx.Done()) return ctx.Err();
    }
  }

  // 10-11. The app's container under its own engine client.
  const std::vector<std::string> args = engine.runArgs(sessionID, port, gate, mirror->Dir(), capsule);
  // Plain variables, not bindings: lambdas below capture them.
  Context processCtx;
  CancelFunc cancelProcess;
  std::tie(processCtx, cancelProcess) = WithCancel(Background());
  *appMayRun = true;
  Result<std::shared_ptr<Process>> started = engine.start(processCtx, args, logPath);
  if (!started.ok()) {
    cancelProcess();
    *appMayRun = false;  // no client, no container
    return orNotReady(started.error());
  }
  std::shared_ptr<Process> process = *started;
  // The app's removal; only the engine's confirmation lets its copy go.
  auto removeApp = [&engine, sessionID, appMayRun](const Context& c) {
    CommandResult removal = engine.run(c, removeContainerArgs(sessionID));
    if (removal.ExitCode == 0 || containerAlreadyGone(removal.Stdout, removal.Stderr, removal.ExitCode)) {
      *appMayRun = false;
    } else {
      Logf("session {}: remove the app of a failed launch: {}", sessionID, combinedOutput(removal));
    }
    return removal;
  };
  auto endClient = [&] {
    stopClientNow(engine, sessionID, process, cancelProcess);
    auto [removalCtx, done] = WithTimeout(WithoutCancel(ctx), kStopRemovalLimit);
    ScopedCancel release(done);
    (void)endSessionProcess(removalCtx, process, cancelProcess, kSessionProcessExitWait, removeApp);
  };
  if (createdGate) {
    // The gate's start beside the app's: a failure ends the app's client
    // and removes its container, which holds on to the gate, before the
    // gate goes.
    if (Status st = startCreatedSessionGate(ctx, engine.run, *createdGate); !st.ok()) {
      endClient();
      return orNotReady(st.error());
    }
    createdGate.reset();
    if (ctx.Done()) {
      endClient();
      return ctx.Err();
    }
  }
  if (relayPlan) {
    relay = startSessionRelay(sessionID, "127.0.0.1:" + portText(port), *relayPlan);
    undo.push([relay] { relay->close(); });
  }

  // 12. The direct handle.
  const std::string base = "http://127.0.0.1:" + portText(port);
  const session::Handle direct = session::BuildHandle(engine.provider, base, sessionID, logPath, capsule, request);
  const session::Client client{std::chrono::duration_cast<Duration>(kSessionRequestTimeout)};
  auto failedStart = [&](std::string_view stage, const Error& cause) {
    if (ctx.Done()) stopClientNow(engine, sessionID, process, cancelProcess);
    return orNotReady(
        finalizeFailedSession(engine.provider, stage, cause, direct.StartedAt, logPath, process, cancelProcess, removeApp));
  };

  // 13. Startup health; an app that has ended already ends the wait.
  {
    auto [healthCtx, healthCancel] = WithCancel(ctx);
    Status healthy;
    {
      exitWatch watch(process, healthCancel);
      healthy = session::WaitHTTPReady(healthCtx, client, base + capsule.Contract.StartupHealthRoute,
                                       kStartupHealthLimit);
    }
    healthCancel();
    if (!healthy.ok()) return failedStart(kStageStartupHealth, healthy.error());
  }

  // 14. The attach step.
  request = attachHealthInputs(ctx, gate, direct.AgentHealthURL, request);

  // 15-16. The prediction, in the background.
  Context predictionCtx;
  CancelFunc cancelPrediction;
  std::tie(predictionCtx, cancelPrediction) = WithCancel(processCtx);
  PredictionAnswer answered =
      postSessionPrediction(predictionCtx, base + capsule.Contract.PredictionRoute,
                            session::PredictionPayload(launchInputsFor(request, capsule)));

  // 17. The session proxy.
  Result<sessionAuthProxy> proxy =
      startSessionAuthProxy(base, request.SessionToken, !pageTakesRepeatConnects(capsule));
  if (!proxy.ok()) {
    cancelPrediction();
    return failedStart(kStageSessionProxy, proxy.error());
  }

  // 18-19. The session's handle, and the agent wait.
  session::Handle handle =
      session::BuildHandle(engine.provider, proxy->address, sessionID, logPath, capsule, request);
  Result<Json> ready = session::WaitAgentReady(ctx, client, direct.AgentHealthURL, kAgentReadyTime,
                                               kAgentReadyGrace, kAgentReadyCap,
                                               pageOpenNotice(options.OnPageOpen, handle));
  if (!ready.ok()) {
    proxy->shutdown();
    cancelPrediction();
    return failedStart(kStageAgentHealth, ready.error());
  }

  // 20. Ready: into the table.
  handle.Status = "ready";
  handle.SavesOnClose = request.PlatformRoutesGated && imageKeepsUnsavedEdits(capsule);
  handle.Notices = mirror->recoveryNotices();
  containerSession entry;
  entry.handle = handle;
  entry.process = process;
  entry.cancelFunc = [shutdown = proxy->shutdown, cancelPrediction] {
    shutdown();
    cancelPrediction();
  };
  entry.cancelProcess = cancelProcess;
  entry.mirror = mirror;
  entry.uploadToken = upload.token;
  if (gate) entry.gate = std::make_shared<sessionGate>(*gate);
  entry.relay = relay;
  entry.containerPort = capsule.Contract.ContainerPort;
  entry.predictionAnswered = answered;
  {
    std::lock_guard<std::mutex> lock(book.mu);
    book.sessions[handle.SessionID] = std::move(entry);
  }
  undo.dismiss();
  // In the table now: its stop records it afresh.
  settleRemoval(engine, ahead, leftoverSession{});
  return handle;
}

// ---- The stop ----

SavingStop stopContainerSession(const Context& ctx, const sessionEngine& engine, const sessionBook& book,
                                const std::string& sessionID, const std::string& reason) {
  TakenSession taken = takeSessionToStop(book.mu, book.sessions, book.stopping, sessionID);
  SavingStop out;
  if (!taken.found) return out;
  containerSession& s = taken.session;
  const std::string container = s.handle.ContainerID;
  // Recorded before anything of the stop runs, and settled only once the
  // engine has answered the removals: an end of the process at any moment
  // (a quit that ran out of time) leaves what is still there to a later run.
  leftoverSession ahead{.container = container, .gate = std::nullopt, .projectDir = s.handle.ProjectDir};
  if (s.gate) ahead.gate = *s.gate;
  recordRemovalAhead(engine, ahead);

  {
    // A stop with a deadline (the quit's) keeps the last part of its time
    // for the removals: the app's save never takes what they need.
    Context saveCtx = ctx;
    CancelFunc saveDone = [] {};
    if (std::optional<SteadyTime> deadline = ctx.Deadline()) {
      std::tie(saveCtx, saveDone) = WithDeadline(ctx, *deadline - kStopRemovalReserve);
    }
    ScopedCancel endSave(saveDone);
    if (s.handle.PlatformRoutesGated) {
      if (Status st = runWarnedStop(saveCtx, engine.run, s.containerPort, reason, s.handle, out.Result); !st.ok()) {
        Logf("session {}: {}", sessionID, st.error().message());
      }
    }
  }
  (void)syncProjectMirror(s.mirror.get());
  if (s.cancelFunc) s.cancelFunc();

  // The removals run on a context of their own: a caller whose time ran
  // out still removes what the session started, within the quit's budget.
  auto removalScope = stopRemovalContext(ctx);
  const Context& removalCtx = removalScope.first;  // a plain name, which lambdas can capture
  ScopedCancel endRemoval(removalScope.second);
  // Once the app's container is gone its gate goes too, while the app's
  // client is still given its time to exit (or right away, where no task
  // can be started for it).
  Status gateRemoved;
  std::thread gateRemoval;
  EndedSessionProcess ended = endSessionProcess(
      ctx, s.process, s.cancelProcess, kSessionProcessExitWait, [&](const Context&) {
        CommandResult removal = engine.run(removalCtx, removeContainerArgs(container));
        if (s.gate) {
          try {
            gateRemoval = StartThread([&] { gateRemoved = s.gate->remove(removalCtx, engine.run); });
          } catch (const std::system_error& e) {
            Logf("session {}: its gate goes before its client's wait: {}", sessionID, e.what());
            gateRemoved = s.gate->remove(removalCtx, engine.run);
          }
        }
        return removal;
      });
  if (gateRemoval.joinable()) gateRemoval.join();
  std::vector<Error> errs;
  leftoverSession left;
  const CommandResult& removal = ended.removal;
  if (removal.ExitCode != 0 && !containerAlreadyGone(removal.Stdout, removal.Stderr, removal.ExitCode)) {
    errs.push_back(Errorf("{}: {}", engine.removeFailure, combinedOutput(removal)));
    left.container = container;
    left.projectDir = s.handle.ProjectDir;
  }
  if (s.gate && !gateRemoved.ok()) {
    errs.push_back(gateRemoved.error());
    left.gate = *s.gate;
  }
  settleRemoval(engine, ahead, left);

  Status lastSync;
  if (left.container.empty()) {
    lastSync = closeProjectMirror(s.mirror.get());
  } else {
    // The container may still write to its copy: the copy stays (synced
    // once more) until the container is removed.
    lastSync = syncProjectMirror(s.mirror.get());
    s.mirror.reset();
    Logf("session {}: its copy stays until its container is removed", sessionID);
  }
  if (!lastSync.ok()) markNotSaved(out.Result, lastSync.error());
  book.uploads.unregister(s.uploadToken);
  if (s.relay) s.relay->close();
  taken.release();
  out.Err = Join(errs);
  return out;
}

std::string warnedStopScript(int64_t containerPort, std::string_view reason) {
  return fmt::format(R"PY(import json, sys, urllib.request, urllib.error
body = json.dumps({{"budgetSeconds": {budget}, "reason": {reason}}}).encode("utf-8")
request = urllib.request.Request("http://127.0.0.1:{port}/platform/session/stop", data=body,
                                 headers={{"Content-Type": "application/json"}}, method="POST")
try:
    with urllib.request.urlopen(request, timeout={limit}) as answer:
        sys.stdout.write(answer.read().decode("utf-8", "replace"))
except Exception as failure:
    sys.stdout.write(json.dumps({{"outcome": "error", "errors": [str(failure)]}}))
    sys.exit(1)
)PY",
                     fmt::arg("budget", kWarnedStopBudgetSeconds), fmt::arg("reason", Json(std::string(reason)).dump()),
                     fmt::arg("port", containerPort),
                     fmt::arg("limit", std::chrono::duration_cast<std::chrono::seconds>(kWarnedStopLimit).count()));
}

void stopAgentTurn(const Context& ctx, const std::string& baseURL) {
  HttpRequest req;
  req.method = "POST";
  req.url = session::TrimTrailingSlashes(baseURL) + "/agent/turn/stop";
  req.timeout = std::chrono::duration_cast<Duration>(kSessionRequestTimeout);
  req.max_body_bytes = 0;
  req.allow_truncated_body = true;
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) Logf("session gate: stop the agent turn: {}", res.error().message());
}

std::string sessionPhase(const Context& ctx, const std::string& agentHealthURL) {
  HttpRequest req;
  req.url = agentHealthURL;
  req.timeout = std::chrono::duration_cast<Duration>(kSessionRequestTimeout);
  req.max_body_bytes = kSessionPhaseBodyLimit;
  req.allow_truncated_body = true;
  Result<HttpResponse> res = HttpDo(ctx, req);
  if (!res.ok()) return "";
  Result<Json> j = ParseJson(res->body);
  if (!j.ok() || !j->is_object()) return "";
  const Json* phase = FindMember(*j, "sessionPhase");
  return phase != nullptr && phase->is_string() ? phase->get<std::string>() : "";
}

bool waitForSessionEnd(const Context& ctx, const std::string& agentHealthURL) {
  auto [waitCtx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Duration>(kSessionEndWait));
  ScopedCancel guard(cancel);
  for (;;) {
    if (sessionPhase(waitCtx, agentHealthURL) == "ended") return true;
    if (!RealClock().Sleep(waitCtx, std::chrono::seconds(1))) return false;
  }
}

bool keptWork(const WarnedStopResult& r) {
  if (!r.Saved || !r.Ended) return false;
  if (r.SessionSaved) return *r.SessionSaved;
  if (r.LiveDocument) {
    return r.LiveDocument->Status == "saved" ||
           (r.LiveDocument->Status == "skipped" && r.LiveDocument->Reason == "already-saved-by-completion");
  }
  return true;
}

Status runWarnedStop(const Context& ctx, const CommandFunc& run, int64_t containerPort,
                     const std::string& reason, const session::Handle& handle, WarnedStopResult& result) {
  stopAgentTurn(ctx, handle.BaseURL);
  auto [stopCtx, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Duration>(kWarnedStopLimit));
  ScopedCancel guard(cancel);
  const std::string sent = reason == "restart" ? "restart" : "close";
  CommandResult cmd = run(stopCtx, execPythonArgs(handle.ContainerID, warnedStopScript(containerPort, sent)));

  WarnedStopResult answer;
  Status decoded;
  Result<Json> j = ParseJson(TrimSpace(cmd.Stdout));
  if (!j.ok()) {
    decoded = j.error();
  } else {
    decoded = FromJson(*j, answer);
  }
  answer.Ended = false;
  answer.KeptWork = false;
  if (!decoded.ok()) {
    result = answer;
    return Errorf("read the warned stop's answer: {} ({})", decoded.error().message(), combinedOutput(cmd));
  }
  result = answer;
  if (cmd.ExitCode != 0) return Errorf("the warned stop failed: {}", combinedOutput(cmd));
  result.Ended = waitForSessionEnd(ctx, handle.AgentHealthURL);
  result.KeptWork = keptWork(result);
  return OK();
}

// ---- Files and logs ----

namespace {
session::Client clientFor(std::chrono::seconds limit) {
  return session::Client{std::chrono::duration_cast<Duration>(limit)};
}
}  // namespace

Result<std::vector<session::FileEntry>> sessionListFiles(const Context& ctx, const session::Handle& handle) {
  return session::FetchFiles(ctx, clientFor(kListFilesTimeout), handle.FilesURL, handle.SessionToken);
}

Result<session::FileTransfer> sessionUploadFile(const Context& ctx, const session::Handle& handle,
                                                const std::string& localPath, const std::string& folder,
                                                const std::string& choice) {
  return session::UploadFile(ctx, clientFor(kUploadFileTimeout), handle.FilesURL, handle.SessionToken, localPath,
                             folder, choice);
}

Result<session::FileTransfer> sessionDownloadFile(const Context& ctx, const session::Handle& handle,
                                                  const std::string& path, const std::string& target) {
  return session::DownloadFile(ctx, clientFor(kDownloadFileTimeout), handle.FilesURL, handle.SessionToken, path,
                               target);
}

Status sessionDeleteFile(const Context& ctx, const session::Handle& handle, const std::string& path) {
  return session::DeleteFile(ctx, clientFor(kDeleteFileTimeout), handle.FilesURL, handle.SessionToken, path);
}

Result<std::vector<LogLine>> sessionLogs(std::mutex& mu, const SessionTable& sessions,
                                         const std::string& sessionID) {
  std::string logPath;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return std::vector<LogLine>{};
    logPath = it->second.handle.LogPath;
  }
  if (logPath.empty()) return std::vector<LogLine>{};
  return sessionLogTail(logPath, kSessionLogLimit);
}

Result<std::vector<LogLine>> sessionLogTail(const std::string& logPath, int64_t limit) {
  TAVREL_ASSIGN_OR_RETURN(UniqueFd fd, OpenNoFollow(logPath, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Wrapf(ErrnoError(), "stat {}", logPath);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", logPath);
  const int64_t size = st.st_size;
  const int64_t from = size > limit ? size - limit : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wrapf(ErrnoError(), "read {}", logPath);
    if (n == 0) break;  // cut short while it was read
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  std::vector<LogLine> out;
  if (from > 0) {
    // Begins on a whole line where the part holds a line break.
    if (const size_t nl = text.find('\n'); nl != std::string::npos && nl + 1 < text.size()) text.erase(0, nl + 1);
    out.push_back(LogLine{Time::Now(), "note",
                          fmt::format("the log is cut: its first {} bytes are left out, its last {} follow",
                                      size - static_cast<int64_t>(text.size()), text.size())});
  }
  out.push_back(LogLine{Time::Now(), "file", std::move(text)});
  return out;
}

}  // namespace tavrel::runner
