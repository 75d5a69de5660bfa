/*
 * Checks session launch at two levels: the helper functions are called directly with hand-built
 * capsules and projects, and whole launches go through StartSession on a service with a test
 * runner. The runner's counters and last options show what reached it, while the session list, the
 * project and the package record show what the launch left behind. Tests on the managed runner
 * call reset first to set which packages are installed and whether an update is pending, and set
 * the runner's failure switches before they launch. Refusals are mostly matched by message, so a
 * changed wording in the launch code shows up here.
 */
#include "remote/agent_model.h"
#include "orchestration/session_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "service/package_ops_test_support.h"
#include "service/service_test_support.h"
#include "service/session_launch_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Pieces ----

TEST(PackagePolicy, NormalisedOrRefused) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"", "remembered"}, {"remembered", "remembered"}, {" installed ", "installed"}, {"current", "current"}};
  for (const auto& [in, want] : ok) {
    auto got = normalizePackagePolicy(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want);
  }
  // The capital letter causes the refusal, not the leading space. The two spaces in the expected
  // message are the separator and the caller's own space, kept as sent.
  auto bad = normalizePackagePolicy(" Installed");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown package policy:  Installed");
}

TEST(RuntimeContract, NewerOrInvalidMinimumIsRefused) {
  catalog::Capsule c;
  c.ID = "writer";
  c.DisplayName = "Writer";
  // No minimum at all counts as compatible, and so does one equal to this build's contract
  // version.
  for (std::string ok : {"", "0.1.0", "1.0.0"}) {
    c.MinimumRuntime = ok;
    EXPECT_TRUE(ensureCapsuleRuntimeCompatible(c)) << ok;
  }
  c.MinimumRuntime = "1.2.0";
  Status newer = ensureCapsuleRuntimeCompatible(c);
  ASSERT_FALSE(newer);
  // The text joins the error's summary and its user message with ": ". The next case reads the
  // user message alone, through the typed error.
  EXPECT_EQ(newer.error().message(),
            "tavrel runtime update required: Writer requires Tavrel runtime 1.2.0 or newer. This build provides 1.0.0.");
  c.MinimumRuntime = "one";
  Status invalid = ensureCapsuleRuntimeCompatible(c);
  ASSERT_FALSE(invalid);
  // As finds the typed error behind the general one, which gives access to the details map that
  // the message text leaves out.
  const auto* re = invalid.error().As<session::RuntimeError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->UserMessage, "Writer has invalid runtime compatibility metadata.");
  EXPECT_EQ(re->Details.at("runtimeVersion"), "1.0.0");
}

TEST(PackageRecord, FromStatusAndCapsule) {
  catalog::Capsule c;
  c.ID = "writer";
  c.Image = "reg.test/writer:2";
  c.Version = "v2.0.0";
  c.Channel = "stable";
  c.Digest = "sha256:cat";
  const Time at = Time::FromUnix(1'800'000'000, 0);
  runner::CapsuleStatus st = runner::AvailableCapsule(
      "managed", c, "ok",
      {{"digest", "sha256:img"}, {"repoDigest", "reg.test/writer@sha256:img"}, {"sizeBytes", " 4096 "}, {"os", "linux"}});
  // An image of blanks only must count as missing, so the capsule's own image is expected below.
  st.Image = "  ";
  auto pkg = capsulePackageFromStatus(at, c, st);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->CapsuleID, "writer");
  EXPECT_EQ(pkg->Image, "reg.test/writer:2");
  EXPECT_EQ(pkg->CatalogDigest, "sha256:cat");
  EXPECT_EQ(pkg->Digest, "sha256:img");
  // The size was given as " 4096 ", so this also covers the trimming before the number is parsed.
  EXPECT_EQ(pkg->SizeBytes, 4096);
  EXPECT_EQ(pkg->OS, "linux");
  EXPECT_EQ(pkg->RecordedAt, at);

  // "-3" parses as a number but is not a possible size. The record is built anew on each call, so
  // the 4096 from before does not carry over and the size is 0.
  st.Diagnostics["sizeBytes"] = "-3";
  st.Diagnostics["catalogDigest"] = "sha256:other";
  pkg = capsulePackageFromStatus(at, c, st);
  EXPECT_EQ(pkg->SizeBytes, 0);
  // A digest reported by the runner replaces the capsule's "sha256:cat", which the first half of
  // the test got as the fallback.
  EXPECT_EQ(pkg->CatalogDigest, "sha256:other");

  // With both ids empty there is nothing to file the record under, so none is made.
  EXPECT_FALSE(capsulePackageFromStatus(at, catalog::Capsule{}, runner::CapsuleStatus{}));
}

