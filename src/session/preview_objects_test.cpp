/*
 * Exercises the preview objects, the export of kept files and the default save name against real
 * files in temporary folders. Two fixtures build a working area: one holds a hidden document with
 * two blobs, the other a plain document whose captured states refer to one blob. Tests then spoil
 * a single thing, such as a file type, a recorded digest or an id, and compare the error text and
 * what is left on disk. Links and pipes are made with direct system calls, so the tests need a
 * POSIX file system.
 */
#include "session/preview_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "session/captured_states_internal.h"

namespace tavrel::session {
namespace {

using tavrel::testing::TempDir;

// Both are well-formed blob names of 64 lower-case hex digits, and kHexA sorts before kHexB, which
// the listing test relies on.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Makes the parent folders first, so a test can name a nested path directly. A failed ASSERT here
// returns from this helper only; the calling test carries on, marked as failed.
void write(const std::string& path, std::string_view data) {
  ASSERT_TRUE(MakeDirs(DirName(path), 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(path, data, 0600).ok());
}

// Any read failure gives the marker text, so a comparison fails with a readable value and no error
// result is dereferenced.
std::string read(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? *r : "<missing>";
}

// Reads from the descriptor's current offset and leaves closing to its owner. A read error ends
// the loop just as end of file does, so it shows up as short content in the caller's comparison.
std::string readFd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string objectPath(const std::string& name) { return ".session-objects/" + name; }

// Apart from the three accepted names, the rows stay close to a valid one: 63 or 65 digits instead
// of 64, upper case, a suffix, an extra folder, a leading space or "./", or a different separator.
// They pin that the name is matched as given, without cleaning.
TEST(PreviewObjectPath, Names) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".session-document.json", true},
      {objectPath(kHexA), true},
      {objectPath("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
      {"session-document.json", false},
      {"./.session-document.json", false},
      {" .session-document.json", false},
      {objectPath(std::string(63, 'a')), false},
      {objectPath(std::string(65, 'a')), false},
      {objectPath(std::string(64, 'A')), false},
      {objectPath(kHexA + ".png"), false},
      {objectPath("x/" + kHexA), false},
      {".session-objects\\" + kHexA, false},
      {"./" + objectPath(kHexA), false},
      {".session-objectsX" + kHexA, false},
      {kHexA, false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsPreviewObjectPath(name), want) << name;
}

class PreviewObjectsTest : public ::testing::Test {
 protected:
  // Blob B is written before blob A, so the order expected from the listing can't simply be the
  // order of creation. The sizes 2, 4 and 2 tell the document and blob A apart in the checks.
  void SetUp() override {
    write(area / ".session-document.json", "{}");
    write(area / objectPath(kHexB), "bb");
    write(area / objectPath(kHexA), "aaaa");
  }
  TempDir area;
};

TEST_F(PreviewObjectsTest, ListsTheDocumentAndRegularBlobs) {
  // The next three entries have unsuitable names: upper-case digits, an extension, and a file one
  // level down inside a folder whose own name is valid. That folder must be left out because of
  // its type.
  write(area / objectPath(std::string(64, 'C')), "upper");
  write(area / objectPath(kHexA + ".png"), "ext");
  write(area / objectPath(std::string(64, 'd') + "/x"), "folder");
  // The link has a valid blob name and points at a regular blob, so only its being a link can keep
  // it out of the list.
  ASSERT_EQ(::symlink((area / objectPath(kHexA)).c_str(), (area / objectPath(std::string(64, 'e'))).c_str()), 0);
  auto list = PreviewObjects(area.path());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Path, ".session-document.json");
  EXPECT_EQ((*list)[0].SizeBytes, 2);
  EXPECT_EQ((*list)[1].Path, objectPath(kHexA));
  EXPECT_EQ((*list)[1].SizeBytes, 4);
  EXPECT_EQ((*list)[2].Path, objectPath(kHexB));
  // Pins the member names and their order in the JSON form, which the front end reads.
  EXPECT_EQ(EncodeJson((*list)[2]), R"({"path":".session-objects/)" + kHexB + R"(","sizeBytes":2})");
}

TEST_F(PreviewObjectsTest, NoHiddenDocumentMeansNothingListed) {
  ASSERT_EQ(::unlink((area / ".session-document.json").c_str()), 0);
  // A plain document is put in place of the hidden one, and the blobs are still there. The empty
  // list shows that neither of them is enough without the hidden document.
  write(area / "session-document.json", "{}");
  auto list = PreviewObjects(area.path());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  // A document that is a link counts as absent too.
  ASSERT_EQ(::symlink("session-document.json", (area / ".session-document.json").c_str()), 0);
  EXPECT_TRUE(PreviewObjects(area.path()).value().empty());
}

TEST_F(PreviewObjectsTest, OpensAPreviewObject) {
  // Takes one name of each accepted kind and reads through the returned descriptor, so the test
  // proves that the right file was opened and that it is readable.
  for (const std::string& name : {std::string(".session-document.json"), objectPath(kHexA)}) {
    auto fd = OpenPreviewObject(area.path(), name);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    EXPECT_EQ(readFd(fd->get()), name == objectPath(kHexA) ? "aaaa" : "{}");
  }
}

TEST_F(PreviewObjectsTest, LinkedObjectsFolderIsRefused) {
  TempDir outside;
  // The outside folder holds a regular file with a valid blob name. Following the link would
  // therefore succeed, and only the check on the folder itself can refuse it.
  write(outside / kHexA, "outside");
  ASSERT_TRUE(RemoveAll(area / ".session-objects").ok());
  ASSERT_EQ(::symlink(outside.path().c_str(), (area / ".session-objects").c_str()), 0);
  auto list = PreviewObjects(area.path());
  ASSERT_TRUE(list.ok());
  // The one entry left is the document; a linked objects folder hides the blobs but doesn't make
  // the listing fail.
  ASSERT_EQ(list->size(), 1u);
  auto fd = OpenPreviewObject(area.path(), objectPath(kHexA));
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().Is(ErrNotPreviewObject()));
  EXPECT_EQ(fd.error().message(), "not a project preview object: .session-objects is not a directory");
}

TEST_F(PreviewObjectsTest, Refusals) {
  TempDir outside;
  write(outside / "secret", "secret");
  // These names, and the one made of 64 nines below, are valid hex names, so the refusals must
  // come from the file's type and not from the name check.
  const std::string linked(64, 'e');
  const std::string folder(64, 'f');
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (area / objectPath(linked)).c_str()), 0);
  ASSERT_TRUE(MakeDirs(area / objectPath(folder), 0700).ok());
  // A plain blocking open of a pipe for reading waits until a writer appears. There is none here,
  // so such an open would hang the test.
  ASSERT_EQ(::mkfifo((area / objectPath(std::string(64, '9'))).c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"session-document.json", "not a project preview object: \"session-document.json\""},
      {objectPath(std::string(64, 'A')), "not a project preview object: \".session-objects/" + std::string(64, 'A') + "\""},
      {objectPath("x\ty"), "not a project preview object: \".session-objects/x\\ty\""},
      {objectPath(linked), "not a project preview object: " + objectPath(linked) + " is not a regular file"},
      {objectPath(folder), "not a project preview object: " + objectPath(folder) + " is not a regular file"},
      {objectPath(std::string(64, '9')),
       "not a project preview object: " + objectPath(std::string(64, '9')) + " is not a regular file"},
  };
  // The wanted texts show two forms: a bad name is quoted with its control characters escaped,
  // while a valid name with the wrong file type is printed bare.
  for (const Case& c : cases) {
    auto fd = OpenPreviewObject(area.path(), c.name);
    ASSERT_FALSE(fd.ok()) << c.name;
    EXPECT_TRUE(fd.error().Is(ErrNotPreviewObject())) << c.name;
    EXPECT_EQ(fd.error().message(), c.want);
  }
  // Not listed either.
  EXPECT_EQ(PreviewObjects(area.path()).value().size(), 3u);
}

