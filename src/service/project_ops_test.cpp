/*
 * Runs the project operations of a Service against temporary folders: creation, file imports,
 * deletion, forks, file opening and recovery after an interrupted restore. Two helpers,
 * withSourceFileRouting and cleanShowcaseRemixLabel, are called directly, without a service. Most
 * tests create a project, plant files in its working folder, call one operation and then check the
 * returned project or the exact error text. Fixture tests share one service and one list of drops,
 * which a hook fills in call order, so a check on that list also counts earlier calls in the same
 * test.
 */
#include "service/project_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/test_support.h"
#include "base/text.h"
#include "service/service.h"
#include "service/service_test_support.h"

namespace tavrel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A service over a temporary data folder, with a folder for outside files
// and a record of every drop of an app started ahead.
class ProjectOps : public ::testing::Test {
 protected:
  // The hook captures this and writes to drops, so the service must not call it once the fixture
  // is gone. Each entry reads "<project id>: <reason>", which the tests compare as whole strings.
  ProjectOps() : svc(New()) {
    svc->state().setProjectHooks(ProjectHooks{.dropStartAhead = [this](const Context&, const std::string& id,
                                                               std::string_view reason) {
      drops.push_back(id + ": " + std::string(reason));
    }});
  }

  // Returns the path even when the write fails. EXPECT is used because a fatal ASSERT can't stand
  // in a function that returns a value.
  std::string outside(const std::string& name, std::string_view data = "data") {
    std::string file = files / name;
    EXPECT_TRUE(WriteFileAtomic(file, data, 0600));
    return file;
  }

  // A refused creation marks the test failed and hands back a default project, so the steps after
  // it still run, with an empty ID.
  project::Project create(project::CreateRequest req) {
    auto p = svc->CreateProject(Background(), std::move(req));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : project::Project{};
  }

  // The parent folders are made first because rel may be nested: "renders/final.png" needs
  // WorkingDir/renders. A failed ASSERT leaves only this helper, and the calling test goes on.
  void writeWorking(const project::Project& p, const std::string& rel, const std::string& data) {
    std::string file = p.WorkingDir + "/" + rel;
    ASSERT_TRUE(MakeDirs(path::Dir(file), 0700));
    ASSERT_TRUE(WriteFileAtomic(file, data, 0600));
  }

  // Members are built in this order, so env is in place before New() runs in the constructor, and
  // it is destroyed after svc. Moving it below svc would start the service without it.
  ServiceEnv env;
  testing::TempDir files;
  std::shared_ptr<Service> svc;
  std::vector<std::string> drops;
};

// ---- Source-file routing ----

TEST(SourceFileRouting, RoutesByExtensionWithTheReasonRecorded) {
  const catalog::Catalog c = catalog::DefaultCatalog();
  struct Case {
    std::string file, asked, wantCapsule;
    std::optional<std::string> wantReason;  // none: the request's routing kept
  };
  // A file changes the capsule only when some capsule takes its type and the asked one doesn't.
  // document-tavrel gives way for photo.png, paint-tavrel stays because it is among the
  // candidates, and a name with no known extension, or no file at all, leaves the request alone.
  const std::vector<Case> cases = {
      {"/in/photo.png", "", "image-tavrel", "source-file-inferred"},
      {"/in/photo.png", "document-tavrel", "image-tavrel", "selected-tavrel-unsupported"},
      {"/in/photo.png", "paint-tavrel", "paint-tavrel", std::nullopt},  // takes it, though not first
      {"/in/README", "document-tavrel", "document-tavrel", std::nullopt},
      {"/in/thing.unknownext", "deck-tavrel", "deck-tavrel", std::nullopt},
      {"", "deck-tavrel", "deck-tavrel", std::nullopt},
  };
  // A marker routing goes in with every request, so a routing left untouched can be told from one
  // that was cleared or rewritten.
  project::CapsuleRouting given;
  given.Reason = "given";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.file + " asked " + tc.asked);
    project::CreateRequest out = withSourceFileRouting(
        c, project::CreateRequest{.CapsuleID = tc.asked, .CapsuleRouting = given, .SourceFilePath = tc.file});
    EXPECT_EQ(out.CapsuleID, tc.wantCapsule);
    ASSERT_TRUE(out.CapsuleRouting);
    if (!tc.wantReason) {
      EXPECT_EQ(out.CapsuleRouting->Reason, "given");
      continue;
    }
    EXPECT_EQ(out.CapsuleRouting->Reason, *tc.wantReason);
    EXPECT_EQ(out.CapsuleRouting->RequestedCapsuleID, tc.asked);
    // The two rows that expect a reason both use photo.png, so these values can be fixed here. A
    // new row with another file and a reason would need its own expected values.
    EXPECT_EQ(out.CapsuleRouting->ResolvedCapsuleID, "image-tavrel");
    EXPECT_EQ(out.CapsuleRouting->SourceFileName, "photo.png");
    // The order counts: the resolved capsule is the first candidate.
    EXPECT_THAT(out.CapsuleRouting->CandidateCapsuleIDs, ElementsAre("image-tavrel", "paint-tavrel"));
  }
}

