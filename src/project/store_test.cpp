/*
 * Checks the store and its helper routines from the text of a path up to whole projects on disk.
 * The first tests call the path rules on plain strings, under a Windows and a POSIX policy, and
 * touch no files. The record tests pin the exact bytes of `project.json` and what its reader
 * accepts. The fixture tests then run a real Store in a temporary folder with a clock moved by
 * hand: they make a project, change the store or the folder behind its back, and read the result
 * through the store or straight from disk. The last tests cover the shared file, text and ID
 * routines.
 */
#include "project/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "project/internal.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::ManualClock;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using ::testing::HasSubstr;

// Both policies are named outright instead of taken from the host, so the Windows rules are tested
// on a POSIX machine too.
const PathPolicy kWin = PathPolicy::Windows();
const PathPolicy kPosix = PathPolicy::Posix();



// ---- path rules ----

TEST(PathPolicy, WindowsLexicalRules) {
  // Slashes become backslashes, the empty and "." parts drop out, and ".." takes "docs" with it,
  // which leaves C:, Users, ann and x.
  EXPECT_EQ(kWin.Clean("C:/Users//ann/./docs/../x"), "C:\\Users\\ann\\x");
  // Host and share act as the volume, so ".." can remove "a" but leaves the two leading names
  // alone.
  EXPECT_EQ(kWin.Clean("\\\\host\\share\\a\\..\\b"), "\\\\host\\share\\b");
  // The ".." after "a" cancels it. The first and last have nothing before them to cancel, and a
  // relative path must keep them, so two remain.
  EXPECT_EQ(kWin.Clean("..\\a\\..\\.."), "..\\..");
  // In a rooted path there is nothing above the root, so a leading ".." is dropped instead of
  // kept.
  EXPECT_EQ(kWin.Clean("\\..\\x"), "\\x");
  EXPECT_EQ(kWin.Clean(""), ".");
  EXPECT_TRUE(kWin.IsAbs("C:\\x"));
  EXPECT_TRUE(kWin.IsAbs("c:/x"));
  EXPECT_TRUE(kWin.IsAbs("\\\\host\\share\\x"));
  // A root without a drive and a drive without a root both depend on the process's current drive
  // or folder, so neither counts as absolute.
  EXPECT_FALSE(kWin.IsAbs("\\x"));
  EXPECT_FALSE(kWin.IsAbs("C:x"));
  EXPECT_EQ(kWin.Base("C:\\a\\b.txt"), "b.txt");
  EXPECT_EQ(kWin.Base("C:\\a\\b\\"), "b");
  // A backslash is an ordinary character under the POSIX policy, so the whole text is one name.
  EXPECT_EQ(kPosix.Base("C:\\a\\b.txt"), "C:\\a\\b.txt");

  struct RelCase {
    const char* base;
    const char* target;
    // nullopt means that no relative path leads from base to target, as between two drives or from
    // an absolute to a relative path.
    std::optional<std::string> want;
  } cases[] = {
      {"C:\\Users\\Ann", "c:\\users\\ann\\Docs\\A.txt", "Docs\\A.txt"},
      {"C:\\a\\b", "C:\\a\\c", "..\\c"},
      {"C:\\a", "D:\\a", std::nullopt},
      {"C:\\a", "a", std::nullopt},
      {"C:\\A", "c:\\a", "."},
  };
  // Windows names are compared without regard to letter case, but the result keeps the target's
  // own spelling: "Docs\A.txt", not "docs\a.txt".
  for (const auto& c : cases) EXPECT_EQ(kWin.Rel(c.base, c.target), c.want) << c.base << " " << c.target;
  // POSIX compares case exactly, so "Users" and "users" differ at the first name. The result
  // climbs out of both base folders before it goes down again.
  EXPECT_EQ(kPosix.Rel("/Users/Ann", "/users/ann/x"), "../../users/ann/x");
}

