/*
 * Checks the environment entries at two levels: whole texts set in the real process environment
 * and followed through to the run arguments, and single items and keys passed straight to the
 * functions that judge them.
 */
#include "runner/capsule_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrel::runner {
namespace {

class CapsuleEnvTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process; removing it here keeps it from the next test even
  // when an assertion failed.
  void TearDown() override { unsetenv("TAVREL_CAPSULE_ENV"); }
};

TEST_F(CapsuleEnvTest, AllowListMergeAndOrder) {
  // PATH falls to the allow-list and 1BAD to the key pattern. Parsing keeps both GST_DEBUG
  // entries; the merge leaves 5 in the place of 3, ahead of SELKIES_X.
  setenv("TAVREL_CAPSULE_ENV", "GST_DEBUG=3, SELKIES_X=a=b,PATH=x,1BAD=y,GST_DEBUG=5", 1);
  EXPECT_EQ(configuredCapsuleEnv(), (std::vector<std::string>{"GST_DEBUG=3", "SELKIES_X=a=b", "GST_DEBUG=5"}));
  EXPECT_EQ(capsuleEnvRunArgsWithDefaults(managedCapsuleEnvDefaults()),
            (std::vector<std::string>{"--env", "SELKIES_VIDEO_ENCODER=vp8enc", "--env",
                                      "SELKIES_FALLBACK_VIDEO_ENCODER=vp8enc", "--env", "GST_DEBUG=5",
                                      "--env", "SELKIES_X=a=b"}));

  setenv("TAVREL_CAPSULE_ENV", "SELKIES_VIDEO_ENCODER=x264enc\n\n", 1);
  EXPECT_EQ(capsuleEnvRunArgsWithDefaults(managedCapsuleEnvDefaults()),
            (std::vector<std::string>{"--env", "SELKIES_VIDEO_ENCODER=x264enc", "--env",
                                      "SELKIES_FALLBACK_VIDEO_ENCODER=vp8enc"}));

  unsetenv("TAVREL_CAPSULE_ENV");
  EXPECT_TRUE(capsuleEnvRunArgsWithDefaults({}).empty());
  EXPECT_TRUE(configuredCapsuleEnv().empty());
}

TEST_F(CapsuleEnvTest, ItemsAndKeys) {
  // The NUL case gives its length, 13, because a string built from the bare literal would end at
  // the NUL and be accepted.
  struct Case {
    std::string item;
    std::optional<std::string> want;
  } cases[] = {
      {"GST_DEBUG=3", "GST_DEBUG=3"},
      {"  GST_DEBUG_FILE = /tmp/x ", "GST_DEBUG_FILE= /tmp/x"},
      {"SELKIES_=", "SELKIES_="},
      {"GST_DEBUG", std::nullopt},
      {"=x", std::nullopt},
      {"GST_DEBUGX=1", std::nullopt},
      {"LD_PRELOAD=/x.so", std::nullopt},
      {"SELKIES-X=1", std::nullopt},
      {std::string("SELKIES_A=x\0y", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalizeCapsuleEnvItem(c.item);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.item;
    // Entries are compared only when both exist; a mismatch in presence has been reported above.
    if (got && c.want) {
      EXPECT_EQ(got->entry, *c.want) << c.item;
    }
  }
  EXPECT_TRUE(isValidEnvKey("_x1"));
  EXPECT_TRUE(isValidEnvKey("\u00e9t\u00e9_\u0663"));  // letters of any script, Arabic-Indic digit
  EXPECT_FALSE(isValidEnvKey("1x"));
  EXPECT_FALSE(isValidEnvKey("a-b"));
  EXPECT_FALSE(isValidEnvKey(""));
}

}  // namespace
}  // namespace tavrel::runner
