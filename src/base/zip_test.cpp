/*
 * Checks ZipWriter and ZipReader against Python's zipfile and unzip as well as against each other.
 * Archives from the writer are read back by those tools, and archives made by Python, with modes
 * and names the writer would refuse, are given to the reader. The helpers at the top build these
 * inputs; the tests then look at entry metadata, contents, error texts and what is left on disk.
 * Every test works in temporary folders of its own, so none depends on another.
 */
#include "base/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/test_support.h"
#include "base/text.h"

namespace tavrel {
namespace {

using testing::TempDir;
using testing::Tool;

using ZipSpec = std::vector<std::tuple<std::string, uint32_t, std::string>>;

// Makes ZIPs with python's zipfile (one run for all): each entry is a name,
// mode bits for the Unix attributes (0: none) and contents.
void pythonZips(const std::vector<std::pair<std::string, ZipSpec>>& archives) {
  // The arguments are a flat list: per archive its path, its entry count n and three values per
  // entry. With n = 2 the entries sit at 2 to 4 and 5 to 7, and the next archive starts at 8.
  // Entries are stored uncompressed, which is zipfile's default, and the mode goes into the upper
  // 16 bits of the external attributes.
  std::string script =
      "import sys, zipfile\n"
      "args = sys.argv[1:]\n"
      "while args:\n"
      "    path, n = args[0], int(args[1])\n"
      "    z = zipfile.ZipFile(path, 'w')\n"
      "    for i in range(n):\n"
      "        name, mode, data = args[2 + 3 * i: 5 + 3 * i]\n"
      "        info = zipfile.ZipInfo(name)\n"
      "        if int(mode, 8): info.external_attr = int(mode, 8) << 16\n"
      "        z.writestr(info, data)\n"
      "    z.close()\n"
      "    args = args[2 + 3 * n:]\n";
  std::vector<std::string> args{"-c", script};
  for (const auto& [path, entries] : archives) {
    args.push_back(path);
    args.push_back(std::to_string(entries.size()));
    for (const auto& [name, mode, data] : entries) {
      args.push_back(name);
      // Octal, because the script parses it in base 8: 0100644 is passed as "100644".
      args.push_back(fmt::format("{:o}", mode));
      args.push_back(data);
    }
  }
  auto r = Tool("python3", args);
  // A failed ASSERT returns from this helper only; the calling test goes on and fails when it
  // opens the missing archive.
  ASSERT_TRUE(r.error.ok()) << r.stdErr;
}

void pythonZip(const std::string& path, const ZipSpec& entries) { pythonZips({{path, entries}}); }

// About 3 MB of compressible text, which is 12 blocks for the threaded writer. The largest
// product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
std::string bigData() {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += fmt::format("line {} {}\n", i, i * 7919 % 1000);
  return data;
}

TEST(Zip, WriterOutputIsReadByPythonAndUnzip) {
  TempDir d;
  const std::string data = bigData();
  ASSERT_TRUE(WriteFileAtomic(d / "big.txt", data, 0644).ok());
  const std::string zipPath = d / "out.zip";
  {
    auto w = ZipWriter::Create(zipPath);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE(w->AddDir("docs").ok());
    ASSERT_TRUE(w->AddFile("docs/big.txt", d / "big.txt").ok());
    // An even number of seconds, so the time would survive even the two-second steps of the DOS
    // time field. The name has a non-ASCII letter to check its encoding with other tools.
    ASSERT_TRUE(w->AddBytes("docs/héllo.txt", "hi there", {Time::FromUnix(1700000000, 0), 0600}).ok());
    ASSERT_TRUE(w->AddBytes("empty", "").ok());
    // Bad names and repeats are refused.
    for (const char* bad : {"../x", "/abs", "a//b", "./a", "a\\b", "docs/big.txt", ""}) {
      EXPECT_FALSE(w->AddBytes(bad, "x").ok()) << bad;
    }
    // A link is never followed into the archive.
    ASSERT_EQ(::symlink((d / "big.txt").c_str(), (d / "link").c_str()), 0);
    // The link's target is a regular file that was accepted above under its own path, so it is the
    // link itself that is refused.
    EXPECT_FALSE(w->AddFile("link", d / "link").ok());
    ASSERT_TRUE(w->Close().ok());
  }
  auto check = Tool("python3", {"-c",
                                "import sys, zipfile, hashlib\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "assert z.testzip() is None\n"
                                "for i in z.infolist():\n"
                                "    print(i.filename, i.compress_type, oct(i.external_attr >> 16),\n"
                                "          hashlib.sha256(z.read(i)).hexdigest()[:12])\n",
                                zipPath});
  ASSERT_TRUE(check.error.ok()) << check.stdErr;
  // The whole output is compared, so the refused names must have left no entry behind. The folder
  // is stored (0) and the files are deflated (8), even the empty one. The modes carry the file
  // type too: 040000 for the folder and 0100000 for files, joined with the default or requested
  // permission bits.
  EXPECT_EQ(check.stdOut,
            "docs/ 0 0o40755 " + Sha256Hex("").substr(0, 12) + "\n" +
                "docs/big.txt 8 0o100644 " + Sha256Hex(data).substr(0, 12) + "\n" +
                "docs/héllo.txt 8 0o100600 " + Sha256Hex("hi there").substr(0, 12) + "\n" +
                "empty 8 0o100644 " + Sha256Hex("").substr(0, 12) + "\n");
  if (testing::HaveTool("unzip")) {
    auto t = Tool("unzip", {"-t", zipPath});
    EXPECT_TRUE(t.error.ok()) << t.stdOut;
  }

  // Our reader sees the same, and extraction gives the files back.
  auto r = ZipReader::Open(zipPath);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Entries().size(), 4u);
  const ZipEntry* big = r->Find("docs/big.txt");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->type, FileType::Regular);
  EXPECT_EQ(big->size, data.size());
  EXPECT_LT(big->compressedSize, data.size() / 2);
  EXPECT_EQ(big->method, 8);
  // The folder was added as "docs" but is found only with the slash the writer appended.
  EXPECT_EQ(r->Find("docs/")->type, FileType::Directory);
  EXPECT_EQ(r->Find("docs/héllo.txt")->mtime.Unix(), 1700000000);
  EXPECT_EQ(r->Find("missing"), nullptr);
  EXPECT_EQ(r->ReadAll("docs/héllo.txt", 100).value(), "hi there");
  EXPECT_FALSE(r->ReadAll("docs/big.txt", 1000).ok());  // over the limit
  EXPECT_FALSE(r->ReadAll("docs/", 1000).ok());         // a folder