TEST(SafePaths, AreaPathTable) {
  struct Case {
    const PathPolicy* policy;
    const char* area;
    // A string_view with an explicit length carries the NUL inside the text. "evil.desktop", the
    // NUL and ".txt" make 12 + 1 + 4 = 17 bytes, where a plain C string would end after 12.
    std::string_view given;
    const char* want;  // the local path, or the error text
  } cases[] = {
      // A NUL or another control character, on either platform.
      {&kPosix, "/p/working", std::string_view("evil.desktop\0.txt", 17),
       "file path holds a control character: \"evil.desktop\\x00.txt\""},
      {&kWin, "C:\\p\\working", std::string_view("run.exe\0.txt", 12),
       "file path holds a control character: \"run.exe\\x00.txt\""},
      {&kPosix, "/p/working", "a\tb.txt", "file path holds a control character: \"a\\tb.txt\""},
      {&kPosix, "/p/working", "notes.txt\n", "file path holds a control character: \"notes.txt\\n\""},
      {&kPosix, "/p/working", "del\x7f.txt", "file path holds a control character: \"del\\x7f.txt\""},
      {&kWin, "C:\\p\\working", "a/../b", "C:\\p\\working\\b"},
      {&kWin, "C:\\p\\working", "/notes.txt", "C:\\p\\working\\notes.txt"},
      {&kWin, "C:\\p\\working", "docs/plan.md", "C:\\p\\working\\docs\\plan.md"},
      {&kWin, "C:\\p\\working", ".", "C:\\p\\working"},
      {&kWin, "C:\\p\\working", "../x", "file path escapes project area: ../x"},
      {&kWin, "C:\\p\\working", "a/../../x", "file path escapes project area: a/../../x"},
      {&kWin, "C:\\p\\working", "a\\..\\..\\x", "file path escapes project area: a\\..\\..\\x"},
      {&kWin, "C:\\p\\working", "C:\\x", "file path escapes project area: C:\\x"},
      {&kWin, "C:\\p\\working", "C:x", "file path escapes project area: C:x"},
      {&kWin, "C:\\p\\working", "//host/share/x", "file path escapes project area: //host/share/x"},
      {&kWin, "C:\\p\\working", "  ", "file path is required"},
      {&kPosix, "/p/working", "a/../b", "/p/working/b"},
      {&kPosix, "/p/working", "/notes.txt", "/p/working/notes.txt"},
      {&kPosix, "/p/working", "//etc/passwd", "/p/working/etc/passwd"},
      {&kPosix, "/p/working", "../x", "file path escapes project area: ../x"},
      {&kPosix, "/p/working", "a/../../x", "file path escapes project area: a/../../x"},
      // A backslash is an ordinary character here: these stay inside.
      {&kPosix, "/p/working", "C:\\x", "/p/working/C:\\x"},
      {&kPosix, "/p/working", "..\\x", "/p/working/..\\x"},
      {&kPosix, "/p/working", "", "file path is required"},
  };
  for (const auto& c : cases) {
    // The result is a path or an error, and both are folded into one string here so that one table
    // covers accepted and refused input.
    auto got = safeAreaPath(*c.policy, c.area, c.given);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want)
        << (c.policy->IsWindows() ? "windows " : "posix ") << c.given;
  }
  // Paths inside the project folder follow the same escape and blank checks as area paths, but
  // with error texts of their own.
  EXPECT_EQ(errorOf(safeProjectPath(kPosix, "/p", "../x")), "file path escapes project: ../x");
  EXPECT_EQ(errorOf(safeProjectPath(kWin, "C:\\p", " ")), "project path is required");
  EXPECT_EQ(safeProjectPath(kWin, "C:\\p", "session-traces/snapshots/s.zip").value(),
            "C:\\p\\session-traces\\snapshots\\s.zip");
}

// An ID becomes the name of a folder directly under the root, so it must be a single plain name.
// Blanks around it are trimmed first. The check is stricter than containment needs: "a..b" is
// refused although it would stay inside, and a backslash is refused under POSIX as well.
TEST(SafePaths, ProjectIDs) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"proj_0123456789abcdef", "/root/proj_0123456789abcdef"},
      {"  proj_1  ", "/root/proj_1"},
      {"a..b", "invalid project id: a..b"},
      {"..", "invalid project id: .."},
      {".", "invalid project id: ."},
      {"a/b", "invalid project id: a/b"},
      {"a\\b", "invalid project id: a\\b"},
      {"/etc", "invalid project id: /etc"},
      {" ", "project id is required"},
  };
  for (const auto& c : cases) {
    auto got = projectDir(kPosix, "/root", c.id);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.id;
  }
  EXPECT_EQ(projectDir(kWin, "C:\\Root", "proj_1").value(), "C:\\Root\\proj_1");
  EXPECT_EQ(errorOf(projectDir(kWin, "C:\\Root", "C:x")), "invalid project id: C:x");
}