TEST(RuntimeFailureMessage, AddsTheLastDetailLineOnce) {
  // The lines after "b" hold only spaces or nothing; they are skipped, and the result is trimmed.
  EXPECT_EQ(lastNonEmptyLine("a\n b \n\n  \n"), "b");
  EXPECT_EQ(runtimeFailureMessage("", "first\nsecond\n\n \n"), "Local runtime action failed: second");
  // The last detail line, "disk full", is already part of the message, so the outcome is just the
  // trimmed message.
  EXPECT_EQ(runtimeFailureMessage(" Setup failed: disk full ", "x\ndisk full"), "Setup failed: disk full");
  EXPECT_EQ(runtimeFailureMessage("Setup failed", ""), "Setup failed");
}

TEST(UpstreamRouteRelease, VersionsWithTheLeadingV) {
  EXPECT_TRUE(producerVersionAtLeast("v1.13.0", "v1.13.0"));
  EXPECT_TRUE(producerVersionAtLeast("v2.0.0", "v1.13.0"));
  // 1.12.9 is below 1.13.0 because the minor number decides before the patch number is looked at.
  EXPECT_FALSE(producerVersionAtLeast("v1.12.9", "v1.13.0"));
  // The same version without its "v" does not count, and neither does an empty one. An empty
  // minimum is not met by any version tried here, so it does not mean "no minimum".
  EXPECT_FALSE(producerVersionAtLeast("1.13.0", "v1.13.0"));
  EXPECT_FALSE(producerVersionAtLeast("", "v1.13.0"));
  EXPECT_FALSE(producerVersionAtLeast("v9.0.0", ""));
}

TEST(HostOrigin, OnlyABareOrigin) {
  // The port and the brackets of an IPv6 host must survive the rebuild, and a lone "/" must go.
  // Each of the refused URLs adds one part to a plain host: a path, a query, a fragment or a user
  // name. The last two have no scheme or host at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"https://app.example.test/", "https://app.example.test"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://host/path", ""},
      {"http://host/?q=1", ""},
      {"http://host/#frag", ""},
      {"http://user@host", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOrigin(in), want) << in;
}

TEST(AppDocument, FileTypeEndingIgnoringCase) {
  // One type is in lower case and one in upper case, so the test fails if only the path or only
  // the type list is folded.
  const std::vector<std::string> types = {".odt", ".DOCX"};
  EXPECT_TRUE(opensAsAppDocument("notes/Report.ODT", types));
  EXPECT_TRUE(opensAsAppDocument("a.docx", types));
  // The name is no longer than the type itself, so nothing is left to be the document's name.
  EXPECT_FALSE(opensAsAppDocument(".odt", types));
  EXPECT_FALSE(opensAsAppDocument("a.pdf", types));
  EXPECT_FALSE(opensAsAppDocument("", types));
}

