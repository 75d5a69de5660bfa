#include "runtime/host_prerequisites.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "base/text.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// The half second matters: Enable writes this time to the marker, and the remedy tests expect
// readWSLEnableRequest to give back exactly kNow, so a dropped fraction would show.
const Time kNow = Time::FromUnix(1767225600, 500000000);  // 2026-01-01T00:00:00.5Z
// With kNow this puts the boot at 2025-12-31T23:00:00.5Z, so a marker written by Enable at kNow
// lies an hour after the boot and counts as a restart still owed.
constexpr uint64_t kUpMs = 3600 * 1000;                     // booted an hour ago

// The system's answers, as a test sets them.
class FakeWindowsHost : public platform::WindowsHost {
 public:
  // The fields are read at the moment of the question, so a test may change them between two
  // checks. The Result fields can hold an Error instead of a value, which plays a question the
  // system could not answer. The defaults describe a supported computer: build 22631 is above the
  // minimum of 19041.
  uint32_t build = 22631;
  Result<bool> arm64 = false;
  Result<bool> vmcompute = true;
  Error runOnceError;
  std::map<std::string, std::string> runOnce;  // value name -> command

  uint32_t BuildNumber() override { return build; }
  Result<bool> NativeProcessorIsARM64() override { return arm64; }
  uint64_t MillisecondsSinceBoot() override { return kUpMs; }
  Result<bool> ServicePresent(std::string_view name) override {
    // Asking for another service fails the test, because the one scripted answer would be wrong
    // for it.
    EXPECT_EQ(name, "vmcompute");
    return vmcompute;
  }
  Result<std::string> ExecutablePath() override {
    // The folders have spaces in their names, so the registered command shows whether the path was
    // put in quotes.
    return std::string("C:\\Program Files\\Brannoc Tavrel\\Tavrel.exe");
  }
  Result<std::unique_ptr<platform::RunOnceKey>> OpenRunOnce() override {
    return std::unique_ptr<platform::RunOnceKey>(std::make_unique<Key>(*this));
  }

 private:
  // The key writes through its reference into the host's map, so the values are still there after
  // the check has dropped the key. The host must outlive the key.
  struct Key : platform::RunOnceKey {
    explicit Key(FakeWindowsHost& h) : host(h) {}
    Status SetProgram(std::string_view name, const std::string& program) override {
      // The failure comes when the value is set and not when the key is opened, so
      // UpdateOwingARestart covers the later of the two steps.
      if (host.runOnceError) return host.runOnceError;
      host.runOnce[std::string(name)] = platform::RunOnceCommand(program);
      return OK();
    }
    FakeWindowsHost& host;
  };
};

std::vector<std::string> zeroSeparated(const std::string& data) {
  // The separator needs its explicit length of 1: a string_view made from the bare literal would
  // stop at the zero and be empty.
  std::vector<std::string> out = Split(data, std::string_view("\0", 1));
  // A zero ends each entry, so "a\0b\0" splits into "a", "b" and an empty rest, which is dropped.
  // Just one is dropped, so an empty last argument survives: "a\0\0" gives "a" and "".
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string utf16(std::string_view text) { return "\xFF\xFE" + UTF8ToUTF16LE(text); }

// A Windows folder holding the stand-ins of wsl.exe, powershell.exe and
// shutdown.exe, answering from a folder of scripted replies, and a
// healthy computer: virtualization on, WSL ready and 2.5.10.
class HostCheck : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: the folders must exist
  // as strings before the environment variables that carry them, and host_ and now_ before check_.
  // The clock lambda reads now_ when it is called, so it follows later changes. PSModulePath is
  // set so that a test can tell whether the check takes it away from its programs.
  HostCheck()
      : windows_(tmp_ / "Windows"),
        answers_(tmp_ / "answers"),
        systemRoot_("SystemRoot", windows_),
        windir_("WINDIR", std::nullopt),
        answerDir_("TAVREL_WINDOWS_STANDIN_DIR", answers_),
        modules_("PSModulePath", "C:\\modules"),
        host_(std::make_shared<FakeWindowsHost>()),
        check_(managedRuntimeHomeAt(tmp_ / "root"), host_, [this] { return now_; }) {
    std::filesystem::create_directories(answers_);
    for (const char* program : {"System32/wsl.exe", "System32/shutdown.exe",
                                "System32/WindowsPowerShell/v1.0/powershell.exe"}) {
      const std::string target = path::Join(windows_, program);
      std::filesystem::create_directories(path::Dir(target));
      std::filesystem::copy_file(TAVREL_WINDOWS_STANDIN, target);
      ::chmod(target.c_str(), 0755);
    }
    // The stand-ins exit with 8-bit codes; Windows gives 3010 whole.
    check_.runCommand = [](const Context& ctx, const std::vector<std::string>& extra,
                           const std::string& program, const std::vector<std::string>& args) {
      CommandResult r = runHiddenWindowsCommand(ctx, extra, program, args);
      if (r.ExitCode == kExitRestartOwed % 256) r.ExitCode = kExitRestartOwed;
      return r;
    };
    // The healthy replies are numbered 1. A test that writes its own reply 1 replaces them, and a
    // later call without a reply of its own repeats the earlier one: several tests check twice or
    // more with reply 1 alone.
    answer("powershell-probe", 1, 0, "hypervisor=True\r\nfirmware=True\r\nvmp=1\r\n");
    answer("wsl-status", 1, 0, utf16("Default Version: 2\r\n"));
    answer("wsl-version", 1, 0, utf16("WSL version: 2.5.10.0\r\nKernel version: 6.6.87.2-1\r\n"));
  }

  // The reply to the n-th call of `key`.
  void answer(const std::string& key, int n, int exitCode, const std::string& out,
              const std::string& err = "") {
    // n counts the calls of this key alone, from 1, while args() and env() take the number of the
    // call among the calls of all programs. A failed assertion ends just this helper, not the test
    // that called it.
    const std::string base = answers_ + "/" + key + "." + std::to_string(n);
    ASSERT_TRUE(WriteFileAtomic(base + ".exit", std::to_string(exitCode), 0600));
    ASSERT_TRUE(WriteFileAtomic(base + ".out", out, 0600));
    ASSERT_TRUE(WriteFileAtomic(base + ".err", err, 0600));
  }
  // Makes the n-th call of the key wait before it answers, which lets a test run into a time
  // limit.
  void sleepFirst(const std::string& key, int n, int seconds) {
    ASSERT_TRUE(WriteFileAtomic(answers_ + "/" + key + "." + std::to_string(n) + ".sleep",
                                std::to_string(seconds), 0600));
  }
  // The keys of the calls so far, in order.
  std::vector<std::string> calls() const {
    Result<std::string> log = ReadFile(answers_ + "/calls");
    // The log appears with the first call, so a missing file means that no program ran.
    if (!log) return {};
    std::vector<std::string> keys = Split(*log, "\n");
    // The log ends in a newline, so Split leaves an empty string after the last key: "a\nb\n"
    // gives "a", "b" and "". Without this line calls().back() would be empty and the comparisons
    // would see one call too many.
    keys.pop_back();
    return keys;
  }
  std::vector<std::string> args(int seq) const {
    // seq is the place in calls(), counted from 1. A call that never happened gives an empty list,
    // so the matcher on it fails instead of the read.
    return zeroSeparated(ReadFile(answers_ + "/call-" + std::to_string(seq) + ".args").value_or(""));
  }
  std::vector<std::string> env(int seq) const {
    return zeroSeparated(ReadFile(answers_ + "/call-" + std::to_string(seq) + ".env").value_or(""));
  }
  std::string wslPath() const { return path::Join(windows_, "System32/wsl.exe"); }
  std::string powerShellPath() const {
    return path::Join(windows_, "System32/WindowsPowerShell/v1.0/powershell.exe");
  }
  // Goes through the real writer, so the marker has the form and place that Check expects. Tests
  // pass times shortly before or after bootTime(), since that order decides whether a restart is
  // still owed.
  void markEnableRequested(Time t) { ASSERT_TRUE(recordWSLEnableRequest(t, check_.home)); }
  Time bootTime() const { return windowsBootTime(now_, kUpMs); }

  // The order of these members is part of the setup. tmp_ comes first and is therefore destroyed
  // last, after the things that point into its folder. check_ comes last because it takes host_
  // and reads now_.
  TempDir tmp_;
  std::string windows_, answers_;
  ScopedEnv systemRoot_, windir_, answerDir_, modules_;
  std::shared_ptr<FakeWindowsHost> host_;
  Time now_ = kNow;
  windowsHostPrerequisites check_;
};