TEST_F(PreviewObjectsTest, DeletedBlobIsANotExistError) {
  ASSERT_EQ(::unlink((area / objectPath(kHexA)).c_str()), 0);
  auto fd = OpenPreviewObject(area.path(), objectPath(kHexA));
  ASSERT_FALSE(fd.ok());
  // A caller must be able to tell a blob that has gone from a name it may not ask for, so the two
  // errors must not match each other.
  EXPECT_FALSE(fd.error().Is(ErrNotPreviewObject()));
  EXPECT_TRUE(IsErrno(fd.error(), ENOENT)) << fd.error().message();
  // rfind with position 0 is a prefix test; what follows the prefix is left open because it is the
  // system's own error text.
  EXPECT_EQ(fd.error().message().rfind("open preview object " + objectPath(kHexA) + ": ", 0), 0u);
}

TEST(RegularFileSize, Types) {
  TempDir dir;
  write(dir / "f", "12345");
  // The link target is relative to the link's folder, so it resolves to the five-byte file. A size
  // of 5 for "l" would mean the link was followed.
  ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
  auto f = regularFileSize(dir / "f");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->Regular);
  EXPECT_EQ(f->Size, 5);
  // The empty name stands for the folder itself, which covers the folder case beside the link and
  // the missing path.
  for (const char* name : {"l", "missing", ""}) {
    auto r = regularFileSize(name[0] ? dir / name : dir.path());
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_FALSE(r->Regular) << name;
    EXPECT_EQ(r->Size, 0);
  }
}