// A project whose working area holds a few files, and a capsule.
struct WorkingAreaTest : ::testing::Test {
  // Holds the working area in "working" and, beside it, a file that must stay out of reach. All
  // paths of the project are built from it.
  testing::TempDir dir;
  project::Project p;
  catalog::Capsule capsule;
  WorkingAreaTest() {
    p.Name = "Brief";
    p.WorkingDir = dir / "working";
    // A folder with a document's ending passes the type check and must be stopped by the check for
    // a regular file. Creating it also makes "notes".
    EXPECT_TRUE(MakeDirs(dir / "working/notes/folder.odt", 0700));
    EXPECT_TRUE(WriteFileAtomic(dir / "working/notes/a.odt", "a", 0600));
    EXPECT_TRUE(WriteFileAtomic(dir / "working/b.txt", "b", 0600));
    EXPECT_TRUE(WriteFileAtomic(dir / "outside.odt", "secret", 0600));
    // Two ways out to the same outside file: link.odt points at it directly, and "up" points at
    // the folder above, so "up/outside.odt" passes through a linked folder.
    EXPECT_EQ(::symlink((dir / "outside.odt").c_str(), (dir / "working/link.odt").c_str()), 0);
    EXPECT_EQ(::symlink((dir.path() + "").c_str(), (dir / "working/up").c_str()), 0);
    capsule.DisplayName = "Writer";
    capsule.FileTypes = {".odt", ".txt"};
    // The extra slashes must be trimmed, or the session paths expected below would contain "//".
    capsule.Contract.ProjectMount = "/tmp/project//";
  }
};

TEST_F(WorkingAreaTest, RequestedDocumentIsConfinedToTheWorkingArea) {
  auto windows = requestedDocumentPath("notes\\a.odt", p, capsule);
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(*windows, "/tmp/project/notes/a.odt");
  // Steps that go up and come back within the working area are resolved, not refused: the path
  // cleans to "notes/a.odt".
  auto inside = requestedDocumentPath("notes/../notes/./a.odt", p, capsule);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, "/tmp/project/notes/a.odt");
  EXPECT_EQ(*requestedDocumentPath("", p, capsule), "");

  struct Refusal {
    std::string path;
    std::string message;
  };
  // Each entry stops at a different check. The first three fail as paths: one climbs out, one is
  // absolute and "notes/.." cleans to ".". These messages carry no prefix, while the folder fails
  // only after the open and gets "open ... in Writer".
  const std::vector<Refusal> refused = {
      {"../outside.odt", "../outside.odt is not a file in the project Brief"},
      {"/etc/passwd.odt", "/etc/passwd.odt is not a file in the project Brief"},
      {"notes/..", "notes/.. is not a file in the project Brief"},
      {"b.pdf", "Writer can't open b.pdf"},
      {"notes/folder.odt", "open notes/folder.odt in Writer: notes/folder.odt is not a file in the project Brief"},
  };
  for (const Refusal& r : refused) {
    auto got = requestedDocumentPath(r.path, p, capsule);
    ASSERT_FALSE(got) << r.path;
    EXPECT_EQ(got.error().message(), r.message);
  }
  // Links never lead out of the working area, whether the last element or
  // a folder on the way.
  for (std::string linked : {"link.odt", "up/outside.odt"}) {
    auto got = requestedDocumentPath(linked, p, capsule);
    ASSERT_FALSE(got) << linked;
    // Only the start is compared, because the rest of the message comes from the failed open.
    EXPECT_THAT(got.error().message(), StartsWith("open " + linked + " in Writer: "));
  }
  // b.txt is a good document, so the call gets as far as the mount check, which comes last. "/" is
  // trimmed to nothing and refused.
  catalog::Capsule noMount = capsule;
  noMount.Contract.ProjectMount = "/";
  EXPECT_EQ(requestedDocumentPath("b.txt", p, noMount).error().message(),
            "open b.txt in Writer: Writer names no project folder in its session");
}

TEST_F(WorkingAreaTest, StartingFilesAllOrNothing) {
  auto both = startingFilesInput({"notes/a.odt", "b.txt"}, p, capsule);
  ASSERT_TRUE(both) << both.error().message();
  auto j = ParseJson(*both);
  ASSERT_TRUE(j);
  EXPECT_THAT((*j)["id"].get<std::string>(), ::testing::MatchesRegex("sf_[0-9a-f]{32}"));
  // The files appear in the order asked for, already as paths inside the session.
  EXPECT_EQ((*j)["files"], Json::parse(R"(["/tmp/project/notes/a.odt","/tmp/project/b.txt"])"));
  EXPECT_EQ(*startingFilesInput({}, p, capsule), "");

  // The good file comes first, so this shows that a later failure discards what was already
  // collected.
  auto missing = startingFilesInput({"b.txt", "gone.odt"}, p, capsule);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("bring gone.odt into Writer: "));
  // A path refused before any file is opened is passed on unchanged, without the "bring ... into"
  // prefix that the missing file gets.
  EXPECT_EQ(startingFilesInput({"b.txt", ".."}, p, capsule).error().message(),
            ".. is not a file in the project Brief");
}