// ---- Readings and decisions ----

TEST(HostPrerequisiteRules, UnsupportedWindows) {
  // 19040 and 19041 are the two sides of the limit: the minimum build itself is accepted.
  EXPECT_EQ(unsupportedWindowsHost(19040, false),
            (hostPrerequisiteStatus{"windows-update", "Windows build 19040 is older than build 19041"}));
  EXPECT_EQ(unsupportedWindowsHost(19041, false), std::nullopt);
  EXPECT_EQ(unsupportedWindowsHost(0, false), std::nullopt);  // not read: passes
  EXPECT_EQ(unsupportedWindowsHost(22631, true)->Requirement, "windows-on-arm");
  // Build 1 is too old as well, so this fixes the order: the processor is judged before the build.
  EXPECT_EQ(unsupportedWindowsHost(1, true)->Requirement, "windows-on-arm");
}

TEST(HostPrerequisiteRules, WSLVersion) {
  struct Case {
    int exitCode;
    std::string out;
    bool outdated;
    std::string found;
  };
  for (const Case& c : std::vector<Case>{
           {0, "WSL version: 2.5.10.0\nKernel version: 6.6.87.2", false, "2.5.10"},
           {0, "WSL-Version: 2.5.1.0", false, "2.5.1"},
           {0, "WSL-Version: 2.4.13.0", true, "2.4.13"},
           {0, "Windows Subsystem for Linux, no numbers", false, ""},
           {1, "Invalid command line option: --version", true, ""},
           {1, "WSL version: 2.6.0.0", true, "2.6.0"},
       }) {
    std::string found;
    EXPECT_EQ(wslVersionOutdated(c.exitCode, c.out, &found), c.outdated) << c.out;
    EXPECT_EQ(found, c.found) << c.out;
  }
  EXPECT_EQ(wslOutdatedDetail("2.4.13"), "Podman needs WSL 2.5.1 or later; this PC has 2.4.13");
  EXPECT_EQ(wslOutdatedDetail(""), "Podman needs WSL 2.5.1 or later; this PC has a WSL without --version");
}

TEST(HostPrerequisiteRules, WSLStatusMarkers) {
  // A WSL without an installed distribution counts as ready.
  EXPECT_TRUE(wslStatusReady(0, "Default Distribution: none\nDefault Version: 2"));
  EXPECT_FALSE(wslStatusReady(1, "Default Version: 2"));
  // Exit code 0 alone is not enough: each of these sentences makes the status not ready.
  for (std::string_view marker :
       {"The WSL 2 kernel file is not found.", "The Windows Subsystem for Linux is not installed.",
        "Please enable the Virtual Machine Platform Windows feature and ensure virtualization",
        "Enable \"Virtual Machine Platform\" by running: wsl.exe --install --no-distribution",
        "WSL2 is unable to start since virtualization is not enabled on this machine."}) {
    EXPECT_FALSE(wslStatusReady(0, marker)) << marker;
  }
}