TEST(SafePaths, RelativeInsideAndContainment) {
  // The case-blind match finds the common folder, and the remainder keeps the spelling of the
  // second path.
  EXPECT_EQ(relativeInside(kWin, "C:\\Users\\Ann\\proj", "c:\\users\\ann\\PROJ\\source\\a.txt"),
            "source\\a.txt");
  // The folder itself is not inside itself, so equal paths give nullopt. pathContainsOrEquals
  // below differs in just this point.
  EXPECT_EQ(relativeInside(kWin, "C:\\p", "C:\\p"), std::nullopt);
  EXPECT_EQ(relativeInside(kWin, "C:\\p", "D:\\p\\x"), std::nullopt);
  // "C:\px" begins with the text "C:\p" but is another folder. The match must end at a separator,
  // not merely at a shared prefix.
  EXPECT_EQ(relativeInside(kWin, "C:\\p", "C:\\px\\x"), std::nullopt);
  EXPECT_EQ(relativeInside(kPosix, "/Users/ann/proj", "/users/ann/proj/a"), std::nullopt);
  // Paths are cleaned before they are compared: "/p/a/../b" becomes "/p/b", which leaves "b".
  EXPECT_EQ(relativeInside(kPosix, "/p", "/p/a/../b"), "b");

  EXPECT_TRUE(pathContainsOrEquals(kWin, "C:\\Projects", "c:\\projects"));
  EXPECT_TRUE(pathContainsOrEquals(kWin, "C:\\Projects", "C:\\Projects\\proj_1\\working"));
  EXPECT_FALSE(pathContainsOrEquals(kWin, "C:\\Projects\\proj_1", "C:\\Projects"));
  EXPECT_FALSE(pathContainsOrEquals(kWin, "C:\\Projects", "D:\\Projects"));
  // "/tmp/x/.." cleans to "/tmp", which passes as equal.
  EXPECT_TRUE(pathContainsOrEquals("/tmp", "/tmp/x/.."));
  EXPECT_FALSE(pathContainsOrEquals("/tmp/x", "/tmp"));
}

TEST(SafePaths, MovedRecordsAreRebased) {
  Project p;
  // The stored RootDir tells locateRecord where the project used to be. SourceFile lies below it,
  // so its remainder "source\plan.txt" moves under the new folder. CurrentSource lies elsewhere
  // and must stay as it is. The old root therefore has to be used before it is overwritten.
  p.RootDir = "C:\\Old\\proj_1";
  p.SourceFile = "C:\\Old\\proj_1\\source\\plan.txt";
  p.CurrentSource = "C:\\Elsewhere\\outside.txt";
  p.WorkingDir = "C:\\Old\\proj_1\\working";
  locateRecord(kWin, "D:\\New\\proj_1", p);
  EXPECT_EQ(p.RootDir, "D:\\New\\proj_1");
  EXPECT_EQ(p.WorkingDir, "D:\\New\\proj_1\\working");
  EXPECT_EQ(p.SessionTracesDir, "D:\\New\\proj_1\\session-traces");
  EXPECT_EQ(p.SourceFile, "D:\\New\\proj_1\\source\\plan.txt");
  EXPECT_EQ(p.CurrentSource, "C:\\Elsewhere\\outside.txt");

  // Only the letter case differs: counts as moved, the stored relative part
  // is kept as it was.
  Project q;
  q.RootDir = "C:\\Users\\ANN\\proj_1";
  q.SourceFile = "C:\\Users\\ANN\\proj_1\\Source\\Plan.TXT";
  locateRecord(kWin, "C:\\Users\\ann\\proj_1", q);
  EXPECT_EQ(q.SourceFile, "C:\\Users\\ann\\proj_1\\Source\\Plan.TXT");
}

