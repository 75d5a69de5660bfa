/*
 * Checks the version functions against tables of texts with their expected results. One test
 * covers which texts are valid, their canonical form and the parts taken from them; the other
 * covers the ordering.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace tavrel::semver {
namespace {

TEST(Semver, ValidityAndCanonicalForm) {
  const struct {
    const char* in;
    const char* canonical;  // "" when invalid
    bool isCanonical;
  } cases[] = {
      {"v1.2.3", "v1.2.3", true},
      {"v1.2.3-rc.1", "v1.2.3-rc.1", true},
      {"v1.2.3-0.a-b.c", "v1.2.3-0.a-b.c", true},
      {"v1.2.3+meta", "v1.2.3", false},
      {"v1.2.3-pre+meta.01", "v1.2.3-pre", false},
      {"v1.2", "v1.2.0", false},
      {"v1", "v1.0.0", false},
      {"v0.0.0", "v0.0.0", true},
      {"1.2.3", "", false},
      {"v01.2.3", "", false},
      {"v1.02.3", "", false},
      {"v1.2.03", "", false},
      {"v1.2-rc", "", false},
      {"v1.2.3-", "", false},
      {"v1.2.3-01", "", false},
      {"v1.2.3-a..b", "", false},
      {"v1.2.3+", "", false},
      {"v1.2.3+a+b", "", false},
      {"v1.2.3.4", "", false},
      {"v1.2.3 ", "", false},
      {"v", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // An empty `canonical` marks an invalid text, so one column drives the checks of both IsValid
    // and Canonical.
    EXPECT_EQ(IsValid(c.in), c.canonical[0] != '\0') << c.in;
    EXPECT_EQ(Canonical(c.in), c.canonical) << c.in;
    EXPECT_EQ(IsCanonical(c.in), c.isCanonical) << c.in;
  }
  EXPECT_EQ(Major("v1.2.3"), "v1");
  EXPECT_EQ(MajorMinor("v1.2.3-x"), "v1.2");
  EXPECT_EQ(Prerelease("v1.2.3-rc.1+b"), "-rc.1");
  EXPECT_EQ(Build("v1.2.3-rc.1+b"), "+b");
  EXPECT_EQ(Major("1.2.3"), "");
  EXPECT_EQ(WithV("1.2.3"), "v1.2.3");
  EXPECT_EQ(WithV("v1.2.3"), "v1.2.3");
  EXPECT_EQ(WithV("latest"), "latest");
}

TEST(Semver, ComparePrecedence) {
  // Each is below the next (SemVer 2.0.0's own example list, and more).
  const char* order[] = {
      "bad",           "v0.9.9",       "v1.0.0-alpha",  "v1.0.0-alpha.1", "v1.0.0-alpha.beta",
      "v1.0.0-beta",   "v1.0.0-beta.2", "v1.0.0-beta.11", "v1.0.0-rc.1",   "v1.0.0",
      "v1.2.9",        "v1.10.0",      "v2.5.1",        "v6.2.1",         "v10.0.0",
  };
  const size_t n = sizeof(order) / sizeof(order[0]);
  // Every pair is compared in both directions and each entry with itself, so the expected sign
  // follows from the positions alone. "bad" comes first because an invalid version ranks below the
  // valid ones.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(order[i], order[j]), want) << order[i] << " vs " << order[j];
    }
  }
  EXPECT_EQ(Compare("v1.2", "v1.2.0"), 0);
  EXPECT_EQ(Compare("v1.2.3+a", "v1.2.3+b"), 0);
  EXPECT_EQ(Compare("x", "y"), 0);
  // Twenty nines are more than 64 bits can hold; numbers of that size still have to compare
  // exactly, down to the last digit.
  EXPECT_EQ(Compare("v99999999999999999999.0.0", "v99999999999999999998.0.0"), 1);
}

}  // namespace
}  // namespace tavrel::semver
