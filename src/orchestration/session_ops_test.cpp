/*
 * Drives a service through its session calls (files, copies, captures, logs, launch events) and
 * through its edits of a project's stored captures, then checks both the answers and what stayed
 * in the project store. Tests based on the fixtures start sessions with start() or register a
 * hand-built handle through ServicePeer, act on svc by session id, and read the effects back
 * through updatedAt() and handoffs(). The temporary folder is shared state: helpers clear away
 * what they write, so an empty folder after a copy means that the copy cleaned up. Hand-registered
 * sessions are forgotten again within their test. The last test runs apart from the fixtures, with
 * its own service and real containers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "service/engine_test_support.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "runner/container_sessions.h"
#include "service/session_launch_test_support.h"
#include "testing/fakecapsule/fake_capsule.h"
#include "testing/capsuleimage/capsule_image.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fields other than the title and the order keep their defaults. Callers that test only the title
// leave the order at 0.
session::SessionCaptureMetadataUpdate titled(std::string title, int64_t order = 0) {
  session::SessionCaptureMetadataUpdate u;
  u.Title = std::move(title);
  u.Order = order;
  return u;
}

// Two projects of the writer app, each able to run on the recording test
// runner; copies go through a temporary folder of the test's own.
struct SessionOpsFixture : LaunchFixture {
  // The order of these two members matters: tmpDir is built from tmp.path(), so tmp must be
  // declared first. Destruction runs the other way, so the variable's guard ends before the folder
  // does.
  testing::TempDir tmp;
  testing::ScopedEnv tmpDir{"TMPDIR", tmp.path()};
  std::string otherID;

  // A constructor can't use the ASSERT macros, because they return from the function. A failed
  // creation is therefore recorded with EXPECT and leaves otherID empty.
  SessionOpsFixture() {
    auto p = svc->CreateProject(Background(), {.Name = "Poster", .CapsuleID = "document-tavrel"});
    EXPECT_TRUE(p) << p.error().message();
    if (p) otherID = p->ID;
  }

  // Returns a value, so it too has to use EXPECT. On failure the test is already marked as failed
  // and goes on with an empty handle, whose session id is blank.
  session::Handle start(const std::string& project) {
    StartSessionRequest req;
    req.ProjectID = project;
    auto h = svc->StartSession(Background(), req);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : session::Handle{};
  }
  // Puts a file into the session's workspace folder.
  void put(const session::Handle& h, const std::string& folder, const std::string& name) {
    // The local name is also the name the file gets in the workspace: folder "notes" and name
    // "a.odt" give "notes/a.odt".
    const std::string local = tmp / name;
    ASSERT_TRUE(WriteFileAtomic(local, "file " + name, 0600));
    ASSERT_TRUE(svc->UploadSessionFile(Background(), h.SessionID, local, folder, "replace"));
    // The local file must go, because the copy tests later expect this same folder to be empty and
    // would take a leftover for a spooled file. A failed ASSERT in this helper leaves only the
    // helper; the calling test runs on.
    ASSERT_TRUE(RemoveAll(local));
  }
  // Tests take this value before a call and compare it afterwards: greater means the call touched
  // the project, equal means it left it alone. A failed lookup gives a default Time.
  Time updatedAt(const std::string& project) {
    auto p = svc->GetProject(project);
    return p ? p->UpdatedAt : Time();
  }
  // Lists the project's events across all handoff ids. A failed listing also returns an empty
  // vector, but the EXPECT has failed the test by then, so a check for "no events" can't pass
  // unnoticed because of it.
  std::vector<project::HandoffEvent> handoffs(const std::string& project) {
    auto events = svc->projects().ListProjectHandoffEvents(project);
    EXPECT_TRUE(events) << events.error().message();
    return events ? *events : std::vector<project::HandoffEvent>{};
  }
};

TEST_F(SessionOpsFixture, UnregisteredSessionsAreUnknownExceptForLogs) {
  // The leading space is deliberate. These calls report the id as given, so the expected message
  // has two spaces after the colon. CopySessionFile differs: it trims its ids before looking them
  // up.
  const std::string id = " tavrel-gone";
  // Each lambda reduces its call to the Error, so that calls with different result types fit into
  // one table. A new session call that must refuse unknown ids belongs here as one more row.
  const std::vector<std::pair<std::string, std::function<Error()>>> ops = {
      {"ListFiles", [&] { return svc->ListFiles(Background(), id).error(); }},
      {"Upload", [&] { return svc->UploadSessionFile(Background(), id, tmp / "x", "", "").error(); }},
      {"Download", [&] { return svc->DownloadSessionFile(Background(), id, "a.txt", tmp / "a").error(); }},
      {"Delete", [&] { return svc->DeleteSessionFile(Background(), id, "a.txt").error(); }},
      {"Document", [&] { return svc->GetSessionDocument(Background(), id).error(); }},
      {"Telemetry", [&] { return svc->GetSessionTelemetry(Background(), id).error(); }},
      {"Context", [&] { return svc->GetSessionContext(Background(), id).error(); }},
      {"StopAgentTurn", [&] { return svc->StopAgentTurn(Background(), id).error(); }},
      {"Capture", [&] { return svc->RequestSessionCapture(Background(), id).error(); }},
      {"Restore", [&] { return svc->RestoreSessionSnapshot(Background(), id, "snap_0001").error(); }},
      {"UpdateCapture", [&] { return svc->UpdateSessionCapture(Background(), id, "cap_0001", {}).error(); }},
      {"DeleteCapture", [&] { return svc->DeleteSessionCapture(Background(), id, "cap_0001").error(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(op().message(), "unknown session:  tavrel-gone");
  }

  // Logs is the exception: an id that isn't registered gives a successful, empty list. Once a
  // session is registered, a provider without a runner is an error for Logs just as it is for
  // ListFiles.
  auto logs = svc->Logs(Background(), id);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_TRUE(logs->empty());
  session::Handle orphan;
  orphan.SessionID = "orphan";
  orphan.Provider = "gone-provider";
  ServicePeer::registerSession(*svc, orphan);
  EXPECT_EQ(svc->Logs(Background(), "orphan").error().message(), "unknown runtime provider: gone-provider");
  EXPECT_EQ(svc->ListFiles(Background(), "orphan").error().message(), "unknown runtime provider: gone-provider");
  ServicePeer::forgetSession(*svc, "orphan");
}

TEST_F(SessionOpsFixture, LaunchEventsFindTheirProject) {
  const session::Handle h = start(projectID);

  // Only a session id: the session's project and capsule.
  project::LaunchEvent bySession{.SessionID = h.SessionID, .Source = "page", .Phase = "frame-loaded"};
  auto stored = svc->RecordLaunchEvent(Background(), bySession);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ProjectID, projectID);
  EXPECT_EQ(stored->CapsuleID, "document-tavrel");
  // An event without a launch id takes the session id in its place. That is why the listing
  // further down can pass h.SessionID as the launch id and find this event.
  EXPECT_EQ(stored->LaunchID, h.SessionID);

  // A project id given (with spaces) wins; its own capsule id stays.
  auto explicitly = svc->RecordLaunchEvent(
      Background(), {.ProjectID = " " + otherID + " ", .LaunchID = "launch_1", .CapsuleID = "other-app"});
  ASSERT_TRUE(explicitly) << explicitly.error().message();
  EXPECT_EQ(explicitly->ProjectID, otherID);
  EXPECT_EQ(explicitly->CapsuleID, "other-app");

  auto listed = svc->projects().ListLaunchEvents(projectID, h.SessionID);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Phase, "frame-loaded");

  // The project would have to come from the session. An unknown session supplies none, so the
  // error names the missing project id and not the session.
  EXPECT_EQ(svc->RecordLaunchEvent(Background(), {.SessionID = "tavrel-gone"}).error().message(),
            "project id is required");
  // The context is cancelled before the call, so the event is refused although its project exists.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(svc->RecordLaunchEvent(ended, {.ProjectID = projectID}));
  EXPECT_EQ(svc->projects().ListLaunchEvents(projectID, h.SessionID)->size(), 1u);
}

TEST_F(SessionOpsFixture, AgentRoutesAndLogsOfARunningSession) {
  const session::Handle h = start(projectID);

  auto stopped = svc->StopAgentTurn(Background(), h.SessionID);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // OK and Cancelled say different things: a stop can succeed without having cancelled a turn, so
  // a caller must not read OK as "a turn was stopped".
  EXPECT_TRUE(stopped->OK);
  EXPECT_FALSE(stopped->Cancelled);

  auto telemetry = svc->GetSessionTelemetry(Background(), h.SessionID);
  ASSERT_TRUE(telemetry) << telemetry.error().message();
  EXPECT_EQ((*telemetry)["telemetryEventCount"], 2);
  auto context = svc->GetSessionContext(Background(), h.SessionID);
  ASSERT_TRUE(context) << context.error().message();
  EXPECT_EQ((*context)["ok"], true);

  auto logs = svc->Logs(Background(), h.SessionID);
  ASSERT_TRUE(logs) << logs.error().message();
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].Message, "test runtime session");
}

TEST_F(SessionOpsFixture, FilesOfASessionTouchItsProject) {
  const session::Handle h = start(projectID);
  const std::string local = tmp / "draft.txt";
  ASSERT_TRUE(WriteFileAtomic(local, "draft", 0600));

  // The time is read afresh before each step, so every comparison covers one call only. Upload and
  // delete must move it forward; the refused upload must not.
  Time before = updatedAt(projectID);
  auto up = svc->UploadSessionFile(Background(), h.SessionID, local, "notes", "");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Path, "notes/draft.txt");
  EXPECT_GT(updatedAt(projectID), before);

  // A taken name is answered, not failed, and leaves the project as it was.
  before = updatedAt(projectID);
  auto taken = svc->UploadSessionFile(Background(), h.SessionID, local, "notes", "");
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_TRUE(taken->NameTaken);
  // The suggested name puts the counter before the extension: "draft.txt" is taken, so "draft
  // (1).txt" is offered. Nothing is stored under it yet, as the listing below still shows one
  // file.
  EXPECT_EQ(taken->NameTaken->KeepBothName, "draft (1).txt");
  EXPECT_EQ(updatedAt(projectID), before);

  auto listed = svc->ListFiles(Background(), h.SessionID);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Path, "notes/draft.txt");

  auto down = svc->DownloadSessionFile(Background(), h.SessionID, "notes/draft.txt", tmp / "back.txt");
  ASSERT_TRUE(down) << down.error().message();
  // The test runner answers a download with text made from the path, not with the uploaded
  // "draft". This checks that the right path reaches the runner; that real bytes survive is
  // checked by the podman test at the end.
  EXPECT_EQ(ReadFile(tmp / "back.txt").value_or(""), "test workspace file: notes/draft.txt");

  before = updatedAt(projectID);
  ASSERT_TRUE(svc->DeleteSessionFile(Background(), h.SessionID, "notes/draft.txt"));
  EXPECT_GT(updatedAt(projectID), before);
  EXPECT_TRUE(svc->ListFiles(Background(), h.SessionID)->empty());
  // A path that climbs out of the workspace is refused.
  EXPECT_FALSE(svc->DeleteSessionFile(Background(), h.SessionID, "../outside"));
}

TEST_F(SessionOpsFixture, CopyBetweenProjectsWritesOneHandoffIntoBothTraces) {
  const session::Handle from = start(projectID), to = start(otherID);
  put(from, "notes", "a.odt");
  put(from, "", "b.txt");
  // Linking comes before the copies so that their events can carry the group. The group id is read
  // from the service, since the handles from and to were returned before the link existed.
  ASSERT_TRUE(svc->LinkSessions(Background(), {from.SessionID, to.SessionID}));
  const std::string group = svc->GetSession(from.SessionID)->LinkGroupID;

  // Without a target folder the file keeps its folder; from the root it
  // lands in the root.
  auto copied = svc->CopySessionFile(Background(), from.SessionID, "notes/a.odt", to.SessionID, " ", "");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->Path, "notes/a.odt");
  EXPECT_EQ(svc->CopySessionFile(Background(), from.SessionID, "b.txt", to.SessionID, "", "")->Path, "b.txt");

  const auto source = handoffs(projectID), target = handoffs(otherID);
  ASSERT_EQ(source.size(), 2u);
  ASSERT_EQ(target.size(), 2u);
  // The event is searched by path, so the test doesn't depend on the order in which the store
  // lists the two copies. The pointer refers into source, which lives to the end of the test.
  const project::HandoffEvent* first = nullptr;
  for (const auto& e : source) {
    if (e.Path == "notes/a.odt") first = &e;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_THAT(first->HandoffID, StartsWith("handoff"));
  // Asks the target project for the id found in the source project. Exactly one hit shows that
  // both sides hold the same handoff, and that the second copy, of b.txt, got an id of its own.
  auto sameInTarget = svc->projects().ListHandoffEvents(otherID, first->HandoffID);
  ASSERT_TRUE(sameInTarget);
  ASSERT_EQ(sameInTarget->size(), 1u);
  const project::HandoffEvent& mirrored = sameInTarget->front();
  EXPECT_EQ(mirrored.SourceProjectID, projectID);
  EXPECT_EQ(mirrored.SourceSessionID, from.SessionID);
  EXPECT_EQ(mirrored.TargetProjectID, otherID);
  EXPECT_EQ(mirrored.TargetSessionID, to.SessionID);
  EXPECT_EQ(mirrored.TargetCapsuleID, "document-tavrel");
  EXPECT_EQ(mirrored.Size, first->Size);
  EXPECT_GT(mirrored.Size, 0);
  EXPECT_EQ(mirrored.LinkGroupID, group);
  EXPECT_TRUE(ReadDirNames(tmp.path())->empty());
}

TEST_F(SessionOpsFixture, ATakenNameInTheTargetRecordsNothing) {
  const session::Handle from = start(projectID), to = start(otherID);
  put(from, "", "b.txt");
  put(to, "inbox", "b.txt");

  const Time before = updatedAt(projectID);
  auto taken = svc->CopySessionFile(Background(), from.SessionID, "b.txt", to.SessionID, "inbox", "");
  ASSERT_TRUE(taken) << taken.error().message();
  // A taken name is a successful result with NameTaken set, so checking only for an error would
  // miss that nothing was copied. No event is written, the source project keeps its time, and the
  // spooled file is removed.
  ASSERT_TRUE(taken->NameTaken);
  EXPECT_EQ(taken->NameTaken->Name, "b.txt");
  EXPECT_TRUE(handoffs(projectID).empty());
  EXPECT_TRUE(handoffs(otherID).empty());
  EXPECT_EQ(updatedAt(projectID), before);
  EXPECT_TRUE(ReadDirNames(tmp.path())->empty());

  // The user's answer: both kept.
  auto kept = svc->CopySessionFile(Background(), from.SessionID, "b.txt", to.SessionID, "inbox", "keep-both");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->Path, "inbox/b (1).txt");
  ASSERT_EQ(handoffs(projectID).size(), 1u);
  // The event records the path the file ended up with in the target, "inbox/b (1).txt", not the
  // source path "b.txt".
  EXPECT_EQ(handoffs(projectID)[0].Path, "inbox/b (1).txt");
  EXPECT_EQ(handoffs(projectID)[0].LinkGroupID, "");  // neither is linked
  EXPECT_GT(updatedAt(projectID), before);
}

TEST_F(SessionOpsFixture, CopyWithinOneProjectAndRefusedCopies) {
  const session::Handle a = start(projectID), b = start(projectID);
  put(a, "", "b.txt");
  ASSERT_TRUE(svc->CopySessionFile(Background(), a.SessionID, "b.txt", b.SessionID, "", ""));
  const auto events = handoffs(projectID);
  // Source and target are the same project here, so the handoff is stored once. Writing it once
  // for each side would give two events.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SourceProjectID, events[0].TargetProjectID);
  EXPECT_TRUE(handoffs(otherID).empty());

  struct Case {
    std::string from, path, to, want;
  };
  // The ids are trimmed before they are compared and looked up. Without that, the first row's
  // padded id would pass as a different session, and the second row's message would show two
  // spaces. The last row has valid sessions and fails on its path alone.
  const std::vector<Case> refused = {
      {a.SessionID, "b.txt", " " + a.SessionID + " ", "source and target sessions must be different"},
      {" tavrel-none", "b.txt", a.SessionID, "unknown session: tavrel-none"},
      {a.SessionID, "b.txt", "tavrel-none", "unknown session: tavrel-none"},
      {a.SessionID, "../b.txt", b.SessionID, "project path escapes workspace"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto r = svc->CopySessionFile(Background(), c.from, c.path, c.to, "", "");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  // The one event is from the successful copy at the start; the four refusals added none.
  EXPECT_EQ(handoffs(projectID).size(), 1u);
  EXPECT_TRUE(ReadDirNames(tmp.path())->empty());
}

TEST_F(SessionOpsFixture, AFailedHandoffRecordStillGivesTheUpload) {
  const session::Handle to = start(otherID);
  session::Handle orphan;
  orphan.SessionID = "tavrel-orphan";
  // The provider has a runner but the project doesn't exist, so download and upload succeed and
  // only the recording of the handoff fails. No file has to be put in first, because the test
  // runner makes up the content from the path.
  orphan.ProjectID = "proj_gone";
  orphan.Provider = "test";
  ServicePeer::registerSession(*svc, orphan);

  auto r = svc->CopySessionFile(Background(), orphan.SessionID, "b.txt", to.SessionID, "", "");
  // Forgotten before the assertions, since a fatal one would return from the test and leave the
  // session registered.
  ServicePeer::forgetSession(*svc, orphan.SessionID);
  ASSERT_FALSE(r);
  // The error carries the finished transfer as its payload. The file is already in the target by
  // then, and this is how a caller can learn its path although the copy reports failure.
  const session::FileTransfer* uploaded = r.error().As<session::FileTransfer>();
  ASSERT_NE(uploaded, nullptr) << r.error().message();
  EXPECT_EQ(uploaded->Path, "b.txt");
  EXPECT_EQ(svc->ListFiles(Background(), to.SessionID)->size(), 1u);
  // No event under an id of its own in the target either.
  EXPECT_TRUE(handoffs(otherID).empty());
  EXPECT_TRUE(ReadDirNames(tmp.path())->empty());
}

// Downloads go the way the container runners send them: from the
// session's capsule over its files route.
class CapsuleFilesRunner : public LaunchRunner {
 public:
  using LaunchRunner::LaunchRunner;
  // Only the download is replaced; everything else stays as LaunchRunner has it. The handle's
  // FilesURL decides where the request goes.
  Result<session::FileTransfer> DownloadFile(const Context& ctx, const session::Handle& h, const std::string& path,
                                             const std::string& target) override {
    return runner::sessionDownloadFile(ctx, h, path, target);
  }
};

// A copy spools the file in the temporary folder; a source capsule that
// sends it without end stops there at the disk's reserve, and nothing is
// left behind or sent on.
TEST_F(SessionOpsFixture, ACopyFromACapsuleWithoutEndStopsAtTheSpoolsReserve) {
  // The whole file system holds 256 MiB, so it can't keep 1 GiB free however little is written.
  // The reserve is therefore reached without filling a real disk. Mounting may not be permitted on
  // a machine, in which case the test is skipped.
  testing::ScopedTmpfs spool(tmp / "spool", "size=256m,mode=0700");
  if (!spool.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << spool.why();
  // Overrides the fixture's TMPDIR for this test. It is declared after spool, so it is destroyed
  // before the mount.
  testing::ScopedEnv spoolDir{"TMPDIR", tmp / "spool"};
  auto cap = fakecapsule::FakeCapsule::Start();
  ASSERT_TRUE(cap) << cap.error().message();
  (*cap)->On("GET", "/agent/files/download").Always(fakecapsule::Reply::File("/dev/zero"));
  // Both providers are needed: "capsule" serves the endless source, while the target session still
  // starts on the test runner.
  ServicePeer::setRunners(*svc, {{"test", testRunner}, {"capsule", std::make_shared<CapsuleFilesRunner>("capsule")}});

  session::Handle from;
  from.SessionID = "tavrel-endless";
  from.ProjectID = projectID;
  from.Provider = "capsule";
  // This is the base of the files route; the fake capsule answers at "/download" below it.
  from.FilesURL = (*cap)->URL() + "/agent/files";
  ServicePeer::registerSession(*svc, from);
  const session::Handle to = start(otherID);
  auto r = svc->CopySessionFile(Background(), from.SessionID, "renders/video.mp4", to.SessionID, "", "");
  ServicePeer::forgetSession(*svc, from.SessionID);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("stopped: its disk would keep less than 1.0 GiB free"));
  EXPECT_TRUE(ReadDirNames(tmp / "spool")->empty());
  EXPECT_TRUE(svc->ListFiles(Background(), to.SessionID)->empty());
  EXPECT_TRUE(handoffs(projectID).empty());
}

TEST_F(SessionOpsFixture, CaptureTakenEditedAndRestoredThroughTheRunner) {
  const session::Handle h = start(projectID);

  auto doc = svc->GetSessionDocument(Background(), h.SessionID);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->Captures.size(), 1u);
  EXPECT_EQ(doc->Captures[0].SnapshotID, "snap_0001");

  auto taken = svc->RequestSessionCapture(Background(), h.SessionID);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->OK);
  EXPECT_EQ(taken->CaptureID, "cap_0002");

  auto restored = svc->RestoreSessionSnapshot(Background(), h.SessionID, "snap_0001");
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(restored->OK);
  EXPECT_EQ(restored->SourceCaptureID, "cap_0001");
  // The restore reports a second snapshot, snap_0002, distinct from the snap_0001 that was asked
  // for.
  EXPECT_EQ(restored->PreRestoreSnapshotID, "snap_0002");

  auto updated = svc->UpdateSessionCapture(Background(), h.SessionID, "cap_0001", titled("Updated checkpoint"));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Capture.Title, "Updated checkpoint");
  auto deleted = svc->DeleteSessionCapture(Background(), h.SessionID, "cap_0001");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->DeletedCaptureID, "cap_0001");

  // A snapshot the capsule does not know fails.
  EXPECT_FALSE(svc->RestoreSessionSnapshot(Background(), h.SessionID, "snap_9999"));
}

// The captured states a project keeps, with the app started ahead dropped
// before every edit.
struct ProjectCapturesFixture : SessionOpsFixture {
  std::vector<std::string> drops;

  ProjectCapturesFixture() {
    ProjectHooks hooks;
    // Each call is kept as "<project id>: <reason>", so a test can check which project was meant,
    // why, and in what order.
    hooks.dropStartAhead = [this](const Context&, const std::string& id, std::string_view reason) {
      drops.push_back(id + ": " + std::string(reason));
    };
    svc->state().setProjectHooks(hooks);
  }
  // Writes the file directly, with no session involved. The agentOnly key is there to be carried
  // along: an edit that rebuilt the document from the capture fields alone would lose it. The
  // second capture leaves out "visible", so entries without it are covered as well.
  void writeDocument() {
    const Json doc = {
        {"schema", "tavrel.session-document"},
        {"schemaVersion", 1},
        {"agentOnly", {{"kept", true}}},
        {"captures", Json::array({{{"id", "cap-1"}, {"snapshotId", "snap-1"}, {"title", "First"}, {"visible", true}},
                                  {{"id", "cap-2"}, {"snapshotId", "snap-2"}, {"title", "Second"}}})},
        {"activeCaptureBuffer", Json::array()},
    };
    ASSERT_TRUE(WriteFileAtomic(workingFile(".session-document.json"), doc.dump(), 0600));
  }
};

TEST_F(ProjectCapturesFixture, ReadEditAndDeleteTheProjectsCopy) {
  auto none = svc->GetProjectSessionDocument(Background(), projectID);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Captures.empty());
  // A project without a document is not a failed call: the result is valid, has no captures, and
  // explains itself in its Error field.
  EXPECT_EQ(none->Error, "No captured states yet.");

  writeDocument();
  Time before = updatedAt(projectID);
  auto updated = svc->UpdateProjectCapture(Background(), projectID, "cap-1", titled("Renamed", 3));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->Capture.Title, "Renamed");
  EXPECT_GT(updatedAt(projectID), before);

  before = updatedAt(projectID);
  auto deleted = svc->DeleteProjectCapture(Background(), projectID, "cap-2");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->DeletedCaptureID, "cap-2");
  EXPECT_GT(updatedAt(projectID), before);

  auto doc = svc->GetProjectSessionDocument(Background(), projectID);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->Captures.size(), 1u);
  EXPECT_EQ(doc->Captures[0].Title, "Renamed");
  EXPECT_EQ(doc->Captures[0].Order, 3);
  EXPECT_THAT(ReadFile(workingFile(".session-document.json")).value_or(""), HasSubstr("agentOnly"));
  // ElementsAre checks number and order: one drop for the update, one for the delete, and none for
  // the two reads.
  EXPECT_THAT(drops, ElementsAre(projectID + ": a captured state of its project is changing",
                                 projectID + ": a captured state of its project is being deleted"));
}

TEST_F(ProjectCapturesFixture, FailedEditsStillDropTheAppStartedAheadAndSaveNothing) {
  writeDocument();
  // The raw text is kept and compared at the end, so even a rewrite with the same meaning but
  // different formatting would show.
  const std::string before = ReadFile(workingFile(".session-document.json")).value_or("");
  const Time touched = updatedAt(projectID);

  auto unknown = svc->UpdateProjectCapture(Background(), projectID, "cap-9", titled("x"));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("unknown captured state: cap-9"));
  EXPECT_FALSE(svc->DeleteProjectCapture(Background(), projectID, " "));
  EXPECT_FALSE(svc->UpdateProjectCapture(Background(), "proj_missing", "cap-1", {}));

  // One drop for each failed call: unknown capture, blank capture id, missing project. The drop
  // comes before these are checked, so it happens even for a project that doesn't exist.
  EXPECT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops.back(), "proj_missing: a captured state of its project is changing");
  EXPECT_EQ(ReadFile(workingFile(".session-document.json")).value_or(""), before);
  EXPECT_EQ(updatedAt(projectID), touched);
}

TEST_F(SessionOpsFixture, RestorePointIsRefusedWhileAnAppOfTheProjectRuns) {
  auto snapshot = svc->CreateSnapshot(Background(), projectID, "before");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  (void)start(otherID);
  const session::Handle h = start(projectID);
  auto refused = svc->RestoreSnapshot(Background(), projectID, snapshot->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stop active workspaces before restoring this project");
  // Another project's app does not stand in the way.
  ASSERT_TRUE(svc->StopSession(Background(), h.SessionID));
  auto restored = svc->RestoreSnapshot(Background(), projectID, snapshot->ID);
  EXPECT_TRUE(restored) << restored.error().message();
}

// A file's bytes go from one app to another on the machine's real podman:
// uploaded into the first workspace, copied into the second, read back.
TEST(HostPodmanSessionFiles, AFileCopiedBetweenTwoAppsArrivesWhole) {
  if (!capsuleimage::PodmanInstalled()) GTEST_SKIP() << "podman is not installed";
  auto images = capsuleimage::EnsureImages();
  ASSERT_TRUE(images) << images.error().message();

  // Declared before svc, so it outlives the service.
  ServiceEnv env;
  testing::TempDir tmp;
  auto svc = New();
  const catalog::Capsule capsule = capsuleimage::TestCapsule(images->ready);
  // The projects below are created with this capsule's id, so the catalog has to be set first.
  ServicePeer::setCatalog(*svc, catalog::Catalog{.Capsules = {capsule}});
  std::vector<std::string> projects, sessions;
  for (const char* name : {"From", "To"}) {
    auto p = svc->CreateProject(Background(), {.Name = name, .CapsuleID = capsule.ID});
    ASSERT_TRUE(p) << p.error().message();
    auto h = startOnHostPodman(*svc, p->ID);
    ASSERT_TRUE(h) << h.error().message();
    projects.push_back(p->ID);
    sessions.push_back(h->SessionID);
  }

  // The content has 70,019 bytes: 19 in the two short lines and 70,000 of filler, which is more
  // than 64 KiB. The control byte would expose handling as plain text. The space after \x01 ends
  // the escape; a "b" directly behind it would be read as another hex digit.
  const std::string content = "scene\nwith \x01 bytes\n" + std::string(70000, 'x');
  ASSERT_TRUE(WriteFileAtomic(tmp / "scene.txt", content, 0600));
  auto up = svc->UploadSessionFile(Background(), sessions[0], tmp / "scene.txt", "renders", "");
  ASSERT_TRUE(up) << up.error().message();
  auto copied = svc->CopySessionFile(Background(), sessions[0], "renders/scene.txt", sessions[1], "", "");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->Path, "renders/scene.txt");
  EXPECT_EQ(copied->Size, static_cast<int64_t>(content.size()));
  // The same copy again, with no choice given for a taken name, is answered with NameTaken. It
  // must leave no trace, which is why each project is expected to hold just one event below.
  auto again = svc->CopySessionFile(Background(), sessions[0], "renders/scene.txt", sessions[1], "", "");
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(again->NameTaken);

  auto back = svc->DownloadSessionFile(Background(), sessions[1], "renders/scene.txt", tmp / "back.txt");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(ReadFile(tmp / "back.txt").value_or(""), content);
  auto from = svc->projects().ListProjectHandoffEvents(projects[0]);
  auto to = svc->projects().ListProjectHandoffEvents(projects[1]);
  ASSERT_TRUE(from && to);
  ASSERT_EQ(from->size(), 1u);
  ASSERT_EQ(to->size(), 1u);
  // The two projects keep their own entries, and the shared id ties them together.
  EXPECT_EQ(from->front().HandoffID, to->front().HandoffID);

  auto turn = svc->StopAgentTurn(Background(), sessions[1]);
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_TRUE(turn->OK);
  for (const std::string& id : sessions) EXPECT_TRUE(svc->StopSession(Background(), id));
}

}  // namespace
}  // namespace tavrel::service