TEST(Store, DefaultRootChoices) {
  // A root given by the caller is used to the letter, blanks included. After it come the home
  // folder and then the temporary folder, each used when the choices before it are empty.
  EXPECT_EQ(defaultRootFrom(kPosix, " /custom root ", "/home/ann", "/tmp"), " /custom root ");
  EXPECT_EQ(defaultRootFrom(kPosix, "", "/home/ann", "/tmp"), "/home/ann/Tavrel/Projects");
  EXPECT_EQ(defaultRootFrom(kPosix, "", "", "/tmp"), "/tmp/Tavrel/Projects");
  EXPECT_EQ(defaultRootFrom(kWin, "", "C:\\Users\\Ann", "C:\\Temp"), "C:\\Users\\Ann\\Tavrel\\Projects");
  EXPECT_EQ(defaultRootFrom(kWin, "", "", "C:\\Temp"), "C:\\Temp\\Tavrel\\Projects");

  const char* old = std::getenv("TAVREL_PROJECT_ROOT");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // `old` serves just to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TAVREL_PROJECT_ROOT", "/srv/projects", 1);
  // A root of blanks counts as none and falls back to DefaultRoot, while a root with other text
  // keeps its surrounding blanks.
  EXPECT_EQ(NewStore("   ").Root(), "/srv/projects");
  EXPECT_EQ(NewStore(" /mine ").Root(), " /mine ");
  // An unset variable is removed again instead of being set to an empty text, so the environment
  // ends as it began.
  if (old) {
    ::setenv("TAVREL_PROJECT_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVREL_PROJECT_ROOT");
  }
}

// ---- the record file ----

Project sampleRecord() {
  Project p;
  p.ID = "proj_0123456789abcdef";
  p.Name = "Q3 <plan> & budget";
  p.Origin = "file";
  p.CapsuleID = "data-tavrel";
  // The first field, RequestedCapsuleID, is empty so that the golden text shows its key being left
  // out.
  p.CapsuleRouting = CapsuleRouting{"", "data-tavrel", "extension", "plan.csv", {"data-tavrel"}};
  // RecordedAt stays unset on purpose: a zero time is still written, as year 1, unlike an empty
  // string.
  CapsulePackage pkg;
  pkg.CapsuleID = "data-tavrel";
  pkg.Available = true;
  pkg.SizeBytes = 42;
  p.CapsulePackage = pkg;
  p.SourceFile = "/r/proj_0123456789abcdef/source/plan.csv";
  // 1767225600 seconds is 2026-01-01T00:00:00Z, and the 500000000 nanoseconds appear as ".5" with
  // no trailing zeros. The session below starts 60 seconds later, at 00:01:00Z, with no fraction.
  p.CreatedAt = Time::FromUnix(1767225600, 500000000);
  // Fills RootDir and the six area folders from one path, so they agree with each other.
  p = withFolders("/r/proj_0123456789abcdef", p);
  SessionSummary s;
  s.SessionID = "sess_1";
  s.CapsuleID = "data-tavrel";
  s.StartedAt = Time::FromUnix(1767225660, 0);
  s.Status = "running";
  p.Sessions.push_back(s);
  return p;
}

