// Files opened from the desktop: which project they get, the save-back
// while a session runs and at its stop, the refresh on a reopen, and the
// news the page hears.
#include "orchestration/desktop_documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "project/desktop_link.h"
#include "service/internal.h"
#include "service/session_launch_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::HasSubstr;

// A service on a test runner, with a folder playing the desktop and a record of the news told. The
// members are built in the order written: desk takes its path from env, so env has to stay above
// it.
struct DesktopFixture : ::testing::Test {
  ServiceEnv env;
  std::shared_ptr<Service> svc = New();
  std::shared_ptr<LaunchRunner> testRunner = std::make_shared<LaunchRunner>("test");
  std::string desk = env.dir() / "desk";

  std::mutex mu;
  std::vector<DesktopSave> told;  // mu

  DesktopFixture() {
    EXPECT_TRUE(MakeDirs(desk, 0700));
    ServicePeer::setRunners(*svc, {{"test", testRunner}});
    svc->SetDesktopSaveListener([this](const DesktopSave& s) {
      // The listener runs on whichever thread calls tell, which can be a save watch, while the
      // test reads the list through news().
      std::lock_guard lock(mu);
      told.push_back(s);
    });
  }
  ~DesktopFixture() override {
    // Sessions are stopped while the fixture's members still exist, since a stop can save a
    // document and tell the listener.
    for (const session::Handle& h : svc->ListSessions()) (void)svc->StopSession(Background(), h.SessionID);
  }

  std::string deskFile(const std::string& name, const std::string& content) {
    const std::string f = path::Join(desk, name);
    EXPECT_TRUE(WriteFileAtomic(f, content, 0644));
    return f;
  }
  DesktopOpen open(const std::string& file, const DesktopPlacingApps& placing = {}) {
    auto opened = svc->OpenDesktopDocument(Background(), file, placing);
    // EXPECT and not ASSERT, because a gtest ASSERT can only be used in a function that returns
    // void. A failed open therefore returns an empty DesktopOpen and the test goes on.
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : DesktopOpen{};
  }
  std::string document(const DesktopOpen& o) { return path::Join(o.Project.WorkingDir, o.Document); }
  std::vector<DesktopSave> news() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can look at it while more news comes in.
    return told;
  }
  std::optional<project::DesktopLink> linkOf(const std::string& projectID) {
    // An error fails the test, while a project without a link is a normal answer and gives
    // nullopt.
    auto l = project::DesktopLinkOf(svc->projects(), projectID);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::nullopt;
  }
};

// The placeholder differs from every content the tests write, so a missing file fails the
// comparison instead of passing for an empty one.
std::string readText(const std::string& path) { return ReadFile(path).value_or("<unreadable>"); }

TEST(DesktopExtension, LastDotAfterTheLastSeparatorLowerCased) {
  EXPECT_EQ(desktopExtension("/a/Scene.TSCN"), ".tscn");
  EXPECT_EQ(desktopExtension("/a.b/readme"), "");
  // The last dot is in the folder "x.y", before the last backslash, so this counts as no extension
  // even though the path has no "/".
  EXPECT_EQ(desktopExtension("C:\\x.y\\file"), "");
  EXPECT_EQ(desktopExtension("/a/archive.tar.GZ"), ".gz");
}