// The three texts are tried in order and the first that isn't blank wins, with runs of white space
// made into one space and the result cut at 96 characters. With 95 letters, a space and more text,
// the cut ends on the space, and the second trim leaves 95.
TEST(ShowcaseRemixLabel, FirstCleanedTextThenTheFallback) {
  const std::string long200(200, 'x');
  EXPECT_EQ(cleanShowcaseRemixLabel(long200, "p", "a"), std::string(96, 'x'));
  EXPECT_EQ(cleanShowcaseRemixLabel("   ", " renders/\tfinal  cut.png ", "a"), "renders/ final cut.png");
  EXPECT_EQ(cleanShowcaseRemixLabel(" ", "", "  Remix   it "), "Remix it");
  EXPECT_EQ(cleanShowcaseRemixLabel(" ", " ", " "), "Showcase remix");
  // Cut by characters, then trimmed again.
  EXPECT_EQ(cleanShowcaseRemixLabel(std::string(95, 'y') + " " + "é" + std::string(10, 'z'), "", ""),
            std::string(95, 'y'));
  EXPECT_EQ(RuneCount(cleanShowcaseRemixLabel(std::string(120, 'a'), "", "")), 96U);
}

// ---- Creation ----

TEST_F(ProjectOps, CreateRoutesTheSourceFileIntoTheProject) {
  project::Project p = create({.Origin = "file", .SourceFilePath = outside("photo.png")});
  EXPECT_EQ(p.CapsuleID, "image-tavrel");
  ASSERT_TRUE(p.CapsuleRouting);
  EXPECT_EQ(p.CapsuleRouting->Reason, "source-file-inferred");
  // Read back through the service, so the routing is shown to be stored and not just present in
  // the returned value.
  auto read = svc->GetProject(p.ID);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->CapsuleRouting->ResolvedCapsuleID, "image-tavrel");
}

// A project is made only for an app of the catalog, under a name without
// control characters; nothing lands on disk otherwise.
TEST_F(ProjectOps, CreateRefusesAnUnknownAppAndControlCharactersInTheName) {
  auto unknown = svc->CreateProject(Background(), {.Name = "Mine", .Origin = "blank", .CapsuleID = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrUnknownCapsule()));
  // The length 3 is needed for the first name: built from the literal alone, the string would end
  // at the null byte and be a plain "a". DEL (0x7f) counts as a control character too, although it
  // lies above the printable ASCII range.
  for (const std::string name : {std::string("a\0b", 3), std::string("line\nbreak"), std::string("tab\there"), std::string("del\x7f")}) {
    auto refused = svc->CreateProject(Background(), {.Name = name, .Origin = "blank", .CapsuleID = "document-tavrel"});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "a project's name can't hold control characters such as tabs or line breaks");
  }
  // Five creations have been refused by now, one for the app and four for the name, and none may
  // have left a project behind.
  auto listed = svc->ListProjects();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The accented letter lies outside ASCII and must come back unchanged, so the name check can't
  // simply refuse every byte above 0x7f.
  EXPECT_EQ(create({.Name = "Caf\u00e9 notes", .Origin = "blank", .CapsuleID = "document-tavrel"}).Name, "Caf\u00e9 notes");
}