TEST(LaunchRequest, FixedDefaultsAndLimits) {
  project::Project p;
  p.ID = "p1";
  p.WorkingDir = "/w";
  p.CurrentSource = "source/a.odt";
  // launchInputs only points at the project, so p has to outlive every use of in.
  launchInputs in{.project = &p, .catalogCapsuleID = "writer", .hostOrigin = "http://127.0.0.1:9/"};
  // Exactly the limit, which is still accepted; the 301 characters further down are one too many,
  // and then nothing is kept.
  in.hostKeptKeys = std::string(300, 'k');
  in.devicePixelRatio = 1.5;
  session::Request r = launchRequest(in);
  EXPECT_EQ(r.ProjectDir, "/w");
  EXPECT_EQ(r.SourceFile, "source/a.odt");
  // 604800 seconds is seven days (7 * 24 * 3600). Both limits come from the same session default.
  EXPECT_EQ(r.InactivityTimeout, 604800);
  EXPECT_EQ(r.MaxSessionLength, 604800);
  EXPECT_EQ(r.ThinkingPolicy, "first-round-and-after-failure-by-app");
  EXPECT_EQ(r.HostActions, "restart restart_request save_file");
  EXPECT_EQ(r.HostTitle, "document");
  EXPECT_EQ(r.HostOrigin, "http://127.0.0.1:9");
  EXPECT_EQ(r.HostKeptKeys.size(), 300u);
  EXPECT_EQ(r.DevicePixelRatio, 1.5);

  in.hostKeptKeys = std::string(301, 'k');
  EXPECT_EQ(launchRequest(in).HostKeptKeys, "");
  // NaN passes no comparison and infinity is greater than 0, so the finite test and the sign test
  // are both needed to turn these four into 0.
  for (double bad : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    in.devicePixelRatio = bad;
    EXPECT_EQ(launchRequest(in).DevicePixelRatio, 0) << bad;
  }
}

TEST(StartSessionRequestJson, KeysOfThePage) {
  StartSessionRequest r;
  ASSERT_TRUE(DecodeJson(R"({"projectId":"p","capsuleId":"c","provider":"test","packagePolicy":"current",
      "model":{"provider":"x"},"restoreSnapshotId":"s","appearance":"brannoc-dark","requestedDocument":"a.odt",
      "startingFiles":["a","b"],"hostOrigin":"http://h","hostKeptKeys":"k","devicePixelRatio":2})",
                         r));
  EXPECT_EQ(r.ProjectID, "p");
  EXPECT_EQ(r.Model.Provider, "x");
  EXPECT_THAT(r.StartingFiles, ElementsAre("a", "b"));
  EXPECT_EQ(r.DevicePixelRatio, 2);
  StartSessionRequest back;
  ASSERT_TRUE(FromJson(ToJson(r), back));
  // The JSON forms are compared, so a field that is lost on the way in or out makes the two
  // differ.
  EXPECT_EQ(ToJson(back), ToJson(r));
  // Optional keys are left out when empty, so a default request does not carry them as empty
  // strings or lists.
  Json empty = ToJson(StartSessionRequest{});
  EXPECT_FALSE(empty.contains("packagePolicy"));
  EXPECT_FALSE(empty.contains("startingFiles"));
}

// ---- Launches ----

