// ZipWriter with threads: the entries deflated side by side must read back
// byte for byte, by our reader, unzip and Python's zipfile alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_support.h"
#include "base/zip.h"
#include "base/zip_deflate.h"

namespace tavrel {
namespace {

using testing::TempDir;
using testing::Tool;

// Poorly compressible bytes, the same for the same seed. The unsigned arithmetic wraps, and the
// cast keeps bits 23 to 30 of the state.
std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 23);
  }
  return out;
}

// The lines repeat after 977, which is 20407 bytes, so a block's 32 KiB dictionary holds a whole
// period. The resize cuts the last line to give exactly n bytes.
std::string text(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "line " + std::to_string(i % 977) + " of the text\n";
  out.resize(n);
  return out;
}

TEST(ZipDeflatePipeline, EntriesReadBackWhole) {
  TempDir tmp;
  const size_t block = zipdeflate::Pipeline::kBlockSize;
  // Sizes on both sides of the block edges: the first four entries take 1 block each, then 2, 6
  // and 4.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"one", "x"},
      {"just-under", text(block - 1)},
      {"one-block", text(block)},
      {"just-over", noise(block + 1, 7)},
      {"many-blocks", text(5 * block + 12345)},
      {"noise", noise(3 * block + 99, 11)},
  };
  auto zw = ZipWriter::Create(tmp / "out.zip", {.threads = 4});
  ASSERT_TRUE(zw.ok()) << zw.error().message();
  ASSERT_TRUE(zw->AddDir("d").ok());
  for (const auto& [name, data] : files) {
    ASSERT_TRUE(WriteFileAtomic(tmp / name, data, 0600).ok());
    ASSERT_TRUE(zw->AddFile("d/" + name, tmp / name).ok());
  }
  ASSERT_TRUE(zw->AddBytes("d/bytes", "in memory").ok());
  // A refused entry neither stalls nor spoils the ones after it.
  EXPECT_FALSE(zw->AddFile("d/one", tmp / "one").ok());
  // One source file may back two entries; only the entry name has to be new.
  ASSERT_TRUE(zw->AddFile("d/again", tmp / "noise").ok());
  ASSERT_TRUE(zw->Close().ok());

  auto zr = ZipReader::Open(tmp / "out.zip");
  ASSERT_TRUE(zr.ok()) << zr.error().message();
  for (const auto& [name, data] : files) {
    auto got = zr->ReadAll("d/" + name, -1);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().message();
    EXPECT_TRUE(*got == data) << name;
    // Even the empty entry is recorded as deflated.
    EXPECT_EQ(zr->Find("d/" + name)->method, 8) << name;
  }
  EXPECT_EQ(*zr->ReadAll("d/again", -1), files.back().second);
  // Compressible text still compresses across block boundaries.
  EXPECT_LT(zr->Find("d/many-blocks")->compressedSize, (5 * block) / 10);

  auto u = Tool("unzip", {"-tq", tmp / "out.zip"});
  EXPECT_TRUE(u.error.ok()) << u.stdOut << u.stdErr;
  auto py = Tool("python3", {"-c",
                             "import sys, zipfile\n"
                             "bad = zipfile.ZipFile(sys.argv[1]).testzip()\n"
                             "sys.exit('bad: %s' % bad if bad else 0)",
                             tmp / "out.zip"});
  EXPECT_TRUE(py.error.ok()) << py.stdErr;
}

// The source shrinks from 1048576 to 10 bytes between AddFile and Close. The worker's error text
// has to come through in the status of Close, and the archive already at the path must stay as it
// was.
TEST(ZipDeflatePipeline, FileChangedUnderneathFailsTheArchive) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "old.zip", "previous", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(tmp / "big", text(4 * zipdeflate::Pipeline::kBlockSize), 0600).ok());
  auto zw = ZipWriter::Create(tmp / "old.zip", {.threads = 3});
  ASSERT_TRUE(zw.ok());
  ASSERT_TRUE(zw->AddFile("big", tmp / "big").ok());
  ASSERT_EQ(::truncate((tmp / "big").c_str(), 10), 0);
  Status s = zw->Close();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("shorter"), std::string::npos) << s.error().message();
  auto old = ReadFile(tmp / "old.zip");
  EXPECT_EQ(old.ok() ? *old : "", "previous");
}

// Each 1 MiB file is 4 blocks, so 200 blocks are queued while 2 threads may run only 6 ahead.
// Nobody reads them, so the workers are left waiting with work in the queue; the destructor has to
// wake and join them, or the test hangs.
TEST(ZipDeflatePipeline, DiscardedWriterStopsItsThreads) {
  TempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(tmp / "f", noise(1 << 20, 3), 0600).ok());
  {
    auto zw = ZipWriter::Create(tmp / "never.zip", {.threads = 2});
    ASSERT_TRUE(zw.ok());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(zw->AddFile("f" + std::to_string(i), tmp / "f").ok());
  }  // no Close: nothing is written and the workers end
  EXPECT_FALSE(PathExists(tmp / "never.zip"));
}

}  // namespace
}  // namespace tavrel
