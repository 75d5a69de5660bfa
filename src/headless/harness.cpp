// The harness's flag handling, order of steps, result document, finish and
// teardown, the remote catalog check and the pull-only step.
#include "headless/harness.h"

#include "runtime/host_prerequisites.h"

#include <functional>

#include "base/json_omit.h"
#include "base/log.h"
#include "base/text.h"
#include "runner/managed_runtime.h"
#include "runtime/managed_home.h"
#include "session/capsule_http.h"

namespace tavrel::headless {

using namespace std::chrono_literals;

namespace {

// Reads the steady clock, so a change of the wall clock during a run does not distort the
// durations.
double secondsSince(SteadyTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Null, "", 0, {} and [] count as empty. A boolean does not, so a false is kept.
bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
         (v.is_number() && v == 0) || ((v.is_object() || v.is_array()) && v.empty());
}

struct LaunchAttempt {
  int64_t attempt = 0;
  double durationSeconds = 0;
  std::string appKind;
  bool editable = false;
  bool processRunning = false;
  int64_t filesCount = 0;
  std::string error;
};

// The flags and the file count are set directly, so an attempt that failed early still shows false
// and 0.
Json ToJson(const LaunchAttempt& a) {
  Json j = {{"attempt", a.attempt}, {"durationSeconds", a.durationSeconds}};
  PutText(j, "appKind", a.appKind);
  j["editable"] = a.editable;
  j["processRunning"] = a.processRunning;
  j["filesCount"] = a.filesCount;
  PutText(j, "error", a.error);
  return j;
}

std::string describe(const LaunchAttempt& a) {
  return describeRecord("headlessLaunchAttempt", {{"Attempt", a.attempt},
                                                  {"DurationSeconds", a.durationSeconds},
                                                  {"AppKind", a.appKind},
                                                  {"Editable", a.editable},
                                                  {"ProcessRunning", a.processRunning},
                                                  {"FilesCount", a.filesCount},
                                                  {"Error", a.error}});
}

// Goes through service::ToJson so that the error text lists the same fields as the result
// document.
std::string describe(const service::CatalogSourceStatus& s) {
  std::vector<std::pair<std::string, Json>> fields;
  const Json j = service::ToJson(s);
  for (auto it = j.begin(); it != j.end(); ++it) fields.emplace_back(it.key(), it.value());
  return describeRecord("CatalogSourceStatus", fields);
}

// The result document in its field order; maps are sorted when written.
struct Result_ {
  // Starts false and is set to true just before a successful finish, so a path that forgets to do
  // so reports a failure.
  bool ok = false;
  std::string error, userMessage;
  Json details = Json::object();
  std::string capsuleImage, capsuleDigest, capsuleImageRef;
  service::CatalogSourceStatus catalogStatus;
  std::string projectId, sessionId, sessionLogPath, workspaceUrl;
  Json workspaceContext = Json::object();
  int64_t filesCount = 0;
  RTCSummary rtcConfig;
  // These stay null until their step runs, and document() leaves a null out, so a missing key
  // means the step was not reached or not asked for.
  Json streamSmoke, handoffSmoke, agentTurnSmoke, captureSmoke;
  // The landed count and the seconds waited. Being optional, it tells "not asked for" from a wait
  // that ended with 0 landed, which is still written out.
  std::optional<std::pair<uint64_t, double>> projectUploadSmoke;
  Json captureDiagnosticSmoke, supportSmoke, importSmoke, remoteAccessSmoke, pullSmoke, setupSmoke, hostPrerequisite;
  int64_t launchRepetitions = 0;
  std::vector<LaunchAttempt> launchAttempts;
  std::string runtimeRoot;
  Json stepSeconds = Json::object();
  double durationSeconds = 0;