TEST(HostPrerequisiteRules, OutputDecoding) {
  EXPECT_EQ(decodeWSLOutput(utf16("Default Version: 2\r\n")), "Default Version: 2\r\n");
  EXPECT_EQ(decodeWSLOutput(UTF8ToUTF16LE("v\xC3\xA9")), "v\xC3\xA9");  // no mark
  // Ten bytes is an even length, so here it is the missing zero byte that keeps plain text from
  // being read as UTF-16.
  EXPECT_EQ(decodeWSLOutput("plain text"), "plain text");
  // The length is given because a string built from the bare literal would end before the zero.
  // The zero byte is there, but three bytes cannot be UTF-16, so the text stays untouched.
  EXPECT_EQ(decodeWSLOutput(std::string("ab\0", 3)), std::string("ab\0", 3));  // odd length
  EXPECT_EQ(decodeWSLOutput(""), "");

  // The blank lines after "second" hold a space, a tab or nothing. They are skipped, and the
  // spaces and carriage return behind the word are trimmed.
  EXPECT_EQ(lastOutputLine("first\r\nsecond  \r\n \n\t\n"), "second");
  EXPECT_EQ(lastOutputLine(" \n "), "");
}

TEST(HostPrerequisiteRules, ProbeReadings) {
  // Both readings must say false, in upper or lower case. A running hypervisor, an empty value or
  // a missing line leaves virtualization counted as on, so an incomplete probe does not block the
  // computer.
  EXPECT_TRUE(virtualizationDisabledFromProbe("hypervisor=False\r\nfirmware=FALSE\r\nvmp=1"));
  EXPECT_FALSE(virtualizationDisabledFromProbe("hypervisor=True\nfirmware=False"));
  EXPECT_FALSE(virtualizationDisabledFromProbe("hypervisor=\nfirmware=False"));  // empty never counts
  EXPECT_FALSE(virtualizationDisabledFromProbe("firmware=False"));
  // The last line of each kind counts.
  EXPECT_TRUE(virtualizationDisabledFromProbe("hypervisor=True\nhypervisor=false\nfirmware=false"));

  EXPECT_TRUE(virtualMachinePlatformOffFromProbe("vmp=2"));
  EXPECT_TRUE(virtualMachinePlatformOffFromProbe("x\n  vmp=3 \r\n"));
  // The value is compared whole after the "=": "23" and " 2x" contain a 2 but do not count as off.
  EXPECT_FALSE(virtualMachinePlatformOffFromProbe("vmp=1\nvmp=23\nvmp= 2x"));
}

TEST(HostPrerequisiteRules, DecisionOrder) {
  // The marker times lie ten minutes on either side of the boot. A marker from after the boot
  // means that the restart has not happened yet; one from before it means that it has.
  const Time boot = Time::FromUnix(1767222000, 0);
  const Time after = boot.Add(10min), before = boot.Add(-10min);
  auto decide = [&](bool virt, bool ready, bool outdated, Time marker) {
    // The values fill hostFindings by position. The three flags are all bool, so reordering the
    // struct's fields would compile and silently swap their meaning here.
    return decideHostPrerequisite({virt, ready, outdated, marker, boot, "p1; p2"});
  };
  // Virtualization comes first although the marker also speaks for a restart, and it brings its
  // own detail in place of the collected problems.
  EXPECT_EQ(decide(true, true, false, after),
            (hostPrerequisiteStatus{"virtualization-disabled",
                                    "firmware virtualization is off and no hypervisor is running"}));
  // A WSL that is ready and recent needs nothing: the marker is ignored and the problems are
  // dropped, so the status equals the empty one.
  EXPECT_EQ(decide(false, true, false, after), hostPrerequisiteStatus{});
  EXPECT_EQ(decide(false, false, false, after), (hostPrerequisiteStatus{"restart-pending", "p1; p2"}));
  EXPECT_EQ(decide(false, true, true, after).Requirement, "restart-pending");
  EXPECT_EQ(decide(false, true, true, before), (hostPrerequisiteStatus{"wsl-outdated", "p1; p2"}));
  EXPECT_EQ(decide(false, false, false, before).Requirement, "wsl-disabled");
  // The zero time of a missing marker lies before the boot, so no separate case is needed for it.
  EXPECT_EQ(decide(false, false, false, Time()).Requirement, "wsl-disabled");
}