TEST_F(ProjectOps, TemplatesAreCheckedAgainstTheCatalog) {
  // Without a capsule there is no template list to look in, so this is refused with its own
  // message and not as an unknown template.
  auto noCapsule = svc->CreateProject(Background(), {.TemplateID = "project-brief"});
  ASSERT_FALSE(noCapsule);
  EXPECT_EQ(noCapsule.error().message(), "template projects require a tavrel");

  auto unknown = svc->CreateProject(Background(), {.CapsuleID = "nope-tavrel", .TemplateID = "project-brief"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), catalog::ErrUnknownCapsule()));

  // The message quotes the id as it was given, spaces included, although the lookup trims it, as
  // the next creation shows with " project-brief ".
  auto missing = svc->CreateProject(Background(), {.CapsuleID = "document-tavrel", .TemplateID = " nope "});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Document Tavrel does not include template \" nope \"");

  // Neither intent nor origin is given here, so the template fills in both. The project after it
  // sets both, and its values must be kept.
  project::Project made = create({.CapsuleID = "document-tavrel", .TemplateID = " project-brief "});
  EXPECT_EQ(made.CreationIntent, "from-template");
  EXPECT_EQ(made.Origin, "tavrel");
  project::Project kept =
      create({.Origin = "blank", .CapsuleID = "document-tavrel", .CreationIntent = "mine", .TemplateID = "meeting-notes"});
  EXPECT_EQ(kept.CreationIntent, "mine");
  EXPECT_EQ(kept.Origin, "blank");

  // A blank template id is an ordinary creation.
  project::Project plain = create({.Name = "Plain", .Origin = "blank", .TemplateID = "   "});
  EXPECT_NE(plain.CreationIntent, "from-template");
  EXPECT_NE(plain.Origin, "tavrel");
  EXPECT_TRUE(plain.CapsuleID.empty());
}