TEST_F(LaunchFixture, AppearanceGivesTheTheme) {
  struct Case {
    std::string settings;
    std::string request;
    std::string theme;  // "" : refused
  };
  // A non-empty appearance in the request wins over the settings, and outer spaces are ignored.
  // "system" is accepted from the settings, where it gives the light theme, but refused in a
  // request.
  const std::vector<Case> cases = {
      {"brannoc-light", " brannoc-dark ", "one-terminal"},
      {"brannoc-dark", "brannoc-light", "one-newspaper"},
      {"system", "", "one-newspaper"},
      {"brannoc-dark", "", "one-terminal"},
      {"brannoc-dark", "system", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.settings + " / " + tc.request);
    // Written before each launch because the empty request relies on what the settings say at that
    // time.
    writeAppearance(tc.settings);
    StartSessionRequest req = request();
    req.Appearance = tc.request;
    auto h = svc->StartSession(Background(), req);
    if (tc.theme.empty()) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), "unknown launch appearance \"" + tc.request + "\"");
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(testRunner->lastOptions().Request.Theme, tc.theme);
  }
}

TEST_F(LaunchFixture, LaunchRegistersAndRecordsTheSession) {
  StartSessionRequest req = request();
  req.Model.UpstreamProvider = "up";
  req.Model.UpstreamModel = "m";
  // Sent with a backslash to show that the path conversion is also applied in a full launch, as
  // the session path below confirms.
  req.RequestedDocument = "notes\\a.odt";
  auto h = svc->StartSession(Background(), req);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_THAT(h->SessionID, StartsWith("tavrel-"));
  // The handle carries the token in memory, but its JSON form must not contain it.
  EXPECT_EQ(ToJson(*h).dump().find(h->SessionToken), std::string::npos);

  const runner::RunOptions opts = testRunner->lastOptions();
  EXPECT_EQ(opts.Request.SessionToken, h->SessionToken);
  // The session id is derived from the capsule id and the token, so the runner's request and the
  // returned handle have to agree on both.
  EXPECT_EQ(session::IDFor(opts.Capsule.ID, opts.Request.SessionToken), h->SessionID);
  EXPECT_EQ(opts.Request.RequestedDocument, "/tmp/project/notes/a.odt");
  EXPECT_EQ(opts.Request.CapsuleID, "document-tavrel");
  // The catalog capsule's version "v1" is older than the upstream route.
  EXPECT_EQ(opts.Request.Model.UpstreamProvider, "");
  EXPECT_TRUE(static_cast<bool>(opts.OnPageOpen));

  auto listed = svc->ListSessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SessionID, h->SessionID);
  auto proj = svc->GetProject(projectID);
  ASSERT_TRUE(proj);
  ASSERT_EQ(proj->Sessions.size(), 1u);
  EXPECT_EQ(proj->Sessions[0].Status, "running");
  ASSERT_TRUE(proj->CapsulePackage);
  EXPECT_EQ(proj->CapsulePackage->Provider, "test");

  ASSERT_TRUE(svc->StopSession(Background(), h->SessionID));
  EXPECT_TRUE(svc->ListSessions().empty());
  proj = svc->GetProject(projectID);
  // Stopping takes the session off the live list, but its entry stays in the project with a new
  // status.
  EXPECT_EQ(proj->Sessions[0].Status, "stopped");
}

TEST_F(LaunchFixture, FailedLaunchLeavesNothingBehind) {
  StartSessionRequest req = request();
  // The first file exists and the second does not, so the launch fails while its inputs are
  // prepared; the run count of 0 shows that the runner was never started.
  req.StartingFiles = {"b.txt", "missing.txt"};
  auto h = svc->StartSession(Background(), req);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), StartsWith("bring missing.txt into Document Tavrel: "));
  EXPECT_EQ(testRunner->runs(), 0);

  // This time the inputs are fine and the runner itself fails. Neither the live list nor the
  // project may keep a trace of the session.
  testRunner->failNext = true;
  EXPECT_FALSE(svc->StartSession(Background(), request()));
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_TRUE(svc->GetProject(projectID)->Sessions.empty());

  req = request();
  req.Provider = "test";
  // The policy is checked for the test provider too, although the managed runner is the one that
  // chooses between packages.
  req.PackagePolicy = "newest";
  EXPECT_EQ(svc->StartSession(Background(), req).error().message(), "unknown package policy: newest");
}

