/*
 * These tests drive the service's side of project imports, exports, support bundles and restore
 * points. The first two call the diagnostic converters directly with hand-made input and check how
 * each field picks its source. The rest share a fixture that makes a fresh service for each test,
 * then go through its public methods and read the result back from the returned project, the saved
 * project or the summary inside the written bundle. Where timing or outside state matters, the
 * tests put in their own runner, sessions or project hooks before the call they check.
 */
#include "service/project_transfer_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/path.h"
#include "base/test_support.h"
#include "base/zip.h"
#include "runner/test_runner.h"
#include "service/project_ops.h"
#include "service/internal.h"
#include "service/service_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Text that doesn't parse is recorded as a failure and gives a null value, so the calling test
// carries on instead of dereferencing an error.
Json parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << j.error().message();
  return j ? *j : Json();
}

// The parent folder is made first, so a relative name such as "showcase/showcase.json" works. A
// failed ASSERT here leaves only this helper, and the calling test goes on.
void writeFile(const std::string& file, std::string_view data) {
  ASSERT_TRUE(MakeDirs(path::Dir(file), 0700));
  ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
}

// Opens the bundle as a zip and parses its summary entry, with 1 << 20 (1,048,576) as the read
// limit. Either failure is recorded and gives a null value.
Json summaryOf(const std::string& bundle) {
  auto zip = ZipReader::Open(bundle);
  EXPECT_TRUE(zip) << zip.error().message();
  if (!zip) return Json();
  auto text = zip->ReadAll(project::kSupportSummaryName, 1 << 20);
  EXPECT_TRUE(text) << text.error().message();
  return text ? parse(*text) : Json();
}

// ---- Telemetry and package records ----

TEST(TelemetryDiagnostic, FillsEachFieldFromItsSourceAndFallback) {
  session::Handle h;
  h.SessionID = "s1";
  h.CapsuleID = "image-tavrel";
  h.Provider = "test";

  // Each value here forces a choice: the blank classification falls back to latencyAnalysis, and
  // streamRecovery has a status but no classification, so the status is used.
  project::TelemetryDiagnostic full = telemetryDiagnostic(h, parse(R"({
    "ok": true, "error": "  slow  ", "status": 200.9, "telemetryEventCount": 0, "events": [1, 2, 3],
    "latencyAnalysis": {"classification": "fallback-latency"},
    "telemetryLatencyAnalysis": {"classification": " ", "serverCaptureEncode": {"available": false}},
    "effectiveStreamSettings": {"videoEncoder": "vp8enc"},
    "streamRecovery": {"status": "recovered", "reason": "x264 failed", "requestedEncoder": "x264enc",
                       "effectiveEncoder": "vp8enc"}
  })"));
  EXPECT_EQ(full.SessionID, "s1");
  EXPECT_EQ(full.Provider, "test");
  EXPECT_TRUE(full.OK);
  EXPECT_EQ(full.Error, "slow");
  // The fraction of 200.9 is cut off, not rounded.
  EXPECT_EQ(full.HTTPStatus, 200);
  // The count given is 0, so the three entries of events are counted instead.
  EXPECT_EQ(full.EventCount, 3);
  EXPECT_EQ(full.LatencyClassification, "fallback-latency");
  EXPECT_EQ(full.VideoEncoder, "vp8enc");
  EXPECT_EQ(full.ServerCaptureEncodeAvailable, false);
  // No status came with the explicit "available": false, so this text stands in for it.
  EXPECT_EQ(full.ServerCaptureEncodeStatus, "instrumentation gap");
  EXPECT_EQ(full.StreamRecoveryClassification, "recovered");
  EXPECT_EQ(full.StreamRecoveryReason, "x264 failed");
  EXPECT_EQ(full.RequestedVideoEncoder, "x264enc");
  EXPECT_EQ(full.EffectiveVideoEncoder, "vp8enc");

  // Values of the wrong kind are passed over; an absent flag stays absent.
  project::TelemetryDiagnostic odd = telemetryDiagnostic(h, parse(R"({
    "ok": "yes", "status": "200", "telemetryEventCount": 5, "events": [1],
    "telemetryLatencyAnalysis": {"serverCaptureEncode": {"status": "encoding"}},
    "effectiveStreamSettings": "vp8enc",
    "streamRecoveryAnalysis": "broken", "streamRecovery": {"classification": "second"}
  })"));
  // Only a JSON boolean counts for ok and only a number for status, so "yes" gives false and "200"
  // gives 0.
  EXPECT_FALSE(odd.OK);
  EXPECT_EQ(odd.HTTPStatus, 0);
  // A count above zero wins over the length of events, which is 1 here.
  EXPECT_EQ(odd.EventCount, 5);
  // This checks that the flag is absent, which is not the same as the false that the first record
  // holds.
  EXPECT_FALSE(odd.ServerCaptureEncodeAvailable);
  EXPECT_EQ(odd.ServerCaptureEncodeStatus, "encoding");
  EXPECT_EQ(odd.VideoEncoder, "");
  // streamRecoveryAnalysis is a string, not an object, so the lookup moves on to streamRecovery.
  EXPECT_EQ(odd.StreamRecoveryClassification, "second");

  // An empty serverCaptureEncode object gives neither a flag nor a status: the "instrumentation
  // gap" text needs an explicit false, not just a missing flag.
  project::TelemetryDiagnostic none = telemetryDiagnostic(h, parse(R"({"telemetryLatencyAnalysis":
      {"serverCaptureEncode": {}}})"));
  EXPECT_FALSE(none.ServerCaptureEncodeAvailable);
  EXPECT_EQ(none.ServerCaptureEncodeStatus, "");
}

