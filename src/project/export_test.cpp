/*
 * Runs the store's exports against a real temporary folder and checks the result by reading back
 * the written files, archive entry names, modes and error texts. Most tests share a fixture that
 * makes one project with two working files, add what the case needs to the project's folders, call
 * an export, and then look at the target and at what stayed beside it. Refusals are compared with
 * their exact message where the text is the store's own, and by a part of it where a path or
 * system text is mixed in. Links, pipes and hard links are made with real system calls, so the
 * tests need a file system that supports them. The last parts call the folder archive, the session
 * document reader and the target check directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "base/zip.h"
#include "project/archive_internal.h"
#include "project/archive_test_support.h"
#include "project/export.h"
#include "project/internal.h"
#include "project/showcase_test_fixture.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::ExpectReadableByTools;
using testing::ManualClock;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using testing::ZipNames;
using testing::ZipText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whole-string match, so "exports/" does not stand for "exports/backup.zip". It serves the tests
// that care whether an entry is there but not about the full list or its order.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The fixture is built anew for each test, so a test may change or delete project folders without
// affecting the next one.
class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateRequest req;
    req.Name = "Demo";
    auto made = store.Create(Background(), req);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // This is a copy taken at creation. Later changes through the store do not reach it, so tests
    // use it for the ID and the folder paths and ask the store again when they need the current
    // record.
    p = *made;
    WriteText(p.WorkingDir + "/a.png", "png bytes");
    // The 10000 bytes let a test tell this file from the nine bytes of a.png by size alone.
    WriteText(p.WorkingDir + "/docs/notes.txt", std::string(10000, 'n'));
  }

  // Names in `dir` that look like an unfinished temporary file.
  std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> out;
    auto names = ReadDirNames(dir);
    // A folder that cannot be read, or does not exist, gives an empty list. An expectation of no
    // leftovers therefore says something only where the folder is known to exist.
    if (!names.ok()) return out;
    for (const auto& n : *names) {
      // The second test catches the archive writer's own file:
      // ".backup.zip.0123456789ab.tmp.Xy12Zq" does not end in ".tmp" but does hold ".zip.". A
      // finished "backup.zip" matches neither.
      if (HasSuffix(n, ".tmp") || n.find(".zip.") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  // The order of these members matters: they are initialized as declared, and the store is built
  // from both the folder and the clock.
  TempDir tmp;
  ManualClock clock;
  Store store{tmp / "projects", clock.Func()};
  Project p;
};

// ---- target names ----

TEST_F(ExportFixture, TargetNameRules) {
  const std::string out = tmp / "out";
  std::vector<FileSelection> sel = {{"working", "a.png"}};
  struct Case {
    std::string target, bundle, archive;
  };
  // A bundle gets ".zip" unless its extension already is that in any letter case, while an archive
  // gets it only when there is no extension. So "files.tar" becomes "files.tar.zip" for a bundle
  // and stays as it is for an archive. In "files." the extension is a lone dot, which is not
  // empty, so the archive keeps the name. In "d.x/files" the last dot comes before the last slash
  // and does not count.
  for (const Case& c : std::vector<Case>{{"files.ZIP", "files.ZIP", "files.ZIP"},
                                         {"files.tar", "files.tar.zip", "files.tar"},
                                         {"files", "files.zip", "files.zip"},
                                         {"files.", "files..zip", "files."},
                                         {"d.x/files", "d.x/files.zip", "d.x/files.zip"}}) {
    // Each kind of export has its own subfolder, because several rows would otherwise come to the
    // same file name. None of the folders exists yet; the exports have to make them.
    auto bundle = store.ExportFilesBundle(Background(), p.ID, sel, out + "/b/" + c.target);
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    EXPECT_EQ(*bundle, out + "/b/" + c.bundle);
    auto archive = store.ExportArchive(Background(), p.ID, out + "/a/" + c.target);
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    EXPECT_EQ(*archive, out + "/a/" + c.archive);
    auto support =
        store.ExportSupportBundleWithDiagnostics(Background(), p.ID, out + "/s/" + c.target, {});
    ASSERT_TRUE(support.ok()) << support.error().message();
    // The support bundle follows the archive's naming rule, so it shares that column of the table.
    EXPECT_EQ(*support, out + "/s/" + c.archive);
    EXPECT_TRUE(IsRegularFile(*bundle) && IsRegularFile(*archive) && IsRegularFile(*support));
  }
  // A name near the file system's limit still leaves room for the
  // temporary file the archive is written to first.
  const std::string longName = out + "/" + std::string(250, 'n') + ".zip";
  // The name is 254 bytes, so adding a dot before it and a 17-byte tag and suffix after it would
  // pass the usual limit of 255. PendingFile::Create cuts the base to 200 bytes first, which gives
  // 1 + 200 + 1 + 12 + 4 = 218.
  EXPECT_EQ(errorOf(store.ExportArchive(Background(), p.ID, longName)), "<ok>");
  // A bundle's target is trimmed, an archive's is used as given.
  EXPECT_EQ(*store.ExportFilesBundle(Background(), p.ID, sel, "  " + out + "/t.zip  "),
            out + "/t.zip");

  // The area, path and selection are valid here, since ExportFile resolves its source before it
  // looks at the target, and the bundle checks for an empty selection first. Otherwise another
  // error would come back.
  for (const std::string blank : {"", "   "}) {
    EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "working", "a.png", blank)),
              "target path is required");
    EXPECT_EQ(errorOf(store.ExportFilesBundle(Background(), p.ID, sel, blank)),
              "target path is required");
    EXPECT_EQ(errorOf(store.ExportArchive(Background(), p.ID, blank)), "target path is required");
    EXPECT_EQ(errorOf(store.ExportSupportBundleWithDiagnostics(Background(), p.ID, blank, {})),
              "target path is required");
  }
}

// The context check comes first in the exports and the project lookup second, both before the
// target's folder is made.
TEST_F(ExportFixture, CancelledContextOrUnknownProjectWritesNothing) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const std::string target = tmp / "never/out.zip";
  EXPECT_EQ(errorOf(store.ExportFile(ctx, p.ID, "working", "a.png", target)), "context canceled");
  EXPECT_EQ(errorOf(store.ExportFilesBundle(ctx, p.ID, {{"working", "a.png"}}, target)),
            "context canceled");
  EXPECT_EQ(errorOf(store.ExportArchive(ctx, p.ID, target)), "context canceled");
  EXPECT_EQ(errorOf(store.ExportSupportBundleWithDiagnostics(ctx, p.ID, target, {})),
            "context canceled");
  EXPECT_FALSE(store.ExportArchive(Background(), "proj_missing", target).ok());
  // Looking for the parent folder is stricter than looking for the file: an export that made its
  // folders before refusing would be caught too.
  EXPECT_FALSE(PathExists(tmp / "never"));
}

// ---- one file ----

TEST_F(ExportFixture, ExportFileCopiesAndRefusesItsOwnSource) {
  const std::string target = tmp / "out/deep/copy.png";
  auto written = store.ExportFile(Background(), p.ID, "working", "a.png", target);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(ReadText(target), "png bytes");
  // Commit sets the mode on the open file just before the rename, so the result does not depend on
  // the mode of the source or of a file being replaced.
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(tmp / "out/deep"), 0700u);

  // An existing folder receives the file under its own name.
  EXPECT_EQ(*store.ExportFile(Background(), p.ID, "working", "docs/notes.txt", tmp / "out"),
            tmp / "out/notes.txt");

  // An existing target is replaced whole and no temporary file stays.
  WriteText(target, "old");
  // The source is now much longer than the old three-byte target. The copy goes to a temporary
  // file in the same folder, and the rename both replaces the target and takes the temporary name
  // away.
  ASSERT_TRUE(store.ExportFile(Background(), p.ID, "working", "docs/notes.txt", target).ok());
  EXPECT_EQ(ReadText(target).size(), 10000u);
  EXPECT_THAT(Leftovers(tmp / "out/deep"), ElementsAre());

  // The source is recognized under three spellings: its own path, a path that cleans to it, and
  // its folder. The last becomes the source path because a.png is appended to an existing folder
  // before the two are compared.
  const std::string msg = "target path must not overwrite the exported source file";
  EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "working", "a.png", p.WorkingDir + "/a.png")),
            msg);
  EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "working", "a.png",
                                     p.WorkingDir + "/docs/../a.png")),
            msg);
  EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "working", "a.png", p.WorkingDir)), msg);
  // The refusal has to come before anything is written, so the content is checked as well as the
  // message.
  EXPECT_EQ(ReadText(p.WorkingDir + "/a.png"), "png bytes");

  EXPECT_THAT(errorOf(store.ExportFile(Background(), p.ID, "working", "docs", target)),
              HasSubstr("source file is a directory: "));
  // An unknown area and a path leading out of its area are refused while the source is being
  // resolved, before the target plays a part.
  EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "attic", "a.png", target)),
            "unknown project file area: attic");
  EXPECT_EQ(errorOf(store.ExportFile(Background(), p.ID, "working", "../project.json", target)),
            "file path escapes project area: ../project.json");
  // A link is not followed out of the project; a pipe is not waited on.
  ASSERT_EQ(::symlink("/etc/hostname", (p.WorkingDir + "/link").c_str()), 0);
  // Opening a pipe that has no writer blocks, so a missing type check would show as a hanging test
  // and not as a failed one. Lstat describes the link itself, which is why the link fails the same
  // check.
  ASSERT_EQ(::mkfifo((p.WorkingDir + "/pipe").c_str(), 0600), 0);
  for (const char* name : {"link", "pipe"}) {
    EXPECT_THAT(errorOf(store.ExportFile(Background(), p.ID, "working", name, tmp / "x")),
                HasSubstr("source file is not a regular file"));
  }
}

// ---- files bundles ----

TEST_F(ExportFixture, FilesBundleEntriesAndRefusals) {
  WriteText(p.SourceDir + "/orig.png", "original");
  const std::string target = tmp / "out/files.zip";
  // The first two selections both come to the entry name "working/a.png" once the path is made
  // relative to its area. The second is dropped without an error, so four selections give three
  // entries.
  std::vector<FileSelection> sel = {
      {"working", "a.png"}, {"working", "./a.png"}, {"source", "orig.png"}, {"working", "docs/notes.txt"}};
  ASSERT_TRUE(store.ExportFilesBundle(Background(), p.ID, sel, target).ok());
  // Entries keep the order of the selection, and no entry is made for the folder "working/docs/",
  // unlike in a whole-project archive.
  EXPECT_THAT(ZipNames(target), ElementsAre("working/a.png", "source/orig.png", "working/docs/notes.txt"));
  EXPECT_EQ(ZipText(target, "source/orig.png"), "original");
  EXPECT_EQ(ModeOf(target), 0600u);
  ExpectReadableByTools(target);

  // Every refusal comes before the target is opened: the old archive stays.
  const auto before = ReadText(target);
  struct Case {
    std::vector<FileSelection> sel;
    std::string error;
  };
  // The whole selection is checked before the archive is begun. That is why a valid first file
  // followed by a folder still leaves the old target alone.
  for (const Case& c : std::vector<Case>{
           {{}, "at least one project file is required"},
           {{{"working", "a.png"}, {"working", "docs"}},
            "project file bundle cannot include directory: working/docs"},
           {{{"attic", "a.png"}}, "unknown project file area: attic"},
           {{{"working", "../../x"}}, "file path escapes project area: ../../x"},
       }) {
    EXPECT_EQ(errorOf(store.ExportFilesBundle(Background(), p.ID, c.sel, target)), c.error);
  }
  EXPECT_THAT(errorOf(store.ExportFilesBundle(Background(), p.ID, {{"working", "gone.png"}}, target)),
              HasSubstr("No such file"));
  EXPECT_EQ(ReadText(target), before);
  // A refused selection creates no target at all.
  EXPECT_FALSE(store.ExportFilesBundle(Background(), p.ID, {{"working", "docs"}}, tmp / "out/new.zip").ok());
  EXPECT_FALSE(PathExists(tmp / "out/new.zip"));

  // The target may not be one of the files it bundles.
  WriteText(p.ExportsDir + "/old.zip", "keep me");
  // The exports folder is an allowed place for a target, so the comparison with each source is
  // what refuses this call. Without it, the finished bundle would be renamed over the file it had
  // just read.
  EXPECT_EQ(errorOf(store.ExportFilesBundle(Background(), p.ID, {{"exports", "old.zip"}},
                                            p.ExportsDir + "/old.zip")),
            "target path must not overwrite a bundled source file");
  EXPECT_EQ(ReadText(p.ExportsDir + "/old.zip"), "keep me");
}

// ---- whole-project archives ----

TEST_F(ExportFixture, ArchiveHoldsTheProjectAndPassesOverWhatItMust) {
  // Only a "session-mounts" folder directly below the project root is skipped, because the walk
  // compares the whole relative path. The one made next has the path "working/session-mounts" and
  // must be kept.
  WriteText(p.RootDir + "/session-mounts/sess/copy.txt", "mirror copy");
  WriteText(p.WorkingDir + "/session-mounts/kept.txt", "kept");
  WriteText(p.RootDir + "/desktop-link.json", "{}");
  // A whole-project archive passes over links and pipes without an error, whereas exporting such a
  // file by name, alone or in a bundle, is refused.
  ASSERT_EQ(::symlink("/etc", (p.WorkingDir + "/etc-link").c_str()), 0);
  ASSERT_EQ(::mkfifo((p.WorkingDir + "/pipe").c_str(), 0600), 0);

  // The target lies inside the tree being archived, so the walk meets both the target's place and
  // the pending file. Both paths are on the pass-over list; without that the archive would try to
  // take itself in.
  const std::string first = p.ExportsDir + "/backup.zip";
  ASSERT_TRUE(store.ExportArchive(Background(), p.ID, first).ok());
  auto names = ZipNames(first);
  // The record is added first in its portable form and the one on disk is passed over, so
  // "project.json" has a single source. Folders have entries of their own, ending in a slash.
  for (const char* want : {"project.json", "desktop-link.json", "working/", "working/a.png",
                           "working/docs/", "working/docs/notes.txt", "working/session-mounts/kept.txt",
                           "source/", "exports/", "previews/", "logs/", "session-traces/"}) {
    EXPECT_TRUE(Contains(names, want)) << want;
  }
  for (const char* unwanted : {"exports/backup.zip", "session-mounts/", "session-mounts/sess/copy.txt",
                               "working/etc-link", "working/pipe"}) {
    EXPECT_FALSE(Contains(names, unwanted)) << unwanted;
  }
  for (const auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;

  // Folders are stored, files deflated.
  auto zr = ZipReader::Open(first);
  ASSERT_TRUE(zr.ok());
  for (const auto& e : zr->Entries()) {
    // In the ZIP format, method 0 means stored and method 8 means deflated.
    EXPECT_EQ(e.method, e.type == FileType::Directory ? 0 : 8) << e.name;
  }
  ExpectReadableByTools(first);

  // The next archive holds the earlier one.
  const std::string second = tmp / "elsewhere/backup";
  // Files are passed over by path and not by extension, so an archive left in the exports folder
  // by an earlier run is ordinary content for this one.
  ASSERT_EQ(*store.ExportArchive(Background(), p.ID, second), second + ".zip");
  EXPECT_TRUE(Contains(ZipNames(second + ".zip"), "exports/backup.zip"));
  EXPECT_THAT(Leftovers(p.ExportsDir), ElementsAre());

  // The target is checked before any folder or temporary file is made. Otherwise the final rename
  // would put an archive in the place of the project's record.
  EXPECT_EQ(errorOf(store.ExportArchive(Background(), p.ID, p.RootDir + "/project.json")),
            "cannot write to " + Quote(p.RootDir + "/project.json") + ": the place belongs to Tavrel's projects");
}

// The archive's record names what it holds inside the project and no path
// of this computer; an import puts the project's files back where it keeps
// them.
TEST_F(ExportFixture, ArchiveRecordHoldsNoPathOfThisComputer) {
  WriteText(p.SourceDir + "/notes.txt", "notes");
  // The record now holds two absolute paths. The source file lies inside the project and is
  // rewritten relative to its root, as "source/notes.txt"; the path it was opened from is cleared.
  ASSERT_TRUE(store.Update(p.ID, [&](Project& q) -> Result<bool> {
    q.SourceFile = q.SourceDir + "/notes.txt";
    q.OpenedFrom = "/home/someone/Desktop/notes.txt";
    return true;
  }).ok());
  const std::string archive = tmp / "out/demo.zip";
  ASSERT_TRUE(store.ExportArchive(Background(), p.ID, archive).ok());
  auto zr = ZipReader::Open(archive);
  ASSERT_TRUE(zr.ok());
  std::string text;
  for (const auto& e : zr->Entries()) {
    if (e.name != "project.json") continue;
    // The reader hands the content over in chunks, so each is appended. The comma expression then
    // returns OK to let the reading go on.
    ASSERT_TRUE(zr->Read(e, [&](std::string_view chunk) -> Status { return text.append(chunk), OK(); }).ok());
  }
  // Searching the raw text finds a leaked path in whichever field it sits, including fields the
  // checks below do not name.
  EXPECT_EQ(text.find(tmp / "projects"), std::string::npos) << text;
  EXPECT_EQ(text.find("/home/someone"), std::string::npos) << text;
  auto record = ParseJson(text);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->value("rootDir", "?"), "");
  EXPECT_EQ(record->value("sourceDir", ""), "source");
  EXPECT_EQ(record->value("sourceFile", ""), "source/notes.txt");
  EXPECT_FALSE(record->contains("openedFrom"));
  EXPECT_EQ(record->value("name", ""), "Demo");

  auto imported = store.ImportArchive(Background(), archive);
  ASSERT_TRUE(imported.ok()) << imported.error().message();
  // The path is compared with the imported project's own folder, because the original project
  // still exists in the same store.
  EXPECT_EQ(imported->SourceFile, imported->SourceDir + "/notes.txt");
  auto back = ReadFile(imported->SourceFile);
  EXPECT_EQ(back.ok() ? *back : std::string(), "notes");
}

TEST_F(ExportFixture, FailedArchiveLeavesTheOldTargetWhole) {
  const std::string target = tmp / "out/backup.zip";
  WriteText(target, "the previous backup");
  // Two files that come to one entry name end the export part-way.
  WriteText(p.WorkingDir + "/bad/name.txt", "x");
  // A backslash is an ordinary character in a file name here, but entry names have it replaced by
  // a slash. Both files therefore come to "working/bad/name.txt", and the second one is refused.
  WriteText(p.WorkingDir + "/bad\\name.txt", "y");
  // The error returns before Commit, so no rename takes place, and the destructor of the pending
  // file removes the temporary one.
  EXPECT_FALSE(store.ExportArchive(Background(), p.ID, target).ok());
  EXPECT_EQ(ReadText(target), "the previous backup");
  EXPECT_THAT(Leftovers(tmp / "out"), ElementsAre());
}

// What a killed export or restore point left beside its target goes at the
// next export to that folder, or when the projects are recovered at start;
// a live export's file and names that merely resemble ours stay.
TEST_F(ExportFixture, StaleTemporariesOfOurOwnPatternAreRemoved) {
  const std::string out = tmp / "out";
  const std::string snapshots = p.SessionTracesDir + "/snapshots";
  // The second and third names are a pending name plus a dot and six letters or digits. The last
  // is the shortest name that fits: the base is a single dot, which gives 1 + 1 + 1 + 12 + 4 = 19
  // bytes.
  const std::vector<std::string> stale = {
      ".demo.tavrel.zip.0123456789ab.tmp",         // ours, 0 bytes
      ".demo.tavrel.zip.0123456789ab.tmp.Xy12Zq",  // the archive writer's beside it
      ".demo.tavrel.zip.fedcba987654.tmp.Ab3dEf",  // the writer's, ours already gone
      "...0a1b2c3d4e5f.tmp",
  };
  // Each name misses the pattern by one detail. "..0123456789ab.tmp", for example, has 18 bytes,
  // one short of the minimum, since nothing stands between the leading dot and the dot before the
  // digits.
  const std::vector<std::string> kept = {
      ".demo.tavrel.zip.0123456789AB.tmp",      // upper-case hex
      ".demo.tavrel.zip.0123456789a.tmp",       // eleven digits
      "demo.tavrel.zip.0123456789ab.tmp",       // no leading dot
      ".demo.tavrel.zip.0123456789ab.tmp.bak",  // not a six-character suffix
      ".demo.tavrel.zip.0123456789ab.tmpx",
      ".0123456789ab.tmp",                      // no name before the digits
      "..0123456789ab.tmp",
      "notes.txt",
  };
  for (const std::string& dir : {out, snapshots}) {
    for (const auto& n : stale) WriteText(dir + "/" + n, "stale");
    for (const auto& n : kept) WriteText(dir + "/" + n, "keep");
    // A folder whose name fits the pattern has to survive, so the name alone must not decide the
    // removal.
    ASSERT_TRUE(MakeDirs(dir + "/.folder.0123456789ab.tmp", 0700).ok());
  }
  // A file a live export holds stays, and so does the writer's beside it.
  auto live = PendingFile::Create(out + "/other.zip");
  // Create sweeps the target's folder before it makes its own file, so the stale names in this
  // folder are already swept here. The export below sweeps again, this time with a held file
  // present.
  ASSERT_TRUE(live.ok()) << live.error().message();
  const std::string liveName = BaseName(live->Path());
  // Nobody holds this file itself. It stays because the sweep strips the last seven characters,
  // finds the pending file of that name and cannot remove it while it is held.
  WriteText(live->Path() + ".Qw12Er", "live writer");

  ASSERT_TRUE(store.ExportArchive(Background(), p.ID, out + "/demo.tavrel.zip").ok());
  auto names = ReadDirNames(out).value();
  for (const auto& n : stale) EXPECT_FALSE(Contains(names, n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(Contains(names, n)) << n;
  EXPECT_TRUE(Contains(names, ".folder.0123456789ab.tmp"));
  EXPECT_TRUE(Contains(names, liveName));
  EXPECT_TRUE(Contains(names, liveName + ".Qw12Er"));
  EXPECT_TRUE(Contains(names, "demo.tavrel.zip"));

  // The project's own folders are swept when the projects are recovered.
  ASSERT_TRUE(store.RecoverProjects(Background()).ok());
  names = ReadDirNames(snapshots).value();
  for (const auto& n : stale) EXPECT_FALSE(Contains(names, n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(Contains(names, n)) << n;

  // Once the live export is gone, its leftovers are stale too.
  *live = PendingFile();
  // The assignment above released the live file, which removes it and then closes it. Writing the
  // name again without holding it imitates a process that ended before it could clean up. The
  // writer's file beside it was not touched by the release.
  WriteText(out + "/" + liveName, "left by a killed export");
  // The order in which the two names are read does not matter: the writer's file goes if its
  // pending file is already gone, or takes the pending file with it.
  removeStaleTemporaries(out);
  names = ReadDirNames(out).value();
  EXPECT_FALSE(Contains(names, liveName));
  EXPECT_FALSE(Contains(names, liveName + ".Qw12Er"));
}

TEST(ZipDirectory, RestorePointArchiveOfAFolder) {
  TempDir tmp;
  WriteText(tmp / "w/a.txt", "a");
  WriteText(tmp / "w/sub/b.txt", "b");
  ASSERT_TRUE(MakeDirs(tmp / "w/empty", 0700).ok());
  ASSERT_TRUE(MakeDirs(tmp / "w/session-mounts", 0700).ok());
  // Unlike a project archive, this one keeps a top-level "session-mounts" folder. Empty folders
  // get entries so that they can be restored, and the packed folder itself gets none.
  ASSERT_TRUE(zipDirectory(tmp / "w", tmp / "w.zip").ok());
  EXPECT_THAT(ZipNames(tmp / "w.zip"),
              ElementsAre("a.txt", "empty/", "session-mounts/", "sub/", "sub/b.txt"));
  // An empty folder gives an empty, valid archive.
  ASSERT_TRUE(MakeDirs(tmp / "none", 0700).ok());
  ASSERT_TRUE(zipDirectory(tmp / "none", tmp / "none.zip").ok());
  EXPECT_THAT(ZipNames(tmp / "none.zip"), ElementsAre());
  EXPECT_EQ(ModeOf(tmp / "none.zip"), 0600u);
}

// ---- support bundles ----

TEST_F(ExportFixture, SupportBundleLayoutAndSummary) {
  WriteText(p.LogsDir + "/tavrel.log", "log line\n");
  WriteText(p.SessionTracesDir + "/launches/l1.jsonl", "{}\n");
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "sess_1", "document-tavrel", std::nullopt).ok());
  Project withRouting = *store.Get(p.ID);
  withRouting.Prompt = "a secret plan";
  // The blanks around the name and the repeated "a" are there on purpose: the summary is expected
  // to show "doc" and the list "a", "b".
  withRouting.CapsuleRouting = CapsuleRouting{"  doc  ", "", "", "", {"a", "a", "b"}};
  ASSERT_TRUE(store.Save(withRouting).ok());

  SupportBundleDiagnostics diag;
  TelemetryDiagnostic t;
  t.SessionID = "sess_1";
  // A known false has to be written, which differs from a value that was not set. This is the
  // reason the field is optional and not a plain flag.
  t.ServerCaptureEncodeAvailable = false;
  diag.Telemetry.push_back(t);
  diag.Packages.push_back(PackageDiagnostic{});
  diag.Catalog = CatalogDiagnostic{};
  const std::string target = tmp / "support.zip";
  ASSERT_TRUE(store.ExportSupportBundleWithDiagnostics(Background(), p.ID, target, diag).ok());
  // The full list also shows that working files are not packed; they only appear by path in the
  // summary. The folders "logs" and "session-traces" have no entries of their own, because only
  // what lies below them is added.
  EXPECT_THAT(ZipNames(target), ElementsAre("support-summary.json", "logs/tavrel.log",
                                            "session-traces/launches/", "session-traces/launches/l1.jsonl"));
  ExpectReadableByTools(target);

  auto summary = ParseJson(ZipText(target, "support-summary.json"));
  ASSERT_TRUE(summary.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary->items()) keys.push_back(k);
  // No session document, showcase or artifact check: those keys are left out.
  EXPECT_THAT(keys, ElementsAre("generatedAt", "project", "sessions", "files", "telemetry",
                                "packages", "catalog"));
  EXPECT_EQ((*summary)["generatedAt"], "2026-01-01T00:00:00Z");
  const Json& project = (*summary)["project"];
  EXPECT_EQ(project["name"], "Demo");
  EXPECT_FALSE(project.contains("prompt"));
  EXPECT_FALSE(project.contains("rootDir"));
  EXPECT_EQ(project["capsuleRouting"]["requestedCapsuleId"], "doc");
  EXPECT_EQ(project["capsuleRouting"]["candidateCapsuleIds"], Json({"a", "b"}));
  EXPECT_EQ((*summary)["sessions"][0]["sessionId"], "sess_1");
  // Empty texts and zero counts are left out, while the flags marked as always written appear even
  // when false. The catalog's pending flag is not one of these, so a default catalog gives
  // "loaded" alone.
  EXPECT_EQ((*summary)["telemetry"][0], Json::parse(R"({"sessionId":"sess_1","ok":false,"serverCaptureEncodeAvailable":false})"));
  EXPECT_EQ((*summary)["packages"][0], Json::parse(R"({"available":false})"));
  EXPECT_EQ((*summary)["catalog"], Json::parse(R"({"loaded":false})"));
  bool listed = false;
  for (const auto& f : (*summary)["files"]) listed |= f["path"] == "working/docs/notes.txt";
  EXPECT_TRUE(listed);

  // Without a logs folder only the summary and the traces are there.
  ASSERT_TRUE(RemoveAll(p.LogsDir).ok());
  // A missing folder does not fail the bundle, and the second export replaces the first at the
  // same path.
  ASSERT_TRUE(store.ExportSupportBundleWithDiagnostics(Background(), p.ID, target, {}).ok());
  EXPECT_THAT(ZipNames(target), ElementsAre("support-summary.json", "session-traces/launches/",
                                            "session-traces/launches/l1.jsonl"));
}

// The summary's keys, in order.
std::vector<std::string> SummaryKeys(const std::string& bundle) {
  std::vector<std::string> keys;
  auto summary = ParseJson(ZipText(bundle, "support-summary.json"));
  // ASSERT macros need a function that returns void, so a failed parse is recorded here and the
  // condition below guards the access.
  EXPECT_TRUE(summary.ok());
  if (summary.ok()) {
    for (const auto& [k, v] : summary->items()) keys.push_back(k);
  }
  return keys;
}

TEST(SupportBundleShowcase, ShowcaseArtifactsAndPreview) {
  testing::ShowcaseProject proj;
  TempDir out;
  const std::string id(testing::ShowcaseProject::kID);
  proj.Write("img/poster.png", testing::PngBytes());
  proj.ManifestJson(testing::ManifestWith(
      {{{"id", "poster"}, {"path", "img/poster.png"}, {"role", "poster"}, {"kind", "image"}}}));
  ASSERT_TRUE(proj.store().ExportSupportBundleWithDiagnostics(Background(), id, out / "s.zip", {}).ok());
  // The diagnostics passed are empty, so the telemetry, packages and catalog keys are absent as
  // well.
  EXPECT_THAT(SummaryKeys(out / "s.zip"),
              ElementsAre("generatedAt", "project", "sessions", "files", "showcase", "artifacts",
                          "showcasePreview"));
  auto summary = ParseJson(ZipText(out / "s.zip", "support-summary.json"));
  EXPECT_EQ((*summary)["showcasePreview"]["fileId"], "poster");
  // The preview is described in the summary without its image data.
  EXPECT_FALSE((*summary)["showcasePreview"].contains("dataUrl"));

  // A manifest that cannot be read is reported in the showcase; the check
  // is then unavailable and neither it nor the preview is written.
  proj.Manifest("{not json");
  ASSERT_TRUE(proj.store().ExportSupportBundleWithDiagnostics(Background(), id, out / "s.zip", {}).ok());
  EXPECT_THAT(SummaryKeys(out / "s.zip"),
              ElementsAre("generatedAt", "project", "sessions", "files", "showcase"));
  summary = ParseJson(ZipText(out / "s.zip", "support-summary.json"));
  EXPECT_FALSE((*summary)["showcase"].value("error", "").empty());
}

TEST(SessionDocumentDiagnostic, CountsAndFailures) {
  TempDir tmp;
  // No document at all gives no value, which is different from a value whose error says why the
  // document could not be read.
  EXPECT_FALSE(readSessionDocumentDiagnostic(tmp.path).has_value());

  // Members the counts do not read are ignored, whatever they hold, also
  // those the session's own records would refuse.
  WriteText(tmp / "session-document.json", R"({
    "ok": true, "schema": "s", "schemaVersion": 3, "sessionId": "sess", "appId": "app",
    "extra": {"anything": [1, 2]}, "createdAt": 7, "maxMilestones": "many",
    "captures": [
      {"promotionStatus": "promoted", "snapshotRelation": {"screenshot": "aligned", "projectFiles": 1},
       "screenshot": {"blob": ".session-objects/aa", "sizeBytes": 10, "sha256": false},
       "restoreEssentialFiles": [{"path": "a", "sizeBytes": "big"}], "title": 5, "captureEvents": "x"},
      {"screenshotUnavailableReason": "hidden", "compaction": []},
      {"promotionStatus": "promoted", "snapshotRelation": {"screenshot": "unavailable"}}
    ],
    "activeCaptureBuffer": [{"screenshot": {"blob": ".session-objects/bb", "sizeBytes": 5}, "order": "first"}],
    "currentRestoreProvenance": {"sourceSnapshotId": "s1", "preRestoreSnapshotId": "s0", "materializedFiles": 1,
                                 "restoreEssentialFiles": [{"path": "x"}, {"path": "y"}]},
    "restoreHistory": [{"mode": {}}, {}],
    "validation": {"ok": true, "blobCount": 2, "note": 1}
  })");
  auto d = readSessionDocumentDiagnostic(tmp.path);
  ASSERT_TRUE(d.has_value());
  // The first and third captures are both marked promoted, but the third has no available
  // screenshot and counts as unavailable together with the second, giving 1 and 2. Blob references
  // include the active buffer: two of them, 10 + 5 = 15 bytes. Essential files add one from the
  // first capture and two from the current restore.
  EXPECT_EQ(DumpJson(ToJson(*d)),
            R"({"ok":true,"documentPath":"session-document.json","schema":"s","schemaVersion":3,)"
            R"("sessionId":"sess","appId":"app","captureCount":3,"activeCaptureBufferCount":1,)"
            R"("promotedScreenshotCount":1,"unavailableScreenshotCount":2,)"
            R"("screenshotBlobReferenceCount":2,"screenshotBlobReferenceBytes":15,)"
            R"("restoreHistoryCount":2,"currentRestoreSourceSnapshot":"s1",)"
            R"("currentRestoreBackupSnapshot":"s0","restoreEssentialFileCount":3,)"
            R"("validation":{"ok":true,"blobCount":2}})");

  // The hidden name wins; a document past 4 MiB is a decoder error.
  WriteText(tmp / ".session-document.json", "\"" + std::string(4194304, 'x') + "\"");
  // The text is valid JSON of 4194304 letters plus two quotes, two bytes over the limit, so size
  // is the only reason to refuse it. The readable document beside it is not used as a fallback.
  d = readSessionDocumentDiagnostic(tmp.path);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->OK);
  EXPECT_THAT(d->Error, HasSubstr("4194304"));
  EXPECT_EQ(d->DocumentPath, ".session-document.json");
  EXPECT_EQ(d->CaptureCount, 0);

  WriteText(tmp / ".session-document.json", R"({"captures": "not a list"})");
  // A wrong type is an error in a member that is counted, though it was ignored above in members
  // that are not.
  d = readSessionDocumentDiagnostic(tmp.path);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->Error.empty());

  ASSERT_TRUE(RemoveAll(tmp / ".session-document.json").ok());
  ASSERT_TRUE(RemoveAll(tmp / "session-document.json").ok());
  // The file type has to be checked before opening, since reading from a pipe without a writer
  // would block.
  ASSERT_EQ(::mkfifo((tmp / "session-document.json").c_str(), 0600), 0);
  d = readSessionDocumentDiagnostic(tmp.path);
  ASSERT_TRUE(d.has_value());
  EXPECT_THAT(d->Error, HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace tavrel::project

namespace tavrel::project {
namespace {

// What the store keeps for itself is no place for an export, however the
// path to it is spelled; the areas the user works in are.
TEST_F(ExportFixture, HostTargetsIntoTheStoresOwnPlacesAreRefused) {
  ASSERT_TRUE(store.CreateSnapshot(Background(), p.ID, "before").ok());
  ASSERT_EQ(::symlink(p.RootDir.c_str(), (tmp / "linked").c_str()), 0);
  ASSERT_TRUE(MakeDirs(p.RootDir + "/session-mounts/tavrel-x", 0700));
  ASSERT_TRUE(RemoveAll(p.LogsDir));  // a folder still to be made counts too
  // A hard link shares the record's inode but has an unrelated path, so comparing paths cannot
  // recognize it.
  ASSERT_EQ(::link((p.RootDir + "/project.json").c_str(), (tmp / "hard.json").c_str()), 0);
  const std::string roundabout = tmp / ("projects/./" + p.ID + "/../" + p.ID);

  // The list mixes direct paths, paths through a link, and dotted ones. "new/../../logs/x.log"
  // below the working folder comes to the project's own logs folder, although neither "new" nor
  // the logs folder exists.
  const std::vector<std::string> refused = {
      p.RootDir + "/project.json",
      tmp / "linked/project.json",
      roundabout + "/project.json",
      p.WorkingDir + "/../project.json",
      tmp / "linked/desktop-link.json",
      p.SessionTracesDir + "/snapshots/new.zip",
      tmp / "linked/session-traces/handoffs/x.jsonl",
      p.PreviewsDir + "/a.png",
      p.RootDir + "/session-mounts/tavrel-x/notes.txt",
      p.LogsDir + "/deep/er/x.log",
      p.WorkingDir + "/new/../../logs/x.log",
      tmp / "hard.json",
  };
  for (const std::string& t : refused) {
    Status st = store.CheckHostTarget(t);
    ASSERT_FALSE(st.ok()) << t;
    // The message quotes the target as the caller spelled it, not the place it was resolved to.
    EXPECT_EQ(st.error().message(), "cannot write to " + Quote(t) + ": the place belongs to Tavrel's projects");
  }
  // What counts is the place and not the name: a "project.json" in the working folder and a "logs"
  // folder below the source area belong to the user. So does an unreserved name directly in the
  // project's root.
  for (const std::string& t : {p.WorkingDir + "/project.json", tmp / "linked/source/logs/x.log",
                               p.ExportsDir + "/backup.zip", p.WorkingDir + "/new/folder/file.txt",
                               tmp / "elsewhere/project.json", p.RootDir + "/notes.txt"}) {
    Status st = store.CheckHostTarget(t);
    EXPECT_TRUE(st.ok()) << t << ": " << st.error().message();
  }
  // The length 5 is given because a plain C string would end at the leading zero byte. System
  // calls would stop there too and see only the path up to "a.zip".
  Status nul = store.CheckHostTarget(std::string(tmp / "a.zip") + std::string("\0.txt", 5));
  ASSERT_FALSE(nul.ok());
  EXPECT_THAT(nul.error().message(), HasSubstr("target path holds a control character"));
}

}  // namespace
}  // namespace tavrel::project