  Json document() const {
    Json j = Json::object();
    // Drops empty values, so a filesCount of 0 gives no key at all. Keys that must appear even
    // when false or zero, such as ok and durationSeconds, are assigned to j directly.
    auto put = [&j](const char* key, const Json& v) {
      if (!emptyValue(v)) j[key] = v.is_object() ? SortedKeys(v) : v;
    };
    j["ok"] = ok;
    put("error", error);
    put("userMessage", userMessage);
    put("details", details);
    put("capsuleImage", capsuleImage);
    put("capsuleDigest", capsuleDigest);
    put("capsuleImageRef", capsuleImageRef);
    j["catalogStatus"] = service::ToJson(catalogStatus);
    put("projectId", projectId);
    put("sessionId", sessionId);
    put("sessionLogPath", sessionLogPath);
    put("workspaceUrl", workspaceUrl);
    put("workspaceContext", workspaceContext);
    put("filesCount", filesCount);
    j["rtcConfig"] = ToJson(rtcConfig);
    put("streamSmoke", streamSmoke);
    put("handoffSmoke", handoffSmoke);
    put("agentTurnSmoke", agentTurnSmoke);
    put("captureSmoke", captureSmoke);
    if (projectUploadSmoke) {
      j["projectUploadSmoke"] = {{"landed", projectUploadSmoke->first}, {"waitSeconds", projectUploadSmoke->second}};
    }
    put("captureDiagnosticSmoke", captureDiagnosticSmoke);
    put("supportSmoke", supportSmoke);
    put("importSmoke", importSmoke);
    put("remoteAccessSmoke", remoteAccessSmoke);
    put("pullSmoke", pullSmoke);
    put("setupSmoke", setupSmoke);
    put("hostPrerequisite", hostPrerequisite);
    put("launchRepetitions", launchRepetitions);
    if (!launchAttempts.empty()) {
      Json list = Json::array();
      for (const LaunchAttempt& a : launchAttempts) list.push_back(ToJson(a));
      j["launchAttempts"] = list;
    }
    put("runtimeRoot", runtimeRoot);
    put("stepSeconds", stepSeconds);
    j["durationSeconds"] = durationSeconds;
    return j;
  }
};

// One run: its options, service, result and the teardown mark.
class Run {
 public:
  // The clock starts here, so the reported duration includes the time spent getting the data
  // folder hold.
  Run(std::ostream& out, Options o, DataFolderHold hold)
      : out_(out), o_(std::move(o)), hold_(std::move(hold)), start_(std::chrono::steady_clock::now()) {}

  Status execute();
  // Waits for what the service finishes in the background after its stops
  // (the session-tools lease closes), so that none outlives the process.
  void settle() {
    // There is no service when the data folder hold was refused, because execute returns before
    // creating it.
    if (!svc_) return;
    // Uses a context of its own, since the run's context has already been released when this is
    // called.
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    ScopedCancel release(cancel);
    svc_->waitForSessionToolsCloses(ctx);
  }

 private:
  bool fullRun() const { return !o_.CatalogOnly && !o_.PullOnly && !o_.SetupOnly; }
  bool managed() const { return o_.Provider == runtime::kManagedProvider; }

  // Runs `fn` and notes its duration under `name` in the result.
  template <typename F>
  auto timed(const char* name, F&& fn) {
    // Times are added up per name, because some steps repeat: three launches of 20 seconds each
    // show as 60 under "launch". Failed steps are timed too, as fn reports failure through its
    // return value.
    const SteadyTime begin = std::chrono::steady_clock::now();
    auto out = fn();
    const double took = secondsSince(begin);
    r_.stepSeconds[name] = r_.stepSeconds.contains(name) ? r_.stepSeconds[name].get<double>() + took : took;
    return out;
  }

  Status teardown();
  Status finish(const Error& err);
  Status stopLatest();
  // Stops the session before finish can tear the runtime down under it. The result of the stop is
  // dropped so that the first error is the one reported.
  Status failStopping(const Error& err) {
    (void)stopLatest();
    return finish(err);
  }
  // On failure both of these have already called finish. The caller must return their status as it
  // is, or the result document would be written twice.
  Status launchAttempts();
  Status sessionChecks(const std::vector<session::FileEntry>& files);

