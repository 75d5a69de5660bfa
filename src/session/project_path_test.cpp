/*
 * Checks path normalization and the name tests with fixed texts; no files are needed.
 */
#include "session/project_path.h"

#include <gtest/gtest.h>

namespace tavrel::session {
namespace {

// A row with an empty err must succeed with want; otherwise the full error text must match. The
// errors quote the input untouched, which is why the row of three spaces ends in three spaces and
// "..\\x" keeps its backslash.
TEST(NormalizeProjectPathTest, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"docs\\sub\\a.txt", "docs/sub/a.txt", ""},
      {"/tmp/project/docs/a.txt", "docs/a.txt", ""},
      {"  a/../b ", "b", ""},
      {"./a//b/", "a/b", ""},
      {"a/../../b", "", "project path escapes workspace: a/../../b"},
      {"/tmp/project/", "", "project path escapes workspace: /tmp/project/"},
      {"/tmp/project", "", "project path escapes workspace: /tmp/project"},
      {"/etc/passwd", "", "project path escapes workspace: /etc/passwd"},
      {"..", "", "project path escapes workspace: .."},
      {"a/..", "", "project path escapes workspace: a/.."},
      {"..\\x", "", "project path escapes workspace: ..\\x"},
      {"", "", "invalid project path: "},
      {"   ", "", "invalid project path:    "},
      {"file?x", "", "invalid project path: file?x"},
      {"a#b", "", "invalid project path: a#b"},
      {"http://x/y", "", "invalid project path: http://x/y"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeProjectPath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // The value is printed only when the call wrongly succeeded, which is the one case where
      // reading it is allowed.
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(NormalizeProjectPathTest, DirRoot) {
  // Blank texts and "." are errors for NormalizeProjectPath but mean the project root here.
  for (const char* in : {"", " ", ".", " . "}) {
    auto got = normalizeProjectDir(in);
    ASSERT_TRUE(got.ok()) << in;
    EXPECT_EQ(*got, "") << in;
  }
  EXPECT_EQ(*normalizeProjectDir("assets/"), "assets");
  // The root exception doesn't loosen the rest: climbing out still fails.
  EXPECT_FALSE(normalizeProjectDir("../up").ok());
}

TEST(ProjectPathTest, LockFilesAndRuntimeFolders) {
  EXPECT_TRUE(IsEditorLockFile(".~lock.report.odt#"));
  EXPECT_FALSE(IsEditorLockFile(".~lock.report.odt"));
  EXPECT_FALSE(IsEditorLockFile("~lock.report.odt#"));

  EXPECT_TRUE(IsRuntimeOnlyProjectPath("addons/bridge_managed_probe"));
  EXPECT_TRUE(IsRuntimeOnlyProjectPath("addons/bridge_managed_probe/plugin.cfg"));
  EXPECT_TRUE(IsRuntimeOnlyProjectPath("addons\\bridge_managed_probe\\plugin.cfg"));
  EXPECT_TRUE(IsRuntimeOnlyProjectPath("./addons/live_editor_authority_bridge/x/y.gd"));
  // The near misses are a longer folder name with the same beginning, a different letter case, and
  // the parent folder alone.
  EXPECT_FALSE(IsRuntimeOnlyProjectPath("addons/bridge_managed_probe_extra/a"));
  EXPECT_FALSE(IsRuntimeOnlyProjectPath("Addons/bridge_managed_probe"));
  EXPECT_FALSE(IsRuntimeOnlyProjectPath("addons"));
}

}  // namespace
}  // namespace tavrel::session
