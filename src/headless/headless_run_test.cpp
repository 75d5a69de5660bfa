// Whole runs of the harness at each depth: the remote catalog against the
// fake Worker, setup and pull on the managed runtime's stand-in machine, and
// the full path on host-podman with the test capsule image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>
#include <sstream>

#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "headless/harness.h"
#include "service/service.h"
#include "releasecatalog/release_docs_test.h"
#include "runtime/machine_image.h"
#include "runtime/managed_home.h"
#include "runtime/machine_service_test_support.h"
#include "runtime/managed_test_support.h"
#include "testing/capsuleimage/capsule_image.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::headless {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using ::testing::HasSubstr;

// The test capsule as a catalog names it.
catalog::Capsule smokeCapsule(const std::string& image, const std::string& digest = "sha256:" + std::string(64, 'a')) {
  // The id "document-tavrel" comes back as pullSmoke's capsuleId in PullOnlyOnTheStandInMachine,
  // so the two must change together.
  catalog::Capsule c = capsuleimage::TestCapsule(image, "document-tavrel");
  c.Channel = "stable";
  // The default is sixty-four letters "a", well formed but naming no real image. It serves tests
  // that neither pull nor launch; tests that launch pass the image's real digest, because the
  // result joins image and digest into one reference.
  c.Digest = digest;
  c.Requires.MemoryMB = 512;
  c.Requires.DiskMB = 512;
  c.FileTypes = {".txt"};  // the file the test app saves routes an imported folder back to it
  return c;
}

// The digest podman's store holds for a local image.
std::string localDigest(const std::string& image) {
  // A podman failure is only an EXPECT here, so the test is marked failed but goes on with
  // whatever text came back.
  RunOutput r = RunCommand(Background(), {.program = "podman", .args = {"image", "inspect", "--format", "{{.Digest}}", image}});
  EXPECT_FALSE(r.error) << r.stdErr;
  // Podman ends its output with a newline, which would otherwise land in the catalog's digest and
  // in the "image@digest" text the tests compare exactly.
  return TrimSpace(r.stdOut);
}

// The source tree (CTest names it; else the tree this file is in).
std::string SourceDir() {
  if (const char* d = std::getenv("TAVREL_SOURCE_DIR")) return d;
  // Three steps up leave the tree's root: /w/src/headless/headless_run_test.cpp gives
  // /w/src/headless, then /w/src, then /w. Moving this file to another depth means changing the
  // number of steps.
  return path::Dir(path::Dir(path::Dir(__FILE__)));
}

// What one in-process run left behind: the exit code, the JSON from standard output and the text
// from the error stream. The result stays null when the output did not parse.
struct Outcome {
  int exitCode = 0;
  Json result;
  std::string err;
};