  std::ostream& out_;
  Options o_;
  DataFolderHold hold_;
  SteadyTime start_;
  Context ctx_;
  std::shared_ptr<service::Service> svc_;
  Result_ r_;
  // Set by the first teardown attempt, or up front when the runtime is not this run's to remove.
  bool teardownDone_ = false;
  // The session now running, if there is one. It is set right after a launch and cleared after a
  // successful stop, so failure paths know whether there is something to stop.
  std::optional<session::Handle> latest_;
  std::vector<session::FileEntry> latestFiles_;
};

// The mark is set before the work, so teardown is tried once at most. When execute passes a
// teardown error to finish, the second call made there returns OK at once instead of repeating the
// failure.
Status Run::teardown() {
  if (teardownDone_ || o_.KeepRuntime) return OK();
  teardownDone_ = true;
  // Only the managed runtime has a machine of Tavrel's own to remove.
  if (!managed()) return OK();
  // Starts from Background, because the run's own context may have expired, and a timed-out run
  // still has to clean up.
  auto [ctx, cancel] = WithTimeout(Background(), 5min);
  ScopedCancel release(cancel);
  auto runner = runner::NewManagedRuntimeRunnerWithConfig("", {}, "", std::nullopt);
  const Context deadline = ctx;
  return timed("teardown", [&] { return runner->TeardownRuntime(deadline); });
}

// Writes the result document and returns the status of the run. An empty Error means success, in
// which case the caller has already set ok and done any teardown. On an error the teardown runs
// first, so its time is part of the step times and the total.
Status Run::finish(const Error& err) {
  Error result = err;
  if (err) {
    Status cleanup = teardown();
    r_.ok = false;
    r_.error = err.message();
    // A RuntimeError also carries a message for the user and details, which are copied so that the
    // document holds more than the plain error text.
    if (const auto* re = err.As<session::RuntimeError>()) {
      r_.userMessage = re->UserMessage;
      for (const auto& [k, v] : re->Details) r_.details[k] = v;
    }
    // A failed cleanup is noted beside the original error and does not replace it.
    if (!cleanup) r_.details["cleanupError"] = cleanup.error().message();
  }
  r_.durationSeconds = secondsSince(start_);
  Json doc = r_.document();
  std::string text;
  try {
    text = DumpJson(doc, 2);
  } catch (const std::exception& e) {
    // When encoding throws, nothing has been written to out_ yet, so no half document appears.
    return Error(std::string("encode the smoke result: ") + e.what());
  }
  out_ << text << "\n" << std::flush;
  if (result) return result;
  return OK();
}

// Uses Background so that the session can still be stopped after the run has timed out. With no
// session it does nothing and returns OK.
Status Run::stopLatest() {
  if (!latest_) return OK();
  return svc_->StopSession(Background(), latest_->SessionID);
}

// Runs the steps in order, and each return path passes through finish once, directly or inside
// launchAttempts, sessionChecks or failStopping. The catalog-only, setup-only and pull-only modes
// leave early; what follows them is the full run with a live session.
Status Run::execute() {
  auto [ctx, cancel] = WithTimeout(Background(), o_.Timeout);
  ScopedCancel release(cancel);
  ctx_ = ctx;

  // The hold is optional. It is asked for before the service is created, so a refused run starts
  // nothing.
  if (hold_) {
    if (Status held = hold_(); !held) {
      // The folder and its runtime are another Tavrel's: nothing of theirs
      // is torn down.
      teardownDone_ = true;
      return finish(held.error());
    }
  }
  svc_ = service::New();
  r_.runtimeRoot = runtime::DefaultManagedRuntimeHome().Root;
  // Catalog-only skips this, as its status comes from the remote activation below.
  if (!o_.CatalogOnly) r_.catalogStatus = svc_->AppState(ctx_).CatalogStatus;
  if (fullRun()) r_.launchRepetitions = o_.LaunchRepetitions;
  // A capsule that is not found is no error yet: the image fields stay empty, and the remote
  // catalog may fill them later.
  if (auto c = svc_->Catalog().Require(o_.Capsule)) {
    r_.capsuleImage = c->Image;
    r_.capsuleDigest = c->Digest;
    r_.capsuleImageRef = headlessCapsuleImageRef(c->Image, c->Digest);
  }

  bool signedIn = false;
  // A scope guard: std::shared_ptr calls its deleter even for a null pointer, so this runs on each
  // return from here on. It reads signedIn by reference, which is why that variable must be
  // declared first. Background lets it work after a timeout.
  std::shared_ptr<void> clearAccess(nullptr, [&](void*) {
    if (signedIn) (void)svc_->ClearTavrelRemoteAccess(Background());
  });
  if (o_.RemoteAccessSmoke) {
    Json evidence = Json::object();
    Status st = timed("remoteAccess", [&] { return prepareHeadlessTavrelRemoteAccess(ctx_, *svc_, o_.Version, evidence); });
    // Stored before the status is checked, so a failed step still reports how far it got. The
    // later steps do the same.
    r_.remoteAccessSmoke = evidence;
    if (!st) return finish(st.error());
    signedIn = true;
    service::CatalogSourceStatus status;
    auto activated = timed("remoteCatalog", [&] { return activateHeadlessRemoteCatalog(ctx_, *svc_, o_.Capsule, &status); });
    if (!activated) return finish(activated.error());
    // The activated remote catalog replaces the local status, image and digest, so a pull-only run
    // compares against the remote digest.
    r_.catalogStatus = activated->first;
    const catalog::Capsule& c = activated->second;
    r_.capsuleImage = c.Image;
    r_.capsuleDigest = c.Digest;
    r_.capsuleImageRef = headlessCapsuleImageRef(c.Image, c.Digest);
    r_.remoteAccessSmoke["catalogReady"] = true;
    r_.remoteAccessSmoke["catalogId"] = status.CatalogID;
    r_.remoteAccessSmoke["catalogDigest"] = status.ContentDigest;
    r_.remoteAccessSmoke["catalogKeyId"] = status.KeyID;
    r_.remoteAccessSmoke["catalogCapsuleId"] = c.ID;
    r_.remoteAccessSmoke["catalogCapsuleDigest"] = c.Digest;
  }
  // Succeeds without a teardown, as no runtime has been set up at this point.
  if (o_.CatalogOnly) {
    r_.ok = true;
    return finish(Error());
  }

  // Placed ahead of the setup-only, pull-only and launch paths, so the choice is made before any
  // of them needs the runtime. The record is stored before the error check, so a required
  // prerequisite is named in the document.
  if (o_.DeclineOptionalPrerequisite) {
    auto runner = runner::NewManagedRuntimeRunnerWithConfig("", {}, "", std::nullopt);
    auto declined = runner->DeclineOptionalHostPrerequisite(ctx_);
    r_.hostPrerequisite = hostPrerequisiteRecord(declined);
    if (!declined) return finish(declined.error());
  }

  if (o_.SetupOnly) {
    auto setup = timed("setup", [&] { return svc_->SetupRuntime(ctx_, o_.Capsule, o_.Provider); });
    if (!setup) return finish(Wrap(setup.error(), "set up managed runtime"));
    r_.setupSmoke = {{"ok", setup->Success}, {"setupState", setup->State}};
    // Setup can fail in two ways: the call returns an error, or it returns a result whose Success
    // is false. Both must end the run.
    if (!setup->Success) return finish(Error("managed runtime setup failed: " + TrimSpace(setup->Message)));
    // On success finish does not tear down, so it is done here, and a failed teardown fails the
    // run.
    if (Status st = teardown(); !st) return finish(st.error());
    r_.ok = true;
    return finish(Error());
  }

  if (o_.PullOnly) {
    Json evidence = Json::object();
    Status st = timed("pull", [&] { return runHeadlessPullSmoke(ctx_, *svc_, o_, r_.capsuleDigest, evidence); });
    r_.pullSmoke = evidence;
    if (!st) return finish(st.error());
    if (Status down = teardown(); !down) return finish(down.error());
    r_.ok = true;
    return finish(Error());
  }

  auto created = timed("createProject", [&] {
    return svc_->CreateProject(ctx_, {.Name = "Managed smoke", .Origin = "tavrel", .CapsuleID = o_.Capsule});
  });
  if (!created) return finish(created.error());
  r_.projectId = created->ID;

  if (Status st = launchAttempts(); !st) return st;

  // latest_ is set here because RunHeadlessManagedSmoke allows no fewer than one repetition, and
  // the last launched session is left running.
  auto rtc = timed("turn", [&] { return fetchRTCConfig(ctx_, latest_->BaseURL); });
  if (!rtc) return failStopping(rtc.error());
  r_.rtcConfig = *rtc;
  if (o_.RequireTurnRelay && !(rtc->HasTurnRelay && rtc->HasCredential)) {
    return failStopping(Error("workspace /turn did not expose credentialed TURN relay config: " + describe(*rtc)));
  }

  if (Status st = sessionChecks(latestFiles_); !st) return st;

  // A copy, because latest_ is cleared below while the upload and import checks still need the
  // session id and the log path.
  const session::Handle handle = *latest_;
  // A failure goes to finish, not failStopping, since the stop itself is what failed.
  if (Status st = timed("stop", [&] { return svc_->StopSession(Background(), handle.SessionID); }); !st) {
    return finish(st.error());
  }
  latest_.reset();

  if (o_.ProjectUploadSmoke) {
    // Checked only after the stop, because the upload is expected once the session ends. The pair
    // is stored first, so the failing document shows landed as 0.
    r_.projectUploadSmoke = waitForProjectUpload(ctx_, handle.SessionID, 30s, 1s);
    if (r_.projectUploadSmoke->first == 0) {
      return finish(Error("the session ended without its project upload reaching its project folder; the session log " +
                          handle.LogPath + " says why"));
    }
  }

  Json imported = Json::object();
  Status importSt = timed("importSmoke", [&] { return runHeadlessSessionImportSmoke(ctx_, *svc_, o_, handle, imported); });
  r_.importSmoke = imported;
  if (!importSt) return finish(importSt.error());

  if (Status st = teardown(); !st) return finish(st.error());
  r_.ok = true;
  return finish(Error());
}

// Launches one session at a time. With three repetitions, the old session is stopped before
// attempts 2 and 3, and the third stays running for the session checks.
Status Run::launchAttempts() {
  const int64_t n = o_.LaunchRepetitions;
  for (int64_t i = 1; i <= n; ++i) {
    if (latest_) {
      if (Status st = svc_->StopSession(ctx_, latest_->SessionID); !st) {
        return finish(Wrapf(st.error(), "stop workspace before launch attempt {}", i));
      }
      latest_.reset();
    }
    // Taken after the previous session was stopped, so that stop does not count toward this
    // attempt.
    const SteadyTime begin = std::chrono::steady_clock::now();
    LaunchAttempt a;
    a.attempt = i;
    // Closes the record of the attempt, and must run once per attempt. It stores a copy, so all
    // fields have to be filled in before the call.
    auto judged = [&](const Error& err) {
      a.durationSeconds = secondsSince(begin);
      if (err) a.error = err.message();
      r_.launchAttempts.push_back(a);
    };

    service::StartSessionRequest req;
    req.ProjectID = r_.projectId;
    req.CapsuleID = o_.Capsule;
    req.Provider = o_.Provider;
    req.Model = smokeModelChoice(o_);
    auto started = timed("launch", [&] { return svc_->StartSession(ctx_, req); });
    if (!started) {
      judged(started.error());
      // No session exists yet, so there is nothing to stop and finish is enough.
      return finish(Wrapf(started.error(), "launch workspace attempt {} of {}", i, n));
    }
    // Kept at once, so that each failure from here on can stop the session.
    latest_ = *started;
    r_.sessionId = started->SessionID;
    r_.sessionLogPath = started->LogPath;
    r_.workspaceUrl = sanitizeWorkspaceEvidenceURL(started->WorkspaceURL);

    if (Status st = recordHeadlessLaunchEvent(
            ctx_, *svc_, "ready", fmt::format("Headless managed smoke launched workspace attempt {} of {}.", i, n),
            std::map<std::string, std::string>{{"attempt", std::to_string(i)}, {"repetitions", std::to_string(n)}},
            *started);
        !st) {
      judged(st.error());
      return failStopping(st.error());
    }

    auto context = timed("workspaceContext", [&] {
      return session::FetchContext(ctx_, session::Client{}, started->BaseURL, started->SessionToken);
    });
    if (!context) {
      judged(context.error());
      return failStopping(Wrapf(context.error(), "read workspace context for launch attempt {} of {}", i, n));
    }
    const Json& c = *context;
    if (const Json* kind = FindMember(c, "app_kind"); kind != nullptr && kind->is_string()) {
      a.appKind = kind->get<std::string>();
    }
    const Json* editable = FindMember(c, "editable");
    // A missing member, or one that is not the boolean true, counts as false.
    a.editable = editable != nullptr && *editable == true;
    const Json* running = FindMember(c, "process_running");
    a.processRunning = running != nullptr && *running == true;

    auto files = timed("listFiles", [&] { return sessionFiles(ctx_, *svc_, *started); });
    if (!files) {
      judged(files.error());
      return failStopping(Wrapf(files.error(), "list workspace files for launch attempt {} of {}", i, n));
    }
    a.filesCount = static_cast<int64_t>(files->size());
    r_.workspaceContext = c;
    r_.filesCount = a.filesCount;
    latestFiles_ = *files;
    // Only an explicit false fails the attempt. When the app does not report the member,
    // processRunning is recorded as false but the attempt passes.
    if (running != nullptr && *running == false) {
      // Fills the record by hand instead of calling judged, so the document keeps this short text
      // while the returned error embeds the whole record through describe.
      a.error = "workspace did not reach ready state";
      a.durationSeconds = secondsSince(begin);
      r_.launchAttempts.push_back(a);
      return failStopping(
          Error(fmt::format("launch attempt {} of {}: the app reports it is not running: {}", i, n, describe(a))));
    }
    judged(Error());
  }
  return OK();
}

Status Run::sessionChecks(const std::vector<session::FileEntry>& files) {
  const session::Handle h = *latest_;
  // Kept outside the table below because a success must also be recorded as a launch event, with
  // diagnostics drawn from the evidence.
  if (!o_.StreamSmokeScript.empty()) {
    Json evidence = Json::object();
    Status st = timed("streamSmoke", [&] { return runWorkspaceStreamSmoke(ctx_, h, o_, evidence); });
    r_.streamSmoke = evidence;
    if (!st) return failStopping(st.error());
    if (Status ev = recordHeadlessLaunchEvent(ctx_, *svc_, "ready", "Headless stream smoke verified workspace playback.",
                                              streamSmokeLaunchDiagnostics(evidence), h);
        !ev) {
      return failStopping(ev.error());
    }
  }
  // One optional check. The name is also the key for its step time, and into points at the result
  // field that takes its evidence.
  struct Check {
    bool wanted;
    const char* name;
    Json* into;
    std::function<Status(Json&)> run;
  };
  const bool expectCaptures = o_.CaptureDiagnosticSmoke || o_.CaptureSmoke;
  // Order matters: the support check comes last, after the checks that request captures, and is
  // told through expectCaptures whether there should be some. It has no flag and is always wanted.
  const std::vector<Check> checks = {
      {o_.AgentTurnSmoke, "agentTurnSmoke", &r_.agentTurnSmoke,
       [&](Json& e) { return runHeadlessAgentTurnSmoke(ctx_, *svc_, h, e); }},
      {o_.CaptureDiagnosticSmoke, "captureDiagnosticSmoke", &r_.captureDiagnosticSmoke,
       [&](Json& e) { return runHeadlessCaptureDiagnosticSmoke(ctx_, *svc_, h, e); }},
      {o_.HandoffSmoke, "handoffSmoke", &r_.handoffSmoke,
       [&](Json& e) { return runHeadlessHandoffSmoke(ctx_, *svc_, files, o_, h, e); }},
      {o_.CaptureSmoke, "captureSmoke", &r_.captureSmoke,
       [&](Json& e) { return runHeadlessCaptureSmoke(ctx_, *svc_, h, e); }},
      {true, "supportSmoke", &r_.supportSmoke,
       [&](Json& e) { return runHeadlessSupportBundleSmoke(ctx_, *svc_, expectCaptures, h, e); }},
  };
  for (const Check& c : checks) {
    if (!c.wanted) continue;
    // Fresh for each check, so no evidence carries over. It is stored even on failure, and the
    // first failure ends the loop.
    Json evidence;
    Status st = timed(c.name, [&] { return c.run(evidence); });
    *c.into = evidence;
    if (!st) return failStopping(st.error());
  }
  return OK();
}

}  // namespace

// Values are dumped as JSON, so strings appear in quotes: fields A = 1 and B = "x" under the name
// N give N{A:1, B:"x"}.
std::string describeRecord(std::string_view name, const std::vector<std::pair<std::string, Json>>& fields) {
  std::string out = std::string(name) + "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first + ":" + fields[i].second.dump();
  }
  return out + "}";
}

