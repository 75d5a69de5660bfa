/*
 * Runs linking, save-back, refresh and lookup on real files in a temporary folder, and checks both
 * the returned result and what is left on disk. A fixture creates a project from an outside file
 * and links it; the tests then edit, remove or replace either side, make a call, and read back the
 * contents, file modes and link record. The state tables run their rows on one shared project, so
 * each row first brings both sides and the link back to a common start. Path rules that need no
 * store are checked by calling the path functions directly.
 */
#include "project/desktop_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "project/test_support.h"

namespace tavrel::project {
namespace {

using testing::errorOf;
using testing::ManualClock;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;
using ::testing::HasSubstr;

// A project made from an outside file "desk/report.odt" and linked to it.
struct DesktopLinkFixture : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  // Members are built in the order they are declared, so the folder and the clock must stand above
  // the store, which takes both in its initializer. They are also destroyed after it.
  Store store{dir / "projects", clock.Func()};
  std::string outside = dir / "desk/report.odt";
  Project p;

  // The outside file has to exist before the project is made from it. Linking comes last, so each
  // test starts with both sides at "v1" and a record holding the hash of "v1".
  void SetUp() override {
    WriteText(outside, "v1");
    p = makeProject(outside);
    auto link = LinkDesktopFile(store, p.ID, outside);
    ASSERT_TRUE(link.ok()) << errorOf(link);
  }

  // Advancing the clock after each creation gives the next project a later time, which the
  // newest-first lookup test depends on. A failed creation is reported but does not stop the test;
  // the caller then gets an empty Project.
  Project makeProject(const std::string& file) {
    CreateRequest req;
    req.Name = "Report";
    req.Origin = "file";
    req.SourceFilePath = file;
    auto made = store.Create(Background(), req);
    EXPECT_TRUE(made.ok()) << errorOf(made);
    clock.Advance(1);
    return made.ok() ? *made : Project{};
  }

  // Built from `p` as it was in SetUp. A later store.Update changes the stored record but not this
  // path.
  std::string doc() const { return p.CurrentSource; }
  std::string linkFile() const { return p.RootDir + "/desktop-link.json"; }
  // Reads the record again on each call, so an expectation sees what the last save or refresh left
  // on disk. When the read fails it reports that and returns an empty link.
  DesktopLink link() {
    auto l = DesktopLinkOf(store, p.ID);
    EXPECT_TRUE(l.ok() && l->has_value()) << errorOf(l);
    return l.ok() && *l ? **l : DesktopLink{};
  }
  enum Side { Unchanged, Changed, Missing };
  // Both sides synced at "v1", the outside file with mode 0640; then each
  // side edited ("project edit", "outside edit") or removed.
  void arrange(Side document, Side outsideFile) {
    WriteText(outside, "v1");
    WriteText(doc(), "v1");
    // Relinking undoes what an earlier table row did: a "kept-both" row leaves the link on the
    // kept copy with the hash of "project edit". Both sides must hold "v1" before this call and be
    // edited only after it, or the recorded hash would not be the starting one.
    ASSERT_TRUE(LinkDesktopFile(store, p.ID, outside).ok());
    if (document == Changed) WriteText(doc(), "project edit");
    if (document == Missing) {
      ASSERT_EQ(::unlink(doc().c_str()), 0);
    }
    if (outsideFile == Changed) WriteText(outside, "outside edit");
    // The mode is set while the file still exists. After the unlink below, chmod would fail and
    // end the setup.
    ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
    if (outsideFile == Missing) {
      ASSERT_EQ(::unlink(outside.c_str()), 0);
    }
  }
  // With no argument the save must succeed; otherwise the error must contain the given text. The
  // result is returned in both cases, because a failed save still carries an outcome and a file.
  DesktopSaveResult save(const std::string& wantError = "") {
    auto [result, err] = SaveToDesktop(store, p.ID);
    if (wantError.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(wantError));
    }
    return result;
  }
};

// ---- the link record ----