// The first loop varies only the size text and checks that the other fields come through whatever
// it holds. The second varies only the two messages of a package in state "missing".
TEST(PackageDiagnostic, KeepsOnlyAPositiveWholeSizeAndExplainsAFailure) {
  struct Case {
    std::string size;
    int64_t want;
  };
  // Spaces around the number are allowed. Zero, negative, fractional, non-numeric and empty text
  // all give 0, and so does the twenty-digit value, which is beyond the int64_t maximum of
  // 9223372036854775807.
  for (const Case& tc : std::vector<Case>{{" 4096 ", 4096}, {"0", 0}, {"-5", 0}, {"12.5", 0}, {"abc", 0}, {"", 0},
                                           {"99999999999999999999", 0}}) {
    runner::CapsuleStatus st;
    st.Provider = "test";
    st.State = "available";
    st.Available = true;
    st.Diagnostics = {{"sizeBytes", tc.size}, {"digest", "sha256:a"}, {"repoDigest", "img@sha256:a"},
                      {"imageId", "id1"}, {"os", "linux"}, {"architecture", "amd64"}, {"catalogDigest", "sha256:c"}};
    project::PackageDiagnostic d = packageDiagnostic(st);
    EXPECT_EQ(d.SizeBytes, tc.want) << tc.size;
    EXPECT_EQ(d.Digest, "sha256:a");
    EXPECT_EQ(d.RepoDigest, "img@sha256:a");
    EXPECT_EQ(d.ImageID, "id1");
    EXPECT_EQ(d.Architecture, "amd64");
    EXPECT_EQ(d.CatalogDigest, "sha256:c");
    EXPECT_TRUE(d.Error.empty());
  }

  struct Failure {
    std::string userMessage, message, want;
  };
  // Without a user message, the last non-blank line of Message is used behind a fixed prefix, so
  // "pull failed" is dropped and "manifest unknown" is kept. A user message is trimmed and shown
  // without that prefix, even when Message is set too.
  for (const Failure& tc : std::vector<Failure>{
           {"", "pull failed\nmanifest unknown\n\n", "Local runtime action failed: manifest unknown"},
           {" The app is not downloaded. ", "", "The app is not downloaded."},
           {"Could not look: runtime stopped", "runtime stopped", "Could not look: runtime stopped"},
       }) {
    runner::CapsuleStatus st;
    st.State = "missing";
    st.Message = tc.message;
    st.UserMessage = tc.userMessage;
    EXPECT_EQ(packageDiagnostic(st).Error, tc.want);
  }
}