TEST_F(LaunchFixture, RestorePointIsRestoredOnlyAfterTheChecks) {
  auto snap = svc->CreateSnapshot(Background(), projectID, "before");
  ASSERT_TRUE(snap) << snap.error().message();
  // Changed after the snapshot, so the content of b.txt tells whether a restore took place: "b" if
  // it did, "changed" if not.
  ASSERT_TRUE(WriteFileAtomic(workingFile("b.txt"), "changed", 0600));

  // A launch refused by its checks leaves the working area alone.
  StartSessionRequest refused = request();
  refused.RestoreSnapshotID = snap->ID;
  // The unknown policy makes the checks fail. A restore overwrites the user's files, so it must
  // not come before a check that can still refuse the launch.
  refused.PackagePolicy = "newest";
  ASSERT_FALSE(svc->StartSession(Background(), refused));
  EXPECT_EQ(*ReadFile(workingFile("b.txt")), "changed");

  StartSessionRequest req = request();
  req.RestoreSnapshotID = " " + snap->ID + " ";
  ASSERT_TRUE(svc->StartSession(Background(), req));
  EXPECT_EQ(*ReadFile(workingFile("b.txt")), "b");
  // The service has already restored its own snapshot, so the runner gets no id and does not
  // restore a second time.
  EXPECT_EQ(testRunner->lastOptions().Request.RestoreSnapshotID, "");

  // An id that is not one of the project's snapshots is not an error; it goes on to the runner,
  // trimmed.
  req.RestoreSnapshotID = " capture-7 ";
  ASSERT_TRUE(svc->StartSession(Background(), req));
  EXPECT_EQ(testRunner->lastOptions().Request.RestoreSnapshotID, "capture-7");
}