// On success it names the requirement that was declined; on an undeclinedRequirement error, the
// one still open. With no requirement to name it returns null, which the result document leaves
// out.
Json hostPrerequisiteRecord(const Result<runner::RuntimeRequirement>& declined) {
  std::string requirement;
  if (declined) {
    requirement = *declined;
  } else if (const auto* open = As<runtime::undeclinedRequirement>(declined.error())) {
    requirement = open->requirement;
  }
  if (requirement.empty()) return Json();
  return Json{{"requirement", requirement}, {"declined", declined.ok()}};
}

// Joins the trimmed parts: "repo/app:1" and "sha256:ab" give "repo/app:1@sha256:ab". An image that
// already has an @ keeps its own digest, and an empty digest gives the image alone.
std::string headlessCapsuleImageRef(std::string_view image, std::string_view digest) {
  std::string i = TrimSpace(image), d = TrimSpace(digest);
  if (!i.empty() && !d.empty() && i.find('@') == std::string::npos) return i + "@" + d;
  return i;
}

std::optional<std::map<std::string, std::string>> streamSmokeLaunchDiagnostics(const Json& evidence) {
  const Json* v = evidence.is_object() ? FindMember(evidence, "connectStrategy") : nullptr;
  if (v == nullptr) return std::nullopt;
  // A strategy that is not a string is kept as its JSON text, since diagnostics are string pairs.
  return std::map<std::string, std::string>{{"connectStrategy", v->is_string() ? v->get<std::string>() : v->dump()}};
}

