/*
 * Runs the record functions on real files, each test in a temporary folder of its own that is
 * removed when the test ends.
 */
#include "recordfile/recordfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fs.h"

namespace tavrel::recordfile {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavrel-record-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)RemoveAll(path); }
};

TEST(RecordFile, WriteReplacesAndLeavesOnlyTheTarget) {
  TempDir d;
  const std::string target = d.path + "/project.json";
  ASSERT_TRUE(Write(target, "{\"schemaVersion\":1}", 0600).ok());
  ASSERT_TRUE(Write(target, "{\"schemaVersion\":2}", 0600).ok());
  EXPECT_EQ(ReadFile(target).value(), "{\"schemaVersion\":2}");
  // Listing the folder shows that no temporary file stays behind.
  EXPECT_EQ(ReadDirNames(d.path).value(), std::vector<std::string>{"project.json"});
}

TEST(RecordFile, SchemaVersionNeverFails) {
  TempDir d;
  struct Case {
    const char* content;
    int64_t want;
  } cases[] = {
      {"[1]", 0},
      {R"({"schemaVersion":"1"})", 0},
      {R"({"schemaVersion":1.5})", 0},
      {R"({"schemaVersion":2})", 2},
      {R"({"SCHEMAVERSION":3,"other":true})", 3},
      {R"({"schemaVersion":-4})", -4},
      {R"({"schemaVersion":2} trailing)", 0},
      {"not json", 0},
      {"{}", 0},
  };
  for (const auto& c : cases) {
    const std::string p = d.path + "/r.json";
    ASSERT_TRUE(Write(p, c.content, 0600).ok());
    EXPECT_EQ(SchemaVersion(p), c.want) << c.content;
  }
  EXPECT_EQ(SchemaVersion(d.path + "/missing.json"), 0);
}

}  // namespace
}  // namespace tavrel::recordfile