TEST_F(DesktopLinkFixture, LinkRecordIsWrittenAsGiven) {
  // Compares the whole text, so key order, two-space indent and the final newline are all fixed
  // here. The outside path is pasted in unescaped, which works as long as the temporary path has
  // no character that JSON escapes.
  EXPECT_EQ(ReadText(linkFile()), "{\n  \"schemaVersion\": 1,\n  \"path\": \"" + outside +
                                      "\",\n  \"document\": \"report.odt\",\n  \"syncedSha256\": \"" +
                                      Sha256Hex("v1") + "\"\n}\n");
  EXPECT_EQ(ModeOf(linkFile()), 0600u);

  // The path is cleaned, not resolved; the link is replaced.
  auto again = LinkDesktopFile(store, p.ID, dir.path + "//desk/./x/../report.odt");
  ASSERT_TRUE(again.ok()) << errorOf(again);
  // The folder "x" is never created, so asking the file system to resolve "x/.." would fail.
  // Working on the text alone drops "//", "." and "x/..", which leaves "desk/report.odt".
  EXPECT_EQ(again->Path, outside);
  EXPECT_EQ(link().Path, outside);
  EXPECT_EQ(link().Document, "report.odt");

  EXPECT_THAT(errorOf(LinkDesktopFile(store, p.ID, "  ")), HasSubstr("desktop file path is required"));
  EXPECT_FALSE(LinkDesktopFile(store, "proj_0000000000000000", outside).ok());
}

TEST_F(DesktopLinkFixture, ProjectWithoutLinkHasNone) {
  // Creating a project from a file does not link it, even when another project is linked to the
  // same file. Saving and refreshing such a project succeed without doing anything, and the empty
  // File tells this "nothing" from that of a linked project.
  Project other = makeProject(outside);
  auto l = DesktopLinkOf(store, other.ID);
  ASSERT_TRUE(l.ok()) << errorOf(l);
  EXPECT_FALSE(l->has_value());
  auto [result, err] = SaveToDesktop(store, other.ID);
  EXPECT_FALSE(err);
  EXPECT_EQ(result.Outcome, "nothing");
  EXPECT_EQ(result.File, "");
  auto refreshed = RefreshFromDesktop(store, other.ID);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE(*refreshed);
}

TEST_F(DesktopLinkFixture, CurrentSourceOutsideWorkingIsRefused) {
  // Only the stored record is changed; `p` keeps its old source. The error below names the new
  // one, so linking works from the record looked up by ID.
  ASSERT_TRUE(store.Update(p.ID, [&](Project& rec) -> Result<bool> {
    rec.CurrentSource = outside;
    return true;
  }).ok());
  EXPECT_EQ(errorOf(LinkDesktopFile(store, p.ID, outside)),
            "project " + p.ID + "'s document \"" + outside + "\" is not among its working files");

  // No file "sub/a.txt" is created: the answer comes from comparing the two paths, not from
  // looking at the disk.
  Project q = p;
  q.CurrentSource = p.WorkingDir + "/sub/a.txt";
  EXPECT_EQ(errorOf(CurrentSourceWorkingPath(q)), "<ok>");
  EXPECT_EQ(*CurrentSourceWorkingPath(q), "sub/a.txt");
  q.CurrentSource = "";
  EXPECT_THAT(errorOf(CurrentSourceWorkingPath(q)), HasSubstr("is not among its working files"));
}