TEST(ProjectFile, GoldenBytes) {
  // This text fixes the file format: key order, two-space indentation, the final line feed, the
  // escapes for "<", ">" and "&", and which keys vanish when empty. A change that breaks it
  // changes what is written to users' disks.
  const char* want = R"({
  "schemaVersion": 1,
  "id": "proj_0123456789abcdef",
  "name": "Q3 \u003cplan\u003e \u0026 budget",
  "origin": "file",
  "capsuleId": "data-tavrel",
  "capsuleRouting": {
    "resolvedCapsuleId": "data-tavrel",
    "reason": "extension",
    "sourceFileName": "plan.csv",
    "candidateCapsuleIds": [
      "data-tavrel"
    ]
  },
  "capsulePackage": {
    "capsuleId": "data-tavrel",
    "available": true,
    "sizeBytes": 42,
    "recordedAt": "0001-01-01T00:00:00Z"
  },
  "sourceFile": "/r/proj_0123456789abcdef/source/plan.csv",
  "createdAt": "2026-01-01T00:00:00.5Z",
  "updatedAt": "0001-01-01T00:00:00Z",
  "rootDir": "/r/proj_0123456789abcdef",
  "sourceDir": "/r/proj_0123456789abcdef/source",
  "workingDir": "/r/proj_0123456789abcdef/working",
  "exportsDir": "/r/proj_0123456789abcdef/exports",
  "previewsDir": "/r/proj_0123456789abcdef/previews",
  "logsDir": "/r/proj_0123456789abcdef/logs",
  "sessionTracesDir": "/r/proj_0123456789abcdef/session-traces",
  "sessions": [
    {
      "sessionId": "sess_1",
      "capsuleId": "data-tavrel",
      "startedAt": "2026-01-01T00:01:00Z",
      "endedAt": "0001-01-01T00:00:00Z",
      "status": "running"
    }
  ]
}
)";
  EXPECT_EQ(EncodeProjectFile(sampleRecord()), want);

  Project empty;
  // An empty session list is written as "[]", while the empty snapshot list in the golden text
  // above has no key at all.
  EXPECT_THAT(EncodeProjectFile(empty), HasSubstr("\"sessions\": []"));
  // Decoding and encoding again must give the same bytes, so no field present in the sample is
  // lost on a read and save.
  Project back;
  ASSERT_TRUE(DecodeJson(want, back).ok());
  EXPECT_EQ(EncodeProjectFile(back), want);
}

TEST(ProjectFile, ReaderIsLenient) {
  Project p;
  // Keys match whatever their letter case, null reads as an empty list and unknown keys are
  // skipped. A value of the wrong type is still an error, as the last check shows.
  ASSERT_TRUE(DecodeJson(R"({"ID":"proj_1","NAME":"x","sessions":null,"extra":{"a":1}})", p).ok());
  EXPECT_EQ(p.ID, "proj_1");
  EXPECT_EQ(p.Name, "x");
  EXPECT_TRUE(p.Sessions.empty());
  EXPECT_FALSE(DecodeJson(R"({"sessions":"no"})", p).ok());
}

// Each test gets its own temporary folder and clock. `dir` and `clock` must be declared before
// `store`, whose initialiser uses both. The projects root is not made here, so a test can see the
// store without one.
struct StoreFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  Store store{dir / "projects", clock.Func()};

  Project make(const std::string& name) {
    CreateRequest req;
    req.Name = name;
    auto p = store.Create(Background(), req);
    // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets an
    // empty Project.
    EXPECT_TRUE(p.ok()) << errorOf(p);
    // Moving the clock after each project gives projects made in a row different times, which the
    // order of List depends on.
    clock.Advance(1);
    return p.ok() ? *p : Project{};
  }
  std::string recordPath(const Project& p) { return p.RootDir + "/project.json"; }
};