// ---- kept-file export ----

class ExportTest : public ::testing::Test {
 protected:
  // Builds two states with the id "cap", one in each list, and one state that is only in the
  // active buffer. The document has the plain name here, so the export is also shown to work
  // without a hidden one.
  void SetUp() override {
    write(area / objectPath(kHexA), content);
    // The digest is stored in upper case, so the successful exports also prove that the comparison
    // ignores case.
    Json file = {{"path", "docs/report.odt"}, {"blob", objectPath(kHexA)}, {"sha256", ToUpperASCII(Sha256Hex(content))}};
    // A blob path of one space counts as no kept copy.
    Json noCopy = {{"path", "nocopy.txt"}, {"blob", " "}};
    Json essential = {{"path", "essential.txt"}, {"blob", objectPath(kHexA)}};
    Json later = {{"path", "later.txt"}, {"blob", objectPath(kHexA)}};
    Json first = {{"id", "cap"}, {"outputFiles", Json::array({file, noCopy})},
                  {"restoreEssentialFiles", Json::array({essential})}};
    Json again = {{"id", "cap"}, {"outputFiles", Json::array({later})}};
    Json buffered = {{"id", "buffered"}, {"outputFiles", Json::array({file})}};
    Json doc = Json::object();
    doc["captures"] = Json::array({first});
    doc["activeCaptureBuffer"] = Json::array({again, buffered});
    write(area / "session-document.json", DumpJson(doc));
  }
  Result<std::string> exportTo(const std::string& id, const std::string& file, const std::string& target) {
    return ExportProjectCaptureFile(Background(), area.path(), id, file, target);
  }
  // Rewrites the digest of the first file of the first captured state only. The "buffered" state
  // keeps the correct digest.
  void setBlobDigest(const std::string& digest) {
    Json doc = ParseJson(read(area / "session-document.json")).value();
    doc["captures"][0]["outputFiles"][0]["sha256"] = digest;
    write(area / "session-document.json", DumpJson(doc));
  }
  TempDir area;
  TempDir out;
  const std::string content = "the kept copy";
};

TEST_F(ExportTest, CopiesToAFileOrIntoAFolder) {
  write(out / "existing.odt", "old");
  // The id, file and target are padded with spaces, and the path given back is the trimmed one.
  auto r = exportTo(" cap ", " docs/report.odt ", " " + (out / "existing.odt") + " ");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, out / "existing.odt");
  EXPECT_EQ(read(*r), content);
  struct stat st;
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  // The file that replaces the old target is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This id exists in the active buffer alone, so the lookup has to go past the captures. The
  // folder target yields "report.odt", the last element of "docs/report.odt".
  auto inFolder = exportTo("buffered", "docs/report.odt", out.path());
  ASSERT_TRUE(inFolder.ok()) << inFolder.error().message();
  EXPECT_EQ(*inFolder, out / "report.odt");
  EXPECT_EQ(read(out / "report.odt"), content);
  // Comparing the whole folder listing also proves that no temporary download file remains.
  EXPECT_EQ(ReadDirNames(out.path()).value(), (std::vector<std::string>{"existing.odt", "report.odt"}));

  // A blank recorded digest is not checked.
  setBlobDigest("");
  EXPECT_TRUE(exportTo("cap", "docs/report.odt", out / "third.odt").ok());
}

TEST_F(ExportTest, DigestMismatchLeavesNothingBehind) {
  setBlobDigest(Sha256Hex("something else"));
  write(out / "kept.odt", "old");
  // Covers a target that exists and one that doesn't: the first must keep "old", the second must
  // not appear.
  for (const std::string& target : {out / "kept.odt", out / "new.odt"}) {
    auto r = exportTo("cap", "docs/report.odt", target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "captured file docs/report.odt: its copy doesn't match the hash the state recorded");
  }
  EXPECT_EQ(read(out / "kept.odt"), "old");
  EXPECT_EQ(ReadDirNames(out.path()).value(), std::vector<std::string>{"kept.odt"});
}