TEST(DesktopLinkPaths, WindowsRules) {
  const PathPolicy win = PathPolicy::Windows();
  Project p;
  p.ID = "proj_0123456789abcdef";
  p.WorkingDir = "C:\\Users\\Ann\\Tavrel\\Projects\\proj_0123456789abcdef\\working";
  // The second row differs from the working folder in letter case and still matches, yet the
  // result keeps the source's own spelling after the folder, with "\" turned into "/". A source on
  // another drive, or one that is not absolute, is refused.
  struct Case {
    const char* currentSource;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"C:\\Users\\Ann\\Tavrel\\Projects\\proj_0123456789abcdef\\working\\Deck.pptx", "Deck.pptx"},
      {"c:\\users\\ann\\tavrel\\projects\\PROJ_0123456789ABCDEF\\Working\\sub\\a.odt", "sub/a.odt"},
      {"C:\\Users\\Ann\\Desktop\\Deck.pptx", nullptr},
      {"D:\\working\\Deck.pptx", nullptr},
      {"Deck.pptx", nullptr},
  };
  for (const auto& c : cases) {
    p.CurrentSource = c.currentSource;
    auto got = currentSourceWorkingPath(win, p);
    if (c.want) {
      EXPECT_EQ(got.ok() ? *got : errorOf(got), c.want) << c.currentSource;
    } else {
      EXPECT_THAT(errorOf(got), HasSubstr("is not among its working files")) << c.currentSource;
    }
  }

  DesktopLink link;
  link.Document = "sub/a.odt";
  EXPECT_EQ(*desktopDocumentPath(win, link, p), p.WorkingDir + "\\sub\\a.odt");
  // The last entry starts inside the folder and then leaves it: "sub/.." is back at the working
  // folder, and the next ".." goes above it. Looking only at how the path begins would miss that.
  for (const char* bad : {"..\\..\\x.odt", "C:\\x.odt", "\\\\host\\share\\x", "sub/../../x"}) {
    link.Document = bad;
    EXPECT_THAT(errorOf(desktopDocumentPath(win, link, p)), HasSubstr("file path escapes project area"))
        << bad;
  }
}

TEST_F(DesktopLinkFixture, UnreadableLinksFailEveryReader) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {R"({"schemaVersion": 2, "path": "x", "document": "report.odt", "syncedSha256": ""})",
       "project " + p.ID + "'s desktop-link.json: this project was saved by a newer Brannoc Tavrel"},
      {"{not json", "decode project " + p.ID + "'s desktop-link.json: "},
      {R"({"path": 5})", "decode project " + p.ID + "'s desktop-link.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(linkFile(), c.content);
    EXPECT_THAT(errorOf(DesktopLinkOf(store, p.ID)), HasSubstr(c.want));
    auto [result, err] = SaveToDesktop(store, p.ID);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_EQ(result.Outcome, "nothing");
    EXPECT_EQ(result.File, "");
    EXPECT_THAT(errorOf(RefreshFromDesktop(store, p.ID)), HasSubstr(c.want));
    EXPECT_THAT(errorOf(FindDesktopProject(store, outside)), HasSubstr(c.want));
  }
  // The error must still be recognizable by kind after the project's name is added to its text, so
  // that callers need not match on wording.
  WriteText(linkFile(), R"({"schemaVersion": 2})");
  EXPECT_TRUE(DesktopLinkOf(store, p.ID).error().Is(ErrNewerVersion()));

  // Every version below 2 is read, 0 included; keys in any letter case.
  WriteText(linkFile(), R"({"PATH": "/x", "document": "report.odt"})");
  EXPECT_EQ(link().Path, "/x");
}

// ---- save-back ----

TEST_F(DesktopLinkFixture, SaveStateTable) {
  // The rows amount to this rule: a document that is missing or still matches the synced hash
  // gives "nothing", whatever happened outside. Only an edited document makes the outside file
  // matter: unchanged gives "saved", missing gives "file-gone", changed gives "kept-both".
  struct Case {
    const char* name;
    Side document;
    Side outsideFile;
    const char* outcome;
    const char* outsideAfter;  // nullptr: absent
    bool linkMoves;            // to the kept copy
    bool hashRenewed;
  } cases[] = {
      {"nothing changed", Unchanged, Unchanged, "nothing", "v1", false, false},
      {"outside edited only", Unchanged, Changed, "nothing", "outside edit", false, false},
      {"outside gone, document unchanged", Unchanged, Missing, "nothing", nullptr, false, false},
      {"document gone", Missing, Changed, "nothing", "outside edit", false, false},
      {"project edited only", Changed, Unchanged, "saved", "project edit", false, true},
      {"outside gone, document edited", Changed, Missing, "file-gone", nullptr, false, false},
      {"both edited", Changed, Changed, "kept-both", "outside edit", true, true},
  };
  const std::string kept = dir / "desk/report (Brannoc Tavrel).odt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)RemoveAll(kept);
    // The kept copy of an earlier row has to be gone by now, or the next conflict would take the
    // name numbered 2. The macro is needed because a failed ASSERT inside arrange returns only
    // from arrange, not from this test.
    ASSERT_NO_FATAL_FAILURE(arrange(c.document, c.outsideFile));

    DesktopSaveResult r = save();
    EXPECT_EQ(r.Outcome, c.outcome);
    EXPECT_EQ(r.File, outside);
    if (c.outsideAfter) {
      EXPECT_EQ(ReadText(outside), c.outsideAfter);
      EXPECT_EQ(ModeOf(outside), 0640u);
    } else {
      EXPECT_FALSE(PathExists(outside));
    }
    DesktopLink l = link();
    EXPECT_EQ(l.Path, c.linkMoves ? kept : outside);
    // After "kept-both" the link points to the kept copy, which holds "project edit" just as the
    // document does. The pair is in step again, so the hash is renewed there as well as after
    // "saved".
    EXPECT_EQ(l.SyncedSHA256, Sha256Hex(c.hashRenewed ? "project edit" : "v1"));
    if (c.linkMoves) {
      EXPECT_EQ(r.KeptAs, kept);
      EXPECT_EQ(ReadText(kept), "project edit");
      EXPECT_EQ(ModeOf(kept), 0640u);
    } else {
      EXPECT_EQ(r.KeptAs, "");
      EXPECT_FALSE(PathExists(kept));
    }
  }
}