  TempDir out;
  ASSERT_TRUE(r->ExtractAll(out.path()).ok());
  EXPECT_EQ(ReadFile(out / "docs/big.txt").value(), data);
  EXPECT_EQ(ReadFile(out / "empty").value(), "");
  struct stat st;
  ASSERT_EQ(::stat((out / "docs/héllo.txt").c_str(), &st), 0);
  // The permission bits given to AddBytes have gone through the archive and back onto the disk.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TempDir small;
  // big.txt alone is far over 1000 bytes. The folder entry comes before it in the archive, yet
  // "docs" must not appear, so the limit has to be applied before anything is written.
  EXPECT_FALSE(r->ExtractAll(small.path(), {.maxBytes = 1000}).ok());
  EXPECT_FALSE(PathExists(small / "docs"));
}

// In place, the archive goes into the given file (old bytes there
// replaced) and no other file appears beside it, with or without deflate
// threads, empty or not.
TEST(Zip, InPlaceWriterMakesNoFileOfItsOwn) {
  TempDir d;
  const std::string data = bigData();
  ASSERT_TRUE(WriteFileAtomic(d / "src.txt", data, 0644).ok());
  for (int threads : {0, 4}) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(fmt::format("threads {} empty {}", threads, empty));
      TempDir out;
      const std::string target = out / "mine.tmp";
      // The old content is longer than an empty archive, which is a 22-byte end record, so bytes
      // left over from it would show up when the file is opened.
      ASSERT_TRUE(WriteFileAtomic(target, std::string(100000, 'o'), 0600).ok());
      auto w = ZipWriter::Create(target, {.threads = threads, .level = 6, .inPlace = true});
      ASSERT_TRUE(w.ok()) << w.error().message();
      if (!empty) {
        ASSERT_TRUE(w->AddFile("a/src.txt", d / "src.txt").ok());
        ASSERT_TRUE(w->AddBytes("b.txt", "bee").ok());
      }
      ASSERT_TRUE(w->Close().ok());
      // The exact listing also catches a temporary file that was left behind.
      EXPECT_EQ(ReadDirNames(out.path()).value(), std::vector<std::string>{"mine.tmp"});
      auto r = ZipReader::Open(target, {.strict = true});
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(r->Entries().size(), empty ? 0u : 2u);
      // The limit of 64 MiB is well above the 3 MB of data, so only the contents are tested here.
      if (!empty) EXPECT_EQ(r->ReadAll("a/src.txt", 64 << 20).value(), data);
      auto t = Tool("python3", {"-c", "import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None", target});
      EXPECT_TRUE(t.error.ok()) << t.stdErr;
    }
  }
}

TEST(Zip, EmptyArchiveAndBadInput) {
  TempDir d;
  auto w = ZipWriter::Create(d / "empty.zip");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->Close().ok());
  // Python has to accept the file too: an archive without entries must still be a valid ZIP, not
  // an empty file.
  auto check = Tool("python3", {"-c", "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                                d / "empty.zip"});
  EXPECT_EQ(check.stdOut, "0\n") << check.stdErr;
  auto r = ZipReader::Open(d / "empty.zip");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Entries().empty());

  EXPECT_FALSE(ZipReader::OpenBytes("not a zip at all").ok());
  auto missing = ZipReader::Open(d / "missing.zip");
  ASSERT_FALSE(missing.ok());
  // The path is part of the prefix, so the message says which archive could not be opened.
  EXPECT_TRUE(HasPrefix(missing.error().message(), "open zip " + d / "missing.zip" + ": "));
}