// Every folder and variable the run's service reads, inside one temporary
// folder; the managed runtime's client is the stand-in playing one machine.
class HarnessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeDirs(dir / "data", 0700));
    runtime::testing::installStandin(dir / "runtime/runtime/bin/podman.exe");
    ASSERT_TRUE(MakeDirs(machine(), 0700));
  }
  std::string machine() const { return dir / "runtime/runtime/bin/standin-machine"; }
  // Names follow the command being answered: "pull.out" is what pull prints, "machine-rm.err" and
  // "machine-rm.exit" are the error text and exit code of machine rm. A failed write returns from
  // this helper only, not from the calling test.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(path::Join(machine(), name), text, 0600));
  }
  std::string machineCalls() { return ReadFile(path::Join(machine(), "calls")).value_or(""); }
  void writeCatalog(const std::vector<catalog::Capsule>& capsules) {
    catalog::Catalog c;
    c.Capsules = capsules;
    ASSERT_TRUE(WriteFileAtomic(dir / "catalog.json", ToJson(c).dump(), 0600));
    // Loading the catalog back at once makes a document the loader refuses fail here with the
    // loader's reason, rather than later as a failed run that is harder to explain.
    auto loaded = catalog::Load(dir / "catalog.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
  }
  void writeSettings(const Json& j) { ASSERT_TRUE(WriteFileAtomic(dir / "data/settings.json", j.dump(), 0600)); }

  // The flags are taken by value because the mode flag is put in front of them;
  // RunHeadlessIfRequested only handles a command line whose first argument is exactly that flag.
  Outcome run(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--headless-managed-smoke");
    std::ostringstream out, err;
    // No hold is passed, so runs inside this process do not claim the data folder. Tests that need
    // the claim start the program itself.
    ModeOutcome m = RunHeadlessIfRequested(flags, "0.1.8", out, err);
    EXPECT_TRUE(m.handled);
    Outcome o{m.exitCode, Json(), err.str()};
    auto parsed = ParseJson(out.str());
    // The result document must be all there is on the output stream; any stray text around it
    // fails the parse, and the raw output is then shown.
    EXPECT_TRUE(parsed) << out.str();
    if (parsed) o.result = *parsed;
    return o;
  }

  // The fake Worker's sign-in routes, its status with a credentialed relay,
  // and `doc` as its signed catalog.
  void serveRemote(FakeWorker& w, const Json& doc) {
    namespace docs = releasecatalog::testdocs;
    // The fixture's TAVREL_WORKER_URL names a loopback port where this fake does not listen, so
    // the fake Worker's address reaches the run through this settings file.
    writeSettings({{"schemaVersion", 1}, {"tavrelWorkerUrl", w.URL()}, {"kovaroBootstrapUrl", "https://kovaro.test/b"}});
    w.On("POST", "/bootstrap")
        .Always(Reply::Json(200, {{"firebaseConfig",
                                   {{"apiKey", "k"}, {"federation", {{"apiKey", "f"}, {"providerId", "oidc.kovaro"}}}}},
                                  {"bootstrap", "b"},
                                  {"bootstrapToken", "bt"}}));
    // FullPathWithRemoteAccessOnHostPodman expects this token as the bearer of the model request
    // and searches the result for it as a secret, so a new value has to be changed there too.
    w.On("POST", "/v1/accounts:signUp").Always(Reply::Json(200, {{"idToken", "anon"}}));
    w.On("POST", "/v1/accounts:signInWithIdp").Always(Reply::Json(200, {{"idToken", "fed"}, {"localId", "u"}}));
    // One hour ahead, so that neither the registry login nor the relay credentials, which share
    // this time, run out during a run.
    const std::string later = FormatRFC3339(Time::Now().Add(std::chrono::hours(1)));
    // One answer carries the access grant, the registry login and the relay. Its password,
    // "registry-secret", is a marker that tests look for in the printed result to prove it was
    // kept out.
    w.On("POST", "/status")
        .Always(Reply::Json(200, {{"accessGrant", "grant"},
                                  {"registry",
                                   {{"sourcePrefix", docs::kRepository},
                                    {"gatewayPrefix", "127.0.0.1:5000/gw"},
                                    {"username", "u"},
                                    {"password", "registry-secret"},
                                    {"expiresAt", later}}},
                                  {"rtc", {{"iceServers", Json::parse(R"([{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}])")},
                                           {"expiresAt", later}}}}));
    // With the V2 catalog answering 404, the V1 document built from `doc` is the one left for the
    // run to activate.
    w.ServeCatalogV2(Reply::Empty(404));
    w.ServeCatalogV1(FakeWorker::CatalogReply(DumpJson(doc)));

  }

  // A fake Worker of the run's own, signing in and serving `doc` as the
  // catalog, which the run takes in place of a catalog file.
  FakeWorker& remoteWorker(const Json& doc) {
    auto started = FakeWorker::Start();
    EXPECT_TRUE(started) << started.error().message();
    // The fixture owns the Worker, so it keeps serving after this helper returns and the reference
    // handed back stays good until the test ends.
    remote = std::move(*started);
    // The fixture names a catalog file by default; with that variable still set the run would read
    // the file instead of asking the Worker.
    noCatalogFile.emplace("TAVREL_CATALOG_FILE", std::nullopt);
    firebaseBase.emplace("TAVREL_FIREBASE_AUTH_BASE_URL", remote->Origin());
    serveRemote(*remote, doc);
    return *remote;
  }

  // Has to stay the first member: the overrides below build their values from it, and members are
  // built in the order they are declared and destroyed in reverse, so the folder goes last.
  TempDir dir;
  ScopedEnv settingsPath{"TAVREL_SETTINGS_PATH", dir / "data/settings.json"};
  ScopedEnv projectRoot{"TAVREL_PROJECT_ROOT", dir / "projects"};
  ScopedEnv runtimeRoot{"TAVREL_MANAGED_RUNTIME_ROOT", dir / "runtime"};
  ScopedEnv catalogCache{"TAVREL_CATALOG_CACHE_DIR", dir / "catalog-cache"};
  // A null value takes the variable away, so a setting from the developer's own shell cannot steer
  // the run. The other null entries below do the same.
  ScopedEnv podmanBin{"TAVREL_MANAGED_PODMAN_BIN", std::nullopt};
  ScopedEnv machineKind{"TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine"};
  // Switched on for the tests that ask for -provider host-podman. The managed runner test takes it
  // away again to show that the default provider does not need it.
  ScopedEnv dev{"TAVREL_ENABLE_DEV_PROVIDERS", "1"};
  ScopedEnv catalogFile{"TAVREL_CATALOG_FILE", dir / "catalog.json"};
  ScopedEnv registry{"TAVREL_CAPSULE_REGISTRY", std::nullopt};
  ScopedEnv turn{"TAVREL_TURN_CONFIG_FILE", ""};
  // A loopback address, so a test that starts no fake Worker cannot reach a real one by accident.
  ScopedEnv worker{"TAVREL_WORKER_URL", "http://127.0.0.1:9/"};
  ScopedEnv kovaro{"TAVREL_KOVARO_BOOTSTRAP_URL", std::nullopt};
  ScopedEnv auth{"TAVREL_REGISTRY_AUTH_FILE", std::nullopt};
  std::unique_ptr<FakeWorker> remote;
  // Left empty until remoteWorker fills them. Declared after catalogFile, so they are destroyed
  // before it and two overrides of TAVREL_CATALOG_FILE are undone innermost first.
  std::optional<ScopedEnv> noCatalogFile, firebaseBase;
};

TEST_F(HarnessRun, SetupOnlyOnTheStandInMachine) {
  writeCatalog({smokeCapsule("localhost/tavrel/doc:1")});
  put("state", "running");
  ASSERT_TRUE(runtime::recordMachineImage(runtime::DefaultManagedRuntimeHome()));
  Outcome o = run({"-setup-only"});
  EXPECT_EQ(o.exitCode, 0) << o.result.dump(2);
  EXPECT_EQ(o.result["ok"], true);
  EXPECT_EQ(o.result["setupSmoke"], Json::parse(R"({"ok":true,"setupState":"ready"})"));
  EXPECT_EQ(o.result["runtimeRoot"], dir / "runtime");
  EXPECT_EQ(o.result["capsuleImage"], "localhost/tavrel/doc:1");
  // The relay summary is read from a running session, and a setup-only run starts none, so both
  // flags keep their defaults. Exact equality also shows that no "urls" member is written.
  EXPECT_EQ(o.result["rtcConfig"], Json::parse(R"({"hasTurnRelay":false,"hasCredential":false})"));
  EXPECT_TRUE(o.result["catalogStatus"].is_object());
  EXPECT_TRUE(o.result["durationSeconds"].is_number());
  // Launch members are left out entirely when no launch was asked for, rather than written as zero
  // or an empty list, so a reader can tell "not run" from "ran and failed".
  EXPECT_FALSE(o.result.contains("launchRepetitions"));
  EXPECT_FALSE(o.result.contains("launchAttempts"));
  EXPECT_THAT(machineCalls(), HasSubstr("machine rm"));  // torn down
}