TEST_F(DesktopLinkFixture, FileGoneRepeatsUntilTheFileIsBack) {
  // "file-gone" leaves the old hash in place, so the edit stays pending and each save reports it
  // again. Once the file is back with "v1" it matches that hash and counts as unchanged, so the
  // save goes through.
  WriteText(doc(), "project edit");
  ASSERT_EQ(::unlink(outside.c_str()), 0);
  EXPECT_EQ(save().Outcome, "file-gone");
  EXPECT_EQ(save().Outcome, "file-gone");
  WriteText(outside, "v1");
  EXPECT_EQ(save().Outcome, "saved");
  EXPECT_EQ(ReadText(outside), "project edit");
  EXPECT_EQ(save().Outcome, "nothing");
}

TEST_F(DesktopLinkFixture, ConflictsFollowTheKeptCopy) {
  WriteText(doc(), "p1");
  WriteText(outside, "o1");
  DesktopSaveResult first = save();
  EXPECT_EQ(first.Outcome, "kept-both");
  EXPECT_EQ(first.KeptAs, dir / "desk/report (Brannoc Tavrel).odt");

  // A later save goes to the kept copy.
  WriteText(doc(), "p2");
  DesktopSaveResult second = save();
  // The link now names the kept copy with the hash of "p1". The copy still holds "p1" and the
  // document holds "p2", so only one side changed. The "o1" edit in the first file no longer takes
  // part.
  EXPECT_EQ(second.Outcome, "saved");
  EXPECT_EQ(second.File, first.KeptAs);
  EXPECT_EQ(ReadText(first.KeptAs), "p2");

  // A conflict on the kept copy gives the next number, not a doubled mark.
  WriteText(doc(), "p3");
  WriteText(first.KeptAs, "o2");
  DesktopSaveResult third = save();
  EXPECT_EQ(third.Outcome, "kept-both");
  EXPECT_EQ(third.KeptAs, dir / "desk/report (Brannoc Tavrel 2).odt");
  EXPECT_EQ(ReadText(third.KeptAs), "p3");
  EXPECT_EQ(ReadText(first.KeptAs), "o2");
  EXPECT_EQ(ReadText(outside), "o1");
  EXPECT_EQ(link().Path, third.KeptAs);
}