// With remote access the config is left at its defaults. Otherwise a fixed model on a loopback
// endpoint is named.
session::ModelConfig smokeModelChoice(const Options& o) {
  session::ModelConfig m;
  if (o.RemoteAccessSmoke) return m;
  m.Provider = "openai-compatible";
  m.Model = "smoke-model";
  m.BaseURL = "http://127.0.0.1:9/v1";
  return m;
}

Result<std::vector<session::FileEntry>> sessionFiles(const Context& ctx, service::Service& svc,
                                                     const session::Handle& h) {
  return svc.ListFiles(ctx, h.SessionID);
}

Status recordHeadlessLaunchEvent(const Context& ctx, service::Service& svc, const std::string& phase,
                                 const std::string& detail,
                                 const std::optional<std::map<std::string, std::string>>& diagnostics,
                                 const session::Handle& h) {
  project::LaunchEvent e;
  e.ProjectID = h.ProjectID;
  e.CapsuleID = h.CapsuleID;
  e.LaunchID = h.SessionID;
  e.SessionID = h.SessionID;
  e.Source = "headless-smoke";
  // The phase "ready" has a kind of its own; any other phase is stored under the kind "phase". The
  // session id serves as the launch id too.
  e.Kind = phase == "ready" ? "ready" : "phase";
  e.Phase = phase;
  e.Detail = detail;
  if (diagnostics) e.Diagnostics = *diagnostics;
  auto stored = svc.RecordLaunchEvent(ctx, e);
  if (!stored) return stored.error();
  return OK();
}