TEST_F(HarnessRun, FullPathOnHostPodmanWithTwoLaunches) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();
  const std::string digest = localDigest(images->ready);
  writeCatalog({smokeCapsule(images->ready, digest)});
  // The handoff check depends on the second launch: the file it hands over is written as the first
  // session stops. With a single launch the same flag fails with "among 0 files", as
  // TheProgramRunsTheFullPath shows. The flags also mix "-name value" with "-name=value" to cover
  // both spellings.
  std::vector<std::string> flags = {"-provider", "host-podman", "-launch-repetitions=2", "-require-turn-relay",
                                    "-handoff-smoke", "-project-upload-smoke", "-capture-diagnostic-smoke",
                                    "-capture-smoke"};
  // The stream smoke through node and Debian's Chromium, where the page's tools are installed.
  const std::string script = path::Join(SourceDir(), "frontend/scripts/stream-smoke.mjs");
  // The stream part needs the installed page tools. Without them its flags and its checks are both
  // left out, and the rest of the path is still judged.
  const bool stream = PathExists(path::Join(SourceDir(), "frontend/node_modules/playwright-core"));
  if (stream) {
    flags.insert(flags.end(), {"-stream-smoke-script", script, "-typing-check", R"({"text": true})", "-prompt-smoke"});
  }
  Outcome o = run(flags);
  ASSERT_EQ(o.exitCode, 0) << o.result.dump(2);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_EQ(r["capsuleImageRef"], images->ready + "@" + digest);
  EXPECT_EQ(r["catalogStatus"]["source"], "file");
  EXPECT_EQ(r["launchRepetitions"], 2);
  ASSERT_EQ(r["launchAttempts"].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const Json& a = r["launchAttempts"][i];
    // Attempts count from 1 while the array counts from 0, so entry 0 carries attempt 1 and entry
    // 1 carries attempt 2.
    EXPECT_EQ(a["attempt"], i + 1);
    EXPECT_GT(a["durationSeconds"].get<double>(), 0);
    EXPECT_EQ(a["appKind"], "test-document");
    EXPECT_EQ(a["editable"], true);
    EXPECT_EQ(a["processRunning"], true);
    EXPECT_FALSE(a.contains("error"));
  }
  EXPECT_EQ(r["workspaceContext"]["process_running"], true);
  // The top-level session members describe the last launch, here entry 1 of 2, and not a sum over
  // both.
  EXPECT_EQ(r["filesCount"], r["launchAttempts"][1]["filesCount"]);
  // The workspace address carries a session token in its query when a page opens it; the result
  // must show the address with that part removed.
  EXPECT_EQ(r["workspaceUrl"].get<std::string>().find("session_token"), std::string::npos);
  // The session's own picture relay, with its credential kept out.
  EXPECT_EQ(r["rtcConfig"]["hasTurnRelay"], true) << r["rtcConfig"];
  EXPECT_EQ(r["rtcConfig"]["hasCredential"], true);
  ASSERT_FALSE(r["rtcConfig"]["urls"].empty());
  EXPECT_THAT(r["rtcConfig"]["urls"][0].get<std::string>(), ::testing::StartsWith("turn:"));
  if (stream) {
    const Json& sm = r["streamSmoke"];
    EXPECT_EQ(sm["ok"], true) << sm.dump(2);
    EXPECT_EQ(sm["connectStrategy"], "canvas-stream");
    EXPECT_EQ(sm["screenshotSaved"], true);
    EXPECT_EQ(sm["typingCheck"]["keys"], Json::array({"text"}));
    EXPECT_EQ(sm["url"], r["workspaceUrl"]);  // the token taken out
    // The app's Chat took the first prompt from the desktop origin and
    // finished it once, however often it was sent.
    const Json& prompt = sm["prompt"];
    // The submission id joins the project and session ids with a dot: project "p" and session "s"
    // would give "p.s".
    EXPECT_EQ(prompt["submissionId"], r["projectId"].get<std::string>() + "." + r["sessionId"].get<std::string>());
    EXPECT_EQ(prompt["hostOrigin"], "http://127.0.0.1");
    EXPECT_EQ(prompt["submitted"], true);
    EXPECT_EQ(prompt["started"], true);
    EXPECT_EQ(prompt["endedStatus"], "completed") << prompt.dump(2);
    // Exact equality fixes both order and number: a second "prompt_ended" after a resend would
    // fail it.
    EXPECT_EQ(prompt["answers"], Json::array({"prompt_started", "prompt_ended"}));
    EXPECT_FALSE(prompt.contains("refusedReason"));
    // The picture and the result file are still there after the run has returned, so this test
    // deletes both itself once it has looked at them.
    EXPECT_TRUE(PathExists(sm["screenshot"].get<std::string>()));
    auto saved = ReadFile(sm["resultPath"].get<std::string>());
    ASSERT_TRUE(saved);
    // Parsing both sides into nlohmann::json, which keeps object keys sorted, compares the
    // contents and ignores member order and spacing in the saved file.
    EXPECT_EQ(nlohmann::json::parse(*saved), nlohmann::json::parse(sm.dump()));
    (void)RemoveAll(sm["screenshot"].get<std::string>());
    (void)RemoveAll(sm["resultPath"].get<std::string>());
  }
  // The file the first session saved, handed to a linked second one.
  const Json& handoff = r["handoffSmoke"];
  EXPECT_EQ(handoff["ok"], true) << handoff.dump(2);
  EXPECT_EQ(handoff["sourceSession"], r["sessionId"]);
  EXPECT_FALSE(handoff["linkGroupId"].get<std::string>().empty());
  EXPECT_EQ(handoff["sourcePath"], "saved-on-stop.txt");
  EXPECT_GE(handoff["copiedSize"], 1);
  EXPECT_EQ(handoff["sourceHandoffTrace"], true);
  EXPECT_EQ(handoff["targetHandoffTrace"], true);
  // Captured states the app took on request: one seen with its picture,
  // one changed, restored from and deleted; the project keeps the rest.
  const Json& diagnostic = r["captureDiagnosticSmoke"];
  EXPECT_EQ(diagnostic["ok"], true) << diagnostic.dump(2);
  EXPECT_EQ(diagnostic["evidenceLocation"], "captures");
  EXPECT_EQ(diagnostic["previewDataUrl"], true);
  const Json& capture = r["captureSmoke"];
  EXPECT_EQ(capture["ok"], true) << capture.dump(2);
  EXPECT_EQ(capture["updatedTitle"], "Headless capture smoke");
  // Restoring must go back to the state captured in this same check. The state just before the
  // restore gets a snapshot of its own, checked next, so the restore itself can be undone.
  EXPECT_EQ(capture["restoredSnapshotId"], capture["snapshotId"]);
  EXPECT_FALSE(capture["preRestoreSnapshotId"].get<std::string>().empty());
  EXPECT_EQ(capture["deletedCaptureId"], capture["captureId"]);
  // The second check has to take a capture of its own; as it deletes that capture at the end,
  // reusing the first one would destroy the diagnostic's evidence.
  EXPECT_NE(capture["captureId"], diagnostic["captureId"]);
  EXPECT_GE(r["supportSmoke"]["sessionDocumentCaptureCount"], 2) << r["supportSmoke"];
  // The same lower bound is asked of the support bundle above and of the imported project here, so
  // captured states have to survive both the export and the import. The restore history is checked
  // on the import as well.
  EXPECT_GE(r["importSmoke"]["sessionDocumentCaptureCount"], 2) << r["importSmoke"];
  EXPECT_GE(r["importSmoke"]["sessionDocumentRestoreHistoryCount"], 1);
  EXPECT_EQ(r["supportSmoke"]["ok"], true);
  EXPECT_EQ(r["supportSmoke"]["session"], r["sessionId"]);
  EXPECT_EQ(r["supportSmoke"]["packageDigest"], digest);
  EXPECT_GE(r["supportSmoke"]["launchTraceCount"], 2);
  const Json& imported = r["importSmoke"];
  EXPECT_EQ(imported["ok"], true) << imported.dump();
  EXPECT_EQ(imported["sourceProject"], r["projectId"]);
  // Importing makes a new project and leaves the original alone, which is why the source id must
  // match and the new id must differ.
  EXPECT_NE(imported["importedProject"], r["projectId"]);
  EXPECT_EQ(imported["creationIntent"], "imported-session-folder");
  EXPECT_EQ(imported["restoredAppKind"], "test-document");
  EXPECT_GE(imported["restoredFilesCount"], 1);
  // Each of these steps must have left its time. The stream smoke is not listed because it runs
  // only where the page tools are installed.
  for (const char* step : {"createProject", "launch", "workspaceContext", "listFiles", "turn", "handoffSmoke",
                           "captureDiagnosticSmoke", "captureSmoke", "supportSmoke", "stop", "importSmoke"}) {
    EXPECT_TRUE(r["stepSeconds"][step].is_number()) << step;
  }
  EXPECT_GT(r["durationSeconds"].get<double>(), r["stepSeconds"]["launch"].get<double>());
  std::cerr << "full path on host-podman: " << r["durationSeconds"] << " s, steps " << r["stepSeconds"].dump() << "\n";

  // Both launches ran on the one smoke project, and nothing is left running.
  auto svc = service::New();
  auto p = svc->GetProject(r["projectId"].get<std::string>());
  ASSERT_TRUE(p) << p.error().message();
  // Exactly the two launches: neither the handoff's target session nor the imported one may show
  // up in this project.
  EXPECT_EQ(p->Sessions.size(), 2u);
  for (const project::SessionSummary& s : p->Sessions) EXPECT_EQ(s.Status, "stopped") << s.SessionID;
  if (stream) EXPECT_EQ(ReadFile(path::Join(p->WorkingDir, "prompt-heading.md")).value_or(""), "# Tavrel prompt check\n");
  // The -a flag lists stopped containers too, so one that exited but was not removed also fails
  // the search for its session id.
  RunOutput ps = RunCommand(Background(), {.program = "podman", .args = {"ps", "-a", "--format", "{{.Names}}"}});
  for (const project::SessionSummary& s : p->Sessions) EXPECT_EQ(ps.stdOut.find(s.SessionID), std::string::npos);

  // The project the app handed back through its upload address at its
  // last stop landed in the project folder.
  EXPECT_GE(r["projectUploadSmoke"]["landed"], 1) << r["projectUploadSmoke"];
  EXPECT_EQ(ReadFile(path::Join(p->WorkingDir, "saved-on-stop.txt")).value_or(""), "close\n");
}