TEST_F(DesktopFixture, RefusalsNameTheFileAndMarkWhatNoAppTakes) {
  catalog::Catalog c = svc->Catalog();
  for (catalog::Capsule& cap : c.Capsules) {
    // The two versions sit on either side of the point from which a release can place files:
    // v1.38.0 can, v1.37.9 cannot.
    if (cap.ID == "paint-tavrel") cap.Version = "v1.38.0";
    if (cap.ID == "image-tavrel") cap.Version = "v1.37.9";
  }
  ServicePeer::setCatalog(*svc, c);
  const std::string scene = deskFile("Level.TSCN", "scene");
  const std::string layers = deskFile("layers.ora", "ora");
  const std::string notes = deskFile("notes.xyz", "x");
  // A folder with a document's extension, so the refusal has to come from what it is and not from
  // its name.
  ASSERT_TRUE(MakeDirs(desk + "/folder.odt", 0700));

  struct Case {
    std::string path;
    DesktopPlacingApps placing;
    std::string want;
    bool unsupported;
  } cases[] = {
      {"   ", {}, "open     from the desktop: not a file", false},
      {"relative/doc.odt", {}, "open relative/doc.odt from the desktop: not an absolute path", false},
      {desk + "/folder.odt", {}, "source file is a directory: " + desk + "/folder.odt", false},
      {desk + "/missing.odt", {}, "open " + desk + "/missing.odt from the desktop: ", false},
      // Refused in any letter case, even with an app placed for it.
      {scene, {{".tscn", "paint-tavrel"}}, "open Level.TSCN from the desktop: no app in Tavrel", true},
      {notes, {{".ora", "paint-tavrel"}}, "open notes.xyz from the desktop: no app in Tavrel", true},
      {layers, {{".ora", "image-tavrel"}},
       "open layers.ora from the desktop: Image Tavrel's release places no files: no app in Tavrel", true},
      {layers, {{".ora", "nobody-tavrel"}}, "open layers.ora from the desktop: unknown capsule", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto opened = svc->OpenDesktopDocument(Background(), k.path, k.placing);
    ASSERT_FALSE(opened);
    EXPECT_THAT(opened.error().message(), HasSubstr(k.want));
    // Checked in both directions: an unusable path or an unknown capsule must not be reported as a
    // file that no app takes. For notes.xyz a placing app is given, but for ".ora" only, so it
    // does not apply.
    EXPECT_EQ(Is(opened.error(), ErrNoDesktopApp()), k.unsupported);
  }
  // No refusal above may leave a half-made project behind.
  EXPECT_TRUE(svc->ListProjects().value_or(std::vector<project::Project>{}).empty());

  // A placed app of a release that places files: a plain project, no link.
  DesktopOpen placed = open(layers, {{".ora", "paint-tavrel"}});
  EXPECT_EQ(placed.Project.CapsuleID, "paint-tavrel");
  EXPECT_EQ(placed.Document, "layers.ora");
  EXPECT_EQ(readText(document(placed)), "ora");
  EXPECT_FALSE(linkOf(placed.Project.ID).has_value());
}

TEST_F(DesktopFixture, AReopenSavesBackFirstThenBringsInOutsideEdits) {
  std::vector<std::string> dropped;
  // Records each request to drop an app started ahead, with its reason, so the test can tell which
  // open made it.
  svc->state().setProjectHooks(ProjectHooks{.dropStartAhead = [&](const Context&, const std::string& id,
                                                          std::string_view reason) {
    dropped.push_back(id + ": " + std::string(reason));
  }});
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen first = open(file);
  // A first open makes a new project, so there is nothing to drop yet.
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(first.Project.CapsuleID, "document-tavrel");
  EXPECT_EQ(first.Project.OpenedFrom, file);
  EXPECT_EQ(readText(document(first)), "v1");
  ASSERT_TRUE(linkOf(first.Project.ID));

  // Edited in Tavrel while no session ran: the reopen writes it back.
  ASSERT_TRUE(WriteFileAtomic(document(first), "tavrel edit", 0600));
  DesktopOpen second = open(file);
  EXPECT_EQ(second.Project.ID, first.Project.ID);
  EXPECT_EQ(readText(file), "tavrel edit");
  // The app started ahead for the project would show what it had.
  EXPECT_EQ(dropped, std::vector<std::string>{first.Project.ID + ": its project is reopened from the desktop"});

  // Edited outside: the reopen brings it in.
  ASSERT_TRUE(WriteFileAtomic(file, "outside edit", 0644));
  DesktopOpen third = open(file);
  EXPECT_EQ(third.Project.ID, first.Project.ID);
  EXPECT_EQ(third.Document, first.Document);
  EXPECT_EQ(readText(document(third)), "outside edit");
  // The recorded hash moves on to the content just brought in. Left at the old one, the next save
  // would take the file for changed outside once more.
  EXPECT_EQ(linkOf(first.Project.ID)->SyncedSHA256, Sha256Hex("outside edit"));
  // Plain saves and refreshes in either direction are not news.
  EXPECT_TRUE(news().empty());
  EXPECT_EQ(svc->ListProjects()->size(), 1u);
}

TEST_F(DesktopFixture, AReopenLeavesAProjectWithARunningSessionAlone) {
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen first = open(file);
  ServicePeer::registerSession(*svc, {.SessionID = "s-1", .ProjectID = first.Project.ID});
  // Both sides are changed on purpose. Without a session this would end in a kept-both copy, as in
  // the next test; with one, the reopen touches neither file.
  ASSERT_TRUE(WriteFileAtomic(file, "outside edit", 0644));
  ASSERT_TRUE(WriteFileAtomic(document(first), "in the app", 0600));

  DesktopOpen again = open(file);
  EXPECT_EQ(again.Project.ID, first.Project.ID);
  EXPECT_EQ(readText(document(first)), "in the app");
  EXPECT_EQ(readText(file), "outside edit");
  // Removed before the fixture's destructor, which stops the sessions still listed.
  ServicePeer::forgetSession(*svc, "s-1");
}

TEST_F(DesktopFixture, AfterAKeptBothSaveTheFileGetsANewProject) {
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen first = open(file);
  ASSERT_TRUE(WriteFileAtomic(document(first), "tavrel edit", 0600));
  ASSERT_TRUE(WriteFileAtomic(file, "outside edit", 0644));

  DesktopOpen second = open(file);
  // The first save sent the project's edit to a copy and moved its link there. No project is
  // linked to report.odt any more, so the open makes one from the outside edit.
  EXPECT_NE(second.Project.ID, first.Project.ID);
  EXPECT_EQ(readText(document(second)), "outside edit");
  EXPECT_EQ(linkOf(second.Project.ID)->Path, file);
  const std::string kept = desk + "/report (Brannoc Tavrel).odt";
  EXPECT_EQ(readText(kept), "tavrel edit");
  EXPECT_EQ(linkOf(first.Project.ID)->Path, kept);
  ASSERT_EQ(news().size(), 1u);
  // Compares the whole JSON, which also shows that the empty "error" is left out.
  EXPECT_EQ(DumpJson(ToJson(news()[0])),
            DumpJson({{"projectId", first.Project.ID},
                      {"outcome", "kept-both"},
                      {"file", "report.odt"},
                      {"keptAs", "report (Brannoc Tavrel).odt"}}));
}

TEST_F(DesktopFixture, FailuresAreToldOnceUntilASaveSucceedsAndKeptBothEveryTime) {
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen o = open(file);
  const std::string doc = document(o);
  // A document that cannot be read as a file fails every save.
  auto makeUnreadable = [&] {
    ASSERT_EQ(::unlink(doc.c_str()), 0);
    // A FIFO exists at the path but is no regular file, so the save fails on what it finds there
    // and not because the document is missing.
    ASSERT_EQ(::mkfifo(doc.c_str(), 0600), 0);
  };
  makeUnreadable();
  saveToDesktop(*svc, o.Project.ID);
  // The same failure a second time adds no news.
  saveToDesktop(*svc, o.Project.ID);
  ASSERT_EQ(news().size(), 1u);
  EXPECT_EQ(news()[0].Outcome, "failed");
  EXPECT_EQ(news()[0].File, "report.odt");
  EXPECT_THAT(news()[0].Error, HasSubstr("is not a regular file"));

  // The FIFO has to go before a real document can take its place. The save that follows succeeds
  // and clears the remembered failure.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(doc, "v2", 0600));
  saveToDesktop(*svc, o.Project.ID);
  EXPECT_EQ(readText(file), "v2");
  makeUnreadable();
  saveToDesktop(*svc, o.Project.ID);
  // The outcome is "failed" as before, yet it is told, because a save succeeded in between.
  EXPECT_EQ(news().size(), 2u);

  // Both sides changed, twice: each is told.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  for (const char* round : {"a", "b"}) {
    // Read anew in each round because a kept-both save moves the link. Round "a" changes
    // report.odt and ends linked to the copy; round "b" changes that copy and gets a second one,
    // numbered 2.
    const std::string target = linkOf(o.Project.ID)->Path;
    ASSERT_TRUE(WriteFileAtomic(target, std::string("outside ") + round, 0644));
    ASSERT_TRUE(WriteFileAtomic(doc, std::string("tavrel ") + round, 0600));
    saveToDesktop(*svc, o.Project.ID);
  }
  const std::vector<DesktopSave> all = news();
  // Two failures and two kept-both saves. The latter are told each time, even with the same
  // outcome twice in a row.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].Outcome, "kept-both");
  EXPECT_EQ(all[3].Outcome, "kept-both");
  EXPECT_EQ(all[3].File, "report (Brannoc Tavrel).odt");
  EXPECT_EQ(all[3].KeptAs, "report (Brannoc Tavrel 2).odt");
  EXPECT_EQ(readText(desk + "/report (Brannoc Tavrel 2).odt"), "tavrel b");
}

