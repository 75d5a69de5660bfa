/*
 * Checks the host measurements and the free-space test, steering the runtime root and the kind of
 * machine through environment variables that last for one test each. The setup-needs tests vary
 * what lies at the root: nothing, an empty folder, the record, or a plain file. The disk-space
 * tests pass in their own measuring function, so they do not depend on the real volume. The last
 * two tests measure the real host and so check its figures by bounds and shape.
 */
#include "runtime/host_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/test_support.h"
#include "runtime/machine_image.h"

namespace tavrel::runtime {
namespace {

using ::testing::HasSubstr;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(FirstSetupNeeds, ThePinnedDiskAndFourGiBUntilTheFirstSetup) {
  TempDir tmp;
  const std::string root = tmp / "root";
  ScopedEnv rootVar("TAVREL_MANAGED_RUNTIME_ROOT", root);
  ScopedEnv machine("TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine");
  // Read from the built-in table, so the test follows a change of the pinned disk's size.
  const int64_t pinned = machineDiskFor(builtinMachineImages(), kMachineDiskPlatform)->Size;

  EXPECT_EQ(FirstSetupNeeds(), (SetupNeeds{pinned, 4294967296}));  // no root yet
  // An existing but empty root still counts as not set up.
  ASSERT_TRUE(MakeDirs(root, 0700).ok());
  EXPECT_EQ(FirstSetupNeeds(), (SetupNeeds{pinned, 4294967296}));

  // Only the record's presence counts, not what it holds.
  ASSERT_TRUE(WriteFileAtomic(path::Join(root, "machine-image.json"), "not json", 0600).ok());
  EXPECT_EQ(FirstSetupNeeds(), SetupNeeds{});
}

TEST(FirstSetupNeeds, TheComputerAsTheMachineDownloadsNothingForIt) {
  TempDir tmp;
  ScopedEnv rootVar("TAVREL_MANAGED_RUNTIME_ROOT", tmp / "root");
  ScopedEnv machine("TAVREL_MANAGED_RUNTIME_MACHINE", "computer");
  // The root is missing here too, which for podman-machine means full needs; the machine setting
  // alone makes the difference.
  EXPECT_EQ(FirstSetupNeeds(), SetupNeeds{});
}

TEST(FirstSetupNeeds, UnknownStateReportsNoNeeds) {
  TempDir tmp;
  const std::string root = tmp / "root";
  // A plain file cannot hold the record, so the state can't be told. That has to yield zero needs
  // and one log line, not the needs of a first setup.
  ASSERT_TRUE(WriteFileAtomic(root, "a file where the root should be", 0600).ok());
  ScopedEnv rootVar("TAVREL_MANAGED_RUNTIME_ROOT", root);
  ScopedEnv machine("TAVREL_MANAGED_RUNTIME_MACHINE", "podman-machine");
  LogCapture log;
  EXPECT_EQ(FirstSetupNeeds(), SetupNeeds{});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("runtime: whether it was set up before is unknown: "));
}

// Exactly 4294967296 free bytes are enough for 4294967296 required, and one fewer is short. Zero
// required is not short even with nothing free.
TEST(CheckDiskSpace, ShortOnlyBelowTheRequiredBytes) {
  struct Case {
    uint64_t free;
    int64_t required;
    bool isShort;
  } cases[] = {
      {4 * kGiB, int64_t{4} << 30, false},
      {4 * kGiB - 1, int64_t{4} << 30, true},
      {0, 1, true},
      {0, 0, false},
  };
  for (const Case& c : cases) {
    // The entry present beforehand has to survive, as the check adds to the map it is given.
    Diagnostics diagnostics{{"stage", "disk-space"}};
    FreeDiskSpaceSource source = [&](const std::string& p) -> Result<uint64_t> {
      EXPECT_EQ(p, "/runtime/root");
      return c.free;
    };
    DiskSpaceVerdict v = checkDiskSpace(source, "/runtime/root", c.required, "set up the runtime its apps run in",
                                        diagnostics);
    EXPECT_EQ(v.Short, c.isShort) << c.free << " of " << c.required;
    EXPECT_EQ(v.UserMessage.empty(), !c.isShort);
    EXPECT_EQ(v.Message.empty(), !c.isShort);
    EXPECT_EQ(diagnostics, (Diagnostics{{"stage", "disk-space"},
                                        {"diskFreeBytes", std::to_string(c.free)},
                                        {"diskRequiredBytes", std::to_string(c.required)}}));
  }
}

TEST(CheckDiskSpace, ShortageMessagesNameSizesAndPurpose) {
  Diagnostics diagnostics;
  // 3 * 2^30 / 2 is 1610612736 bytes, which the user's text shows as 1.5 GB: its GB is 2^30 bytes.
  const uint64_t free = 3 * kGiB / 2;
  DiskSpaceVerdict v = checkDiskSpace([&](const std::string&) -> Result<uint64_t> { return free; }, "/rt",
                                      int64_t{4} << 30, "set up the runtime its apps run in", diagnostics);
  ASSERT_TRUE(v.Short);
  EXPECT_EQ(v.UserMessage,
            "Tavrel needs 4.0 GB of free disk space to set up the runtime its apps run in, and this computer "
            "has 1.5 GB free. Free up some space, then try again.");
  EXPECT_EQ(v.Message,
            "volume holding /rt has 1610612736 bytes free, below the 4294967296 bytes required to set up the "
            "runtime its apps run in");
}

TEST(CheckDiskSpace, UnmeasurableVolumeNeverBlocks) {
  Diagnostics diagnostics;
  DiskSpaceVerdict v = checkDiskSpace(
      [](const std::string&) -> Result<uint64_t> { return Error("statvfs failed"); }, "/rt", int64_t{4} << 30,
      "download Krita", diagnostics);
  EXPECT_FALSE(v.Short);
  EXPECT_EQ(v.UserMessage, "");
  // A failed measurement leaves diskSpaceCheck as the sole entry, without either byte count.
  EXPECT_EQ(diagnostics, (Diagnostics{{"diskSpaceCheck", "measure free space at /rt: statvfs failed"}}));
}

TEST(FreeDiskNear, MeasuresTheNearestExistingFolder) {
  TempDir tmp;
  Result<uint64_t> here = hostFreeDiskSpace(tmp.path());
  ASSERT_TRUE(here.ok()) << here.error().message();
  Result<uint64_t> below = freeDiskNear(tmp / "not/made/yet");
  ASSERT_TRUE(below.ok()) << below.error().message();
  // Other writers may change the volume's free space between the calls.
  const uint64_t slack = 256u << 20;
  // The slack is added on both sides rather than subtracted, because an unsigned difference could
  // wrap below zero.
  EXPECT_LE(*below, *here + slack);
  EXPECT_GE(*below + slack, *here);
  EXPECT_GT(*below, 0u);
}

TEST(ReadHostFacts, MemoryVersionAndRuntimeVolume) {
  TempDir tmp;
  // The root is not created, so a positive free space has to come from an existing parent.
  ScopedEnv rootVar("TAVREL_MANAGED_RUNTIME_ROOT", tmp / "root");
  LogCapture log;
  HostFacts facts = ReadHostFacts();
  EXPECT_GT(facts.MemoryBytes, 0u);
  EXPECT_THAT(facts.OSVersion, ::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_GT(facts.FreeDiskBytes, 0u);
  EXPECT_FALSE(facts.TranslationApplies);
  EXPECT_FALSE(facts.TranslationInstalled);
  EXPECT_TRUE(log.Lines().empty()) << log.Text();
  EXPECT_GT(FreeRuntimeDiskBytes(), 0u);
}

}  // namespace
}  // namespace tavrel::runtime