TEST_F(DesktopLinkFixture, SaveThroughASymbolicLinkReplacesItsTarget) {
  const std::string alias = dir / "desk/alias.odt";
  ASSERT_EQ(::symlink(outside.c_str(), alias.c_str()), 0);
  ASSERT_TRUE(LinkDesktopFile(store, p.ID, alias).ok());
  ASSERT_TRUE(::chmod(outside.c_str(), 0604) == 0);
  WriteText(doc(), "project edit");
  EXPECT_EQ(save().Outcome, "saved");
  struct stat st {};
  // lstat looks at the alias itself; stat would follow it and could not show whether the link had
  // been replaced by a plain file.
  ASSERT_EQ(::lstat(alias.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadText(outside), "project edit");
  EXPECT_EQ(ModeOf(outside), 0604u);
  EXPECT_EQ(link().Path, alias);
}

TEST_F(DesktopLinkFixture, FailedWritesLeaveBothSidesAlone) {
  // Names so long that the writer's temporary file beside them cannot be
  // made: the write fails for any user, root included.
  struct Case {
    // The lengths rest on the usual limit of 255 bytes for a file name. 248 + 4 for ".odt" is 252:
    // the file fits, a longer temporary name does not. 234 + 17 for the mark + 4 is exactly 255,
    // so the kept name can be looked up but its temporary file cannot be made. 245 + 17 + 4 is
    // 266, so even the lookup fails.
    size_t stemLength;
    const char* outsideEdit;  // nullptr: only the project changed
    const char* want;
  } cases[] = {
      {248, nullptr, "save into "},
      {234, "outside edit", "keep Tavrel's version beside "},
      {245, "outside edit", "look for a free name beside "},
  };
  for (const auto& c : cases) {
    const std::string name = dir / ("desk/" + std::string(c.stemLength, 'n') + ".odt");
    SCOPED_TRACE(name.size());
    WriteText(doc(), "v1");
    ASSERT_EQ(::rename(outside.c_str(), name.c_str()), 0);
    outside = name;
    // On the third row the outside file still holds "outside edit" from the second when it is
    // linked, yet the record is expected to hold the hash of "v1". The hash is therefore that of
    // the project's document.
    ASSERT_TRUE(LinkDesktopFile(store, p.ID, outside).ok());
    if (c.outsideEdit) std::ofstream(outside, std::ios::trunc | std::ios::binary) << c.outsideEdit;
    WriteText(doc(), "project edit");

    DesktopSaveResult r = save(c.want + outside);
    EXPECT_EQ(r.Outcome, "nothing");
    EXPECT_EQ(r.File, outside);
    EXPECT_EQ(ReadText(outside), c.outsideEdit ? c.outsideEdit : "v1");
    EXPECT_EQ(link().Path, outside);
    EXPECT_EQ(link().SyncedSHA256, Sha256Hex("v1"));
    auto names = ReadDirNames(dir / "desk");
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(names->size(), 1u) << "only the outside file";
  }
}

TEST(KeptCopyPath, NamesAndMarks) {
  TempDir dir;
  // The extension starts at the last dot of the last path element, with "/" and "\" both ending an
  // element; ".profile" is all extension with an empty stem. A mark is replaced only if it ends
  // the stem, matches in letter case, and has either no number or a space and digits.
  struct Case {
    std::string given;
    std::string want;
  } cases[] = {
      {"report.odt", "report (Brannoc Tavrel).odt"},
      {"notes", "notes (Brannoc Tavrel)"},
      {"v1.2/notes", "v1.2/notes (Brannoc Tavrel)"},
      {"v1.2\\notes", "v1.2\\notes (Brannoc Tavrel)"},
      {".profile", " (Brannoc Tavrel).profile"},
      {"x (Brannoc Tavrel).odt", "x (Brannoc Tavrel).odt"},
      {"x (Brannoc Tavrel 17).odt", "x (Brannoc Tavrel).odt"},
      {"x (brannoc tavrel).odt", "x (brannoc tavrel) (Brannoc Tavrel).odt"},
      {"x (Brannoc Tavrel) copy.odt", "x (Brannoc Tavrel) copy (Brannoc Tavrel).odt"},
      {"x (Brannoc Tavrel).tar.gz", "x (Brannoc Tavrel).tar (Brannoc Tavrel).gz"},
      {"x (Brannoc Tavrel ).odt", "x (Brannoc Tavrel ) (Brannoc Tavrel).odt"},
      {"x (BrannocXTavrel).odt", "x (BrannocXTavrel) (Brannoc Tavrel).odt"},
  };
  for (const auto& c : cases) {
    // None of these files exist, so the first candidate is always free. That is why a name already
    // carrying the plain mark comes back as it was given.
    auto got = keptCopyPath(dir / c.given);
    ASSERT_TRUE(got.ok()) << errorOf(got);
    EXPECT_EQ(*got, dir / c.want) << c.given;
  }
}

TEST(KeptCopyPath, TakenNamesAreSkipped) {
  TempDir dir;
  const std::string file = dir / "report.odt";
  WriteText(file, "x");
  WriteText(dir / "report (Brannoc Tavrel).odt", "taken");
  // A dangling link takes its name too.
  ASSERT_EQ(::symlink("nowhere", (dir / "report (Brannoc Tavrel 2).odt").c_str()), 0);
  // A check that followed links would find nothing behind number 2 and take that name as free.
  EXPECT_EQ(*keptCopyPath(file), dir / "report (Brannoc Tavrel 3).odt");
}

TEST_F(DesktopLinkFixture, AllNamesTakenWritesNothing) {
  WriteText(dir / "desk/report (Brannoc Tavrel).odt", "taken");
  // The unnumbered name and the numbers 2 to 1000 make exactly the 1000 names that are tried.
  for (int n = 2; n <= 1000; ++n) {
    std::ofstream(dir / fmt::format("desk/report (Brannoc Tavrel {}).odt", n)) << "";
  }
  WriteText(outside, "outside edit");
  WriteText(doc(), "project edit");
  DesktopSaveResult r = save("no free name beside " + outside + " for Tavrel's version after 1000 tries");
  EXPECT_EQ(r.Outcome, "nothing");
  EXPECT_EQ(r.File, outside);
  EXPECT_EQ(ReadText(dir / "desk/report (Brannoc Tavrel).odt"), "taken");
  EXPECT_EQ(ReadText(outside), "outside edit");
  EXPECT_EQ(link().SyncedSHA256, Sha256Hex("v1"));
}

// ---- refresh ----

TEST_F(DesktopLinkFixture, RefreshStateTable) {
  // The outside edit is brought in only when the document has no edit of its own to lose; a
  // missing document counts as having none. A missing document alone is not restored, since the
  // outside file still matches the synced hash.
  struct Case {
    const char* name;
    Side document;
    Side outsideFile;
    bool changed;
    const char* docAfter;  // nullptr: absent
    bool hashRenewed;
  } cases[] = {
      {"nothing changed", Unchanged, Unchanged, false, "v1", false},
      {"project edited only", Changed, Unchanged, false, "project edit", false},
      {"outside edited only", Unchanged, Changed, true, "outside edit", true},
      {"both edited", Changed, Changed, false, "project edit", false},
      {"outside edited, document gone", Missing, Changed, true, "outside edit", true},
      {"nothing edited, document gone", Missing, Unchanged, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(arrange(c.document, c.outsideFile));
    auto changed = RefreshFromDesktop(store, p.ID);
    ASSERT_TRUE(changed.ok()) << errorOf(changed);
    EXPECT_EQ(*changed, c.changed);
    if (c.docAfter) {
      EXPECT_EQ(ReadText(doc()), c.docAfter);
    } else {
      EXPECT_FALSE(PathExists(doc()));
    }
    if (c.changed) {
      EXPECT_EQ(ModeOf(doc()), 0640u);
    }
    EXPECT_EQ(link().SyncedSHA256, Sha256Hex(c.hashRenewed ? "outside edit" : "v1"));
    EXPECT_EQ(ReadText(outside), c.outsideFile == Changed ? "outside edit" : "v1");
  }
}

TEST_F(DesktopLinkFixture, RefreshMakesTheDocumentFolder) {
  // No SHA-256 is "x", so the outside file counts as changed, and the document at the new path
  // does not exist yet. Together these make the refresh write it, and its folders first.
  WriteText(linkFile(), R"({"schemaVersion":1,"path":")" + outside +
                            R"(","document":"deep/er/report.odt","syncedSha256":"x"})");
  auto changed = RefreshFromDesktop(store, p.ID);
  ASSERT_TRUE(changed.ok()) << errorOf(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadText(p.WorkingDir + "/deep/er/report.odt"), "v1");
  EXPECT_EQ(ModeOf(p.WorkingDir + "/deep"), 0700u);

  // Never through a link on the way.
  ASSERT_EQ(::symlink((dir / "desk").c_str(), (p.WorkingDir + "/hop").c_str()), 0);
  WriteText(linkFile(), R"({"schemaVersion":1,"path":")" + outside +
                            R"(","document":"hop/new/report.odt","syncedSha256":"x"})");
  EXPECT_THAT(errorOf(RefreshFromDesktop(store, p.ID)), HasSubstr("refusing to follow a symbolic link"));
  // "hop" points to "desk", so following it while making folders would have left a "new" folder
  // there.
  EXPECT_FALSE(PathExists(dir / "desk/new"));
}