TEST_F(DesktopFixture, ARestoredRestorePointGoesBackToTheDesktopFile) {
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen o = open(file);
  auto point = svc->CreateSnapshot(Background(), o.Project.ID, "first");
  ASSERT_TRUE(point) << point.error().message();
  ASSERT_TRUE(WriteFileAtomic(document(o), "v2", 0600));
  // Brings the desktop file to "v2" first; otherwise it would still hold "v1" and the check after
  // the restore would prove nothing.
  saveToDesktop(*svc, o.Project.ID);
  ASSERT_EQ(readText(file), "v2");

  ASSERT_TRUE(svc->RestoreSnapshot(Background(), o.Project.ID, point->ID));
  // No session runs and nothing else calls for a save, so the restore itself has written the file
  // back.
  EXPECT_EQ(readText(file), "v1");
}

// The whole road: a desktop file opened, run on the test runner, its
// document edited in the session and written back while it runs and at the
// stop; then changed on disk and brought in by the next open.
TEST_F(DesktopFixture, ADesktopFileFollowsItsSessionBothWays) {
  const std::string file = deskFile("report.odt", "v1");
  DesktopOpen o = open(file);
  StartSessionRequest req;
  req.ProjectID = o.Project.ID;
  auto handle = svc->StartSession(Background(), req);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(svc->state().desktopSaves().watching(handle->SessionID));

  // The project mirror writes the app's edit into the working folder.
  ASSERT_TRUE(WriteFileAtomic(document(o), "edited in the app", 0600));
  // The watch looks only every 2 seconds, so the edit reaches the file some time later and has to
  // be waited for.
  waitUntil([&] { return readText(file) == "edited in the app"; });
  ASSERT_TRUE(WriteFileAtomic(document(o), "last edit", 0600));
  ASSERT_TRUE(svc->StopSession(Background(), handle->SessionID));
  EXPECT_FALSE(svc->state().desktopSaves().watching(handle->SessionID));
  // Read at once, without waiting: the stop must have written the last edit by the time it
  // returns, whether or not the watch had seen it.
  EXPECT_EQ(readText(file), "last edit");

  // The session is over, so the reopen may refresh the project again, which it does not do while
  // one runs.
  ASSERT_TRUE(WriteFileAtomic(file, "changed on disk", 0644));
  DesktopOpen again = open(file);
  EXPECT_EQ(again.Project.ID, o.Project.ID);
  EXPECT_EQ(readText(document(again)), "changed on disk");
  EXPECT_TRUE(news().empty());
}

}  // namespace
}  // namespace tavrel::service