TEST_F(ProjectOps, CreateFromPathsChecksEveryPathFirstThenAddsTheRest) {
  // Blank entries are dropped before counting, so a list holding nothing else is refused as if it
  // were empty.
  auto blank = svc->CreateProjectFromPaths(Background(), "", {"", "   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "at least one file is required");

  const std::string first = outside("notes.txt");
  ASSERT_TRUE(MakeDirs(files / "folder", 0700));
  // A good file comes before the folder on purpose. If paths were handled one by one, a project
  // holding notes.txt would already exist when the folder is refused, and the empty list below
  // would fail.
  auto withFolder = svc->CreateProjectFromPaths(Background(), "", {first, files / "folder"});
  ASSERT_FALSE(withFolder);
  EXPECT_EQ(withFolder.error().message(), "source file is a directory: " + (files / "folder"));
  auto none = svc->ListProjects();
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  // The padded path must be trimmed and the empty one skipped, which leaves two files to add.
  auto made = svc->CreateProjectFromPaths(Background(), "", {" " + first + " ", "", outside("photo.png")});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Origin, "file");
  EXPECT_EQ(made->CapsuleID, "document-tavrel");  // from the first file; the second keeps it
  auto listed = svc->ListProjectFiles(made->ID);
  ASSERT_TRUE(listed);
  std::vector<std::string> working;
  // Keeps only files of the working area, so that folders and entries of other areas don't upset
  // the exact match below.
  for (const auto& f : *listed) {
    if (f.Area == "working" && !f.IsDirectory) working.push_back(f.AreaPath);
  }
  EXPECT_THAT(working, ElementsAre("notes.txt", "photo.png"));
  // One entry is expected for the two files, not one for each.
  EXPECT_EQ(drops, std::vector<std::string>{made->ID + ": a file is being added to its project"});
}

// ---- Deletion and file imports ----

TEST_F(ProjectOps, DeleteIsRefusedWhileASessionRunsButTheStartAheadIsDropped) {
  project::Project p = create({.Name = "Busy", .Origin = "blank"});
  session::Handle h;
  h.SessionID = "sess_1";
  h.ProjectID = p.ID;
  h.Provider = "test";
  // Registers the handle directly, with no app behind it, which is enough for the project to count
  // as in use.
  ServicePeer::registerSession(*svc, h);

  Status refused = svc->DeleteProject(Background(), p.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stop active workspaces before deleting this project");
  EXPECT_TRUE(svc->GetProject(p.ID));
  // The drop comes before the check for sessions, so it is recorded even though the deletion was
  // refused.
  EXPECT_EQ(drops, std::vector<std::string>{p.ID + ": its project is being deleted"});

  // With the session gone nothing else blocks the deletion, so the next failure can come only from
  // the cancelled context.
  ServicePeer::forgetSession(*svc, "sess_1");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(svc->DeleteProject(ctx, p.ID));
  EXPECT_EQ(drops.size(), 1U);  // an ended context fails before anything
  ASSERT_TRUE(svc->DeleteProject(Background(), p.ID));
  EXPECT_FALSE(svc->GetProject(p.ID));
}

TEST_F(ProjectOps, AnImportedFileGivesACapsuleOnlyToAProjectWithoutOne) {
  project::Project bare = create({.Name = "Bare", .Origin = "blank"});
  // The project has no capsule, so the file's type may choose one. RequestedCapsuleID stays empty
  // because nothing was asked for, and the origin changes from "blank" to "file".
  auto routed = svc->ImportProjectFile(Background(), bare.ID, outside("song.png"));
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->CapsuleID, "image-tavrel");
  ASSERT_TRUE(routed->CapsuleRouting);
  EXPECT_EQ(routed->CapsuleRouting->Reason, "source-file-inferred");
  EXPECT_EQ(routed->CapsuleRouting->SourceFileName, "song.png");
  EXPECT_TRUE(routed->CapsuleRouting->RequestedCapsuleID.empty());
  EXPECT_EQ(routed->Origin, "file");

  // The image would route to another capsule, but a project that has one keeps it, and no routing
  // is recorded because none took place.
  project::Project owned = create({.Name = "Owned", .Origin = "blank", .CapsuleID = "deck-tavrel"});
  auto kept = svc->ImportProjectFile(Background(), owned.ID, outside("other.png"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->CapsuleID, "deck-tavrel");
  EXPECT_FALSE(kept->CapsuleRouting);

  project::Project none = create({.Name = "None", .Origin = "blank"});
  // A file that no capsule takes is still imported; the project just stays without a capsule.
  auto unrouted = svc->ImportProjectFile(Background(), none.ID, outside("blob.unknownext"));
  ASSERT_TRUE(unrouted);
  EXPECT_TRUE(unrouted->CapsuleID.empty());
}

// ---- Forks ----

TEST_F(ProjectOps, ForkFromACapturedState) {
  project::Project p = create({.Name = "Poster", .Origin = "blank", .CapsuleID = "image-tavrel"});
  // The document is written by hand, with one state in each of the two lists a fork can come from.
  // The extra pair of braces makes each list an array holding a single object. The blank title of
  // snap_a leads to its deltaSummary, while snap_b has neither and falls back to its snapshot id.
  writeWorking(p, ".session-document.json", DumpJson(Json{
      {"appId", "gimp"},
      {"captures", {{{"id", "c1"}, {"snapshotId", "snap_a"}, {"title", "  "}, {"deltaSummary", "Bluer sky"}}}},
      {"activeCaptureBuffer", {{{"id", "c2"}, {"snapshotId", "snap_b"}, {"title", ""}}}},
  }));

  auto blank = svc->ForkProjectFromCapture(Background(), p.ID, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "capture snapshot id is required");
  auto unknown = svc->ForkProjectFromCapture(Background(), p.ID, "snap_zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown captured state snapshot: snap_zz");

  // The id is trimmed before the lookup, and ParentSnapshotID gets the trimmed form.
  auto fromCapture = svc->ForkProjectFromCapture(Background(), p.ID, " snap_a ");
  ASSERT_TRUE(fromCapture) << fromCapture.error().message();
  EXPECT_EQ(fromCapture->Name, "Poster - Bluer sky");
  EXPECT_EQ(fromCapture->CreationIntent, "from-capture");
  EXPECT_EQ(fromCapture->ParentSnapshotID, "snap_a");
  EXPECT_EQ(fromCapture->CapsuleID, "image-tavrel");

  // Finds a state that is only in activeCaptureBuffer, so both lists have to be searched.
  auto fromBuffer = svc->ForkProjectFromCapture(Background(), p.ID, "snap_b");
  ASSERT_TRUE(fromBuffer) << fromBuffer.error().message();
  EXPECT_EQ(fromBuffer->Name, "Poster - snap_b");
}

// Adds a parent project with a showcase manifest whose actions cover the working cases and one
// refusal for each check. The set-up is in SetUp and not in a constructor because it uses fatal
// assertions, which need a function returning void.
class ShowcaseFork : public ProjectOps {
 protected:
  void SetUp() override {
    parent = create({.Name = "Gallery", .Origin = "blank", .CapsuleID = "image-tavrel"});
    // Routing and package are put straight into the stored project. Their marker values show
    // whether a fork copied them from the parent: the package should follow in some cases, the
    // routing should not.
    ASSERT_TRUE(svc->projects()
                    .Update(parent.ID,
                            [](project::Project& p) -> Result<bool> {
                              p.CapsuleRouting.emplace().Reason = "parent-routing";
                              p.CapsulePackage.emplace().CapsuleID = "image-tavrel";
                              p.CapsulePackage->Image = "img";
                              return true;
                            })
                    .ok());
    // Only final.png is written. The manifest also lists renders/gone.png, which doesn't exist,
    // and that is what makes the "ghost" action fail.
    writeWorking(parent, "renders/final.png", "png");
    // The label of 200 letters tests the cut to 96. "Remix" differs from a valid type only by case
    // and must be refused, while the app id "KRITA" must be matched whatever its case.
    writeWorking(parent, "showcase/showcase.json",
                 DumpJson(Json{{"schema", "app-stream-showcase"},
                               {"schemaVersion", 1},
                               {"app", {{"id", "gimp"}}},
                               {"files",
                                {{{"id", "final"}, {"path", "renders/final.png"}, {"label", std::string(200, 'L')}},
                                 {{"id", "gone"}, {"path", "renders/gone.png"}}}},
                               {"actions",
                                {{{"id", "remix"}, {"type", "remix"}, {"fileId", "final"}},
                                 {{"id", "krita"}, {"type", "open-app"}, {"fileId", "final"}, {"appId", "KRITA"}},
                                 {{"id", "cased"}, {"type", "Remix"}, {"fileId", "final"}},
                                 {{"id", "nofile"}, {"type", "remix"}},
                                 {{"id", "ghost"}, {"type", "remix"}, {"fileId", "gone"}},
                                 {{"id", "stranger"}, {"type", "remix"}, {"fileId", "final"}, {"appId", "emacs"}}}}}));
  }
  project::Project parent;
};

TEST_F(ShowcaseFork, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string action, want;
  };
  // Each action breaks one rule and meets the ones checked before it. "cased" names a good file,
  // so only its type can be at fault; "stranger" has a good type and file, so only its app can be.
  for (const Case& tc : std::vector<Case>{
           {" ", "showcase action id is required"},
           {"missing", "unknown showcase action: missing"},
           {"cased", "showcase action cannot create a workspace: Remix"},
           {"nofile", "showcase action does not reference a file"},
           {"ghost", "showcase action file is not available"},
           {"stranger", "showcase action requests unknown tavrel: emacs"},
       }) {
    auto r = svc->ForkProjectForShowcase(Background(), parent.ID, tc.action);
    ASSERT_FALSE(r) << tc.action;
    EXPECT_EQ(r.error().message(), tc.want);
  }
}

TEST_F(ShowcaseFork, SameCapsuleWithoutAppGivesNoRoutingAndKeepsThePackage) {
  auto r = svc->ForkProjectForShowcase(Background(), parent.ID, "remix");
  ASSERT_TRUE(r) << r.error().message();
  // "Gallery" is the parent's name; the label of 200 letters is cut to 96 before it is joined on.
  EXPECT_EQ(r->Name, "Gallery - " + std::string(96, 'L'));
  EXPECT_EQ(r->CreationIntent, "showcase-remix");
  EXPECT_EQ(r->CapsuleID, "image-tavrel");
  // The parent does have a routing, so this shows that it isn't inherited. The package is, because
  // the fork keeps the parent's capsule.
  EXPECT_FALSE(r->CapsuleRouting);
  ASSERT_TRUE(r->CapsulePackage);
  EXPECT_EQ(r->CapsulePackage->Image, "img");
  // Unlike a fork from a captured state, this one starts from a file, so no parent snapshot is
  // recorded.
  EXPECT_TRUE(r->ParentSnapshotID.empty());
}

TEST_F(ShowcaseFork, ANamedAppIsRoutedToItsCapsule) {
  auto r = svc->ForkProjectForShowcase(Background(), parent.ID, "krita");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CreationIntent, "showcase-open-app");
  EXPECT_EQ(r->CapsuleID, "paint-tavrel");
  ASSERT_TRUE(r->CapsuleRouting);
  EXPECT_EQ(r->CapsuleRouting->Reason, "showcase-action");
  EXPECT_EQ(r->CapsuleRouting->ResolvedCapsuleID, "paint-tavrel");
  EXPECT_EQ(r->CapsuleRouting->SourceFileName, "final.png");
  // A named app leaves no choice between capsules, so the resolved one is the only candidate.
  EXPECT_THAT(r->CapsuleRouting->CandidateCapsuleIDs, ElementsAre("paint-tavrel"));
  EXPECT_FALSE(r->CapsulePackage);  // another capsule's package does not come along
  // The source path lies in the fork's own working folder, not in the parent's.
  EXPECT_EQ(r->CurrentSource, r->WorkingDir + "/renders/final.png");
}