// The product's own runner on this computer, with the default provider and
// the development runners off: the computer's podman in the runtime's own
// environment, the capsule pulled from a loopback registry named by the
// capsule registry setting.
TEST_F(HarnessRun, FullPathOnTheManagedRunnerFromALoopbackRegistry) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  if (::access(runtime::testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();
  runtime::testing::LoopbackRegistry registry(dir / "registry");
  // The process id keeps repeated runs apart: process 4321 pushes tavrel/managed-smoke-4321:v1.
  // The last check of this test needs a name that no earlier run can have left in the computer's
  // store.
  const std::string repository = "tavrel/managed-smoke-" + std::to_string(::getpid()) + ":v1";
  // The digest is taken from the push and not from the local store, because pushing may compress
  // layers again and so change the manifest. TLS checking is off for this loopback registry.
  RunOutput push = RunCommand(Background(), {.program = "podman",
                                             .args = {"push", "--tls-verify=false", "--digestfile", dir / "digest",
                                                      images->ready, registry.host() + "/" + repository}});
  ASSERT_FALSE(push.error) << push.stdErr;
  const std::string digest = TrimSpace(ReadFile(dir / "digest").value_or(""));
  ASSERT_FALSE(digest.empty());
  // The catalog names a host that is not the registry used. The capsule registry setting below
  // swaps the host and keeps the path, so registry.example.test/tavrel/x:v1 is pulled as <registry
  // host>/tavrel/x:v1.
  writeCatalog({smokeCapsule("registry.example.test/" + repository, digest)});
  // These overrides are locals and so end before the fixture's own members, which hold other
  // values for the same variables.
  ScopedEnv computer{"TAVREL_MANAGED_RUNTIME_MACHINE", "computer"};
  ScopedEnv noDev{"TAVREL_ENABLE_DEV_PROVIDERS", std::nullopt};
  ScopedEnv capsuleRegistry{"TAVREL_CAPSULE_REGISTRY", registry.host()};
  (void)RemoveAll(dir / "runtime");  // no stand-in: the computer's podman

  Outcome o = run({"-require-turn-relay", "-project-upload-smoke"});
  ASSERT_EQ(o.exitCode, 0) << o.result.dump(2) << o.err;
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["capsuleImageRef"], registry.host() + "/" + repository + "@" + digest);
  EXPECT_EQ(r["rtcConfig"]["hasTurnRelay"], true) << r["rtcConfig"];
  EXPECT_GE(r["projectUploadSmoke"]["landed"], 1) << r["projectUploadSmoke"];
  std::cerr << "full path on the managed runner: " << r["durationSeconds"] << " s, steps " << r["stepSeconds"].dump()
            << "\n";
  // Nothing of it reached the computer's own store.
  RunOutput exists = RunCommand(Background(), {.program = "podman", .args = {"image", "exists", registry.host() + "/" + repository}});
  // Podman's "image exists" answers through its exit code, non-zero for an image that is not
  // there, so an error is the wanted outcome.
  EXPECT_TRUE(exists.error);
}