Result<std::pair<service::CatalogSourceStatus, catalog::Capsule>> activateHeadlessRemoteCatalog(
    const Context& ctx, service::Service& svc, const std::string& capsuleID, service::CatalogSourceStatus* statusOut) {
  auto refreshed = svc.RefreshRemoteCatalog(ctx);
  if (!refreshed) return Wrap(refreshed.error(), "refresh headless Tavrel catalog");
  const service::CatalogSourceStatus st = *refreshed;
  // Filled before the checks, so the caller sees the status even when the catalog is then refused.
  // It stays untouched if the refresh itself fails.
  if (statusOut) *statusOut = st;
  // A refresh that returns without an error is not enough: the status must say remote, loaded and
  // not pending, carry its id, digest and key id, and hold no error text.
  if (st.Source != "remote" || !st.Loaded || st.Pending || TrimSpace(st.CatalogID).empty() ||
      TrimSpace(st.ContentDigest).empty() || TrimSpace(st.KeyID).empty() || !TrimSpace(st.Error).empty()) {
    return Error("headless Tavrel catalog did not activate as a verified remote catalog: " + describe(st));
  }
  auto c = svc.Catalog().Require(capsuleID);
  if (!c) return Wrapf(c.error(), "remote catalog does not contain capsule {}", Quote(capsuleID));
  // The capsule must carry the id and generation time of the catalog just activated, so an entry
  // from another catalog is refused.
  if (c->CatalogID != st.CatalogID || c->CatalogGeneratedAt != st.GeneratedAt || TrimSpace(c->Digest).empty()) {
    return Error("remote catalog capsule provenance does not match the activated document");
  }
  return std::make_pair(st, *c);
}