TEST(HostPrerequisiteRules, WhatPodmanWithoutRootNeeds) {
  struct Case {
    rootlessFindings f;
    std::string want;
  };
  // Fields in order: rootless, network program, program found, tun open, ranges, mappers found.
  // The program is judged first, then the tun device, then the mappers, and the mappers matter
  // only when the user has ranges. The sixth case lacks both the program and the tun device and
  // names the program.
  const Case cases[] = {
      {{false, "slirp4netns", false, false, true, false}, ""},  // root needs none of it
      {{true, "slirp4netns", true, true, false, false}, ""},   // no ranges: a single mapping, no mappers
      {{true, "slirp4netns", true, true, true, true}, ""},
      {{true, "slirp4netns", false, true, false, false}, "slirp4netns-missing"},
      {{true, "pasta", false, true, true, true}, "pasta-missing"},
      {{true, "slirp4netns", false, false, true, false}, "slirp4netns-missing"},  // the program first
      {{true, "slirp4netns", true, false, false, false}, "tun-unavailable"},
      {{true, "pasta", true, true, true, false}, "uidmap-missing"},
  };
  for (const Case& c : cases) {
    hostPrerequisiteStatus got = decideRootlessPrerequisite(c.f);
    EXPECT_EQ(got.Requirement, c.want) << c.f.NetworkCommand << " found=" << c.f.NetworkCommandFound
                                       << " ranges=" << c.f.SubordinateIds;
    if (!c.want.empty()) {
      EXPECT_FALSE(got.Detail.empty());
      // The message for each of these requirements has to give the user a command to run,
      // recognised here by "sudo ".
      EXPECT_THAT(RequirementUserMessage(c.want), HasSubstr("sudo "));
    }
  }

  struct InfoCase {
    std::string info, command;
    bool found;
  };
  // Without rootlessNetworkCmd the slirp4netns entry decides, and an empty path means not found.
  // When pasta is named but has no entry, a present slirp4netns does not make up for it. Text that
  // is not JSON ends in the fallback name, not found.
  const InfoCase infos[] = {
      {R"({"host":{"slirp4netns":{"executable":"/usr/bin/slirp4netns"}}})", "slirp4netns", true},
      {R"({"host":{"slirp4netns":{"executable":""}}})", "slirp4netns", false},
      {R"({"host":{"rootlessNetworkCmd":"pasta","pasta":{"executable":"/usr/bin/pasta"},)"
       R"("slirp4netns":{"executable":""}}})", "pasta", true},
      {R"({"host":{"rootlessNetworkCmd":"pasta","slirp4netns":{"executable":"/usr/bin/slirp4netns"}}})",
       "pasta", false},
      {"not json", "slirp4netns", false},
  };
  for (const InfoCase& c : infos) {
    rootlessFindings f;
    rootlessNetworkFromInfo(c.info, f);
    EXPECT_EQ(f.NetworkCommand, c.command) << c.info;
    EXPECT_EQ(f.NetworkCommandFound, c.found) << c.info;
  }

  // One line of each sort: a name, a comment, a bare uid and a range of length 0. User "someone"
  // has no line but matches through uid 1001, while "zero" has a line that gives no ids.
  const std::string subuid = "root:100000:65536\n# note\n1001:200000:65536\nzero:300000:0\n";
  EXPECT_TRUE(hasSubordinateRange(subuid, "root", 0));
  EXPECT_TRUE(hasSubordinateRange(subuid, "someone", 1001));  // by uid
  EXPECT_FALSE(hasSubordinateRange(subuid, "cloudsdk", 1000));
  EXPECT_FALSE(hasSubordinateRange(subuid, "zero", 1002));  // an empty range
  EXPECT_FALSE(hasSubordinateRange("", "root", 0));
}

TEST(HostPrerequisiteRules, TextsAndMachineCreationFailures) {
  EXPECT_EQ(hostRequirementFromMachineInitFailure(
                "Error: HcsCreateComputeSystem: HCS_E_HYPERV_NOT_INSTALLED (0x80370102)"),
            "virtualization-disabled");
  EXPECT_EQ(hostRequirementFromMachineInitFailure("Error: disk full"), "");
  EXPECT_THAT(requirementRemedyFailureMessage("wsl-outdated"), HasSubstr("run wsl --update"));
  EXPECT_THAT(requirementRemedyFailureMessage("wsl-disabled"),
              HasSubstr("Windows did not turn on Windows Subsystem for Linux."));
  // A requirement without a remedy gives an empty text. enableHostPrerequisite then shows its
  // general message, as EnableAnswers expects.
  EXPECT_EQ(requirementRemedyFailureMessage("restart-pending"), "");
}

// ---- The marker ----

TEST(WSLEnableMarker, RoundTripAndFaults) {
  TempDir tmp;
  ManagedRuntimeHome home = managedRuntimeHomeAt(tmp / "root");
  EXPECT_EQ(readWSLEnableRequest(home).value(), Time());  // none yet

  // 120000000 nanoseconds are written as ".12": the fraction loses its trailing zeros but not its
  // value.
  ASSERT_TRUE(recordWSLEnableRequest(Time::FromUnix(1767225600, 120000000), home));
  const std::string marker = wslEnableMarkerPath(home);
  EXPECT_EQ(marker, home.Data + "/wsl-enable-requested");
  EXPECT_EQ(ReadFile(marker).value(), "2026-01-01T00:00:00.12Z");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readWSLEnableRequest(home).value(), Time::FromUnix(1767225600, 120000000));

  // The reader trims the spaces and the newline and honours the offset: 01:00 at +01:00 is
  // midnight UTC, 1767225600.
  ASSERT_TRUE(WriteFileAtomic(marker, " 2026-01-01T01:00:00+01:00\n", 0600));
  EXPECT_EQ(readWSLEnableRequest(home).value(), Time::FromUnix(1767225600, 0));

  // A broken marker is an error and not the zero time, and the message quotes the text after
  // trimming, without the newline.
  ASSERT_TRUE(WriteFileAtomic(marker, "yesterday\n", 0600));
  Result<Time> bad = readWSLEnableRequest(home);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("parse WSL enable request \"yesterday\": "));
}

// ---- Scripts ----

TEST(HostPrerequisiteScripts, ElevationWrapperCarriesTheInnerScript) {
  EXPECT_EQ(powerShellQuote("C:\\it's"), "'C:\\it''s'");
  // "a" becomes the bytes 61 00, and their base64 is "YQA=". No byte-order mark is put in front.
  EXPECT_EQ(powerShellEncodedCommand("a"), "YQA=");

  const std::string inner = windowsWSLElevatedInstallScript("C:\\Windows\\System32\\wsl.exe");
  const std::string wrapper = windowsElevatedScript("C:\\Power'Shell\\powershell.exe", inner);
  std::vector<std::string> lines = Split(wrapper, "\n");
  // Stops the test before the lines are indexed. Two parts also mean that the wrapper has no
  // newline at its end.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith(
                            "$process = Start-Process -FilePath 'C:\\Power''Shell\\powershell.exe' "
                            "-ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','"));
  EXPECT_THAT(lines[0], HasSubstr("' -Verb RunAs -Wait -PassThru"));
  EXPECT_EQ(lines[1], "exit $process.ExitCode");

  // 19 is the length of the text searched for, so the substring starts at the first base64
  // character. Base64 has no single quote, so the next quote ends it. Decoding must return the
  // inner script unchanged, with the quotes and newlines that would be hard to carry through two
  // command lines.
  const std::string encoded = lines[0].substr(lines[0].find("'-EncodedCommand','") + 19);
  Result<std::string> bytes = Base64Decode(encoded.substr(0, encoded.find('\'')));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(UTF16LEToUTF8(*bytes), inner);
}