TEST_F(LaunchFixture, ModelFromTheRequestElseTheSettings) {
  // The line ending must not become part of the key, so the "\r" has to go as well as the "\n".
  ASSERT_TRUE(WriteFileAtomic(env.dir() / "key.txt", "sk-local\r\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(env.dir() / "turn.json", "{\"iceServers\":[]}\n", 0600));
  env.writeSettings({{"agentProvider", "openai-compatible"},
                     {"agentModel", "small"},
                     {"agentApiKeyFile", env.dir() / "key.txt"},
                     {"turnConfigFile", env.dir() / "turn.json"}});
  auto m = svc->state().modelConfig(Background(), "test", {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Provider, "openai-compatible");
  EXPECT_EQ(m->Model, "small");
  EXPECT_EQ(m->BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(m->APIKey, "sk-local");
  // The key's content replaces the path to it, so the resulting configuration no longer names the
  // file.
  EXPECT_EQ(m->KeyFile, "");
  EXPECT_EQ(m->TurnConfig, "{\"iceServers\":[]}");

  // Values in the request win over the settings, including the key and the turn configuration that
  // the settings would read from files.
  session::ModelConfig asked{.Provider = "other", .Model = "big", .APIKey = "sk-asked", .TurnConfig = "t"};
  m = svc->state().modelConfig(Background(), "test", asked);
  EXPECT_EQ(m->Provider, "other");
  EXPECT_EQ(m->APIKey, "sk-asked");
  EXPECT_EQ(m->TurnConfig, "t");

  ASSERT_TRUE(RemoveAll(env.dir() / "key.txt"));
  // A key file that the settings name but that cannot be read is an error; the launch does not go
  // on with an empty key.
  EXPECT_FALSE(svc->state().modelConfig(Background(), "test", {}));
}

// ---- Package choice on the managed runner ----

TEST_F(ManagedLaunchFixture, PackagePolicyMatrix) {
  // What is installed: the catalog's package "current", the recorded active
  // package "active", the project's own package "pinned".
  struct Case {
    std::string name;
    std::string policy;
    // A name with "!" is installed with a wrong digest.
    std::vector<std::string> installed;
    bool pendingUpdate;  // the record has a pending package
    std::string runs;    // the package that runs; "" : refused
    bool pulls;
    std::string error;
  };
  // "current" insists on the catalog's package and downloads it if missing. "installed" takes the
  // active package, unless an update is pending, and then prefers the catalog's. "remembered"
  // tries the project's own package first and otherwise acts like "installed". A wrong digest ends
  // the launch even when an older package is there to run.
  const std::vector<Case> cases = {
      {"current, all there", "current", {"current", "active", "pinned"}, false, "current", false, ""},
      {"current, missing: downloaded", "current", {"active"}, false, "current", true, ""},
      {"installed prefers the active-only package", "installed", {"current", "active"}, false, "active", false, ""},
      {"installed with an update under way", "installed", {"current", "active"}, true, "current", false, ""},
      {"installed, catalog's missing: the active one", "installed", {"active"}, true, "active", false, ""},
      {"installed, nothing there: downloaded", "installed", {}, false, "current", true, ""},
      {"remembered runs the project's package", "remembered", {"current", "active", "pinned"}, false, "pinned",
       false, ""},
      {"remembered without it: as installed", "", {"current", "active"}, false, "active", false, ""},
      {"wrong digest on the catalog's package", "current", {"current!"}, false, "", false,
       "workspace package verification failed: Writer's download doesn't match"},
      {"wrong digest is not saved by the older package", "installed", {"current!", "active"}, true, "", false,
       "workspace package verification failed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset(tc.installed, tc.pendingUpdate);
    StartSessionRequest req = request();
    req.PackagePolicy = tc.policy;
    auto h = svc->StartSession(Background(), req);
    // Checked before the split into refused and accepted cases, so it also proves that a package
    // with a wrong digest is not downloaded again.
    EXPECT_EQ(managedRunner->pulled(), tc.pulls);
    if (tc.runs.empty()) {
      ASSERT_FALSE(h);
      EXPECT_THAT(h.error().message(), HasSubstr(tc.error));
      // The digest is verified before the start, so a refused package never runs.
      EXPECT_EQ(managedRunner->runs(), 0);
      continue;
    }
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(managedRunner->lastOptions().Capsule.Image, package(tc.runs).Image);
    EXPECT_EQ(managedRunner->lastOptions().Request.CapsuleID, "writer");
    // Ends the session before the next case resets the packages.
    ASSERT_TRUE(svc->StopSession(Background(), h->SessionID));
  }
}

TEST_F(ManagedLaunchFixture, ASuccessfulLaunchConfirmsThePendingUpdate) {
  reset({"current", "active"}, true);
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  ASSERT_TRUE(svc->StartSession(Background(), req));
  auto record = states.State("writer");
  ASSERT_TRUE(record);
  // The pending package becomes the active one, and the package that was active is kept as the
  // previous one, which gives a later failure something to return to.
  EXPECT_TRUE(sameCapsulePackage(*record->Active, current));
  EXPECT_FALSE(record->Pending);
  EXPECT_TRUE(sameCapsulePackage(*record->Previous, package("active")));
}

TEST_F(ManagedLaunchFixture, AFailedUpdateRollsBackToThePreviousPackage) {
  reset({"current", "active"}, true);
  // Only the new package's image fails, so the second attempt with the older one can succeed.
  managedRunner->failImage = current.Image;
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  auto h = svc->StartSession(Background(), req);
  ASSERT_TRUE(h) << h.error().message();
  // One run for the update that failed and one for the package it went back to, all within a
  // single StartSession call.
  EXPECT_EQ(managedRunner->runs(), 2);
  const runner::RunOptions second = managedRunner->lastOptions();
  EXPECT_EQ(second.Capsule.Image, package("active").Image);
  // The same token, and so the same session id, as the failed launch.
  EXPECT_EQ(session::IDFor("writer", second.Request.SessionToken), h->SessionID);
  auto record = states.State("writer");
  ASSERT_TRUE(record);
  EXPECT_TRUE(sameCapsulePackage(*record->Active, package("active")));
  EXPECT_FALSE(record->Pending);
  // The launch as a whole succeeded, so the record is where the reason for the failed update
  // remains.
  EXPECT_EQ(record->LastError, "the app did not start");
  auto proj = svc->GetProject(projectID);
  ASSERT_TRUE(proj->CapsulePackage);
  // The project must remember the package that really ran, not the one the launch began with.
  EXPECT_EQ(proj->CapsulePackage->Image, package("active").Image);

  // Without the previous package there is nothing to go back to.
  ASSERT_TRUE(svc->StopSession(Background(), h->SessionID));
  // The update is pending again, but the older package is no longer installed, so the fallback
  // fails as well.
  reset({"current"}, true);
  managedRunner->failImage = current.Image;
  auto failed = svc->StartSession(Background(), req);
  ASSERT_FALSE(failed);
  // Both failures are reported, the original one first, so the reason for the rollback is not
  // hidden by the rollback's own error.
  EXPECT_EQ(failed.error().message(),
            "the app did not start\nverified rollback capsule package is no longer installed");
}

// The home screen's statuses are read again once a pending update failed:
// its hint does not outlive it.
TEST_F(ManagedLaunchFixture, AFailedUpdateTakesItsHintOffTheHomeScreen) {
  reset({"current"}, true);
  auto updateHint = [&] {
    for (const runner::CapsuleStatus& st : svc->AppState(Background()).CapsuleStatus) {
      if (st.Diagnostics.contains("updatePendingValidation")) return true;
    }
    return false;
  };
  // The hint must be there to begin with, or its absence at the end would prove nothing.
  ASSERT_TRUE(updateHint());
  managedRunner->failImage = current.Image;
  // The home screen reads the statuses while the app launches.
  managedRunner->duringRun = [&] { (void)svc->AppState(Background()); };
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  ASSERT_FALSE(svc->StartSession(Background(), req));
  ASSERT_FALSE(states.State("writer")->Pending);
  EXPECT_FALSE(updateHint());
}

TEST_F(ManagedLaunchFixture, AFailedCommitStopsTheNewSession) {
  reset({"current"}, false);
  // Comes after reset, which sets up the record, so that only the write at the end of the launch
  // is hit.
  breakRecordFile();
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  auto h = svc->StartSession(Background(), req);
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error().message(), StartsWith("record launched capsule package: "));
  // The app did start and was then stopped again, because a session whose package cannot be
  // recorded must not be left running.
  EXPECT_EQ(managedRunner->runs(), 1);
  EXPECT_EQ(managedRunner->stops(), 1);
  EXPECT_TRUE(svc->ListSessions().empty());
  EXPECT_TRUE(svc->GetProject(projectID)->Sessions.empty());
}

TEST_F(ManagedLaunchFixture, FailedSetupAndDownloadAreRuntimeErrors) {
  reset({}, false);
  managedRunner->pullFails = true;
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  auto h = svc->StartSession(Background(), req);
  ASSERT_FALSE(h);
  // Three parts joined by ": ": the summary, the user message with its own full stop, and the
  // detail from the registry.
  EXPECT_EQ(h.error().message(), "managed capsule install failed: The download failed.: registry said no");
}

TEST_F(ManagedLaunchFixture, LaunchesOfOneCapsuleTakeTurns) {
  reset({"current"}, false);
  // Keeps a run from finishing until the flag is cleared, which holds the first launch inside the
  // runner while the second one tries to get in.
  managedRunner->holdRuns = true;
  StartSessionRequest req = request();
  req.PackagePolicy = "current";
  std::thread first([&] { EXPECT_TRUE(svc->StartSession(Background(), req)); });
  std::thread second([&] { EXPECT_TRUE(svc->StartSession(Background(), req)); });
  waitUntil([&] { return managedRunner->inRun() == 1; });
  // Gives the second launch time to enter the runner if nothing holds it back; a check made at
  // once could pass merely because that thread had not got so far.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(managedRunner->inRun(), 1);  // the second waits for the package lock
  // Has to be cleared before the joins, or both threads would wait on a run that never ends.
  managedRunner->holdRuns = false;
  first.join();
  second.join();
  EXPECT_EQ(managedRunner->runs(), 2);
  // The highest number of runs at one time covers the whole test, including the handover after the
  // first run is released, which the single check above cannot see.
  EXPECT_EQ(managedRunner->maxInRun(), 1);
}

}  // namespace
}  // namespace tavrel::service