TEST_F(ShowcaseFork, AnUnavailableShowcaseFailsWithItsOwnError) {
  project::Project bare = create({.Name = "Bare", .Origin = "blank", .CapsuleID = "image-tavrel"});
  auto r = svc->ForkProjectForShowcase(Background(), bare.ID, "remix");
  ASSERT_FALSE(r);
  // The showcase call itself succeeds and carries the problem in its Error field. The fork must
  // report that same text, or the fixed one when Error is empty, so the wording is taken from the
  // service and not repeated here.
  auto showcase = svc->GetProjectShowcase(Background(), bare.ID);
  ASSERT_TRUE(showcase);
  EXPECT_EQ(r.error().message(),
            showcase->Error.empty() ? std::string("showcase manifest is not available") : showcase->Error);
}

TEST_F(ProjectOps, ProjectFilesResolveInsideTheirArea) {
  project::Project p = create({.Name = "Files", .Origin = "blank"});
  writeWorking(p, "notes.txt", "hello");
  auto picture = svc->ProjectFilePicture(p.ID, "working", "notes.txt");
  ASSERT_TRUE(picture) << picture.error().message();
  // The path climbs out of the working folder and must be refused. The call after it names an area
  // that doesn't exist.
  auto escaping = svc->ProjectFilePicture(p.ID, "working", "../project.json");
  ASSERT_FALSE(escaping);
  EXPECT_FALSE(svc->OpenProjectFile(p.ID, "nowhere", "notes.txt"));
}