// ---- Imports ----

class ProjectTransfer : public ::testing::Test {
 protected:
  ProjectTransfer() : svc(New()) {}

  // Each call fills a new folder (session1, session2 and so on), so files of one case can't serve
  // as evidence in the next. The checks are EXPECT because ASSERT can't be used in a function that
  // returns a value.
  Result<project::Project> importFolder(const std::vector<std::pair<std::string, std::string>>& content) {
    const std::string folder = outside / ("session" + std::to_string(++folders));
    EXPECT_TRUE(MakeDirs(folder, 0700));
    for (const auto& [rel, data] : content) writeFile(folder + "/" + rel, data);
    return svc->ImportProjectFolder(Background(), folder);
  }

  // Members are built in this order and destroyed in reverse, so env and outside exist before
  // New() runs and are still there when svc is released.
  ServiceEnv env;
  testing::TempDir outside;
  std::shared_ptr<Service> svc;
  int folders = 0;
};

// The evidence is tried in order: the session document's app, the showcase's app, then the working
// files. Each case also checks the recorded reason and file name, since those explain the choice
// to the user.
TEST_F(ProjectTransfer, AnImportedSessionFolderGetsTheCapsuleOfItsEvidence) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> content;
    std::string capsule, reason, fileName;
  };
  // " GIMP " matches after trimming and ignoring case. In the third case no capsule matches
  // "emacs", session-objects/a.png is skipped as session data and no capsule takes b.bin, so c.png
  // decides before d.txt is reached.
  const std::vector<Case> cases = {
      {"session document app, any case",
       {{"session-document.json", R"({"appId": " GIMP "})"}, {"notes.txt", "n"}},
       "image-tavrel", "session-document-app", "session-document.json"},
      {"showcase app",
       {{"showcase/showcase.json", R"({"schema": "app-stream-showcase", "schemaVersion": 1,
                                      "app": {"id": "krita"}, "files": []})"},
        {"notes.txt", "n"}},
       "paint-tavrel", "showcase-app", "showcase.json"},
      {"first working file a capsule takes",
       {{"session-document.json", R"({"appId": "emacs"})"}, {"session-objects/a.png", "p"}, {"b.bin", "b"},
        {"c.png", "c"}, {"d.txt", "d"}},
       "image-tavrel", "source-file-inferred", "c.png"},
      {"nothing to go by",
       {{"session-document.json", R"({"appId": "emacs"})"}, {"session-objects/a.png", "p"}},
       "", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = importFolder(tc.content);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->CapsuleID, tc.capsule);
    if (tc.capsule.empty()) {
      EXPECT_FALSE(p->CapsuleRouting);
      continue;
    }
    ASSERT_TRUE(p->CapsuleRouting);
    EXPECT_EQ(p->CapsuleRouting->Reason, tc.reason);
    EXPECT_EQ(p->CapsuleRouting->SourceFileName, tc.fileName);
    EXPECT_TRUE(p->CapsuleRouting->RequestedCapsuleID.empty());
    // A file type can be taken by several capsules, and the routing then lists them all with the
    // chosen one first. An app id names exactly one.
    if (tc.reason == "source-file-inferred") {
      EXPECT_THAT(p->CapsuleRouting->CandidateCapsuleIDs, ElementsAre("image-tavrel", "paint-tavrel"));
    } else {
      EXPECT_THAT(p->CapsuleRouting->CandidateCapsuleIDs, ElementsAre(tc.capsule));
    }
    auto saved = svc->GetProject(p->ID);  // the inference was saved
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->CapsuleID, tc.capsule);
  }
}