TEST(HostPrerequisiteScripts, InstallAndUpdateSteps) {
  const std::string install = windowsWSLElevatedInstallScript("C:\\W\\wsl.exe");
  // 3010 means done with a restart owed, so it skips the second try just as 0 does. The code is
  // kept in $code, and the script ends with the code of the last try.
  EXPECT_EQ(install,
            "& 'C:\\W\\wsl.exe' --install --no-distribution\n"
            "$code = $LASTEXITCODE\n"
            "if ($code -ne 0 -and $code -ne 3010) {\n"
            "& 'C:\\W\\wsl.exe' --install --no-distribution --web-download\n"
            "$code = $LASTEXITCODE\n"
            "}\n"
            "exit $code\n");
  const std::string update = windowsWSLElevatedUpdateScript("C:\\W\\wsl.exe");
  // The --version call overwrites $LASTEXITCODE, so the update's result must already be in $code.
  // If the update gave 3010 and --version gives 0, the script exits with 3010. If --version fails,
  // the appended install script runs and sets $code anew.
  EXPECT_EQ(update,
            "& 'C:\\W\\wsl.exe' --update --web-download\n"
            "$code = $LASTEXITCODE\n"
            "if ($code -ne 0 -and $code -ne 3010) {\n"
            "& 'C:\\W\\wsl.exe' --update\n"
            "$code = $LASTEXITCODE\n"
            "}\n"
            "& 'C:\\W\\wsl.exe' --version | Out-Null\n"
            "if ($LASTEXITCODE -eq 0) { exit $code }\n" +
                install);
}

// ---- The check against the stand-ins ----

TEST_F(HostCheck, HealthyComputerNeedsNothing) {
  EXPECT_EQ(check_.Check(Background()), hostPrerequisiteStatus{});
  // The call order is also the numbering for args() and env() below: 1 is PowerShell, 2 and 3 are
  // wsl.exe.
  ASSERT_THAT(calls(), ElementsAre("powershell-probe", "wsl-status", "wsl-version"));
  EXPECT_THAT(args(1), ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                   std::string(kVirtualizationProbeScript)));
  EXPECT_THAT(args(2), ElementsAre("--status"));
  EXPECT_THAT(args(3), ElementsAre("--version"));
  for (int seq : {1, 2, 3}) {
    // The fixture put PSModulePath into the environment, so its absence shows that it was removed
    // for the child programs.
    for (const std::string& e : env(seq)) EXPECT_FALSE(HasPrefix(e, "PSModulePath=")) << e;
  }
  // WSL_UTF8 goes to wsl.exe and not to PowerShell. The fixture's WSL replies are UTF-16 all the
  // same, so the check must not count on the variable being obeyed.
  EXPECT_THAT(env(2), ::testing::Contains("WSL_UTF8=1"));
  EXPECT_THAT(env(1), ::testing::Not(::testing::Contains("WSL_UTF8=1")));
}

