/*
 * Exercises project creation, forking and file import through a real store on a temporary folder,
 * and calls the naming, cleaning and path routines directly. Each fixture test starts with its own
 * folder and clock, so nothing carries over between tests, while the cases of one table share a
 * store and see what earlier cases left. Success tests compare the returned project with the files
 * on disk and often with the record read back. Failure tests check the error text or kind, then
 * look for leftover folders or copies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "project/internal.h"
#include "project/store.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::ManualClock;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using ::testing::HasSubstr;


// Every file of an area, "/"-relative, with its content.
std::map<std::string, std::string> filesOf(const std::string& area) {
  // The walk's status is dropped, so a walk that fails yields whatever was gathered up to then
  // rather than a test failure.
  std::map<std::string, std::string> out;
  (void)WalkTree(area, [&](const WalkEntry& e) -> Status {
    // Only regular files enter the map. An empty folder therefore does not show in a comparison of
    // two areas.
    if (e.type == FileType::Regular) out[e.rel] = ReadText(e.path);
    return OK();
  });
  return out;
}

// Member order matters: store is built from dir and clock, so both must be declared before it, and
// they outlive it on destruction.
struct CreateFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  Store store{dir / "projects", clock.Func()};

  // Creates a project that is expected to succeed. On an error it records a test failure and hands
  // back an empty Project, so the test runs on. Tests of refusals call store.Create themselves.
  Project create(CreateRequest req) {
    auto p = store.Create(Background(), req);
    EXPECT_TRUE(p.ok()) << errorOf(p);
    // Moves the clock on so that two projects made in a row do not get the same reading.
    clock.Advance(1);
    return p.ok() ? *p : Project{};
  }
  // Counts every name under the store's folder, not just valid projects, so a half-made leftover
  // raises the count. A folder that cannot be read, such as one not made yet, counts as 0.
  size_t folderCount() {
    auto names = ReadDirNames(dir / "projects");
    return names.ok() ? names->size() : 0;
  }
};

// Compared byte for byte with the generated file. Only the first line depends on the template: the
// case with template x expects the same body under the title X.
const char* kTxtStarter =
    "Weekly Notes\n\nPurpose\n- Replace this starter with the durable source for the project.\n\n"
    "Checklist\n- Define the audience.\n- Add source material.\n- Save checkpoints as the work "
    "evolves.\n";

// The starter for brand_poster on a vector capsule. The template's title appears inside the
// drawing, so a change in how titles are formed changes these bytes too.
const char* kSvgStarter =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\" viewBox=\"0 0 1200 800\">\n"
    "  <rect width=\"1200\" height=\"800\" fill=\"#f7fafc\"/>\n"
    "  <rect x=\"80\" y=\"80\" width=\"1040\" height=\"640\" rx=\"24\" fill=\"#ffffff\" "
    "stroke=\"#1f7a5c\" stroke-width=\"8\"/>\n"
    "  <text x=\"120\" y=\"180\" fill=\"#1d2430\" font-family=\"Arial, sans-serif\" font-size=\"54\" "
    "font-weight=\"700\">Brand Poster</text>\n"
    "  <text x=\"120\" y=\"250\" fill=\"#526173\" font-family=\"Arial, sans-serif\" "
    "font-size=\"28\">Tavrel template starter</text>\n"
    "  <circle cx=\"960\" cy=\"540\" r=\"94\" fill=\"#1f7a5c\"/>\n"
    "  <rect x=\"120\" y=\"330\" width=\"520\" height=\"36\" fill=\"#d9e0e8\"/>\n"
    "  <rect x=\"120\" y=\"400\" width=\"420\" height=\"36\" fill=\"#d9e0e8\"/>\n"
    "  <rect x=\"120\" y=\"470\" width=\"470\" height=\"36\" fill=\"#d9e0e8\"/>\n"
    "</svg>\n";

// The cases share one store, so their expected names must differ from each other; a repeated name
// would come back with a number added. The prompt case keeps the first six words as the name,
// while the intent file holds the whole trimmed prompt.
TEST_F(CreateFixture, CreationTable) {
  // Has to exist before the loop runs, because the case with a source file copies it.
  WriteText(dir / "in/Budget 2026.xlsx", "sheet bytes");
  struct Case {
    CreateRequest req;
    std::string name, origin, intent, currentSource;  // currentSource: "" or the working file
    // Keys are paths relative to the area. Template IDs turn into file names with dots changed to
    // dashes and underscores kept: quarterly.budget-review gives quarterly-budget-review.csv,
    // brand_poster gives brand_poster.svg.
    std::map<std::string, std::string> files;          // same in source and working
  } cases[] = {
      {{.CapsuleID = "document-tavrel"}, "document-tavrel project", "blank", "", "", {}},
      {{.Prompt = "  Plan a product launch for our new espresso grinder next spring\r\n"},
       "Plan a product launch for our",
       "tavrel",
       "prompt-first",
       "tavrel-intent.md",
       {{"tavrel-intent.md",
         "# Tavrel Intent\n\nPlan a product launch for our new espresso grinder next spring\n"}}},
      {{.CapsuleID = "data-tavrel", .TemplateID = "quarterly.budget-review"},
       "Quarterly Budget Review",
       "tavrel",
       "from-template",
       "quarterly-budget-review.csv",
       {{"quarterly-budget-review.csv",
         "Section,Item,Owner,Status,Notes\n"
         "Plan,Quarterly Budget Review kickoff,,Draft,Replace rows with project data\n"
         "Budget,Initial allocation,,Open,Add amounts and formulas in Data Tavrel\n"
         "Review,Approval,,Pending,Track decisions here\n"},
        {"tavrel-template.md",
         "# Tavrel Template\n\nTemplate: Quarterly Budget Review\nTemplate ID: "
         "quarterly.budget-review\nCapsule: data-tavrel\nCreation Intent: from-template\nStarter "
         "File: quarterly-budget-review.csv\n"}}},
      {{.CapsuleID = "vector-tavrel", .TemplateID = "brand_poster"},
       "Brand Poster",
       "tavrel",
       "from-template",
       "brand_poster.svg",
       {{"brand_poster.svg", kSvgStarter},
        {"tavrel-template.md",
         "# Tavrel Template\n\nTemplate: Brand Poster\nTemplate ID: brand_poster\nCapsule: "
         "vector-tavrel\nCreation Intent: from-template\nStarter File: brand_poster.svg\n"}}},
      {{.Name = "Block", .CapsuleID = "three-d-tavrel", .CreationIntent = "mine", .TemplateID = "cube"},
       "Block",
       "tavrel",
       "mine",
       "cube.obj",
       {{"cube.obj",
         "# Cube\no Tavrel_Template_Block\nv -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nf 1 2 3 4\n"},
        {"tavrel-template.md",
         "# Tavrel Template\n\nTemplate: Cube\nTemplate ID: cube\nCapsule: three-d-tavrel\nCreation "
         "Intent: mine\nStarter File: cube.obj\n"}}},
      {{.TemplateID = "weekly-notes"},
       "Weekly Notes",
       "tavrel",
       "from-template",
       "weekly-notes.txt",
       {{"weekly-notes.txt", kTxtStarter},
        {"tavrel-template.md",
         "# Tavrel Template\n\nTemplate: Weekly Notes\nTemplate ID: weekly-notes\nCapsule: \nCreation "
         "Intent: from-template\nStarter File: weekly-notes.txt\n"}}},
      // A source file and a template: the file stays the working document.
      {{.SourceFilePath = dir / "in/Budget 2026.xlsx", .TemplateID = "x"},
       "Budget 2026",
       "file",
       "from-template",
       "Budget 2026.xlsx",
       {{"Budget 2026.xlsx", "sheet bytes"},
        {"x.txt", "X\n\nPurpose\n- Replace this starter with the durable source for the project.\n\n"
                  "Checklist\n- Define the audience.\n- Add source material.\n- Save checkpoints as "
                  "the work evolves.\n"},
        {"tavrel-template.md",
         "# Tavrel Template\n\nTemplate: X\nTemplate ID: x\nCapsule: \nCreation Intent: "
         "from-template\nStarter File: x.txt\n"}}},
      {{.Origin = "desktop", .OpenedFrom = "shortcut"}, "Untitled project", "desktop", "", "", {}},
  };
  for (auto& c : cases) {
    Project p = create(c.req);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.Origin, c.origin);
    EXPECT_EQ(p.CreationIntent, c.intent);
    // The project holds a full path into its working folder, and an empty string when no file was
    // made.
    EXPECT_EQ(p.CurrentSource, c.currentSource.empty() ? "" : p.WorkingDir + "/" + c.currentSource);
    EXPECT_EQ(filesOf(p.SourceDir), c.files);
    EXPECT_EQ(filesOf(p.WorkingDir), c.files);
    EXPECT_TRUE(p.Sessions.empty());
    // SourceFile is set only when the request named an outside file. A generated starter fills
    // CurrentSource but leaves SourceFile empty.
    EXPECT_EQ(p.SourceFile, c.req.SourceFilePath.empty() ? "" : p.SourceDir + "/" + c.currentSource);
    for (const auto& d : {p.ExportsDir, p.PreviewsDir, p.LogsDir, p.SessionTracesDir}) {
      EXPECT_TRUE(IsDirectory(d)) << d;
    }
    // Reads the project back from disk and compares the encoded forms, which covers every field
    // the encoder writes without listing them here.
    auto back = store.Get(p.ID);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(EncodeProjectFile(*back), EncodeProjectFile(p));
    // The working copies must be private to the owner, including the one copied from an outside
    // file.
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(testing::ModeOf(p.WorkingDir + "/" + name), 0600u) << name;
    }
  }
}

TEST_F(CreateFixture, RefusalsLeaveNothingBehind) {
  // The message allows dashes, yet "-plan" is refused, so the first character is held to a
  // stricter rule. The other two fail on a space and on slashes.
  for (const char* bad : {"-plan", "plan two", "plan/../x"}) {
    auto p = store.Create(Background(), {.TemplateID = bad});
    EXPECT_EQ(errorOf(p),
              std::string("template id must use only letters, numbers, dots, dashes, or underscores: ") +
                  bad);
  }
  // Holds both when the projects folder is empty and when it was never made.
  EXPECT_EQ(folderCount(), 0u);
  // A source file that cannot be copied takes the half-made project with it.
  auto p = store.Create(Background(), {.SourceFilePath = dir / "missing.txt"});
  // The error text is left open here; what counts is that Create fails and removes the folder it
  // had begun.
  EXPECT_FALSE(p.ok());
  EXPECT_EQ(folderCount(), 0u);
}

TEST_F(CreateFixture, UniqueNames) {
  create({.Name = "Report"});
  create({.Name = "report 2"});
  // Names are compared without regard to case. REPORT clashes with Report, and 2 is taken by
  // "report 2", so the number becomes 3; the caller's own capitals are kept.
  EXPECT_EQ(create({.Name = "REPORT"}).Name, "REPORT 3");
  // Blanks at the ends go, while the double space inside the name stays.
  EXPECT_EQ(create({.Name = "  Fresh  name "}).Name, "Fresh  name");

  // The name has 119 characters and is accepted whole. Adding " 2" would make 121, so the base is
  // shortened first. The b goes, and the blank before it must go too, or the result would hold two
  // spaces in a row.
  const std::string long119 = std::string(117, 'a') + " b";
  create({.Name = long119});
  EXPECT_EQ(create({.Name = long119}).Name, std::string(117, 'a') + " 2");
}

// The cases fix the order of choice: a source file beats a prompt, a template beats a capsule, and
// an invalid template ID falls through to the capsule. Only the last extension is cut, so
// report.final.pdf gives report.final.
TEST(CreateRoutines, Names) {
  struct Case {
    CreateRequest req;
    const char* want;
  } cases[] = {
      {{.SourceFilePath = "/in/report.final.pdf", .Prompt = "ignored"}, "report.final"},
      {{.Prompt = "one two\n three"}, "one two three"},
      {{.CapsuleID = "data-tavrel", .TemplateID = "sales__plan..v2"}, "Sales Plan V2"},
      {{.CapsuleID = "data-tavrel", .TemplateID = "bad id"}, "data-tavrel project"},
      {{}, "Untitled project"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultProjectName(c.req), c.want);
  // An ID made only of separators has no words, so the fallback title is used.
  EXPECT_EQ(templateTitle("..--"), "Tavrel Template");
  // Each word gets one capital and the rest is lowered, whatever the input's case.
  EXPECT_EQ(templateTitle("hELLO-world"), "Hello World");
  EXPECT_EQ(safeTemplateFileStem("a.b.c"), "a-b-c");
  EXPECT_EQ(safeTemplateFileStem(""), "tavrel-template");
  // Line ends become plain newlines and outer blank space goes, but line breaks inside the prompt
  // survive.
  EXPECT_EQ(cleanPrompt("\r\n a\r\nb \n"), "a\nb");
}

TEST(CreateRoutines, RoutingAndPackageCleaning) {
  EXPECT_EQ(cleanCapsuleRouting(std::nullopt), std::nullopt);
  // Every field cleans down to nothing, including the file name "/", which has no last part. A
  // record with nothing left is dropped rather than kept empty.
  EXPECT_EQ(cleanCapsuleRouting(CapsuleRouting{" ", "", "", "/", {"", " "}}), std::nullopt);
  CapsuleRouting r{"  a  b ", "x", std::string(200, 'r'), " /home/ann/plan.csv ", {}};
  // Gives dup at 0, 3, 6 and 9 and c1, c2, c4, c5, c7, c8, c10, c11 between them: nine distinct
  // values. Eight are kept in first-seen order, so c11 falls out and the repeats of dup use up no
  // places.
  for (int i = 0; i < 12; ++i) r.CandidateCapsuleIDs.push_back(i % 3 == 0 ? "dup" : fmt::format("c{}", i));
  auto got = cleanCapsuleRouting(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->RequestedCapsuleID, "a b");
  EXPECT_EQ(got->Reason, std::string(96, 'r'));
  // Only the last part of the path is kept, so the user's folder names do not reach the record.
  EXPECT_EQ(got->SourceFileName, "plan.csv");
  EXPECT_EQ(got->CandidateCapsuleIDs,
            (std::vector<std::string>{"dup", "c1", "c2", "c4", "c5", "c7", "c8", "c10"}));

  EXPECT_EQ(cleanCapsulePackage(CapsulePackage{}), std::nullopt);
  CapsulePackage pkg;
  // A negative size is raised to 0. The state alone is enough to keep the package, as the
  // available flag is further down.
  pkg.SizeBytes = -5;
  pkg.State = " pulled\n";
  auto cleaned = cleanCapsulePackage(pkg);
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(cleaned->SizeBytes, 0);
  EXPECT_EQ(cleaned->State, "pulled");
  CapsulePackage onlyAvailable;
  onlyAvailable.Available = true;
  EXPECT_TRUE(cleanCapsulePackage(onlyAvailable));
}

TEST(CreateRoutines, FirstWorkingFileAndRewrites) {
  TempDir d;
  WriteText(d / "w/.hidden.txt", "");
  WriteText(d / "w/.cache/a.txt", "");
  WriteText(d / "w/session-document.json", "{}");
  WriteText(d / "w/session-objects/blob", "");
  WriteText(d / "w/b/.x/inner.txt", "");
  WriteText(d / "w/c.txt", "");
  EXPECT_EQ(firstWorkingFile(d / "w").value(), d / "w/b/.x/inner.txt");
  // The only entry is a skipped folder, so there is no file to give and the call fails.
  ASSERT_TRUE(MakeDirs(d / "empty/session-objects", 0700).ok());
  EXPECT_FALSE(firstWorkingFile(d / "empty").ok());

  // The policy is passed in, so Windows path rules are tested on any host. The old root matches
  // despite its different case, and the rest of the path keeps its own spelling.
  const PathPolicy win = PathPolicy::Windows();
  EXPECT_EQ(rewriteImportedAreaPath(win, "C:\\old\\working\\docs\\a.txt", "c:\\OLD\\working", "D:\\new\\working"),
            "D:\\new\\working\\docs\\a.txt");
  // A path outside the old area keeps only its file name, which is placed directly under the new
  // area.
  EXPECT_EQ(rewriteImportedAreaPath(win, "E:\\outside\\b.txt", "C:\\old\\working", "D:\\new\\working"),
            "D:\\new\\working\\b.txt");
  EXPECT_EQ(rewriteImportedAreaPath("  ", "/old", "/new"), "");
  // With no old root nothing can be relative to it, so again only the file name carries over.
  EXPECT_EQ(rewriteImportedAreaPath("/old/x/y.txt", "", "/new"), "/new/y.txt");
}

// Sets up a parent with a source file, an extra file in the working folder only, and a package.
// The member parent is the value from before the package was saved; forks are made by ID and read
// the stored record.
struct ForkFixture : CreateFixture {
  Project parent;
  void SetUp() override {
    WriteText(dir / "in/Poster.svg", "<svg/>");
    parent = create({.Name = "Poster", .CapsuleID = "vector-tavrel", .SourceFilePath = dir / "in/Poster.svg"});
    WriteText(parent.WorkingDir + "/layers/one.txt", "layer");
    Project withPackage = parent;
    CapsulePackage pkg;
    pkg.CapsuleID = "vector-tavrel";
    pkg.Image = "img";
    withPackage.CapsulePackage = pkg;
    ASSERT_TRUE(store.Save(withPackage).ok());
  }
};

TEST_F(ForkFixture, ForkCopiesAreasAndNames) {
  auto fork = store.Fork(Background(), parent.ID, {.ParentSnapshotID = "snap 1"});
  ASSERT_TRUE(fork.ok()) << errorOf(fork);
  EXPECT_EQ(fork->Name, "Poster copy");
  EXPECT_EQ(fork->Origin, "file");
  EXPECT_EQ(fork->CreationIntent, "fork");
  EXPECT_EQ(fork->ParentProjectID, parent.ID);
  // The snapshot ID is cleaned on the way in: the blank in "snap 1" becomes a dash.
  EXPECT_EQ(fork->ParentSnapshotID, "snap-1");
  // Both paths must point into the fork's own folders, not back into the parent's.
  EXPECT_EQ(fork->SourceFile, fork->SourceDir + "/Poster.svg");
  EXPECT_EQ(fork->CurrentSource, fork->WorkingDir + "/Poster.svg");
  ASSERT_TRUE(fork->CapsulePackage);
  EXPECT_EQ(fork->CapsulePackage->Image, "img");
  EXPECT_EQ(filesOf(fork->WorkingDir), filesOf(parent.WorkingDir));
  EXPECT_EQ(testing::ModeOf(fork->WorkingDir + "/layers"), 0700u);
  EXPECT_EQ(testing::ModeOf(fork->WorkingDir + "/layers/one.txt"), 0600u);

  // Forks share nothing afterwards.
  WriteText(fork->WorkingDir + "/layers/one.txt", "changed");
  EXPECT_EQ(ReadText(parent.WorkingDir + "/layers/one.txt"), "layer");

  // The first fork took "Poster copy", so this one is numbered. Another capsule makes the parent's
  // package useless, so it is not carried over.
  auto second = store.Fork(Background(), parent.ID, {.CapsuleID = "paint-tavrel", .CurrentSourceAreaPath = "layers/one.txt"});
  ASSERT_TRUE(second.ok()) << errorOf(second);
  EXPECT_EQ(second->Name, "Poster copy 2");
  EXPECT_EQ(second->CapsuleID, "paint-tavrel");
  EXPECT_FALSE(second->CapsulePackage);
  EXPECT_EQ(second->CurrentSource, second->WorkingDir + "/layers/one.txt");

  // The capsule ID is trimmed before the comparison, so this counts as the same capsule and the
  // package stays.
  auto same = store.Fork(Background(), parent.ID, {.Name = "Same", .CapsuleID = " vector-tavrel "});
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->CapsulePackage);
}

TEST_F(ForkFixture, CurrentSourceOutsideTheParentLandsInTheFork) {
  Project changed = *store.Get(parent.ID);
  // This file is never made. The fork still succeeds, since a stored path is only rewritten by
  // file name, whereas a path asked for in the request must exist.
  changed.CurrentSource = dir / "elsewhere/Poster final.svg";
  ASSERT_TRUE(store.Save(changed).ok());
  auto fork = store.Fork(Background(), parent.ID, {});
  ASSERT_TRUE(fork.ok());
  EXPECT_EQ(fork->CurrentSource, fork->WorkingDir + "/Poster final.svg");
}

TEST_F(ForkFixture, FailedForksAreRolledBack) {
  const size_t before = folderCount();
  // The arrange steps run in table order and change the same parent, so each case starts from what
  // the earlier ones left.
  struct Case {
    std::function<void()> arrange;
    ForkRequest req;
    std::string wantError;
  } cases[] = {
      {[] {}, {.CurrentSourceAreaPath = "layers"}, "current source cannot be a directory: layers"},
      {[] {}, {.CurrentSourceAreaPath = "../source/Poster.svg"},
       "file path escapes project area: ../source/Poster.svg"},
      {[] {}, {.CurrentSourceAreaPath = "nothing.txt"}, "No such file or directory"},
      {[&] { ASSERT_EQ(::symlink("/etc/passwd", (parent.WorkingDir + "/link").c_str()), 0); },
       {},
       "session folder contains unsupported symlink: " + parent.WorkingDir + "/link"},
      {[&] {
         // The link of the previous case has to go, or it could be reported in place of the pipe.
         ASSERT_EQ(::unlink((parent.WorkingDir + "/link").c_str()), 0);
         // The pipe goes into the source folder and the link was in the working folder, so both
         // areas are shown to be checked.
         ASSERT_EQ(::mkfifo((parent.SourceDir + "/pipe").c_str(), 0600), 0);
       },
       {},
       "session folder contains unsupported file type: " + parent.SourceDir + "/pipe"},
  };
  for (auto& c : cases) {
    c.arrange();
    auto fork = store.Fork(Background(), parent.ID, c.req);
    EXPECT_THAT(errorOf(fork), HasSubstr(c.wantError));
    EXPECT_EQ(folderCount(), before) << c.wantError;
  }
}

// Two different files with the same name: the second is stored as notes-2.txt in both areas.
// SourceFile stays with the first import while CurrentSource moves to the newest.
TEST_F(CreateFixture, ImportFileTwice) {
  WriteText(dir / "a/notes.txt", "first");
  WriteText(dir / "b/notes.txt", "second");
  Project p = create({.Name = "Notes"});
  auto one = store.ImportFile(Background(), p.ID, dir / "a/notes.txt");
  ASSERT_TRUE(one.ok()) << errorOf(one);
  EXPECT_EQ(one->Origin, "file");
  auto two = store.ImportFile(Background(), p.ID, dir / "b/notes.txt");
  ASSERT_TRUE(two.ok()) << errorOf(two);
  EXPECT_EQ(two->SourceFile, p.SourceDir + "/notes.txt");
  EXPECT_EQ(two->CurrentSource, p.WorkingDir + "/notes-2.txt");
  const std::map<std::string, std::string> want{{"notes.txt", "first"}, {"notes-2.txt", "second"}};
  EXPECT_EQ(filesOf(p.SourceDir), want);
  EXPECT_EQ(filesOf(p.WorkingDir), want);
  // Confirms that the change was saved and not only returned.
  EXPECT_EQ(store.Get(p.ID)->CurrentSource, p.WorkingDir + "/notes-2.txt");
}

TEST_F(CreateFixture, FailedImportsLeaveNoCopies) {
  WriteText(dir / "a/notes.txt", "first");
  Project p = create({.Name = "Notes"});
  EXPECT_EQ(errorOf(store.ImportFile(Background(), p.ID, dir / "a")),
            "source file is a directory: " + (dir / "a"));

  // The record cannot be saved: the copies go again.
  std::string text = ReadText(p.RootDir + "/project.json");
  // 18 is the length of the text being replaced. If the record's spacing changed, find would give
  // npos and replace would throw, so this cannot silently leave the version as it was.
  text.replace(text.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  WriteText(p.RootDir + "/project.json", text);
  auto failed = store.ImportFile(Background(), p.ID, dir / "a/notes.txt");
  EXPECT_TRUE(!failed.ok() && failed.error().Is(ErrNewerVersion()));
  EXPECT_TRUE(filesOf(p.SourceDir).empty());
  EXPECT_TRUE(filesOf(p.WorkingDir).empty());
}

}  // namespace
}  // namespace tavrel::project