// Content of many copy blocks goes both ways whole, and the link records
// the hash of exactly what was written.
TEST_F(DesktopLinkFixture, LargeDocumentsGoBothWaysWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The bytes vary with their position, so a lost, repeated or swapped block would show. The first
  // byte is zero, which would cut short any handling as a C string, and the odd 17 bytes leave a
  // partial last block.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteText(doc(), big);
  EXPECT_EQ(save().Outcome, "saved");
  EXPECT_EQ(ReadText(outside), big);
  EXPECT_EQ(link().SyncedSHA256, Sha256Hex(big));

  // Reversing keeps the length the same, so the change can be noticed only by content.
  std::reverse(big.begin(), big.end());
  WriteText(outside, big);
  auto changed = RefreshFromDesktop(store, p.ID);
  ASSERT_TRUE(changed.ok()) << errorOf(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadText(doc()), big);
  EXPECT_EQ(link().SyncedSHA256, Sha256Hex(big));
}

TEST_F(DesktopLinkFixture, RefreshOfAMissingOutsideFileFails) {
  ASSERT_EQ(::unlink(outside.c_str()), 0);
  // Unlike a save, which reports "file-gone" as an outcome, a refresh has nothing to read and
  // returns an error. The document is left as it was.
  EXPECT_THAT(errorOf(RefreshFromDesktop(store, p.ID)), HasSubstr("read " + outside + ": "));
  EXPECT_EQ(ReadText(doc()), "v1");
}