TEST_F(StoreFixture, SaveSetsUpdatedAtInTheWrittenCopyOnly) {
  Project p = make("Plan");
  clock.Advance(60);
  Project copy = p;
  ASSERT_TRUE(store.Save(copy).ok());
  // The new time goes into the written record alone, so a caller who needs it has to read the
  // project again.
  EXPECT_EQ(copy.UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(store.Get(p.ID)->UpdatedAt, clock.Now());
  // The record and its folder are open to their owner only.
  EXPECT_EQ(testing::ModeOf(recordPath(p)), 0600u);
  EXPECT_EQ(testing::ModeOf(p.RootDir), 0700u);

  // Save finds its file through the record's own RootDir, so a record without one has nowhere to
  // go and must fail.
  Project rootless = p;
  rootless.RootDir.clear();
  EXPECT_FALSE(store.Save(rootless).ok());
}

TEST_F(StoreFixture, NewerRecordReadsButIsNeverOverwritten) {
  Project p = make("Plan");
  std::string text = ReadText(recordPath(p));
  // 18 is the length of the text being replaced, from the opening quote to the digit. Nothing but
  // the version changes, so the record stays readable.
  text.replace(text.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
  WriteText(recordPath(p), text);

  auto got = store.Get(p.ID);
  ASSERT_TRUE(got.ok()) << errorOf(got);
  EXPECT_EQ(got->Name, "Plan");
  ASSERT_EQ(store.List()->size(), 1u);

  auto renamed = store.Rename(Background(), p.ID, "Other");
  ASSERT_FALSE(renamed.ok());
  // The error is matched by identity, which lets callers recognise it without comparing texts.
  EXPECT_TRUE(renamed.error().Is(ErrNewerVersion()));
  EXPECT_EQ(renamed.error().message(),
            "this project was saved by a newer Brannoc Tavrel; install the newest Tavrel to change it");
  EXPECT_TRUE(Is(store.Save(*got).error(), ErrNewerVersion()));
  // Comparing the whole file shows that neither the refused rename nor the refused Save touched
  // it.
  EXPECT_EQ(ReadText(recordPath(p)), text);
}

TEST_F(StoreFixture, GetErrors) {
  EXPECT_EQ(errorOf(store.Get("")), "project id is required");
  EXPECT_EQ(errorOf(store.Get("../x")), "invalid project id: ../x");
  EXPECT_FALSE(store.Get("proj_missing").ok());

  Project p = make("Plan");
  WriteText(recordPath(p), "{\"id\": ");
  EXPECT_THAT(errorOf(store.Get(p.ID)),
              HasSubstr("project " + p.ID + " has an unreadable project.json: invalid JSON"));
}

TEST_F(StoreFixture, GetFollowsAMovedRoot) {
  Project p = make("Plan");
  Project changed = *store.Get(p.ID);
  // One path lies inside the project and one outside, to show that only the first follows the
  // move. Neither file exists, since the paths are worked out from their text.
  changed.SourceFile = changed.SourceDir + "/plan.txt";
  changed.CurrentSource = dir / "outside.txt";
  ASSERT_TRUE(store.Save(changed).ok());

  // The root is moved behind the store's back, so the record on disk still holds the old paths
  // when the second Store reads it.
  ASSERT_EQ(::rename((dir / "projects").c_str(), (dir / "moved").c_str()), 0);
  Store moved(dir / "moved", clock.Func());
  auto got = moved.Get(p.ID);
  ASSERT_TRUE(got.ok()) << errorOf(got);
  const std::string folder = dir / ("moved/" + p.ID);
  EXPECT_EQ(got->RootDir, folder);
  EXPECT_EQ(got->WorkingDir, folder + "/working");
  EXPECT_EQ(got->SourceFile, folder + "/source/plan.txt");
  EXPECT_EQ(got->CurrentSource, dir / "outside.txt");
}

TEST_F(StoreFixture, ListNewestFirstAndLeavesOutUnreadableFolders) {
  EXPECT_TRUE(store.List()->empty());  // the root does not exist yet

  Project a = make("A");
  Project b = make("B");
  Project c = make("C");
  clock.Advance(10);
  // Renaming saves the record with a new UpdatedAt, which lifts the oldest project to the top of
  // the list.
  ASSERT_TRUE(store.Rename(Background(), a.ID, "A2").ok());
  // Three kinds of clutter: a folder without a record, a loose file, and a project whose record is
  // not JSON. The two folders are logged, while the loose file is passed over in silence, hence
  // two log lines below.
  ASSERT_TRUE(MakeDirs(dir / "projects/stray", 0700).ok());
  WriteText(dir / "projects/loose-file.txt", "x");
  WriteText(c.RootDir + "/project.json", "not json");

  LogCapture log;
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "A2");
  EXPECT_EQ((*list)[1].Name, "B");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("projects: " + c.ID + " is left out of the list: project " + c.ID +
                                  " has an unreadable project.json"));
  EXPECT_THAT(lines[1], HasSubstr("projects: stray is left out of the list: open "));
}