TEST_F(ExportTest, Refusals) {
  TempDir outside;
  write(outside / "secret", "secret");
  ASSERT_EQ(::unlink((area / objectPath(kHexA)).c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (area / objectPath(kHexA)).c_str()), 0);
  // With the digest blanked, a hash mismatch can't be the reason for the refusal; it has to be the
  // link.
  setBlobDigest("");
  auto linked = exportTo("cap", "docs/report.odt", out / "x");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().Is(ErrIsLink())) << linked.error().message();
  EXPECT_EQ(linked.error().message().rfind("captured file docs/report.odt: ", 0), 0u);
  EXPECT_TRUE(ReadDirNames(out.path()).value().empty());
}

TEST_F(ExportTest, TargetIsTheKeptCopyItself) {
  // Renaming onto this target would replace the blob with its own export, so the request is
  // refused, and the checks below show the blob intact with no temporary file beside it.
  auto r = exportTo("cap", "docs/report.odt", area / objectPath(kHexA));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "captured file docs/report.odt: the target is the captured state's own copy");
  EXPECT_EQ(read(area / objectPath(kHexA)), content);
  EXPECT_EQ(ReadDirNames(area / ".session-objects").value(), std::vector<std::string>{kHexA});
}

TEST_F(ExportTest, ArgumentAndLookupErrors) {
  struct Case {
    std::string id, file, target, want;
  };
  const std::string t = out / "t";
  const std::vector<Case> cases = {
      {" ", "a", t, "a captured state and one of its files are required"},
      {"cap", "", t, "a captured state and one of its files are required"},
      {"cap", "a", "  ", "target path is required"},
      {"nope", "a", t, "no captured state nope"},
      // The first state with the id is the only one searched.
      {"cap", "later.txt", t, "captured state cap has no file later.txt"},
      // Restore-essential files are not exportable.
      {"cap", "essential.txt", t, "captured state cap has no file essential.txt"},
      {"cap", "nocopy.txt", t, "captured state cap kept no copy of nocopy.txt"},
  };
  for (const Case& c : cases) {
    auto r = exportTo(c.id, c.file, c.target);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A folder with neither document name gives an error here, unlike reading the captured states,
  // where a missing document is an empty answer.
  TempDir empty;
  auto noDoc = ExportProjectCaptureFile(Background(), empty.path(), "cap", "a", t);
  ASSERT_FALSE(noDoc.ok());
  EXPECT_EQ(noDoc.error().message(), "read the captured states: project session document: No such file or directory");
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, with arguments that would otherwise succeed, so the failure can
  // only come from the context.
  cancel();
  EXPECT_FALSE(ExportProjectCaptureFile(ctx, area.path(), "cap", "docs/report.odt", t).ok());
  // Every failing call above was aimed at this folder, so one check at the end covers them
  // together.
  EXPECT_TRUE(ReadDirNames(out.path()).value().empty());
}

// A usable proposal is kept exactly, including outer spaces; otherwise the last element of the
// project path is used. The limit counts bytes: 255 pass and 256 don't. The bytes C2 85 are the
// control character U+0085, and FF never occurs in valid UTF-8.
TEST(SaveNameTest, Cases) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"docs/Quarterly report.odt", "My copy (2).odt", "My copy (2).odt"},
      {"docs/Quarterly report.odt", " spaced ", " spaced "},
      {"docs/Quarterly report.odt", "", "Quarterly report.odt"},
      {"docs/report.odt", "a/b", "report.odt"},
      {"docs/report.odt", "a\\b", "report.odt"},
      {"docs/report.odt", std::string(256, 'x'), "report.odt"},
      {"docs/report.odt", std::string(255, 'x'), std::string(255, 'x')},
      {"docs/report.odt", "tab\there", "report.odt"},
      {"docs/report.odt", "c1\xc2\x85", "report.odt"},
      {"docs/report.odt", "bad\xff", "report.odt"},
      {"docs/report.odt", "..", "report.odt"},
      {"docs/report.odt", ".", "report.odt"},
      {"/tmp/project/docs\\report.odt", "", "report.odt"},
  };
  for (const auto& [project, proposed, want] : cases) {
    auto r = SaveName(project, proposed);
    ASSERT_TRUE(r.ok()) << project << " " << proposed << ": " << r.error().message();
    EXPECT_EQ(*r, want) << proposed;
  }
  // The proposed name is fine in both calls, so the project path is checked even when its last
  // element isn't needed.
  EXPECT_FALSE(SaveName("../outside", "name").ok());
  EXPECT_FALSE(SaveName("", "name").ok());
}

}  // namespace
}  // namespace tavrel::session
