/*
 * Tests the sizing, the argument list and the two outcome texts without needing a machine: command
 * results are literals, and the certificate import gets a lambda in place of the real command. The
 * sizing cases go through real environment variables, since the code under test reads them at each
 * call. Table cases print their input on failure, so the failing row can be found.
 */
#include "runtime/machine_steps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace tavrel::runtime {
namespace {

using tavrel::testing::ScopedEnv;

TEST(MachineSizing, EnvironmentThenChoiceThenDefault) {
  struct Case {
    // nullopt stands for a variable that is not set, as opposed to the empty strings of the last
    // row; both end in the default.
    std::optional<std::string> cpus, memory, disk;
    RuntimeResourceChoice choice;
    managedMachineSizing want;
  };
  // Bounds are tried from both sides: 2048 and 8 are accepted, 2047 and 7 are not. In the row with
  // "-1" the choice supplies memory and disk, but processors have no choice and fall to 2.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {}, {2, 4096, 100}},
      {std::nullopt, std::nullopt, std::nullopt, {6144, 64}, {2, 6144, 64}},
      // Valid variables win over the choice.
      {" 4 ", "8192", "40", {6144, 64}, {4, 8192, 40}},
      {"+3", "2048", "8", {}, {3, 2048, 8}},
      // Below the bounds or not whole numbers: ignored.
      {"0", "1024", "7", {}, {2, 4096, 100}},
      {"-1", "2047", "7", {6144, 64}, {2, 6144, 64}},
      {"two", "4096MB", "1e3", {}, {2, 4096, 100}},
      {"", " ", "", {}, {2, 4096, 100}},
  };
  for (const Case& c : cases) {
    // The three guards have to live until the expectation has run, because the sizes are read from
    // the environment inside that call.
    ScopedEnv cpus(std::string(kMachineCPUsVariable), c.cpus);
    ScopedEnv memory(std::string(kMachineMemoryVariable), c.memory);
    ScopedEnv disk(std::string(kMachineDiskVariable), c.disk);
    EXPECT_EQ(resolveManagedMachineSizing(c.choice), c.want)
        << c.cpus.value_or("-") << " " << c.memory.value_or("-") << " " << c.disk.value_or("-");
  }
}

TEST(MachineSizing, InitArguments) {
  // An empty disk path must leave out --image altogether, not pass an empty value. Comparing whole
  // vectors also fixes the order of the arguments.
  EXPECT_EQ(managedMachineInitArgs("", {2, 4096, 100}),
            (std::vector<std::string>{"machine", "init", "--cpus", "2", "--memory", "4096", "--disk-size", "100",
                                      "--update-connection", "--import-native-ca", "tavrel-runtime"}));
  EXPECT_EQ(managedMachineInitArgs("/cache/disk.tar.zst", {8, 16384, 250}),
            (std::vector<std::string>{"machine", "init", "--cpus", "8", "--memory", "16384", "--disk-size", "250",
                                      "--update-connection", "--import-native-ca", "--image",
                                      "/cache/disk.tar.zst", "tavrel-runtime"}));
}

TEST(MachineProxyRefresh, Outcome) {
  EXPECT_EQ(machineProxyRefreshOutcome({"HTTPS_PROXY NO_PROXY http_proxy\n", Error()}),
            "restarted; proxy variables HTTPS_PROXY NO_PROXY http_proxy");
  EXPECT_EQ(machineProxyRefreshOutcome({" \n", Error()}), "restarted; no proxy variables");
  EXPECT_EQ(machineProxyRefreshOutcome({"", Error("run in the machine: exit status 1: sudo: no tty")}),
            "failed: run in the machine: exit status 1: sudo: no tty");
  // The error has 9003 characters, of which the last 8192 are kept: 8189 times 'e' plus the three
  // of "END". The leading "..." is not counted in that limit.
  const std::string longError(9000, 'e');
  EXPECT_EQ(machineProxyRefreshOutcome({"", Error(longError + "END")}),
            "failed: ..." + std::string(8189, 'e') + "END");
}

TEST(NativeCAImport, JudgedFromTheInspectOutput) {
  struct Case {
    std::string inspect;
    int exitCode;  // of "machine set"
    std::string want;
    // Whether the callback must have been called, checked apart from the text so that a command
    // run in spite of a "skipped" outcome is noticed.
    bool runs;
  };
  const std::vector<Case> cases = {
      {"[{\"Name\":\"tavrel-runtime\",\"State\":\"stopped\"}]", 0, "on", true},
      {" [{\"state\":\"Stopped\"}]\n", 0, "on", true},
      {"[{\"State\":\"stopped\"}]", 125, "failed: Error: cannot set", true},
      {"[{\"State\":\"running\"}]", 0, "skipped: machine state is running", false},
      {"[]", 0, "skipped: unreadable machine inspect output (<nil>)", false},
      {"[{\"State\":\"stopped\"},{\"State\":\"stopped\"}]", 0, "skipped: unreadable machine inspect output (<nil>)",
       false},
  };
  for (const Case& c : cases) {
    bool ran = false;
    std::string got = nativeCAImportOutcome(c.inspect, [&] {
      ran = true;
      // Error text is filled in for a nonzero code only; the row with 125 expects it back after
      // "failed: ".
      return CommandResult{"", c.exitCode == 0 ? "" : "Error: cannot set", c.exitCode};
    });
    EXPECT_EQ(got, c.want) << c.inspect;
    EXPECT_EQ(ran, c.runs) << c.inspect;
  }
  // Undecodable output names the decoding error.
  for (const char* bad : {"not json", "{}", "[{\"State\":3}]"}) {
    std::string got = nativeCAImportOutcome(bad, [] { return CommandResult{}; });
    EXPECT_TRUE(got.rfind("skipped: unreadable machine inspect output (", 0) == 0) << got;
    EXPECT_EQ(got.find("<nil>"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tavrel::runtime
