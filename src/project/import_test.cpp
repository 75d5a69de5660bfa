/*
 * Runs a Store's archive import and export, session folder import, restore points and restore
 * recovery against real files in a temporary folder. Tests set up their input through the store or
 * by writing zips and folders by hand, call an operation, then compare the returned record, the
 * error text and the names left on disk. Refused imports must add nothing under the store's root,
 * and a failed restore must leave the working area as it was. The byte limit set by
 * setImportByteLimitForTesting belongs to no Store, so a test that lowers it sets it to 0
 * afterwards, or later imports and restores would meet the small limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "base/zip.h"
#include "project/archive_internal.h"
#include "project/archive_test_support.h"
#include "project/internal.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::MakeZip;
using testing::ManualClock;
using testing::ModeOf;
using testing::RawEntry;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using testing::ZipNames;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr unsigned kFile = S_IFREG | 0644;

class ImportFixture : public ::testing::Test {
 protected:
  // The project folders under the root.
  std::vector<std::string> Projects() {
    // A root that cannot be read gives an empty list rather than a failure, so an expectation of
    // no projects also holds when the root was never made. The names are not filtered: a stray
    // file directly under the root shows up here too.
    auto names = ReadDirNames(store.Root());
    return names.ok() ? *names : std::vector<std::string>{};
  }

  // Every file below `dir`, as "/"-separated relative paths.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    (void)WalkTree(dir, [&](const WalkEntry& e) -> Status {
      // Folders are left out, so an empty folder is invisible to tests that compare this list.
      // Links and special files are kept, because the test is for "not a folder" rather than
      // "regular file".
      if (e.type != FileType::Directory) out.push_back(e.rel);
      return OK();
    });
    return out;
  }

  // A failed create is recorded without ending the test, because a fatal ASSERT cannot be used in
  // a function that returns a value. The caller then goes on with an empty Project.
  Project NewProject(const std::string& name) {
    CreateRequest req;
    req.Name = name;
    auto made = store.Create(Background(), req);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : Project{};
  }

  // The order of these three members matters: store is initialised from tmp and clock, and members
  // are built in declaration order. They are destroyed in reverse, so the store goes before the
  // folder and the clock it was given.
  TempDir tmp;
  ManualClock clock;
  Store store{tmp / "projects", clock.Func()};
};

// ---- project archives ----

TEST_F(ImportFixture, ExportImportRoundTrip) {
  Project p = NewProject("Round trip");
  WriteText(p.SourceDir + "/report.docx", "source");
  WriteText(p.WorkingDir + "/report.docx", "working");
  // 70000 bytes in a nested folder check that more than a tiny file survives, along with the
  // parent folders that the import has to make with their own modes.
  WriteText(p.WorkingDir + "/deep/er/file.bin", std::string(70000, '\x01'));
  WriteText(p.RootDir + "/desktop-link.json", R"({"desktopPath": "/home/u/report.docx"})");
  // The record is changed here only in memory. Save must come before the export, which is given
  // just the ID and so works from what the store holds.
  p.SourceFile = p.SourceDir + "/report.docx";
  p.CurrentSource = p.WorkingDir + "/report.docx";
  ASSERT_TRUE(store.Save(p).ok());
  // The session is started and never ended, so the archive carries one that is still open. The
  // import has to close it, which is checked below.
  ASSERT_TRUE(store.RecordSessionStart(p.ID, "sess_a", "document-tavrel", std::nullopt).ok());
  auto snap = store.CreateSnapshot(Background(), p.ID, "before");
  ASSERT_TRUE(snap.ok()) << snap.error().message();

  const std::string archive = tmp / "backup.zip";
  ASSERT_TRUE(store.ExportArchive(Background(), p.ID, archive).ok());
  // Moving the clock one hour separates import time from creation time. Without it, a CreatedAt
  // copied from the old record would pass the check against clock.Now().
  clock.Advance(3600);
  // The blanks around the path are deliberate: the import must trim them before it opens the file.
  auto imported = store.ImportArchive(Background(), "  " + archive + " ");
  ASSERT_TRUE(imported.ok()) << imported.error().message();

  const Project& q = *imported;
  EXPECT_NE(q.ID, p.ID);
  // The original project is still in the store under the name "Round trip", so the imported one
  // gets the next free name with a number.
  EXPECT_EQ(q.Name, "Round trip 2");
  EXPECT_EQ(q.CreatedAt, clock.Now());
  EXPECT_EQ(q.RootDir, store.Root() + "/" + q.ID);
  ASSERT_EQ(q.Sessions.size(), 1u);
  // A session cannot still be running in a copy that was just unpacked, so it arrives stopped,
  // with the import time as its end.
  EXPECT_EQ(q.Sessions[0].Status, "stopped");
  EXPECT_EQ(q.Sessions[0].EndedAt, clock.Now());
  ASSERT_EQ(q.Snapshots.size(), 1u);
  EXPECT_EQ(q.Snapshots[0].ID, snap->ID);
  // Both file paths were absolute paths inside the old project folder. They must now point into
  // the new one, or edits to the copy would reach the original's files.
  EXPECT_EQ(q.SourceFile, q.SourceDir + "/report.docx");
  EXPECT_EQ(q.CurrentSource, q.WorkingDir + "/report.docx");
  EXPECT_EQ(ReadText(q.WorkingDir + "/deep/er/file.bin"), std::string(70000, '\x01'));
  EXPECT_EQ(ModeOf(q.WorkingDir + "/deep/er/file.bin"), 0600u);
  EXPECT_EQ(ModeOf(q.WorkingDir + "/deep/er"), 0700u);
  // The desktop link names a file outside the project, and the imported copy must not be tied to
  // that same file.
  EXPECT_FALSE(PathExists(q.RootDir + "/desktop-link.json"));
  EXPECT_TRUE(IsRegularFile(q.RootDir + "/" + q.Snapshots[0].Path));
  // The restore point came along and still restores.
  WriteText(q.WorkingDir + "/later.txt", "later");
  // later.txt is not in the restore point, so its disappearance shows that the restore really
  // replaced the content of the new project's working area.
  ASSERT_TRUE(store.RestoreSnapshot(Background(), q.ID, snap->ID).ok());
  EXPECT_FALSE(PathExists(q.WorkingDir + "/later.txt"));
}

TEST_F(ImportFixture, RecordIsRebasedAndNamedFromTheFileWhenBlank) {
  const std::string archive = tmp / "My Work.tavrel.zip";
  MakeZip(archive, {{"project.json",
                     R"({"schemaVersion":1,"id":"proj_old","name":"   ","sourceFile":"C:/gone/x.docx",)"
                     R"("sourceDir":"/old/source","currentSource":"/old/working/sub/cur.txt",)"
                     R"("workingDir":"/old/working","sessions":null})"},
                    {"working/sub/cur.txt", "current"}});
  auto q = store.ImportArchive(Background(), archive);
  ASSERT_TRUE(q.ok()) << q.error().message();
  // The recorded name is only blanks, so the file name is used. Just the last extension is
  // dropped: "My Work.tavrel.zip" gives "My Work.tavrel".
  EXPECT_EQ(q->Name, "My Work.tavrel");
  EXPECT_EQ(q->SourceFile, "");  // no such file in the new project
  // The part below the old working folder is kept and the folder in front is swapped:
  // "/old/working/sub/cur.txt" becomes the new WorkingDir plus "/sub/cur.txt". The archive holds
  // that file, so the path is kept rather than blanked like SourceFile.
  EXPECT_EQ(q->CurrentSource, q->WorkingDir + "/sub/cur.txt");
  // The archive has entries for working/ alone, so the other five areas exist only if the import
  // makes them itself.
  for (const char* area : {"working", "source", "exports", "previews", "logs", "session-traces"}) {
    EXPECT_TRUE(IsDirectory(q->RootDir + "/" + area)) << area;
  }
}

// Every hostile archive is refused and leaves no project behind.
// `depth` folders "a/" one inside the other.
std::string chain(size_t depth) {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += "a/";
  return out;
}

TEST_F(ImportFixture, HostileArchivesAreRefusedWhole) {
  const std::string record = R"({"schemaVersion":1,"id":"p","name":"Hostile"})";
  // 1 << 20 is 1048576 bytes, the number quoted in the expected messages. The bomb cases hold 2 <<
  // 20 zeros-like bytes, 2097152, which is twice the limit yet compresses to a small zip.
  setImportByteLimitForTesting(1 << 20);
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::string error;
  };
  // Cases with a project.json at the top are read as project archives and the others as session
  // archives, which is why the messages differ ("project" against "project area"). Backslashes
  // count as separators: "..\evil.txt" is reported as "../evil.txt". In most cases a harmless
  // entry comes first, so a refusal must also leave nothing of that entry behind.
  const std::vector<Case> cases = {
      {"climbing name", {{"project.json", record}, {"../evil.txt", "x"}},
       "file path escapes project: ../evil.txt"},
      {"climbing deeper", {{"project.json", record}, {"working/../../evil.txt", "x"}},
       "file path escapes project: working/../../evil.txt"},
      {"absolute name", {{"project.json", record}, {"/tmp/evil.txt", "x"}},
       "file path escapes project: /tmp/evil.txt"},
      {"drive name", {{"project.json", record}, {"C:/evil.txt", "x"}},
       "file path escapes project: C:/evil.txt"},
      {"backslash climb", {{"project.json", record}, {"..\\evil.txt", "x"}},
       "file path escapes project: ../evil.txt"},
      {"symlink", {{"project.json", record}, {"working/link", "/etc/passwd", S_IFLNK | 0777}},
       "project archive contains unsupported symlink: working/link"},
      {"fifo", {{"project.json", record}, {"working/pipe", "", S_IFIFO | 0644}},
       "project archive contains unsupported file type: working/pipe"},
      {"device", {{"project.json", record}, {"working/dev", "", S_IFCHR | 0644}},
       "project archive contains unsupported file type: working/dev"},
      {"newer schema", {{"project.json", R"({"schemaVersion":2,"name":"New"})"}, {"working/a", "a"}},
       ErrNewerVersion().message()},
      {"oversized record",
       {{"project.json", R"({"schemaVersion":1,"name":")" + std::string(4194304, 'n') + "\"}"}},
       "project.json in the archive is longer than 4194304 bytes"},
      {"zip bomb", {{"project.json", record}, {"working/zeros", std::string(2 << 20, 'z')}},
       "bytes, more than the 1048576 bytes an import may take"},
      {"session symlink", {{"notes.txt", "n"}, {"link", "/etc", S_IFLNK | 0777}},
       "session archive contains unsupported symlink: link"},
      {"session climb", {{"notes.txt", "n"}, {"../../evil", "x"}},
       "file path escapes project area: ../../evil"},
      {"session absolute", {{"/etc/cron.d/evil", "x"}}, "file path escapes project area: /etc/cron.d/evil"},
      {"session fifo", {{"notes.txt", "n"}, {"pipe", "", S_IFIFO | 0600}},
       "session archive contains unsupported file type: pipe"},
      {"session bomb", {{"zeros", std::string(2 << 20, 'z')}},
       "the archive unpacks to 2097152 bytes, more than the 1048576 bytes an import may take"},
      {"deep chain", {{"project.json", record}, {"working/" + chain(300) + "f.txt", "x"}},
       "project archive refused: working/a/a/"},
      {"session deep chain", {{"notes.txt", "n"}, {chain(300) + "f.txt", "x"}},
       "session archive refused: a/a/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = tmp / "hostile.zip";
    MakeZip(archive, c.entries);
    EXPECT_THAT(errorOf(store.ImportArchive(Background(), archive)), HasSubstr(c.error));
    // This also covers a climb of one level: "../evil.txt" taken from a project folder lands
    // directly under the root, where the listing would show it.
    EXPECT_THAT(Projects(), ElementsAre());
    EXPECT_FALSE(PathExists(tmp / "evil.txt"));
  }
  // The checks in the loop are not fatal, so a failing case still reaches this line and the low
  // limit does not leak into later tests.
  setImportByteLimitForTesting(0);
}

TEST_F(ImportFixture, EntryLongerThanItSaysIsCaughtAndTakenBack) {
  // The header promises 5 bytes; the data inflates to far more.
  const std::string archive = tmp / "liar.zip";
  MakeZip(archive, {{"notes.txt", "short"}, {"big.bin", std::string(1 << 20, 'z')}});
  std::string bytes = ReadText(archive);
  // Patch the sizes of big.bin in its local header and central directory
  // entry to 5.
  const std::string name = "big.bin";
  // The name occurs in the local header and again in the central directory, so the search goes on
  // after a match. The name follows a fixed part of 30 bytes in a local header and 46 in a central
  // entry, which is how the signature is found by stepping back. The checks on `at` keep the
  // unsigned subtraction from wrapping near the start of the file.
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    const bool central = at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    const bool local = at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0;
    // The uncompressed size sits at offset 22 of a local header and 24 of a central entry. Both
    // are patched so that the two headers agree and the lie shows only against the data.
    const size_t sizeAt = central ? at - 46 + 24 : local ? at - 30 + 22 : std::string::npos;
    if (sizeAt == std::string::npos) continue;
    // The size is a 4-byte little-endian number, so 5 is 05 00 00 00. The explicit length 4 is
    // needed because the text holds NUL bytes, at which a plain C string would end.
    bytes.replace(sizeAt, 4, std::string("\x05\x00\x00\x00", 4));
  }
  ASSERT_TRUE(WriteFileAtomic(archive, bytes, 0600).ok());
  auto r = store.ImportArchive(Background(), archive);
  EXPECT_FALSE(r.ok());
  // By the time the extra bytes are noticed a project folder may already hold notes.txt, so an
  // error alone is not enough: the folder has to be gone too.
  EXPECT_THAT(Projects(), ElementsAre());
}

TEST_F(ImportFixture, NotAnArchive) {
  WriteText(tmp / "junk.zip", "this is not a zip file");
  EXPECT_THAT(errorOf(store.ImportArchive(Background(), tmp / "junk.zip")), HasSubstr("open zip"));
  // Blanks are trimmed first, so a path of only blanks counts as no path at all.
  EXPECT_EQ(errorOf(store.ImportArchive(Background(), "  ")), "archive path is required");
  EXPECT_EQ(errorOf(store.ImportArchive(Background(), tmp.path)),
            "project archive is a directory: " + tmp.path);
  EXPECT_FALSE(store.ImportArchive(Background(), tmp / "missing.zip").ok());
  EXPECT_THAT(Projects(), ElementsAre());
}

// ---- session archives ----

TEST_F(ImportFixture, SessionArchiveStripRule) {
  struct Case {
    std::string label;
    std::vector<RawEntry> entries;
    std::vector<std::string> files;
  };
  // A top folder is dropped when all entries lie in it and it holds a marker:
  // session-document.json, the same with a leading dot, or showcase/showcase.json. A file beside
  // it, a second top folder or a missing marker keeps the paths as they are. An objects folder at
  // the top is content in itself and stays even with a marker inside. In the last case
  // "./top\session-document.json" is first cleaned to "top/session-document.json", so both entries
  // share one top.
  const std::vector<Case> cases = {
      {"marked top folder", {{"export/", ""}, {"export/session-document.json", "{}"}, {"export/a.odt", "a"}},
       {"a.odt", "session-document.json"}},
      {"dotted marker", {{"export/.session-document.json", "{}"}, {"export/a.odt", "a"}},
       {".session-document.json", "a.odt"}},
      {"showcase marker", {{"out/showcase/showcase.json", "{}"}, {"out/a.odt", "a"}},
       {"a.odt", "showcase/showcase.json"}},
      {"no marker", {{"export/a.odt", "a"}, {"export/b.odt", "b"}}, {"export/a.odt", "export/b.odt"}},
      {"root file beside", {{"notes.txt", "n"}, {"export/session-document.json", "{}"}},
       {"export/session-document.json", "notes.txt"}},
      {"objects at root", {{"session-objects/x", "x"}}, {"session-objects/x"}},
      {"dotted objects at root", {{".session-objects/x", "x"}, {".session-objects/session-document.json", "{}"}},
       {".session-objects/session-document.json", ".session-objects/x"}},
      {"two tops", {{"a/session-document.json", "{}"}, {"b/x", "x"}}, {"a/session-document.json", "b/x"}},
      {"dot slash and backslash", {{"./top\\session-document.json", "{}"}, {"top/x", "x"}},
       {"session-document.json", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = tmp / "Session Export.zip";
    MakeZip(archive, c.entries);
    auto q = store.ImportArchive(Background(), archive);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(q->CreationIntent, "imported-session");
    EXPECT_EQ(q->Origin, "tavrel");
    EXPECT_THAT(Files(q->WorkingDir), ::testing::UnorderedElementsAreArray(c.files));
    // Each case uses the same archive name, so the project is removed before the next one is
    // imported.
    ASSERT_TRUE(store.Delete(Background(), q->ID).ok());
  }
}

TEST_F(ImportFixture, SessionArchiveRecord) {
  const std::string archive = tmp / "Board.zip";
  // The project.json lies inside top/ and not at the root of the zip, so this is read as a session
  // archive and the file is plain content.
  MakeZip(archive, {{"top/project.json", "{}"}, {"top/session-document.json", "{}"}, {"top/b.odt", "b"}});
  auto q = store.ImportArchive(Background(), archive);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Name, "Board");
  EXPECT_EQ(q->CurrentSource, q->WorkingDir + "/b.odt");
  EXPECT_TRUE(q->Sessions.empty());
  EXPECT_EQ(q->CreatedAt, clock.Now());
  EXPECT_THAT(Files(q->WorkingDir), UnorderedElementsAre("project.json", "session-document.json", "b.odt"));
}

TEST(SessionArchiveStripPrefix, CleanZipPath) {
  // Blanks are trimmed, backslashes become "/", then one leading "./" and one trailing "/" go:
  // ".\a\b/" turns into "./a/b/" and then "a/b". The next two lines show that just one of each is
  // removed.
  EXPECT_EQ(cleanZipPath("  .\\a\\b/ "), "a/b");
  EXPECT_EQ(cleanZipPath("././a"), "./a");
  EXPECT_EQ(cleanZipPath("a//"), "a/");
}

// ---- session folders ----

TEST_F(ImportFixture, SessionFolderImport) {
  WriteText(tmp / "Sketches/.hidden", "h");
  WriteText(tmp / "Sketches/drawing.svg", "<svg/>");
  // The trailing "/" must not count as an empty last part, since the project is named after the
  // folder.
  auto q = store.ImportSessionFolder(Background(), tmp / "Sketches/");
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ(q->Name, "Sketches");
  EXPECT_EQ(q->CreationIntent, "imported-session-folder");
  // The dot file is copied but passed over when the current source is chosen.
  EXPECT_EQ(q->CurrentSource, q->WorkingDir + "/drawing.svg");
  EXPECT_EQ(ReadText(q->WorkingDir + "/drawing.svg"), "<svg/>");

  // Copying a folder that holds the destination would copy the new project into itself. The root
  // and its parent are both refused for that reason.
  EXPECT_EQ(errorOf(store.ImportSessionFolder(Background(), store.Root())),
            "session folder cannot contain import destination: " + store.Root());
  EXPECT_EQ(errorOf(store.ImportSessionFolder(Background(), tmp.path)),
            "session folder cannot contain import destination: " + tmp.path);
  EXPECT_EQ(errorOf(store.ImportSessionFolder(Background(), " ")), "session folder path is required");
  EXPECT_EQ(errorOf(store.ImportSessionFolder(Background(), tmp / "Sketches/drawing.svg")),
            "session folder is not a directory: " + (tmp / "Sketches/drawing.svg"));

  // The link is added after the good import above, so the same folder that was accepted before is
  // now refused for this entry alone.
  ASSERT_EQ(::symlink("/etc", (tmp / "Sketches/etc").c_str()), 0);
  EXPECT_THAT(errorOf(store.ImportSessionFolder(Background(), tmp / "Sketches")),
              HasSubstr("session folder contains unsupported symlink: "));
  // Just the first project remains, which shows that the refused calls left no half-copied folder.
  EXPECT_THAT(Projects(), ElementsAre(q->ID));

  // Folders deeper than a project takes: refused, and nothing stays.
  WriteText(tmp / ("Deep/" + chain(kMaxFolderDepth) + "f.txt"), "x");
  EXPECT_THAT(errorOf(store.ImportSessionFolder(Background(), tmp / "Deep")),
              HasSubstr("session folder refused: a/a/"));
  EXPECT_THAT(Projects(), ElementsAre(q->ID));
}

// ---- restore points ----

TEST_F(ImportFixture, SnapshotsAndRestore) {
  Project p = NewProject("Snapshots");
  WriteText(p.WorkingDir + "/a.txt", "first");
  WriteText(p.WorkingDir + "/sub/b.txt", "b");

  auto blank = store.CreateSnapshot(Background(), p.ID, "   ");
  ASSERT_TRUE(blank.ok()) << blank.error().message();
  // A name of only blanks falls back to a default, while the next restore point shows that a name
  // with some text keeps its blanks untouched.
  EXPECT_EQ(blank->Name, "Snapshot");
  EXPECT_EQ(blank->Path, "session-traces/snapshots/" + blank->ID + ".zip");
  EXPECT_THAT(blank->ID, ::testing::MatchesRegex("snap_[0-9a-f]{16}"));
  // The recorded size is that of the finished zip file, not of the files packed into it.
  EXPECT_EQ(blank->Size, static_cast<int64_t>(ReadText(p.RootDir + "/" + blank->Path).size()));
  auto spaced = store.CreateSnapshot(Background(), p.ID, "  keep spaces ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->Name, "  keep spaces ");
  ASSERT_EQ(store.Get(p.ID)->Snapshots.size(), 2u);

  WriteText(p.WorkingDir + "/a.txt", "changed");
  WriteText(p.WorkingDir + "/added/c.txt", "c");
  auto restored = store.RestoreSnapshot(Background(), p.ID, blank->ID);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  // A restore replaces rather than merges: added/c.txt, made after the restore point, is gone, and
  // a.txt has its old text again.
  EXPECT_THAT(Files(p.WorkingDir), UnorderedElementsAre("a.txt", "sub/b.txt"));
  EXPECT_EQ(ReadText(p.WorkingDir + "/a.txt"), "first");
  // The count stays at two: restoring neither uses up a restore point nor records a new one.
  EXPECT_EQ(restored->Snapshots.size(), 2u);
  // Nothing of the restore's own stays in the project folder.
  EXPECT_THAT(*ReadDirNames(p.RootDir), ElementsAre("exports", "logs", "previews", "project.json",
                                                    "session-traces", "source", "working"));

  EXPECT_EQ(errorOf(store.RestoreSnapshot(Background(), p.ID, "snap_nope")), "unknown snapshot: snap_nope");
  // The first 8 characters are "snap_" and three hex digits. IDs must match whole, so this
  // beginning of a real one is unknown.
  EXPECT_EQ(errorOf(store.RestoreSnapshot(Background(), p.ID, blank->ID.substr(0, 8))),
            "unknown snapshot: " + blank->ID.substr(0, 8));
}

// A damaged restore point costs the working area nothing.
TEST_F(ImportFixture, BadRestorePointLeavesWorkingUntouched) {
  Project p = NewProject("Fragile");
  std::string noise(5000, '\0');
  // A fixed start value gives the same bytes on each run. The unsigned arithmetic wraps at 32 bits
  // and the top byte is taken: the first step makes x 3554416254, whose top byte is 211. Such
  // bytes hardly compress, so the zip stays near 5000 bytes and offset 2000 falls inside the
  // file's data.
  uint32_t x = 12345;
  for (char& ch : noise) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  WriteText(p.WorkingDir + "/a.txt", noise);
  auto snap = store.CreateSnapshot(Background(), p.ID, "x");
  ASSERT_TRUE(snap.ok());
  const std::string archive = p.RootDir + "/" + snap->Path;
  const std::string good = ReadText(archive);
  // Written after the restore point was taken, so a restore that went through, even in part, would
  // remove it. That makes it the witness for the checks below.
  WriteText(p.WorkingDir + "/now.txt", "the current work");

  struct Case {
    std::string label;
    std::function<void()> damage;
    std::string error = "";  // part of the refusal, when it matters which
  };
  // The damage functions write the archive anew, from the good bytes where they need them, so no
  // case builds on the one before. For "too large" the archive is intact and only the limit of
  // 1000 bytes, below the 5000 of a.txt, can refuse it. In the last case 2^63 + 2^63 is 2^64,
  // which is 0 in 64 bits; the expected total stops at the largest value, 18446744073709551615.
  const std::vector<Case> cases = {
      {"missing", [&] { ::unlink(archive.c_str()); }},
      {"truncated", [&] { WriteText(archive, good.substr(0, good.size() / 2)); }},
      {"corrupt data",
       [&] {
         // Flip a byte inside the deflated data: the CRC check fails after
         // bytes were already unpacked.
         std::string bad = good;
         bad[2000] = static_cast<char>(bad[2000] ^ 0x55);
         WriteText(archive, bad);
       }},
      {"hostile entry", [&] { MakeZip(archive, {{"ok.txt", "ok"}, {"../../escape", "x"}}); }},
      {"link entry", [&] { MakeZip(archive, {{"ok.txt", "ok"}, {"l", "/etc", S_IFLNK | 0777}}); }},
      {"too large",
       [&] {
         setImportByteLimitForTesting(1000);
         WriteText(archive, good);
       }},
      // Two sizes whose sum wraps to nothing must not pass for an empty
      // archive.
      {"sizes that wrap",
       [&] { testing::MakeZipDeclaringSizes(archive, {{"a.bin", 1ull << 63}, {"b.bin", 1ull << 63}}); },
       "the archive unpacks to 18446744073709551615 bytes, more than the"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.damage();
    const std::string err = errorOf(store.RestoreSnapshot(Background(), p.ID, snap->ID));
    // Several cases name no particular text, and the substring check then accepts anything, so
    // this line is what requires an error there.
    EXPECT_FALSE(err.empty());
    EXPECT_THAT(err, HasSubstr(c.error));
    EXPECT_THAT(Files(p.WorkingDir), UnorderedElementsAre("a.txt", "now.txt"));
    EXPECT_EQ(ReadText(p.WorkingDir + "/now.txt"), "the current work");
    EXPECT_THAT(*ReadDirNames(p.RootDir), ElementsAre("exports", "logs", "previews", "project.json",
                                                      "session-traces", "source", "working"));
    // Put back within the loop, since the case after "too large" must be refused for its own sizes
    // and not by the 1000-byte limit.
    setImportByteLimitForTesting(0);
  }
  // A recorded path that leaves the project is refused before anything.
  ASSERT_TRUE(store.Update(p.ID, [&](Project& q) -> Result<bool> {
                     // The bad path goes in through Update so that the restore finds it in the
                     // stored record, as it would any recorded path.
                     q.Snapshots[0].Path = "../../elsewhere.zip";
                     return true;
                   }).ok());
  EXPECT_EQ(errorOf(store.RestoreSnapshot(Background(), p.ID, snap->ID)),
            "file path escapes project: ../../elsewhere.zip");
}

// Restores, restore points and archive exports of one project take turns:
// the working area ends as exactly one restore point, and every archive
// taken meanwhile holds exactly one too.
TEST_F(ImportFixture, ConcurrentRestoresLeaveOneConsistentWorkingArea) {
  Project p = NewProject("Busy");
  auto fill = [&](const std::string& tag) {
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) {
      // The number is padded to three digits, so a-002 sorts before a-010 and the returned list is
      // already in sorted order. oneOfThem relies on that: it sorts what it is given but not a or
      // b.
      names.push_back(fmt::format("{}-{:03}.txt", tag, i));
      WriteText(p.WorkingDir + "/" + names.back(), tag);
    }
    return names;
  };
  const std::vector<std::string> a = fill("a");
  auto snapA = store.CreateSnapshot(Background(), p.ID, "A");
  // Without emptying the folder, the second restore point would hold both sets and no result could
  // be told apart from a mixture.
  ASSERT_TRUE(clearDirectory(p.WorkingDir).ok());
  const std::vector<std::string> b = fill("b");
  auto snapB = store.CreateSnapshot(Background(), p.ID, "B");
  ASSERT_TRUE(snapA.ok() && snapB.ok());
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto oneOfThem = [&](const std::vector<std::string>& names) {
    const std::vector<std::string> got = sorted(names);
    return got == a || got == b;
  };

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> errors;
    std::mutex mu;
    std::vector<std::string> archives;
    // The lock is released when note returns. The threads that call it take mu again afterwards,
    // and doing so around the call would deadlock, as std::mutex cannot be locked twice by one
    // thread.
    auto note = [&](const auto& r) {
      std::lock_guard<std::mutex> g(mu);
      if (!r.ok()) errors.push_back(r.error().message());
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] { note(store.RestoreSnapshot(Background(), p.ID, snapA->ID)); });
    threads.emplace_back([&] { note(store.RestoreSnapshot(Background(), p.ID, snapB->ID)); });
    threads.emplace_back([&] {
      // Another Store value on the same root shares the turns.
      Store other(store.Root());
      auto snap = other.CreateSnapshot(Background(), p.ID, "meanwhile");
      note(snap);
      std::lock_guard<std::mutex> g(mu);
      if (snap.ok()) archives.push_back(p.RootDir + "/" + snap->Path);
    });
    threads.emplace_back([&] {
      const std::string target = tmp / fmt::format("export-{}.zip", round);
      note(store.ExportArchive(Background(), p.ID, target));
      std::vector<std::string> working;
      for (const auto& n : ZipNames(target)) {
        // The entry for the folder itself is skipped, and the 8 characters of "working/" are cut:
        // "working/a-000.txt" becomes "a-000.txt", the form of the names in a and b.
        if (HasPrefix(n, "working/") && n != "working/") working.push_back(n.substr(8));
      }
      std::lock_guard<std::mutex> g(mu);
      EXPECT_TRUE(oneOfThem(working)) << working.size() << " working entries in the export";
    });
    // All threads are joined before errors and archives are read, which is why the checks below
    // need no lock.
    for (auto& t : threads) t.join();
    EXPECT_THAT(errors, ElementsAre());
    EXPECT_TRUE(oneOfThem(Files(p.WorkingDir))) << Files(p.WorkingDir).size() << " files";
    // Restore point zips hold names relative to the working area, with no "working/" in front, so
    // they are compared as they are.
    for (const auto& archive : archives) EXPECT_TRUE(oneOfThem(ZipNames(archive))) << archive;
    const std::vector<std::string> top = *ReadDirNames(p.RootDir);
    // The prefix covers the staged folder, the folder of old content and the journal file of a
    // restore.
    for (const auto& n : top) EXPECT_FALSE(HasPrefix(n, ".restore")) << n;
  }
}

// A restore that an ended process left half done is put right when the
// project is next opened: finished once all of the old content was out,
// taken back before that, never lost.
TEST_F(ImportFixture, InterruptedRestoreIsPutRightAtTheNextOpen) {
  struct Case {
    std::string label;
    std::string journal;                 // "" for none
    std::vector<std::string> working;    // names in working/ when the process ended
    std::vector<std::string> old;        // in .restore-old-<tag>
    std::vector<std::string> staged;     // in .restore-<tag>
    std::vector<std::string> want;       // working/ after the open
  };
  // Old content: o1, o2, o3; the restore point: n1, n2.
  const std::vector<Case> cases = {
      {"unpacking", "", {"o1", "o2", "o3"}, {}, {"n1"}, {"o1", "o2", "o3"}},
      {"moving out", "out", {"o3"}, {"o1", "o2"}, {"n1", "n2"}, {"o1", "o2", "o3"}},
      {"all out", "in", {}, {"o1", "o2", "o3"}, {"n1", "n2"}, {"n1", "n2"}},
      {"moving in", "in", {"n1"}, {"o1", "o2", "o3"}, {"n2"}, {"n1", "n2"}},
      {"cleaning up", "in", {"n1", "n2"}, {"o1"}, {}, {"n1", "n2"}},
      // An earlier version kept no journal and left the work moved aside.
      {"no journal, working emptied", "", {}, {"o1", "o2", "o3"}, {"n1", "n2"}, {"o1", "o2", "o3"}},
  };
  // The journal decides the direction. With "out", o1 and o2 go back beside o3 and the staged
  // files are dropped; with "in" and n1 already moved, n2 follows and the old content is dropped.
  // With no journal, the old content goes back if the working area is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Project p = NewProject(c.label);
    // One tag links the staged folder, the old folder and the journal of the same restore, so the
    // three names must be built from the same value.
    const std::string tag = "0123456789ab";
    const std::string old = p.RootDir + "/.restore-old-" + tag;
    const std::string staged = p.RootDir + "/.restore-" + tag;
    // Each name becomes a folder whose f.txt holds that name, so the check after recovery can tell
    // that whole folders moved and that none got another's content.
    for (const auto& n : c.working) WriteText(p.WorkingDir + "/" + n + "/f.txt", n);
    for (const auto& n : c.old) WriteText(old + "/" + n + "/f.txt", n);
    for (const auto& n : c.staged) WriteText(staged + "/" + n + "/f.txt", n);
    if (!c.journal.empty()) WriteText(p.RootDir + "/.restore-" + tag + ".state", c.journal + "\n");

    ASSERT_TRUE(store.RecoverProject(Background(), p.ID).ok());
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back(n + "/f.txt");
    EXPECT_THAT(Files(p.WorkingDir), ::testing::UnorderedElementsAreArray(want));
    for (const auto& n : c.want) EXPECT_EQ(ReadText(p.WorkingDir + "/" + n + "/f.txt"), n);
    // Recovery must also clear away both hidden folders and the journal; otherwise the next open
    // would find them and act on them again.
    EXPECT_THAT(*ReadDirNames(p.RootDir), ElementsAre("exports", "logs", "previews", "project.json",
                                                      "session-traces", "source", "working"));
  }

  // Work moved aside beside a working area that has files again is left
  // where it is rather than mixed in.
  Project p = NewProject("Mixed");
  // This differs from the emptied case above in one file: new.txt is in the working area, so
  // moving the old content back could mix two states. Recovery still reports success and keeps
  // both.
  WriteText(p.WorkingDir + "/new.txt", "new work");
  WriteText(p.RootDir + "/.restore-old-aaaaaaaaaaaa/old.txt", "old work");
  ASSERT_TRUE(store.RecoverProject(Background(), p.ID).ok());
  EXPECT_THAT(Files(p.WorkingDir), ElementsAre("new.txt"));
  EXPECT_EQ(ReadText(p.RootDir + "/.restore-old-aaaaaaaaaaaa/old.txt"), "old work");
}

}  // namespace
}  // namespace tavrel::project