// The same path as an ordinary user, the usual case on a desktop: podman
// without root, in the runtime's own environment. Run as root, it runs the
// test above as the machine's first ordinary user.
TEST(HarnessRunWithoutRoot, FullPathOnTheManagedRunnerAsAnOrdinaryUser) {
  // Root is needed to give folders to another user and to switch to that user with runuser.
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, to run the managed path as an ordinary user";
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  if (::access(runtime::testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  if (::access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "runuser is not installed";
  const struct passwd* user = nullptr;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    // Takes uids from 1000 to 65533: system accounts lie below, and 65534 is by custom the uid of
    // "nobody", which has no usable login.
    if (pw->pw_uid >= 1000 && pw->pw_uid < 65534) {
      user = pw;
      break;
    }
  }
  if (user == nullptr) {
    ::endpwent();
    GTEST_SKIP() << "this machine has no ordinary user (uid 1000 and up)";
  }
  // The entry points into storage that the passwd functions own and may reuse, so name, uid and
  // gid are copied out before endpwent closes the database.
  const std::string name = user->pw_name;
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  ::endpwent();
  struct stat tun {};
  // Both the read and the write bit for others are required: mode 0666 passes, 0660 or 0664 skips
  // the test.
  if (::stat("/dev/net/tun", &tun) != 0 || (tun.st_mode & 0006) != 0006) {
    GTEST_SKIP() << "/dev/net/tun is not open to every user, which podman's network without root needs";
  }
  std::error_code ec;
  // The link is resolved now because it names whichever process reads it; passed on as it stands,
  // it would point to the env program in the child.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  // Every folder on the way to this test program must be open to the user.
  for (std::filesystem::path p = self; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    // Others need read and execute on the program and on each folder above it, short of the root:
    // 0755 passes, 0750 anywhere on the way skips the test with that path named.
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & 0005) != 0005) {
      GTEST_SKIP() << p << " is not open to " << name;
    }
  }
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tavrel-rootless-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // mkdtemp makes the folder with mode 0700 for root, so without the change of owner the user
  // could not even enter its own home.
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  const std::string run = home + "/run";  // the user's runtime folder, as a login gives it
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(::chown(run.c_str(), uid, gid), 0);
  // "env -i" drops root's whole environment, then sets just what the child needs. TMPDIR puts its
  // temporary files inside the folder removed at the end, and the filter runs the single managed
  // test above.
  RunOutput out = RunCommand(
      Background(),
      {.program = "/usr/sbin/runuser",
       .args = {"-u", name, "--", "/usr/bin/env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                "TMPDIR=" + home, "XDG_RUNTIME_DIR=" + run, self,
                "--gtest_filter=HarnessRun.FullPathOnTheManagedRunnerFromALoopbackRegistry"}});
  EXPECT_TRUE(out.error.ok()) << out.stdOut << out.stdErr;
  // The exit code alone is not enough: a skipped test also exits 0, but then GoogleTest prints "0
  // tests" here, so this line makes sure the inner test really ran.
  EXPECT_THAT(out.stdOut, HasSubstr("[  PASSED  ] 1 test.")) << out.stdOut << out.stdErr;
  // The user's podman that built the test images keeps its namespace open
  // with a pause process; it ends with the folder.
  const std::string pause = TrimSpace(ReadFile(run + "/libpod/tmp/pause.pid").value_or(""));
  // Digits only, so that an empty file does not make stol throw and a text such as "-1" is not
  // used; kill with -1 would signal every process root can reach.
  if (!pause.empty() && pause.find_first_not_of("0123456789") == std::string::npos) {
    ::kill(static_cast<pid_t>(std::stol(pause)), SIGTERM);
  }
  (void)RemoveAll(home);
}