TEST_F(HostCheck, UnsupportedHostsRunNothing) {
  host_->arm64 = true;
  EXPECT_EQ(check_.Check(Background()).Requirement, "windows-on-arm");

  // A processor that could not be read is not taken for ARM64. The check goes on to the build, and
  // the failed question is added to the detail.
  host_->arm64 = Error("access denied");
  host_->build = 19040;
  EXPECT_EQ(check_.Check(Background()),
            (hostPrerequisiteStatus{"windows-update",
                                    "Windows build 19040 is older than build 19041; read the native "
                                    "processor architecture: access denied"}));
  EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(HostCheck, VirtualizationOffWinsOverEverything) {
  // The feature is off, WSL reports failure and a marker five minutes after the boot asks for a
  // restart, yet virtualization is named because it is decided first.
  answer("powershell-probe", 1, 0, "hypervisor=False\r\nfirmware=False\r\nvmp=2\r\n");
  answer("wsl-status", 1, 1, "", utf16("WSL2 is unable to start since virtualization is not enabled"));
  markEnableRequested(bootTime().Add(5min));
  EXPECT_EQ(check_.Check(Background()).Requirement, "virtualization-disabled");

  // A hypervisor that runs makes firmware "False" harmless.
  answer("powershell-probe", 2, 0, "hypervisor=True\r\nfirmware=False\r\nvmp=1\r\n");
  answer("wsl-status", 2, 0, "Default Version: 2");
  EXPECT_EQ(check_.Check(Background()), hostPrerequisiteStatus{});
}

TEST_F(HostCheck, FailedProbeNeverSaysVirtualizationIsOff) {
  // The output would mean virtualization off if it were believed, but exit code 1 makes it count
  // for nothing. What reaches the detail is the last line of the error output, trimmed.
  answer("powershell-probe", 1, 1, "hypervisor=False\nfirmware=False\n",
         "Get-CimInstance : Access denied\r\n   + CategoryInfo : PermissionDenied\r\n");
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  hostPrerequisiteStatus s = check_.Check(Background());
  EXPECT_EQ(s.Requirement, "wsl-disabled");
  EXPECT_EQ(s.Detail,
            "virtualization probe exited 1: + CategoryInfo : PermissionDenied; wsl --status exited 1: "
            "The Windows Subsystem for Linux is not installed.");
}

TEST_F(HostCheck, PlatformFeatureOffMeansWSLIsNotReady) {
  // wsl --status still gives its healthy reply here. The probe's vmp line alone makes WSL not
  // ready, and the version is then not asked.
  answer("powershell-probe", 1, 0, "hypervisor=True\nfirmware=True\nvmp=2\n");
  hostPrerequisiteStatus s = check_.Check(Background());
  EXPECT_EQ(s.Requirement, "wsl-disabled");
  EXPECT_EQ(s.Detail, "the Virtual Machine Platform feature is off");
  EXPECT_THAT(calls(), ElementsAre("powershell-probe", "wsl-status"));  // no version asked

  markEnableRequested(bootTime().Add(1min));
  EXPECT_EQ(check_.Check(Background()).Requirement, "restart-pending");
  markEnableRequested(bootTime().Add(-1min));  // the computer restarted since
  EXPECT_EQ(check_.Check(Background()).Requirement, "wsl-disabled");
}

TEST_F(HostCheck, StatusTextSaysNotInstalledDespiteExitZero) {
  // The text arrives as UTF-16, so the marker sentence is found only if the output is decoded
  // first.
  answer("wsl-status", 1, 0, utf16("The Windows Subsystem for Linux is not installed. You can "
                                   "install by running 'wsl.exe --install'.\r\n"));
  hostPrerequisiteStatus s = check_.Check(Background());
  EXPECT_EQ(s.Requirement, "wsl-disabled");
  EXPECT_EQ(s.Detail,
            "wsl --status exited 0: The Windows Subsystem for Linux is not installed. You can "
            "install by running 'wsl.exe --install'.");
}

TEST_F(HostCheck, ServiceManagerAnswers) {
  host_->vmcompute = false;
  EXPECT_EQ(check_.Check(Background()),
            (hostPrerequisiteStatus{"wsl-disabled", "the vmcompute service is missing, so the "
                                                    "Virtual Machine Platform feature is off"}));
  // A failed query counts as present.
  host_->vmcompute = Error("open service vmcompute: Access is denied.");
  EXPECT_EQ(check_.Check(Background()), hostPrerequisiteStatus{});
}

TEST_F(HostCheck, OutdatedWSL) {
  answer("wsl-version", 1, 0, utf16("WSL version: 2.4.13.0\r\n"));
  EXPECT_EQ(check_.Check(Background()),
            (hostPrerequisiteStatus{"wsl-outdated",
                                    "Podman needs WSL 2.5.1 or later; this PC has 2.4.13"}));
  // The second Check makes the second version call, hence reply 2. It has no version in it, so the
  // detail names a WSL without --version.
  answer("wsl-version", 2, 1, "", "Invalid command line option: --version");
  EXPECT_EQ(check_.Check(Background()),
            (hostPrerequisiteStatus{"wsl-outdated", "Podman needs WSL 2.5.1 or later; this PC has a "
                                                    "WSL without --version"}));
}

TEST_F(HostCheck, SilentVersionProbeIsNotOutdated) {
  // The two seconds cover the whole Check, so the quick probe and status calls pass and the
  // version call is cut off. A cut-off run must be told apart from a program that failed, since a
  // non-zero exit code of --version means outdated.
  sleepFirst("wsl-version", 1, 30);
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  ScopedCancel release(cancel);
  EXPECT_EQ(check_.Check(ctx), hostPrerequisiteStatus{});
}

TEST_F(HostCheck, UnreadableMarkerIsNoRequest) {
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  // The marker is written directly and not by recordWSLEnableRequest, so its folder has to be made
  // first.
  ASSERT_TRUE(MakeDirs(check_.home.Data, 0700));
  ASSERT_TRUE(WriteFileAtomic(wslEnableMarkerPath(check_.home), "soon", 0600));
  hostPrerequisiteStatus s = check_.Check(Background());
  // With no usable time there is no restart to wait for, so the requirement follows from the WSL
  // status alone, and the parse error is added behind it.
  EXPECT_EQ(s.Requirement, "wsl-disabled");
  EXPECT_THAT(s.Detail, HasSubstr("; parse WSL enable request \"soon\": "));
}

// ---- Remedies ----

TEST_F(HostCheck, EnableRunsNothingWithoutARemedy) {
  answer("powershell-probe", 1, 0, "hypervisor=False\nfirmware=False\n");
  enabledHostPrerequisite e = check_.Enable(Background());
  EXPECT_FALSE(e.Err);
  EXPECT_EQ(e.Status.Requirement, "virtualization-disabled");

  // Reply 2 is enough because Enable without a remedy checks once and stops: the first Enable used
  // up reply 1.
  answer("powershell-probe", 2, 0, "hypervisor=True\nfirmware=True\nvmp=3\n");
  markEnableRequested(bootTime().Add(1min));
  e = check_.Enable(Background());
  EXPECT_FALSE(e.Err);
  EXPECT_EQ(e.Status.Requirement, "restart-pending");
  EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("powershell-elevated")));
  EXPECT_TRUE(host_->runOnce.empty());  // only a remedy registers the reopen
}

TEST_F(HostCheck, TurningWSLOnOwesARestartAndReopens) {
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  // The status reply stays "not installed" for the second check as well. The marker at kNow, later
  // than the boot, is what turns that into "restart-pending".
  answer("powershell-elevated", 1, 3010, "The requested operation requires a reboot.");
  enabledHostPrerequisite e = check_.Enable(Background());
  ASSERT_FALSE(e.Err) << e.Err.message();
  EXPECT_EQ(e.Status.Requirement, "restart-pending");
  EXPECT_EQ(readWSLEnableRequest(check_.home).value(), kNow);
  EXPECT_EQ(host_->runOnce,
            (std::map<std::string, std::string>{
                {"BrannocTavrelFinishSetup", "\"C:\\Program Files\\Brannoc Tavrel\\Tavrel.exe\""}}));

  // Enable checks, runs the remedy and checks again. Neither check asks for the version, since WSL
  // is not ready in both.
  ASSERT_THAT(calls(), ElementsAre("powershell-probe", "wsl-status", "powershell-elevated",
                                   "powershell-probe", "wsl-status"));
  EXPECT_THAT(args(3), ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                                   windowsElevatedScript(powerShellPath(),
                                                         windowsWSLElevatedInstallScript(wslPath()))));
}