// Builds its own service instead of using the fixture, because the opener has to be passed in the
// options when the service is made.
TEST(OpenProjectFile, AProgramIsNeverHandedToTheDesktop) {
  ServiceEnv env;
  testing::TempDir dir;
  const std::string log = dir / "opened.txt";
  const std::string opener = dir / "opener.sh";
  ASSERT_TRUE(WriteFileAtomic(opener, "#!/bin/sh\necho \"$1\" >> '" + log + "'\n", 0700));
  Options options;
  options.desktopOpener = opener;
  auto svc = New(options);
  auto p = svc->CreateProject(Background(), {.Name = "Tools", .Origin = "blank"});
  ASSERT_TRUE(p) << p.error().message();
  // Only run.sh has execute bits. The .desktop and .exe files have the same mode and content as
  // notes.txt, so they can only be told apart by name.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"run.sh", 0755}, {"Editor.desktop", 0644}, {"setup.exe", 0644}, {"notes.txt", 0644}}) {
    ASSERT_TRUE(WriteFileAtomic(p->WorkingDir + "/" + name, "x", mode));
  }
  for (const std::string name : {"run.sh", "Editor.desktop", "setup.exe"}) {
    Status st = svc->OpenProjectFile(p->ID, "working", name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(),
              "Tavrel doesn't start programs such as " + name + " from a project. Use Show project folder to find it.");
  }
  // The opener creates the log on its first call, so a missing log proves that it has not run for
  // any of the three programs.
  EXPECT_FALSE(PathExists(log));
  EXPECT_TRUE(svc->OpenProjectFile(p->ID, "working", "notes.txt"));
  // The folder that holds them still opens.
  EXPECT_TRUE(svc->OpenPath(p->RootDir));
  // Exactly two lines in call order: the text file, then the project's root folder. The log is
  // read at once, so the opener must have finished by the time each call returns.
  EXPECT_EQ(ReadFile(log).value_or(""), p->WorkingDir + "/notes.txt\n" + p->RootDir + "\n");
}