TEST_F(HarnessRun, SetupThatFailsReportsItsErrorAndTheTeardown) {
  writeCatalog({smokeCapsule("localhost/tavrel/doc:1")});
  put("state", "running");
  // The machine claims to be running but does not answer "info", and the start below fails as
  // well, so setup has no way to become ready.
  put("info.exit", "125");
  put("info.err", "Error: Cannot connect to Podman");
  put("machine-start.exit", "125");
  put("machine-start.err", "Error: the machine would not start");
  // Removing and stopping both fail, so the teardown after the failed setup has an error of its
  // own to report.
  put("machine-rm.exit", "125");
  put("machine-rm.err", "Error: cannot remove the machine");
  put("machine-stop.exit", "125");
  put("machine-stop.err", "Error: cannot stop the machine");
  ASSERT_TRUE(runtime::recordMachineImage(runtime::DefaultManagedRuntimeHome()));
  Outcome o = run({"-setup-only"});
  EXPECT_EQ(o.exitCode, 1);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], false);
  // Only the harness's own prefix is compared; what follows comes from the runtime and may change
  // its wording.
  EXPECT_THAT(r["error"].get<std::string>(), ::testing::StartsWith("managed runtime setup failed: "));
  EXPECT_EQ(r["setupSmoke"]["ok"], false);
  // The teardown's failure is recorded beside the setup error and must not replace it, since the
  // setup error is the reason the run failed.
  ASSERT_TRUE(r["details"].contains("cleanupError")) << r.dump(2);
  EXPECT_FALSE(r["details"]["cleanupError"].get<std::string>().empty());

  // Kept: no teardown, so nothing to report about one.
  (void)RemoveAll(path::Join(machine(), "calls"));
  // The call record was deleted just before, otherwise the teardown commands of the first run
  // would still be in it and fail the checks below.
  o = run({"-setup-only", "-keep-runtime"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(o.result.contains("details")) << o.result.dump(2);
  EXPECT_THAT(machineCalls(), ::testing::Not(HasSubstr("machine rm")));
  EXPECT_THAT(machineCalls(), ::testing::Not(HasSubstr("machine stop")));
}

TEST_F(HarnessRun, CatalogOnlyActivatesTheWorkersSignedCatalog) {
  namespace docs = releasecatalog::testdocs;
  remoteWorker(docs::v1Doc("2026-04-02T09:00:00Z"));
  // One flag has two dashes and the others one; both forms have to be accepted.
  Outcome o = run({"-catalog-only", "--remote-access-smoke", "-capsule=image-tavrel"});
  ASSERT_EQ(o.exitCode, 0) << o.result.dump(2);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["catalogStatus"]["source"], "remote");
  EXPECT_EQ(r["catalogStatus"]["catalogId"], "cat-2026-04-02");
  EXPECT_EQ(r["capsuleDigest"], docs::digest('a'));
  EXPECT_EQ(r["capsuleImageRef"], r["capsuleImage"].get<std::string>() + "@" + docs::digest('a'));
  const Json& remote = r["remoteAccessSmoke"];
  EXPECT_EQ(remote["ok"], true);
  EXPECT_EQ(remote["bridgeReady"], true);
  EXPECT_EQ(remote["catalogReady"], true);
  EXPECT_EQ(remote["catalogId"], "cat-2026-04-02");
  EXPECT_EQ(remote["catalogKeyId"], "worker-key-7");
  EXPECT_EQ(remote["catalogCapsuleId"], "image-tavrel");
  EXPECT_EQ(remote["catalogCapsuleDigest"], docs::digest('a'));
  EXPECT_FALSE(remote["catalogDigest"].get<std::string>().empty());
  // The Worker's status did offer a relay with credentials, but this summary comes from a
  // session's own answer and a catalog-only run starts none.
  EXPECT_EQ(r["rtcConfig"], Json::parse(R"({"hasTurnRelay":false,"hasCredential":false})"));
  EXPECT_EQ(r["runtimeRoot"], dir / "runtime");
  EXPECT_TRUE(r["durationSeconds"].is_number());
  EXPECT_FALSE(r.contains("launchRepetitions"));
  EXPECT_FALSE(r.contains("launchAttempts"));
  EXPECT_EQ(machineCalls(), "");  // the runtime is neither probed nor torn down
  EXPECT_EQ(DumpJson(r).find("registry-secret"), std::string::npos);
}