TEST_F(HostCheck, TurningWSLOnWithoutRestart) {
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  // The second reply describes WSL after the remedy; the second check reads it and finds nothing
  // left to do.
  answer("wsl-status", 2, 0, "Default Version: 2");
  answer("powershell-elevated", 1, 0, "");
  enabledHostPrerequisite e = check_.Enable(Background());
  ASSERT_FALSE(e.Err) << e.Err.message();
  EXPECT_EQ(e.Status, hostPrerequisiteStatus{});  // the fresh marker is ignored
  EXPECT_TRUE(host_->runOnce.empty());
}

TEST_F(HostCheck, DeclinedPromptRecordsNothing) {
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  answer("powershell-elevated", 1, 1, "",
         "Start-Process : This command cannot be run due to the error: The operation was "
         "canceled by the user.\r\n");
  enabledHostPrerequisite e = check_.Enable(Background());
  EXPECT_EQ(e.Err.message(),
            "enable WSL: elevated wsl --install exited 1: Start-Process : This command cannot be "
            "run due to the error: The operation was canceled by the user.");
  EXPECT_EQ(e.Status.Requirement, "wsl-disabled");
  // A marker left behind by a declined prompt would be later than the boot, and the next Check
  // would wrongly ask for a restart.
  EXPECT_FALSE(PathExists(wslEnableMarkerPath(check_.home)));
  EXPECT_EQ(check_.Check(Background()).Requirement, "wsl-disabled");
}

TEST_F(HostCheck, UpdatingWSL) {
  answer("wsl-version", 1, 0, "WSL version: 2.4.13.0");
  answer("wsl-version", 2, 0, "WSL version: 2.5.10.0");
  answer("powershell-elevated", 1, 0, "");
  enabledHostPrerequisite e = check_.Enable(Background());
  ASSERT_FALSE(e.Err) << e.Err.message();
  EXPECT_EQ(e.Status, hostPrerequisiteStatus{});
  EXPECT_FALSE(PathExists(wslEnableMarkerPath(check_.home)));  // exit 0 owes no restart
  // Call 4 follows the probe, the status and the version, and its fourth argument is the wrapper.
  // The update script sits in it encoded, so the test searches for the encoded form.
  EXPECT_THAT(args(4)[3], HasSubstr(powerShellEncodedCommand(windowsWSLElevatedUpdateScript(wslPath()))));
}

TEST_F(HostCheck, UpdateThatChangedNothingFails) {
  // The version reply is repeated after the update. An exit code of 0 is therefore not believed by
  // itself: the second check still finds 2.4.13, and Enable turns that into an error.
  answer("wsl-version", 1, 0, "WSL version: 2.4.13.0");
  answer("powershell-elevated", 1, 0, "");
  enabledHostPrerequisite e = check_.Enable(Background());
  EXPECT_EQ(e.Err.message(),
            "update WSL: wsl --update finished, but Podman needs WSL 2.5.1 or later; this PC has 2.4.13");
  EXPECT_EQ(e.Status.Requirement, "wsl-outdated");

  answer("powershell-elevated", 2, 5, "", "Update failed.\r\n");
  e = check_.Enable(Background());
  EXPECT_EQ(e.Err.message(), "update WSL: elevated wsl --update exited 5: Update failed.");
}

TEST_F(HostCheck, UpdateOwingARestart) {
  answer("wsl-version", 1, 0, "WSL version: 2.4.13.0");
  answer("powershell-elevated", 1, 3010, "");
  // Failing to register the reopening does not fail the remedy. The restart is still owed and the
  // marker is still written; the user merely has to open the program again, and the reason goes
  // into the detail.
  host_->runOnceError = Error("Access is denied.");
  enabledHostPrerequisite e = check_.Enable(Background());
  ASSERT_FALSE(e.Err) << e.Err.message();
  EXPECT_EQ(e.Status.Requirement, "restart-pending");
  EXPECT_EQ(e.Status.Detail,
            "Podman needs WSL 2.5.1 or later; this PC has 2.4.13; register Tavrel to reopen after "
            "restart: Access is denied.");
  EXPECT_EQ(readWSLEnableRequest(check_.home).value(), kNow);
}

TEST_F(HostCheck, RestartOnlyWhenOwed) {
  Status s = check_.Restart(Background());
  EXPECT_EQ(s.error().message(),
            "no restart is pending for Windows Subsystem for Linux (status \"\")");
  // Reply 1 is rewritten after the first call has used it. The second status call has no reply of
  // its own, so it takes this one.
  answer("wsl-status", 1, 1, "", "The Windows Subsystem for Linux is not installed.");
  s = check_.Restart(Background());
  EXPECT_EQ(s.error().message(),
            "no restart is pending for Windows Subsystem for Linux (status \"wsl-disabled\")");
  EXPECT_THAT(calls(), ::testing::Not(::testing::Contains("shutdown")));

  markEnableRequested(bootTime().Add(1min));
  // shutdown has no scripted reply yet, and the call still counts as a success.
  EXPECT_TRUE(check_.Restart(Background()));
  ASSERT_EQ(calls().back(), "shutdown");
  // The number of calls so far is also the number of the last one, because args() counts from 1.
  EXPECT_THAT(args(static_cast<int>(calls().size())),
              ElementsAre("/r", "/t", "5", "/c",
                          "Restarting to finish turning on Windows Subsystem for Linux for Tavrel."));

  answer("shutdown", 2, 5, "", "Access is denied.(5)\r\n");
  EXPECT_EQ(check_.Restart(Background()).error().message(),
            "restart Windows: shutdown exited 5: Access is denied.(5)");
}