// Sets up the runtime, pulls the capsule and compares digests. The evidence starts with ok false
// and grows with each stage, so a failure shows which stage was reached.
Status runHeadlessPullSmoke(const Context& ctx, service::Service& svc, const Options& o,
                            const std::string& expectedDigest, Json& evidence) {
  evidence = {{"ok", false}};
  auto setup = svc.SetupRuntime(ctx, o.Capsule, o.Provider);
  if (!setup) return Wrap(setup.error(), "set up managed runtime for pull smoke");
  evidence["setupSuccess"] = setup->Success;
  evidence["setupState"] = setup->State;
  if (!setup->Success) return Error("managed runtime setup failed: " + TrimSpace(setup->Message));
  auto pull = svc.PullCapsule(ctx, o.Capsule, o.Provider);
  if (!pull) return Wrap(pull.error(), "pull managed capsule");
  evidence["pullSuccess"] = pull->Success;
  evidence["provider"] = pull->Provider;
  evidence["capsuleId"] = pull->CapsuleID;
  if (!pull->Success) return Error("managed capsule pull failed: " + TrimSpace(pull->Message));
  for (const char* key : {"catalogDigest", "digest", "repoDigest", "imageId", "sizeBytes", "architecture", "os"}) {
    // Copied only when present and not blank, so a missing key means that the pull did not report
    // the value.
    auto it = pull->Diagnostics.find(key);
    if (it != pull->Diagnostics.end() && !TrimSpace(it->second).empty()) evidence[key] = TrimSpace(it->second);
  }
  const std::string want = TrimSpace(expectedDigest);
  auto got = pull->Diagnostics.find("digest");
  const std::string pulled = got == pull->Diagnostics.end() ? "" : TrimSpace(got->second);
  // An empty expected digest skips the comparison. When one is expected, a pull that reports no
  // digest counts as a mismatch.
  if (!want.empty() && want != pulled) {
    return Errorf("managed capsule digest mismatch after pull: got {} want {}", Quote(pulled), Quote(want));
  }
  evidence["ok"] = true;
  return OK();
}