TEST_F(StoreFixture, RenameCleansTheName) {
  Project p = make("Plan");
  EXPECT_EQ(store.Rename(Background(), p.ID, "  Sales \t\n  plan ")->Name, "Sales plan");
  EXPECT_EQ(errorOf(store.Rename(Background(), p.ID, " \t ")), "project name is required");
  // The limit is 120 bytes, and a longer name is cut instead of refused.
  EXPECT_EQ(store.Rename(Background(), p.ID, std::string(121, 'n'))->Name, std::string(120, 'n'));
  // A character across the limit is left out whole, never split.
  std::string accented = std::string(119, 'a') + "\xc3\xa9";
  // The 119 letters and the two-byte character make 121 bytes. A cut at 120 would fall inside that
  // character, so 119 bytes are kept.
  EXPECT_EQ(store.Rename(Background(), p.ID, accented)->Name, std::string(119, 'a'));

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling before the call must stop the rename before anything is written, so the name from
  // the previous step is still there.
  cancel();
  EXPECT_EQ(errorOf(store.Rename(ctx, p.ID, "x")), "context canceled");
  EXPECT_EQ(store.Get(p.ID)->Name, std::string(119, 'a'));
}

TEST_F(StoreFixture, DeleteNeedsARecord) {
  Project p = make("Plan");
  ASSERT_TRUE(MakeDirs(dir / "projects/proj_norecord", 0700).ok());
  // A folder without a readable record is not taken for a project, so Delete refuses it and leaves
  // it on disk.
  EXPECT_FALSE(store.Delete(Background(), "proj_norecord").ok());
  EXPECT_TRUE(IsDirectory(dir / "projects/proj_norecord"));
  ASSERT_TRUE(store.Delete(Background(), p.ID).ok());
  EXPECT_FALSE(PathExists(p.RootDir));
}

TEST_F(StoreFixture, ListFilesAndResolveFile) {
  Project p = make("Plan");
  WriteText(p.WorkingDir + "/b.txt", "bb");
  WriteText(p.WorkingDir + "/a/z.txt", "z");
  WriteText(p.LogsDir + "/run.log", "log");
  WriteText(dir / "secret.txt", "outside");
  // The link points out of the project. It must be listed as itself, without its target being
  // followed.
  ASSERT_EQ(::symlink((dir / "secret.txt").c_str(), (p.WorkingDir + "/link").c_str()), 0);
  // An area folder that is gone counts as empty and does not make the listing fail.
  ASSERT_TRUE(RemoveAll(p.ExportsDir).ok());

  auto files = store.ListFiles(p.ID);
  ASSERT_TRUE(files.ok()) << errorOf(files);
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.Path + (f.IsDirectory ? "/" : ""));
  // Entries are ordered by path, with a folder just before its content. The indexes used below
  // rely on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"logs/run.log", "working/a/", "working/a/z.txt",
                                             "working/b.txt", "working/link"}));
  const FileEntry& b = (*files)[3];
  EXPECT_EQ(b.Area, "working");
  EXPECT_EQ(b.AreaPath, "b.txt");
  EXPECT_EQ(b.Name, "b.txt");
  EXPECT_EQ(b.Size, 2);
  EXPECT_FALSE(b.ModifiedAt.IsZero());
  EXPECT_FALSE((*files)[4].IsDirectory);  // the link, not its target

  EXPECT_EQ(store.ResolveFile(p.ID, "working", "a/z.txt").value(), p.WorkingDir + "/a/z.txt");
  // Resolving works out a path without needing the file, so a caller can ask where a new file
  // would go.
  EXPECT_EQ(store.ResolveFile(p.ID, "previews", "new.png").value(), p.PreviewsDir + "/new.png");
  EXPECT_EQ(errorOf(store.ResolveFile(p.ID, "desktop", "x")), "unknown project file area: desktop");
  EXPECT_EQ(errorOf(store.ResolveFile(p.ID, "working", "../project.json")),
            "file path escapes project area: ../project.json");
}