TEST(Zip, CorruptDataFailsTheCrcCheck) {
  TempDir d;
  // Stored data appears in the file byte for byte, so the run of letters can be found and changed
  // without touching any header.
  pythonZip(d / "c.zip", {{"f.txt", 0100644, std::string(1000, 'a')}});  // stored
  std::string bytes = ReadFile(d / "c.zip").value();
  size_t at = bytes.find(std::string(1000, 'a'));
  ASSERT_NE(at, std::string::npos);
  // One changed byte leaves the sizes and the archive's directory intact. Opening therefore
  // succeeds, and the damage is noticed only when the entry is read.
  bytes[at + 500] = 'b';
  auto r = ZipReader::OpenBytes(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto got = r->ReadAll("f.txt", -1);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("CRC"), std::string::npos) << got.error().message();
}

TEST(Zip, ReaderTypesAndHostileEntriesAreRefused) {
  TempDir d;
  // The octal modes carry the type bits: 040000 folder, 0100000 regular file, 0120000 symbolic
  // link, 010000 FIFO. "plain" has none of them and must be taken for a regular file.
  pythonZip(d / "types.zip", {{"dir/", 040755, ""},
                              {"dir/file", 0100644, "x"},
                              {"plain", 0, "no unix attributes"},
                              {"link", 0120777, "/etc/passwd"},
                              {"fifo", 010644, ""}});
  auto r = ZipReader::Open(d / "types.zip");
  ASSERT_TRUE(r.ok());
  std::vector<FileType> types;
  for (const auto& e : r->Entries()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<FileType>{FileType::Directory, FileType::Regular,
                                          FileType::Regular, FileType::Symlink, FileType::Other}));
  EXPECT_FALSE(r->ReadAll("link", 100).ok());

  // Each name or mode is paired with a part of the expected error, so an entry refused for another
  // reason fails the test. "a/../../evil" shows that ".." is counted along the path, not only at
  // its start. "C:evil" counts as absolute on every platform, and a backslash is an error in
  // itself.
  const struct {
    std::string name;
    uint32_t mode;
    const char* why;
  } hostile[] = {
      {"link", 0120777, "is a symbolic link"},
      {"fifo", 010644, "is a special file"},
      {"dev", 020644, "is a special file"},
      {"../evil", 0100644, "the path leaves the target folder"},
      {"a/../../evil", 0100644, "the path leaves the target folder"},
      {"/abs/evil", 0100644, "absolute path"},
      {"C:evil", 0100644, "absolute path"},
      {"..\\evil", 0100644, "backslash"},
      {"a\\..\\..\\evil", 0100644, "backslash"},
  };
  std::vector<std::pair<std::string, ZipSpec>> specs;
  for (const auto& h : hostile) {
    // The number is the count of specs so far, so specs[i] always belongs to hostile[i]. The
    // harmless entry comes first: extraction that checked entries one at a time would already have
    // written it.
    specs.push_back({d / ("hostile-" + std::to_string(specs.size()) + ".zip"),
                     {{"good.txt", 0100644, "fine"}, {h.name, h.mode, "bad"}}});
  }
  pythonZips(specs);
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& h = hostile[i];
    auto z = ZipReader::Open(specs[i].first);
    ASSERT_TRUE(z.ok()) << h.name;
    TempDir out;
    Status s = z->ExtractAll(out.path());
    ASSERT_FALSE(s.ok()) << h.name;
    EXPECT_NE(s.error().message().find(h.why), std::string::npos) << s.error().message();
    EXPECT_FALSE(PathExists(out / "good.txt")) << "checked before anything is written";
    EXPECT_FALSE(PathExists(d / "evil"));
  }
}

TEST(Zip, ExtractionDoesNotWriteThroughALinkAlreadyThere) {
  TempDir d, outside, out;
  // "top" stands before "sub/x" so that it is already extracted when the second entry fails.
  pythonZip(d / "z.zip", {{"top", 0100644, "new"}, {"sub/x", 0100644, "payload"}});
  // The folder "sub" is a link to a place outside the target, so creating "sub/x" by its plain
  // path would put the file there.
  ASSERT_EQ(::symlink(outside.path().c_str(), (out / "sub").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(outside / "target", "keep", 0644).ok());
  ASSERT_EQ(::symlink((outside / "target").c_str(), (out / "top").c_str()), 0);

  auto z = ZipReader::Open(d / "z.zip");
  ASSERT_TRUE(z.ok());
  Status s = z->ExtractAll(out.path());
  ASSERT_FALSE(s.ok());
  // The entries themselves are harmless, so the check made before extraction passes and the link
  // is met only while writing. At that point earlier entries stay on disk, as "top" shows below.
  EXPECT_TRUE(s.error().Is(ErrIsLink())) << s.error().message();
  EXPECT_FALSE(PathExists(outside / "x"));
  // The link "top" was replaced by a new file, not written through.
  EXPECT_EQ(ReadFile(outside / "target").value(), "keep");
  EXPECT_TRUE(IsRegularFile(out / "top"));
  // Lstat looks at the name itself, so a link to a regular file would not pass.
  EXPECT_EQ(Lstat(out / "top").value().st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
}

}  // namespace
}  // namespace tavrel