// Two runs of the program on one data folder: while the first holds it, the
// second prints a failed result saying so and exits 1, having touched
// nothing; the first goes on undisturbed.
TEST_F(HarnessRun, TheProgramRefusesADataFolderAnotherTavrelHolds) {
  namespace docs = releasecatalog::testdocs;
  FakeWorker& w = remoteWorker(docs::v1Doc("2026-04-02T09:00:00Z"));
  // The same answer that serveRemote gives, so the first run still signs in normally once the
  // delay is over.
  Json boot = ParseJson(R"({"firebaseConfig":{"apiKey":"k","federation":{"apiKey":"f","providerId":"oidc.kovaro"}},
                            "bootstrap":"b","bootstrapToken":"bt"})").value();
  // The first run waits on its bootstrap, holding the folder meanwhile.
  w.On("POST", "/bootstrap").Always(Reply::Json(200, boot).After(5s));

  // Both runs are separate processes of the real program, since it is the program that claims the
  // data folder. They inherit the fixture's variables and so share one folder.
  Command c;
  c.program = TAVREL_PROGRAM;
  c.args = {"--headless-managed-smoke", "-remote-access-smoke", "-catalog-only", "-capsule=image-tavrel"};
  // The command is captured by reference, which holds because it is declared first: should an
  // ASSERT return early, the future's destructor waits for the run to end before the command goes.
  auto first = std::async(std::launch::async, [&c] { return RunCommand(Background(), c); });
  // Polls for up to 15 seconds, 300 times 50 ms, and ends as soon as the bootstrap request
  // arrives. The folder is claimed before anything is built, so by then the first run holds it,
  // and the delayed answer keeps it held.
  for (int i = 0; i < 300 && w.RequestsTo("POST", "/bootstrap").empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(w.RequestsTo("POST", "/bootstrap").size(), 1u);

  RunOutput second = RunCommand(Background(), c);
  EXPECT_EQ(ExitCodeOf(second.error), 1) << second.stdErr;
  auto refused = ParseJson(second.stdOut);
  ASSERT_TRUE(refused) << second.stdOut;
  EXPECT_EQ((*refused)["ok"], false);
  // The folder in the message is the one the settings file lies in, not the file itself.
  EXPECT_EQ((*refused)["error"], "another Tavrel is running on " + (dir / "data"));
  EXPECT_TRUE((*refused)["catalogStatus"].is_object());
  EXPECT_TRUE((*refused)["durationSeconds"].is_number());
  // A refused run still prints its catalog status and duration, but a step that did not begin
  // leaves no member behind.
  EXPECT_FALSE(refused->contains("remoteAccessSmoke"));
  EXPECT_EQ(w.RequestsTo("POST", "/bootstrap").size(), 1u);  // the second asked nothing

  RunOutput done = first.get();
  EXPECT_EQ(ExitCodeOf(done.error), 0) << done.stdErr;
  auto passed = ParseJson(done.stdOut);
  ASSERT_TRUE(passed) << done.stdOut;
  EXPECT_EQ((*passed)["ok"], true) << done.stdOut;
  EXPECT_EQ(machineCalls(), "");  // neither run touched the runtime
}

TEST_F(HarnessRun, FullPathStepFailureStopsTheSession) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();
  writeCatalog({smokeCapsule(images->ready, localDigest(images->ready))});
  ScopedEnv noRelay("TAVREL_LOCAL_RELAY", "0");  // the app is told of public STUN only
  Outcome o = run({"-provider=host-podman", "-require-turn-relay"});
  EXPECT_EQ(o.exitCode, 1);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], false);
  EXPECT_THAT(r["error"].get<std::string>(),
              ::testing::StartsWith("workspace /turn did not expose credentialed TURN relay config: rtcSmokeResult{"));
  EXPECT_EQ(r["launchAttempts"].size(), 1u);
  // The steps after the failed one are skipped, yet the session is still stopped, as the stored
  // status below shows.
  EXPECT_FALSE(r.contains("supportSmoke"));
  auto svc = service::New();
  EXPECT_EQ(svc->GetProject(r["projectId"].get<std::string>())->Sessions.at(0).Status, "stopped");
}

TEST_F(HarnessRun, PullOnlyOnTheStandInMachine) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  writeCatalog({smokeCapsule("localhost/tavrel/doc:1", digest)});
  put("state", "running");
  put("pull.out", "Writing manifest to image destination\n");
  put("image.out", Json::array({{{"Id", std::string(64, 'c')},
                                 {"Digest", digest},
                                 {"RepoDigests", {"localhost/tavrel/doc@" + digest}},
                                 {"Size", 4096},
                                 {"Architecture", "amd64"},
                                 {"Os", "linux"}}})
                        .dump());
  ASSERT_TRUE(runtime::recordMachineImage(runtime::DefaultManagedRuntimeHome()));
  Outcome o = run({"-pull-only"});
  ASSERT_EQ(o.exitCode, 0) << o.result.dump(2);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], true);
  const Json& pull = r["pullSmoke"];
  EXPECT_EQ(pull["ok"], true);
  EXPECT_EQ(pull["setupSuccess"], true);
  EXPECT_EQ(pull["pullSuccess"], true);
  EXPECT_EQ(pull["provider"], "managed");
  EXPECT_EQ(pull["capsuleId"], "document-tavrel");
  EXPECT_EQ(pull["digest"], digest);
  EXPECT_EQ(pull["architecture"], "amd64");
  EXPECT_EQ(pull["os"], "linux");
  EXPECT_FALSE(r.contains("launchRepetitions"));
  EXPECT_THAT(machineCalls(), HasSubstr("machine rm"));

  // A pulled digest other than the catalog's fails the run.
  put("image.out", Json::array({{{"Id", std::string(64, 'c')}, {"Digest", "sha256:" + std::string(64, 'd')},
                                 {"Size", 4096}, {"Architecture", "amd64"}, {"Os", "linux"}}})
                        .dump());
  put("state", "running");
  o = run({"-pull-only"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.result["ok"], false);
  EXPECT_EQ(o.result["pullSmoke"]["ok"], false);
  // The evidence keeps the digest that was found even though the check failed, so the result shows
  // both sides of the mismatch.
  EXPECT_EQ(o.result["pullSmoke"]["digest"], "sha256:" + std::string(64, 'd'));
  EXPECT_EQ(o.result["error"], "managed capsule digest mismatch after pull: got \"sha256:" + std::string(64, 'd') +
                                   "\" want \"" + digest + "\"");
}