TEST_F(DesktopLinkFixture, TamperedDocumentCannotLeaveTheProject) {
  // "../working2/x" names a sibling whose path begins with the same characters as the working
  // folder, so a plain text prefix test would let it through. The recorded hash "x" matches
  // neither side, so neither call can stop early because nothing changed.
  for (const char* document : {"../../../desk/victim.txt", "", "../working2/x"}) {
    SCOPED_TRACE(document);
    WriteText(dir / "desk/victim.txt", "victim");
    WriteText(linkFile(), R"({"schemaVersion":1,"path":")" + outside + R"(","document":")" +
                              document + R"(","syncedSha256":"x"})");
    EXPECT_THAT(errorOf(RefreshFromDesktop(store, p.ID)),
                HasSubstr("read project " + p.ID + "'s document: file path"));
    auto [result, err] = SaveToDesktop(store, p.ID);
    EXPECT_THAT(err.message(), HasSubstr("file path"));
    EXPECT_EQ(result.Outcome, "nothing");
    EXPECT_EQ(ReadText(dir / "desk/victim.txt"), "victim");
    EXPECT_EQ(ReadText(outside), "v1");
  }
}

// ---- finding a project by its file ----

TEST_F(DesktopLinkFixture, FindDesktopProjectMatchesExactly) {
  // This project is newer than the linked one and comes from the same file, so the search meets it
  // first and has to pass over a project without a link.
  Project unlinked = makeProject(outside);
  (void)unlinked;
  auto found = FindDesktopProject(store, dir.path + "/desk/./report.odt");
  ASSERT_TRUE(found.ok()) << errorOf(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Project.ID, p.ID);
  EXPECT_EQ((*found)->Link.Path, outside);

  auto other = FindDesktopProject(store, dir / "desk/Report.odt");
  ASSERT_TRUE(other.ok()) << errorOf(other);
  EXPECT_FALSE(other->has_value());

  // Newest update first when two projects name the same file.
  Project newer = makeProject(outside);
  ASSERT_TRUE(LinkDesktopFile(store, newer.ID, outside).ok());
  EXPECT_EQ((*FindDesktopProject(store, outside))->Project.ID, newer.ID);
}

}  // namespace
}  // namespace tavrel::project
