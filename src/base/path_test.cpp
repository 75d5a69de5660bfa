/*
 * Checks the path functions against tables of inputs and expected strings. The tests create no
 * files or folders, so the expected results follow from the text of the paths alone. Each loop
 * streams its row into the assertion, which lets a failing row be found from the test output.
 * Functions that can refuse an input are compared as optionals, with nullopt for the refusal.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace tavrel::path {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(Path, CleanMatchesGo) {
  // In the longest row, abc/def/../../../ghi/jkl/../../../mno, the first three ".." cancel def and
  // abc and leave one over; the next three cancel jkl and ghi and leave another, so ../../mno
  // remains. A rooted path has nothing above it, so /abc/def/../../.. ends at "/".
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a/..", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "Clean(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(Clean(c.in)), c.want) << c.in;
  }
}

TEST(Path, BaseDirExt) {
  // A trailing slash changes Dir but not Base: a/b/ gives a/b and b. Ext looks at the last element
  // alone, so a.b/c has none, while .hidden is all extension.
  const struct {
    const char *in, *base, *dir, *ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"a/b", "b", "a", ""},
      {"a/b/", "b", "a/b", ""},
      {"/a", "a", "/", ""},
      {"a//b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"a.b/c", "c", "a.b", ""},
      {".hidden", ".hidden", ".", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
}

TEST(Path, JoinAndRel) {
  // Empty elements add no slash, and joining nothing but empty ones gives "" where Clean would
  // give ".".
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a/", "/b/"), "a/b");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a", "../.."), "..");
  EXPECT_EQ(Join("/a", "b", "../c"), "/a/c");

  // There is no answer when just one path is rooted, or when base climbs out of the start: going
  // from ../a to b would need the name of the starting folder.
  const struct {
    const char *base, *targ;
    std::optional<std::string> want;
  } rel[] = {
      {"a/b", "a/b", "."},
      {"a/b", "a/b/c", "c"},
      {"a/b", "a", ".."},
      {"a/b/c", "a/x", "../../x"},
      {".", "a/b", "a/b"},
      {"/a/b", "/c", "../../c"},
      {"/", "/a", "a"},
      {"/a", "b", std::nullopt},
      {"a", "/b", std::nullopt},
      {"../a", "b", std::nullopt},
  };
  for (const auto& c : rel) {
    EXPECT_EQ(Rel(c.base, c.targ), c.want) << c.base << " -> " << c.targ;
  }
}

TEST(Path, SafeJoinKeepsInsideTheRoot) {
  EXPECT_EQ(SafeJoin("/root", "a/b"), "/root/a/b");
  EXPECT_EQ(SafeJoin("/root", "a/../b"), "/root/b");
  EXPECT_EQ(SafeJoin("/root", "."), "/root");
  EXPECT_EQ(SafeJoin("/root/", ""), "/root");
  for (const char* bad : {"..", "../x", "a/../../x", "/etc/passwd", "./../x"}) {
    EXPECT_EQ(SafeJoin("/root", bad), std::nullopt) << bad;
    if (bad[0] != '/') {
      EXPECT_TRUE(EscapesUp(bad)) << bad;
    }
  }
  // A ".." that stays within the path is no escape, nor is a name that merely begins with two
  // dots.
  EXPECT_FALSE(EscapesUp("a/.."));
  EXPECT_FALSE(EscapesUp("..a"));
}

TEST(Path, BelowIsStrictlyInside) {
  // The root is not below itself, and /cachex shares letters with /cache but no folder boundary.
  const std::optional<std::string> none;
  struct Case {
    const char* root;
    const char* target;
    std::optional<std::string> want;
  } cases[] = {
      {"/cache", "/cache/brannoc-tavrel/catalog", "brannoc-tavrel/catalog"},
      {"/cache/", "/cache//a/./b", "a/b"},
      {"/", "/tmp/x", "tmp/x"},
      {"/cache", "/cache", none},
      {"/cache", "/cachex/a", none},
      {"/cache", "/cache/../etc", none},
      {"/cache", "relative/a", none},
  };
  for (const Case& c : cases) EXPECT_EQ(Below(c.root, c.target), c.want) << c.root << " ~ " << c.target;
}

}  // namespace
}  // namespace tavrel::path