// The program itself, as a release check runs it on host-podman: its
// result on standard output and its exit code, also when a check fails
// right after a session stopped (its background work must not outlive it).
TEST_F(HarnessRun, TheProgramRunsTheFullPath) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();
  writeCatalog({smokeCapsule(images->ready, localDigest(images->ready))});
  // The program and what it starts inherit this, which keeps their cache inside the temporary
  // folder.
  ScopedEnv cache("XDG_CACHE_HOME", dir / "cache");
  struct Case {
    std::vector<std::string> flags;
    int exitCode;
    std::string error;
  } cases[] = {
      {{"-provider=host-podman", "-project-upload-smoke", "-capture-diagnostic-smoke", "-capture-smoke"}, 0, ""},
      // A first launch lists no file to hand over.
      {{"-provider=host-podman", "-handoff-smoke"}, 1,
       "handoff smoke source session reported no document to hand over among 0 files"},
  };
  for (const Case& k : cases) {
    Command c;
    c.program = TAVREL_PROGRAM;
    c.args = {"--headless-managed-smoke"};
    c.args.insert(c.args.end(), k.flags.begin(), k.flags.end());
    RunOutput out = RunCommand(Background(), c);
    EXPECT_EQ(ExitCodeOf(out.error), k.exitCode) << out.stdErr;
    // In a sanitizer build, a background thread that touches freed memory while the program ends
    // prints a report with this name, so the error text is checked as well as the exit code.
    EXPECT_EQ(out.stdErr.find("AddressSanitizer"), std::string::npos) << out.stdErr;
    auto result = ParseJson(out.stdOut);
    ASSERT_TRUE(result) << out.stdOut;
    EXPECT_EQ((*result)["ok"], k.exitCode == 0) << out.stdOut;
    EXPECT_EQ((*result).value("error", ""), k.error);
    // Without -launch-repetitions a run launches once, and the attempt is recorded also when a
    // later check fails.
    EXPECT_EQ((*result)["launchAttempts"].size(), 1u);
  }
}

// Signed in: the Worker's catalog names the test capsule, the app's model
// configuration comes from the service's AI bridge.
TEST_F(HarnessRun, FullPathWithRemoteAccessOnHostPodman) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  namespace docs = releasecatalog::testdocs;
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();
  const std::string digest = localDigest(images->ready);
  const std::string repository = images->ready.substr(0, images->ready.rfind(':'));
  Json doc = docs::v1Doc("2026-04-02T09:00:00Z");
  // A reference into the document, so the edits below change `doc` itself. They have to come
  // before serveRemote, which turns the document into the catalog reply.
  Json& c = doc["capsules"][0];
  c["image"] = {{"reference", images->ready}, {"digest", digest}};
  c["version"] = "v1.40.0";
  // Sets the paths, port and project folder by which the service will talk to the test app,
  // replacing whatever the sample document gave for its own capsule.
  c["session"]["contract"] = {{"startupHealthRoute", "/health-check"}, {"predictionRoute", "/predictions"},
                              {"agentHealthRoute", "/agent/health"},   {"browserEntryPath", "/"},
                              {"filesRoute", "/agent/files"},          {"projectMount", "/workspace"},
                              {"containerPort", 8080}};
  c["fileRouting"]["acceptedFileExtensions"] = {".txt"};
  auto started = FakeWorker::Start();
  ASSERT_TRUE(started) << started.error().message();
  FakeWorker& w = **started;
  ScopedEnv noFile("TAVREL_CATALOG_FILE", std::nullopt);
  ScopedEnv firebase("TAVREL_FIREBASE_AUTH_BASE_URL", w.Origin());
  serveRemote(w, doc);
  // The reply text is 14 characters long, which is the replyChars the result must report further
  // down.
  w.On("POST", "/v1/chat/completions")
      .Always(Reply::Json(200, {{"id", "cmpl-1"},
                                {"object", "chat.completion"},
                                {"choices", {{{"index", 0},
                                              {"message", {{"role", "assistant"}, {"content", "Smoke document"}}},
                                              {"finish_reason", "stop"}}}}}));
  Outcome o = run({"-provider=host-podman", "-remote-access-smoke", "-capsule=image-tavrel", "-require-turn-relay",
                   "-agent-turn-smoke"});
  ASSERT_EQ(o.exitCode, 0) << o.result.dump(2);
  const Json& r = o.result;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["catalogStatus"]["source"], "remote");
  EXPECT_EQ(r["capsuleImageRef"], images->ready + "@" + digest);
  EXPECT_EQ(r["remoteAccessSmoke"]["bridgeReady"], true);
  EXPECT_EQ(r["remoteAccessSmoke"]["catalogCapsuleId"], "image-tavrel");
  EXPECT_EQ(r["launchAttempts"].size(), 1u);
  EXPECT_EQ(r["launchAttempts"][0]["processRunning"], true);
  EXPECT_EQ(r["rtcConfig"]["hasTurnRelay"], true);
  EXPECT_EQ(r["supportSmoke"]["ok"], true);
  EXPECT_EQ(r["importSmoke"]["ok"], true);
  EXPECT_EQ(r["importSmoke"]["capsuleId"], "image-tavrel");
  // The app's agent took one turn, its model request through the AI bridge
  // to the Worker, with the user's credentials and not the app's key.
  const Json& turn = r["agentTurnSmoke"];
  EXPECT_EQ(turn["ok"], true) << turn.dump(2);
  EXPECT_EQ(turn["turnCompleted"], true);
  // One turn must cost exactly one model request; a retry or a second call would also raise the
  // count of requests the Worker saw.
  EXPECT_EQ(turn["modelRequests"], 1);
  EXPECT_EQ(turn["modelRequestsSucceeded"], 1);
  EXPECT_EQ(turn["replyChars"], std::string("Smoke document").size());
  ASSERT_EQ(turn["requests"].size(), 1u);
  EXPECT_EQ(turn["requests"][0]["status"], 200);
  auto asked = w.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  // "anon" is the token the Worker's sign-up route handed out, so seeing it here proves the bridge
  // put the user's credential on the request.
  EXPECT_EQ(asked[0].headers.Get("Authorization"), "Bearer anon");
  EXPECT_THAT(asked[0].body, HasSubstr("Read the document and reply with its title only."));
  // The whole run makes do with a single status answer for its grant, registry login and relay.
  EXPECT_EQ(w.RequestsTo("POST", "/status").size(), 1u);
  // The bootstrap token is searched for with its quotation marks because the two bare letters
  // could turn up inside some other word of the result.
  for (const char* secret : {"registry-secret", "grant", "anon", "\"bt\""}) {
    EXPECT_EQ(DumpJson(r).find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace tavrel::headless