// Work that a restore killed part-way left moved aside comes back when the
// project is opened, and so at the next start.
TEST_F(ProjectOps, OpeningAProjectPutsAnInterruptedRestoreRight) {
  project::Project p = create({.Name = "Interrupted", .Origin = "blank"});
  // The folder sits in the project's root, beside the working folder, under the name that an
  // unfinished restore leaves.
  const std::string aside = p.RootDir + "/.restore-old-0123456789ab";
  ASSERT_TRUE(MakeDirs(aside, 0700));
  ASSERT_TRUE(WriteFileAtomic(aside + "/draft.txt", "the user's work", 0600));
  // Reading the project is what triggers the repair: draft.txt moves back to the working folder
  // and the folder set aside goes away.
  auto opened = svc->GetProject(p.ID);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(ReadFile(p.WorkingDir + "/draft.txt").value_or(""), "the user's work");
  EXPECT_FALSE(PathExists(aside));

  project::Project q = create({.Name = "At start", .Origin = "blank"});
  ASSERT_TRUE(MakeDirs(q.RootDir + "/.restore-old-0123456789ab", 0700));
  ASSERT_TRUE(WriteFileAtomic(q.RootDir + "/.restore-old-0123456789ab/draft.txt", "more work", 0600));
  // A second service starts over the same data. Nothing asks it for this project, so the file can
  // only come back through the start itself.
  auto restarted = New();
  EXPECT_EQ(ReadFile(q.WorkingDir + "/draft.txt").value_or(""), "more work");
}

}  // namespace
}  // namespace tavrel::service