TEST_F(HostCheck, DeclineIsNeverAllowed) {
  EXPECT_EQ(check_.Decline(Background()).error().message(),
            "Windows Subsystem for Linux is required; Tavrel cannot continue without it");
}

TEST(HostCheckPrograms, MissingProgramCountsAsNotRun) {
  // A program that cannot be found is not a separate kind of error: it gives an ordinary result
  // with exit code 127 and the path in the error output, so the callers treat it like a failed
  // command.
  ScopedEnv root("SystemRoot", "/nonexistent-windows");
  CommandResult r = runHiddenWindowsCommand(Background(), {}, windowsWSLPath(), {"--status"});
  EXPECT_EQ(r.ExitCode, 127);
  EXPECT_THAT(r.Stderr, HasSubstr("/nonexistent-windows/System32/wsl.exe"));
}

// ---- The runner's answers ----

// Scripted host check answers.
class ScriptedPrerequisites : public hostPrerequisites {
 public:
  hostPrerequisiteStatus status;
  enabledHostPrerequisite enabled;
  // Refuses by default, like the Windows check. A test that wants a permitted decline sets this to
  // OK().
  Status declined = Errorf("Windows Subsystem for Linux is required; Tavrel cannot continue without it");
  hostPrerequisiteStatus Check(const Context&) override { return status; }
  Status Decline(const Context&) override { return declined; }
  enabledHostPrerequisite Enable(const Context&) override { return enabled; }
  Status Restart(const Context&) override { return Errorf("no restart"); }
};

TEST(HostPrerequisiteResults, EnableAnswers) {
  ScriptedPrerequisites p;
  RuntimeSetupResult ok = enableHostPrerequisite(Background(), p);
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.State, "ready");
  EXPECT_EQ(ok.Message, "host prerequisites are ready");
  EXPECT_EQ(ok.UserMessage, "Local runtime is ready");
  EXPECT_EQ(ok.Diagnostics, (Diagnostics{{"stage", "machine-prerequisites"}}));

  // A requirement without an error is a remedy that left something to do: the message is the
  // detail, and the user sees the text of the requirement.
  p.enabled = {{"restart-pending", "wsl --status exited 1: x"}, Error()};
  RuntimeSetupResult blocked = enableHostPrerequisite(Background(), p);
  EXPECT_FALSE(blocked.Success);
  EXPECT_EQ(blocked.State, "unavailable");
  EXPECT_EQ(blocked.Provider, "managed");
  EXPECT_EQ(blocked.Message, "wsl --status exited 1: x");
  EXPECT_EQ(blocked.Requirement, "restart-pending");
  EXPECT_EQ(blocked.UserMessage, RequirementUserMessage("restart-pending"));
  EXPECT_EQ(blocked.Diagnostics,
            (Diagnostics{{"requirement", "restart-pending"}, {"stage", "machine-prerequisites"}}));

  // With an error, the message is the error instead of the detail, and the user is told that the
  // remedy failed. The requirement is still named.
  p.enabled = {{"wsl-disabled", "d"}, Errorf("enable WSL: elevated wsl --install exited 1: no")};
  RuntimeSetupResult failed = enableHostPrerequisite(Background(), p);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, "enable WSL: elevated wsl --install exited 1: no");
  EXPECT_EQ(failed.UserMessage, requirementRemedyFailureMessage("wsl-disabled"));
  EXPECT_EQ(failed.Requirement, "wsl-disabled");
  EXPECT_EQ(failed.Diagnostics.at("requirement"), "wsl-disabled");

  p.enabled = {{"restart-pending", "d"}, Errorf("boom")};
  EXPECT_EQ(enableHostPrerequisite(Background(), p).UserMessage, "Local runtime setup could not finish");
}

TEST(HostPrerequisiteResults, DeclineOptional) {
  ScriptedPrerequisites p;
  // declined holds an error from the start, so this success shows that its answer does not count
  // when no requirement is open.
  EXPECT_EQ(declineOptionalHostPrerequisite(Background(), p).value(), "");
  p.status = {"wsl-disabled", "d"};
  Result<RuntimeRequirement> failed = declineOptionalHostPrerequisite(Background(), p);
  EXPECT_EQ(failed.error().message(),
            "continue without wsl-disabled: Windows Subsystem for Linux is required; Tavrel cannot "
            "continue without it");
  // The failure still names the requirement it was about.
  ASSERT_NE(As<undeclinedRequirement>(failed.error()), nullptr);
  EXPECT_EQ(As<undeclinedRequirement>(failed.error())->requirement, "wsl-disabled");
  p.declined = OK();
  EXPECT_EQ(declineOptionalHostPrerequisite(Background(), p).value(), "wsl-disabled");
}

TEST(HostPrerequisiteResults, ManagedRunnerUsesItsCheck) {
  testing::RuntimeRootEnv env;
  auto runner = testing::NewManagedMachine();
  // This Linux host's own check: nothing is missing.
  EXPECT_TRUE(runner->EnableHostPrerequisite(Background()).Success);
  EXPECT_EQ(runner->DeclineOptionalHostPrerequisite(Background()).value(), "");
  EXPECT_TRUE(runner->DeclineHostPrerequisite(Background()));

  auto scripted = std::make_shared<ScriptedPrerequisites>();
  scripted->status = {"wsl-outdated", "d"};
  // The runner looks at this member when an operation is called, so a check put in after its
  // construction takes effect at once.
  runner->prerequisites = scripted;
  EXPECT_EQ(runner->DeclineHostPrerequisite(Background()).error().message(),
            "Windows Subsystem for Linux is required; Tavrel cannot continue without it");
  EXPECT_EQ(runner->RestartForHostPrerequisite(Background()).error().message(), "no restart");
  EXPECT_FALSE(runner->DeclineOptionalHostPrerequisite(Background()));
}

}  // namespace
}  // namespace tavrel::runtime