// A capsule named by the archive is kept as it is, and inference is only for projects that name
// none.
TEST_F(ProjectTransfer, AnArchiveThatNamesACapsuleKeepsItEvenWhenTheCatalogLacksIt) {
  auto made = svc->projects().Create(Background(), {.Name = "Old", .Origin = "blank", .CapsuleID = "retired-tavrel"});
  ASSERT_TRUE(made) << made.error().message();
  // A png would lead to image-tavrel if the files were looked at, so the unchanged capsule and the
  // empty routing below show that they were not.
  writeFile(made->WorkingDir + "/photo.png", "png");
  auto archive = svc->ExportProjectArchive(Background(), made->ID, outside / "old.zip");
  ASSERT_TRUE(archive) << archive.error().message();
  auto imported = svc->ImportProjectArchive(Background(), *archive);
  ASSERT_TRUE(imported) << imported.error().message();
  // The exported project still exists in the same store, so the import must get an id of its own.
  EXPECT_NE(imported->ID, made->ID);
  EXPECT_EQ(imported->CapsuleID, "retired-tavrel");
  EXPECT_FALSE(imported->CapsuleRouting);

  auto missing = svc->ImportProjectArchive(Background(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "archive path is required");
}

// ---- Support bundle ----

TEST_F(ProjectTransfer, TheSupportBundleCarriesWhatTheServiceKnows) {
  auto testRunner = std::make_shared<runner::TestRunner>();
  // The map holds the test runner alone, which is why exactly one package record is expected
  // below.
  ServicePeer::setRunners(*svc, RunnerMap{{"test", testRunner}});
  auto p = svc->projects().Create(Background(), {.Name = "Traced", .Origin = "blank", .CapsuleID = "image-tavrel"});
  ASSERT_TRUE(p) << p.error().message();

  // A live session of the product's own test capsule, started later than
  // one whose capsule no longer answers, and one of another project.
  auto capsule = svc->catalogSnapshot().Require("image-tavrel");
  ASSERT_TRUE(capsule);
  runner::RunOptions run;
  run.Capsule = *capsule;
  run.Request.ProjectID = p->ID;
  run.Request.ProjectDir = p->RootDir;
  run.Request.CapsuleID = "image-tavrel";
  auto live = testRunner->RunSession(Background(), run);
  ASSERT_TRUE(live) << live.error().message();
  live->StartedAt = Time::Now();
  // A copy that differs in id, address and start time. Nothing is expected to answer at this local
  // port, so reading its telemetry fails.
  session::Handle dead = *live;
  dead.SessionID = "sess_dead";
  dead.BaseURL = "http://127.0.0.1:9";
  dead.StartedAt = live->StartedAt.Add(-std::chrono::minutes(1));
  // Only the session and project ids differ from the live session, so its absence from the summary
  // shows that sessions are chosen by project.
  session::Handle other = *live;
  other.SessionID = "sess_other";
  other.ProjectID = "proj_other";
  // The live session is registered before the dead one but started a minute later. The summary
  // lists the dead one first, so the order follows the start time and not the registration.
  for (const auto& h : {*live, dead, other}) ServicePeer::registerSession(*svc, h);

  auto bundle = svc->ExportProjectSupportBundle(Background(), p->ID, outside / "support.zip");
  ASSERT_TRUE(bundle) << bundle.error().message();
  const Json summary = summaryOf(*bundle);

  ASSERT_EQ(summary["telemetry"].size(), 2U) << summary["telemetry"].dump();
  const Json& first = summary["telemetry"][0];
  EXPECT_EQ(first["sessionId"], "sess_dead");
  // A session that can't be read still gets a record, with ok false and the error, and doesn't
  // make the export fail.
  EXPECT_EQ(first["ok"], false);
  EXPECT_FALSE(first.value("error", "").empty());
  const Json& second = summary["telemetry"][1];
  EXPECT_EQ(second["sessionId"], live->SessionID);
  EXPECT_EQ(second["provider"], "test");
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["eventCount"], 2);
  EXPECT_EQ(second["latencyClassification"], "test-stream-ready");
  EXPECT_EQ(second["serverCaptureEncodeAvailable"], false);
  EXPECT_EQ(second["serverCaptureEncodeStatus"], "instrumentation gap");
  EXPECT_EQ(second["streamRecoveryClassification"], "x264-startup-fallback");
  EXPECT_EQ(second["effectiveVideoEncoder"], "vp8enc");

  ASSERT_EQ(summary["packages"].size(), 1U) << summary["packages"].dump();
  EXPECT_EQ(summary["packages"][0]["provider"], "test");
  EXPECT_EQ(summary["packages"][0]["capsuleId"], "image-tavrel");

  ASSERT_TRUE(summary.contains("catalog")) << summary.dump();
  EXPECT_FALSE(summary["catalog"].value("source", "").empty());
}

