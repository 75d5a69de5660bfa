/*
 * Checks reading and extracting of tar archives that python's tarfile writes into temporary
 * folders. pythonTars makes the archives, then the tests walk them with Next and Read or unpack
 * them with ExtractAll. They cover plain and gzip input, entries that must be refused, the size
 * limit, unreadable input and reading from memory. The helper needs python3 on the machine and
 * fails its assertion without it.
 */
#include "base/tar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_support.h"

namespace tavrel {
namespace {

using testing::TempDir;
using testing::Tool;

struct TarSpec {
  std::string path;
  std::string mode;  // "w" or "w:gz"
  std::vector<std::string> entries;
};

// Makes tars with python's tarfile (one run for all). Each entry is
// "kind:name[:arg]": file:name:data, dir:name, sym:name:target,
// hard:name:target, fifo:name, chr:name.
void pythonTars(const std::vector<TarSpec>& tars) {
  // The script takes its work from the arguments: path, mode, number of entries, then that many
  // entries, repeated until none are left. Each entry is split at its first two colons only, so
  // the data may hold colons itself, and a missing third part becomes empty text.
  std::string script =
      "import io, sys, tarfile\n"
      "args = sys.argv[1:]\n"
      "while args:\n"
      "    path, mode, n = args[0], args[1], int(args[2])\n"
      "    t = tarfile.open(path, mode)\n"
      "    for spec in args[3:3 + n]:\n"
      "        kind, name, arg = (spec.split(':', 2) + [''])[:3]\n"
      "        i = tarfile.TarInfo(name)\n"
      "        i.mode = 0o644\n"
      "        data = None\n"
      "        if kind == 'file': data = arg.encode(); i.size = len(data)\n"
      "        elif kind == 'dir': i.type = tarfile.DIRTYPE; i.mode = 0o755\n"
      "        elif kind == 'sym': i.type = tarfile.SYMTYPE; i.linkname = arg\n"
      "        elif kind == 'hard': i.type = tarfile.LNKTYPE; i.linkname = arg\n"
      "        elif kind == 'fifo': i.type = tarfile.FIFOTYPE\n"
      "        elif kind == 'chr': i.type = tarfile.CHRTYPE\n"
      "        t.addfile(i, io.BytesIO(data) if data is not None else None)\n"
      "    t.close()\n"
      "    args = args[3 + n:]\n";
  std::vector<std::string> args{"-c", script};
  for (const auto& t : tars) {
    args.push_back(t.path);
    args.push_back(t.mode);
    args.push_back(std::to_string(t.entries.size()));
    args.insert(args.end(), t.entries.begin(), t.entries.end());
  }
  auto r = Tool("python3", args);
  // A failing ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(r.error.ok()) << r.stdErr;
}

void pythonTar(const std::string& path, const std::string& mode,
               const std::vector<std::string>& entries) {
  pythonTars({{path, mode, entries}});
}

TEST(Tar, ReadsPlainAndGzipAndExtracts) {
  TempDir d;
  std::vector<TarSpec> specs;
  for (std::string mode : {"w", "w:gz"}) {
    std::string suffix = mode == "w" ? ".tar" : ".tar.gz";
    // Specs are pushed in pairs, "all" at an even index and "clean" right after it; the loop below
    // steps by two and relies on this order.
    specs.push_back({d / ("all" + suffix), mode,
                     {"dir:./", "dir:top", "file:top/a.txt:hello", "file:./top/b.txt:world",
                      "sym:top/link:a.txt", "hard:top/hard:top/a.txt", "fifo:top/fifo"}});
    // There are no links and no fifo here, since ExtractAll would stop at the first of them.
    // top/a.txt is stored twice to see which content stays.
    specs.push_back({d / ("clean" + suffix), mode,
                     {"dir:./", "dir:top", "file:top/a.txt:hello", "file:./top/b.txt:world",
                      "file:top/a.txt:again"}});
  }
  pythonTars(specs);
  for (size_t k = 0; k < specs.size(); k += 2) {
    const std::string& mode = specs[k].mode;
    auto r = TarReader::Open(specs[k].path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<std::string, FileType>> seen;
    std::string data;
    for (;;) {
      auto e = r->Next();
      ASSERT_TRUE(e.ok()) << e.error().message();
      if (!e->has_value()) break;
      const TarEntry& entry = **e;
      seen.emplace_back(entry.name, entry.type);
      // Only this entry's data is read; the following Next call passes over the data of the
      // others.
      if (entry.name == "top/a.txt") {
        EXPECT_EQ(entry.size, 5);
        ASSERT_TRUE(r->Read([&](std::string_view c) {
                       data.append(c);
                       return OK();
                     }).ok());
      }
      if (entry.type == FileType::Symlink) {
        EXPECT_EQ(entry.linkTarget, "a.txt");
      }
      if (entry.hardLink) {
        EXPECT_EQ(entry.linkTarget, "top/a.txt");
      }
    }
    EXPECT_EQ(data, "hello");
    // Names are expected as stored, so "./" stays in front of top/b.txt. The hard link and the
    // fifo both come out as Other.
    const std::vector<std::pair<std::string, FileType>> want = {
        {"./", FileType::Directory},        {"top/", FileType::Directory},
        {"top/a.txt", FileType::Regular},   {"./top/b.txt", FileType::Regular},
        {"top/link", FileType::Symlink},    {"top/hard", FileType::Other},
        {"top/fifo", FileType::Other},
    };
    EXPECT_EQ(seen, want) << mode;

    // Extraction of the harmless kinds.
    auto x = TarReader::Open(specs[k + 1].path);
    ASSERT_TRUE(x.ok());
    TempDir out;
    ASSERT_TRUE(x->ExtractAll(out.path()).ok());
    EXPECT_EQ(ReadFile(out / "top/a.txt").value(), "again");  // the later entry wins
    EXPECT_EQ(ReadFile(out / "top/b.txt").value(), "world");
  }
}

TEST(Tar, HostileEntriesAreRefused) {
  TempDir d;
  // `why` is a part of the message expected for the entry. This list and `specs` keep the same
  // order, so one index serves both.
  const struct {
    std::string spec;
    const char* why;
  } hostile[] = {
      {"sym:link:/etc/passwd", "is a symbolic link"},
      {"hard:hard:/etc/passwd", "hard link"},
      {"fifo:fifo", "special file"},
      {"chr:dev", "special file"},
      {"file:../evil:x", "leaves the target folder"},
      {"file:a/../../evil:x", "leaves the target folder"},
      {"file:/abs/evil:x", "absolute path"},
      {"file:..\\evil:x", "backslash"},
      {"dir:..", "leaves the target folder"},
  };
  std::vector<TarSpec> specs;
  for (const auto& h : hostile) {
    // An accepted file comes first, so the refusal has to work after something was already
    // extracted. The size of `specs` before the push numbers the archives: h0.tar.gz, h1.tar.gz
    // and so on.
    specs.push_back({d / ("h" + std::to_string(specs.size()) + ".tar.gz"), "w:gz",
                     {"file:good.txt:fine", h.spec}});
  }
  pythonTars(specs);
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& h = hostile[i];
    auto r = TarReader::Open(specs[i].path);
    ASSERT_TRUE(r.ok());
    TempDir out;
    Status s = r->ExtractAll(out.path());
    ASSERT_FALSE(s.ok()) << h.spec;
    EXPECT_NE(s.error().message().find(h.why), std::string::npos) << s.error().message();
    EXPECT_FALSE(PathExists(d / "evil"));
  }

  // A link planted by an earlier entry... is refused before it exists, so a
  // later entry can never write through it.
  TempDir outside, out;
  // If the link were made, sub/x would land in `outside`. The error at the first entry keeps the
  // second from being reached.
  pythonTar(d / "plant.tar", "w", {"sym:sub:" + outside.path(), "file:sub/x:payload"});
  auto r = TarReader::Open(d / "plant.tar");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ExtractAll(out.path()).ok());
  EXPECT_FALSE(PathExists(outside / "x"));
}

TEST(Tar, LimitsAndBadInput) {
  TempDir d;
  // The content is 5000 bytes, but gzip shrinks a run of one letter far below the 1000 allowed
  // next, so the limit has to count unpacked bytes.
  pythonTar(d / "big.tar", "w:gz", {"file:a:" + std::string(5000, 'z')});
  auto r = TarReader::Open(d / "big.tar");
  ASSERT_TRUE(r.ok());
  TempDir out;
  Status s = r->ExtractAll(out.path(), {.maxBytes = 1000});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "the archive holds more than 1000 bytes");

  auto garbage = TarReader::OpenBytes(std::string(2000, 'g'));
  // Both outcomes are accepted: the open may fail already, or else the first header must.
  if (garbage.ok()) {
    EXPECT_FALSE(garbage->Next().ok());
  }
  auto missing = TarReader::Open(d / "missing.tar");
  EXPECT_FALSE(missing.ok());

  // Reading from memory works the same as from a file.
  auto bytes = TarReader::OpenBytes(ReadFile(d / "big.tar").value());
  ASSERT_TRUE(bytes.ok());
  auto e = bytes->Next();
  ASSERT_TRUE(e.ok() && e->has_value());
  // The size comes from the header, with no data read. The file is gzip despite its name, so this
  // also shows that compression is told from the contents.
  EXPECT_EQ((*e)->size, 5000);
}

}  // namespace
}  // namespace tavrel