Status RunHeadlessManagedSmoke(std::ostream& out, Options o, const DataFolderHold& hold) {
  if (o.Capsule.empty()) o.Capsule = "document-tavrel";
  if (o.Timeout <= Duration::zero()) o.Timeout = 45min;
  if (o.StreamSmokeBrowser.empty()) o.StreamSmokeBrowser = "chromium";
  if (o.StreamSmokeTimeout <= Duration::zero()) o.StreamSmokeTimeout = 5min;
  // Zero stands for "not set" and becomes 1, so the range check must come after it; -1 and 11 are
  // still refused.
  if (o.LaunchRepetitions == 0) o.LaunchRepetitions = 1;
  if (o.Provider.empty()) o.Provider = std::string(runtime::kManagedProvider);
  if (o.LaunchRepetitions < 1 || o.LaunchRepetitions > 10) {
    return Errorf("launch repetitions must be between 1 and 10, got {}", o.LaunchRepetitions);
  }
  // Repeats a rule of CheckCombinations for callers that fill in Options themselves. A refusal
  // here returns before a Run exists, so no result document is written.
  if (o.CatalogOnly && (!o.RemoteAccessSmoke || o.PullOnly)) {
    return Error("catalog-only requires remote access and cannot be combined with pull-only");
  }
  Run run(out, std::move(o), hold);
  Status st = run.execute();
  // Must come while run still owns the service, and after execute, whose stops may leave
  // background work to wait for.
  run.settle();
  return st;
}

ModeOutcome RunHeadlessIfRequested(const std::vector<std::string>& args, const std::string& version,
                                   std::ostream& out, std::ostream& err, const DataFolderHold& hold) {
  // The switch counts only as the first argument. Without it the default outcome is returned and
  // nothing is parsed.
  if (args.empty() || args[0] != "--headless-managed-smoke") return {};
  std::optional<Options> o = ParseFlags(std::vector<std::string>(args.begin() + 1, args.end()), err);
  if (!o) return {true, 2};
  if (std::optional<std::string> refused = CheckCombinations(*o)) {
    err << *refused << "\n" << std::flush;
    return {true, 2};
  }
  o->Version = version;
  Status st = RunHeadlessManagedSmoke(out, *o, hold);
  if (!st) Logf("headless managed smoke failed: {}", st.error().message());
  // The exit code is 2 for refused arguments or a help request, 1 for a failed run and 0 for a
  // passed one.
  return {true, st ? 0 : 1};
}

}  // namespace tavrel::headless