TEST_F(ProjectTransfer, ABundleOfAProjectWithoutSessionsOrCapsuleHasNoSuchRecords) {
  bool asked = false;
  // The hook takes the place of the capsule status lookup and notes whether it was called. Without
  // a capsule there is nothing to ask the runners about, so it must stay unused.
  svc->state().setProjectHooks(ProjectHooks{.capsuleStatuses = [&](const Context&, const std::string&) {
    asked = true;
    return std::vector<runner::CapsuleStatus>{};
  }});
  auto p = svc->projects().Create(Background(), {.Name = "Quiet", .Origin = "blank"});
  ASSERT_TRUE(p);
  project::SupportBundleDiagnostics d = svc->state().supportBundleDiagnostics(Background(), p->ID);
  EXPECT_THAT(d.Telemetry, IsEmpty());
  EXPECT_THAT(d.Packages, IsEmpty());
  EXPECT_FALSE(asked);
}

// ---- Restore points ----

TEST_F(ProjectTransfer, ARestoreDropsTheStartAheadFirstAndSavesBackAfter) {
  std::vector<std::string> calls;
  auto p = svc->projects().Create(Background(), {.Name = "Draft", .Origin = "blank"});
  ASSERT_TRUE(p);
  // Both hooks write to one list, so their order can be checked. They hold calls and p by
  // reference and may run only while this test body does.
  svc->state().setProjectHooks(ProjectHooks{
      .dropStartAhead = [&](const Context&, const std::string& id,
                            std::string_view reason) { calls.push_back("drop " + id + ": " + std::string(reason)); },
      .saveToDesktop =
          [&](const Context&, const std::string& id) {
            // Reading the draft at this moment shows whether the restored files were already in
            // place when the save was asked for.
            auto text = ReadFile(p->WorkingDir + "/draft.txt");
            calls.push_back("save " + id + ": " + (text ? *text : "missing"));
          },
  });
  writeFile(p->WorkingDir + "/draft.txt", "first");
  // The snapshot is taken between the two writes, so it holds "first" while the working folder
  // holds "second".
  auto snap = svc->CreateSnapshot(Background(), p->ID, "Before");
  ASSERT_TRUE(snap) << snap.error().message();
  writeFile(p->WorkingDir + "/draft.txt", "second");

  auto unknown = svc->RestoreSnapshot(Background(), p->ID, "snap_0000000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown snapshot: snap_0000000000000000");
  // Drops whatever the refused restore recorded, so the check below sees only the calls of the
  // successful one.
  calls.clear();

  auto restored = svc->RestoreSnapshot(Background(), p->ID, snap->ID);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->ID, p->ID);
  // The match is exact in count and order: one drop, then one save that already sees the text of
  // the snapshot.
  EXPECT_THAT(calls, ElementsAre("drop " + p->ID + ": a restore point is being restored", "save " + p->ID + ": first"));
}

}  // namespace
}  // namespace tavrel::service