// Updates through different Store values of one root must not lose each
// other's changes.
TEST_F(StoreFixture, UpdatesOfOneProjectAreSerialised) {
  Project p = make("Plan");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // The trailing slash spells the same root in another way. The lock must belong to the folder
      // and not to the text or the Store value, or these threads would overwrite each other's
      // records.
      Store copy(dir / "projects/", clock.Func());
      for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(copy.RecordSessionStart(p.ID, fmt::format("s{}-{}", t, i), "c", std::nullopt).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Six threads add eight sessions each under distinct IDs, so 48 must remain. One lost
  // read-change-save would leave fewer.
  EXPECT_EQ(store.Get(p.ID)->Sessions.size(), 48u);
}

// ---- shared routines ----

TEST(Routines, UniqueTargetPath) {
  TempDir d;
  WriteText(d / "report.tar.gz", "x");
  WriteText(d / "notes", "x");
  // The number goes before the last extension only, giving "report.tar-2.gz", and counting starts
  // at 2 because the plain name is the first.
  EXPECT_EQ(uniqueTargetPath(d.path, "report.tar.gz").value(), d / "report.tar-2.gz");
  EXPECT_EQ(uniqueTargetPath(d.path, "notes").value(), d / "notes-2");
  EXPECT_EQ(uniqueTargetPath(d.path, "fresh.txt").value(), d / "fresh.txt");
  // A dangling link is taken too: nothing is ever written through it.
  ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "dangling.txt").c_str()), 0);
  EXPECT_EQ(uniqueTargetPath(d.path, "dangling.txt").value(), d / "dangling-2.txt");
  // These names leave nothing usable as a file name. A lone backslash is refused too, although
  // POSIX would allow it.
  for (const char* bad : {"", "  ", ".", "\\"}) {
    EXPECT_EQ(errorOf(uniqueTargetPath(d.path, bad)), "file name is required") << bad;
  }
  // With "notes" itself, the files "notes-2" to "notes-1000" take every name the search tries, so
  // it ends with an error instead of running on.
  for (int i = 2; i <= 1000; ++i) ASSERT_TRUE(writePlainFile(d / fmt::format("notes-{}", i), "").ok());
  EXPECT_EQ(errorOf(uniqueTargetPath(d.path, "notes")), "could not choose a unique file name for notes");
}

TEST(Routines, CopiesAndClearing) {
  TempDir d;
  WriteText(d / "in.txt", "content");
  // The missing parent folders are made on the way, and both they and the copy get owner-only
  // modes whatever the source had.
  EXPECT_EQ(copyFile(d / "in.txt", d / "deep/er/out.txt").value(), d / "deep/er/out.txt");
  EXPECT_EQ(ReadText(d / "deep/er/out.txt"), "content");
  EXPECT_EQ(testing::ModeOf(d / "deep/er/out.txt"), 0600u);
  EXPECT_EQ(testing::ModeOf(d / "deep/er"), 0700u);
  EXPECT_EQ(errorOf(copyFile(d / "deep", d / "x")), "source file is a directory: " + (d / "deep"));

  // Clearing empties a folder but keeps the folder itself, and makes it when it is missing, so
  // callers can write into it either way.
  ASSERT_TRUE(clearDirectory(d / "deep").ok());
  EXPECT_TRUE(ReadDirNames(d / "deep")->empty());
  ASSERT_TRUE(clearDirectory(d / "new").ok());
  EXPECT_TRUE(IsDirectory(d / "new"));
}

TEST(Routines, TextsAndIDs) {
  struct Case {
    std::string in;
    std::string want;
  } ids[] = {
      {"launch-42 /\xc3\xa9", "launch-42"},
      {"  sess 1 ", "sess-1"},
      {"...", ""},
      {"-.a.b-.", "a.b"},
      {std::string(200, 'x'), std::string(128, 'x')},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  // An inner blank turns into "-", dots and dashes at the ends are trimmed, and the result is cut
  // at 128. Text with nothing usable, such as "...", gives an empty ID.
  for (const auto& c : ids) EXPECT_EQ(safeTraceID(c.in), c.want) << c.in;

  // A limit of 0 means no limit, and each run of white space shrinks to one space.
  EXPECT_EQ(cleanEventText("  a\t\tb \n c ", 0), "a b c");
  EXPECT_EQ(cleanEventText("abcdef", 4), "abcd");
  // The text has 4 bytes and the limit of 3 falls inside the last character, so that character is
  // dropped whole.
  EXPECT_EQ(cleanEventText("ab\xc3\xa9", 3), "ab");

  for (int i = 0; i < 5; ++i) {
    std::string id = newID("proj").value();
    // The length is 5 for "proj_" plus 16 lower-case hex digits.
    ASSERT_EQ(id.size(), 21u);
    EXPECT_EQ(id.substr(0, 5), "proj_");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace tavrel::project
