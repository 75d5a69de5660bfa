/*
 * Checks catalog validation, version comparison, platform names and the fitting of capsules to a
 * host. Most tests start from a copy of one built-in capsule, change what the case needs, and
 * compare the result or the whole error message, so a reworded message has to be changed here too.
 * Table rows build their input afresh inside the loop, so no row depends on an earlier one. The
 * ForHost tests work on capsules directly, without passing them through Validate first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"

#include "catalog/builtin.h"
#include "catalog/catalog.h"

namespace tavrel::catalog {
namespace {

// The prefix and exactly 64 hex digits, a shape Validate accepts; the digest rows below fail with
// 63 digits, an upper-case prefix or a "g" at the end.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Returned by value, so a test may change its capsule freely. The expected messages spell out this
// capsule's id, so another capsule in first place would break nearly all rows below.
Capsule validCapsule() { return builtin::CodeCatalog().Capsules[0]; }  // "document-tavrel"

// Builds an entry that passes Validate when the platform name is good. The status defaults to
// "active" because an empty one is refused, and both sizes are 0, which makes ForHost fall back to
// the capsule's own sizes. The values go in by position and must follow the member order of
// PlatformImage.
PlatformImage image(std::string platform, std::string status = "active", std::string reason = "") {
  return PlatformImage{std::move(platform), "img", kDigest, 0, 0, "", std::move(status), std::move(reason)};
}

// Each row introduces one fault into a valid capsule and expects exactly one message. Messages
// name the capsule by its id, except in the blank id row, where there is no id to show and the
// position in the catalog is used instead.
TEST(CatalogValidate, OneBrokenFieldARow) {
  struct Case {
    const char* name;
    // Changes the capsule in place; the loop hands it a copy made for that row.
    std::function<void(Capsule&)> breakIt;
    std::string want;
  } cases[] = {
      {"blank id", [](Capsule& c) { c.ID = " \t"; }, "capsules[1].id must be set"},
      {"app id", [](Capsule& c) { c.AppID = " "; }, "document-tavrel.appId must be set"},
      {"channel", [](Capsule& c) { c.Channel = ""; }, "document-tavrel.channel must be set"},
      {"version", [](Capsule& c) { c.Version = ""; }, "document-tavrel.version must be set"},
      {"image", [](Capsule& c) { c.Image = "  "; }, "document-tavrel.image must be set"},
      {"display name", [](Capsule& c) { c.DisplayName = ""; }, "document-tavrel.displayName must be set"},
      {"digest 63", [](Capsule& c) { c.Digest = "sha256:" + std::string(63, 'a'); },
       "document-tavrel.digest must be a sha256 digest"},
      {"digest prefix", [](Capsule& c) { c.Digest = "SHA256:" + std::string(64, 'a'); },
       "document-tavrel.digest must be a sha256 digest"},
      {"digest non-hex", [](Capsule& c) { c.Digest = "sha256:" + std::string(63, 'a') + "g"; },
       "document-tavrel.digest must be a sha256 digest"},
      {"minimum runtime", [](Capsule& c) { c.MinimumRuntime = "1.x"; },
       "document-tavrel.minimumRuntime must be a dotted numeric version"},
      {"no architecture", [](Capsule& c) { c.Architecture.clear(); },
       "document-tavrel.architecture must include at least one platform"},
      {"architecture blank inside", [](Capsule& c) { c.Architecture = {"linux/amd64", "linux /arm64"}; },
       "document-tavrel.architecture[1] must be an os/architecture platform"},
      {"architecture no slash", [](Capsule& c) { c.Architecture = {"amd64"}; },
       "document-tavrel.architecture[0] must be an os/architecture platform"},
      {"memory", [](Capsule& c) { c.Requires.MemoryMB = 0; }, "document-tavrel.requires.memoryMb must be positive"},
      {"disk", [](Capsule& c) { c.Requires.DiskMB = -1; }, "document-tavrel.requires.diskMb must be positive"},
      {"sizes", [](Capsule& c) { c.InstallSizeBytes = -1; }, "document-tavrel package sizes must not be negative"},
      {"runtime installed",
       [](Capsule& c) { c.RuntimeInstalled = RuntimeInstalledFiles{{"a//b"}, {}, std::nullopt}; },
       "document-tavrel.runtimeInstalled projectFolders \"a//b\": must be a clean relative path with forward "
       "slashes"},
      {"revocation status", [](Capsule& c) { c.RevocationStatus = " revoked"; },
       "document-tavrel.revocationStatus must be active, superseded, or revoked"},
      {"platform entry", [](Capsule& c) { c.Platforms = {image("linux")}; },
       "document-tavrel.platforms[0].platform must be an os/architecture platform"},
      {"platform repeated", [](Capsule& c) { c.Platforms = {image("linux/arm64"), image("linux/arm64/v8")}; },
       "document-tavrel.platforms[1] repeats platform \"linux/arm64/v8\""},
      {"platform without digest",
       [](Capsule& c) {
         // Starts from a complete entry, so that the digest set next is the only thing wrong with
         // it.
         c.Platforms = {image("linux/amd64")};
         // A digest of blanks counts as missing, so the message asks for an image and digest
         // rather than complaining about the digest's form.
         c.Platforms[0].Digest = " ";
       },
       "document-tavrel.platforms[0] must include an image and digest"},
      {"platform digest",
       [](Capsule& c) {
         c.Platforms = {image("linux/amd64")};
         // Present but malformed, with 3 digits where 64 are needed, so this gets the other digest
         // message.
         c.Platforms[0].Digest = "sha256:abc";
       },
       "document-tavrel.platforms[0].digest must be a sha256 digest"},
      {"platform sizes",
       [](Capsule& c) {
         c.Platforms = {image("linux/amd64")};
         // Zero would pass, as image() shows; only a size below zero is refused.
         c.Platforms[0].DownloadSizeBytes = -5;
       },
       "document-tavrel.platforms[0] sizes must not be negative"},
      {"platform status empty", [](Capsule& c) { c.Platforms = {image("linux/amd64", "")}; },
       "document-tavrel.platforms[0].revocationStatus must be active or revoked"},
      {"platform superseded", [](Capsule& c) { c.Platforms = {image("linux/amd64", "superseded")}; },
       "document-tavrel.platforms[0].revocationStatus must be active or revoked"},
      {"template blank", [](Capsule& c) { c.Templates = {"a", "  "}; }, "document-tavrel.templates[1] must be set"},
      {"template leading dash", [](Capsule& c) { c.Templates = {"-brief"}; },
       "document-tavrel.templates[0] must be a stable id using only letters, numbers, dots, dashes, or "
       "underscores"},
      {"template trailing dot", [](Capsule& c) { c.Templates = {"brief."}; },
       "document-tavrel.templates[0] must be a stable id using only letters, numbers, dots, dashes, or "
       "underscores"},
      {"template duplicate", [](Capsule& c) { c.Templates = {"brief", " brief "}; },
       "document-tavrel.templates contains duplicate template id \"brief\""},
      {"route", [](Capsule& c) { c.Contract.FilesRoute = "/agent files"; },
       "document-tavrel.contract.filesRoute must be an absolute route without whitespace"},
      {"route relative", [](Capsule& c) { c.Contract.StartupHealthRoute = "health"; },
       "document-tavrel.contract.startupHealthRoute must be an absolute route without whitespace"},
      {"mount", [](Capsule& c) { c.Contract.ProjectMount = "tmp/project"; },
       "document-tavrel.contract.projectMount must be an absolute path"},
      {"port", [](Capsule& c) { c.Contract.ContainerPort = 0; },
       "document-tavrel.contract.containerPort must be positive"},
  };
  for (const auto& c : cases) {
    // A new copy for each row, or the faults of earlier rows would pile up and hide the one under
    // test.
    Capsule broken = validCapsule();
    c.breakIt(broken);
    // A valid capsule first, so indices count from the catalog's start.
    Catalog cat{{builtin::CodeCatalog().Capsules[10], broken}};
    Status s = cat.Validate();
    // Asserted because error() is read next and needs a failed status. A row that wrongly passes
    // therefore ends the test, while a wrong message lets the remaining rows run.
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

// Covers the rules that concern the catalog as a whole, then unusual values that must still be
// accepted.
TEST(CatalogValidate, CatalogLevelAndPassingVariants) {
  EXPECT_EQ(Catalog{}.Validate().error().message(), "catalog must include at least one capsule");

  Capsule a = validCapsule();
  Capsule b = validCapsule();
  // Ids are compared as written: the trailing space makes this a different id, so the pair passes.
  // Template ids are compared trimmed, which is why "brief" and " brief " clash in the table
  // above.
  b.ID = "document-tavrel ";
  // The extra parentheses are needed because the preprocessor would take the comma between the
  // braces as a separator of macro arguments.
  EXPECT_TRUE((Catalog{{a, b}}.Validate().ok()));
  EXPECT_EQ((Catalog{{a, a}}.Validate().error().message()), "duplicate capsule id \"document-tavrel\"");

  Capsule ok = validCapsule();
  // Blanks around the digest and upper-case hex digits are accepted, though an upper-case prefix
  // is not.
  ok.Digest = " sha256:" + std::string(64, 'F') + " ";
  // An underscore may begin or end a template id; a leading dash or a trailing dot is refused in
  // the table above.
  ok.Templates = {"_brief_", "v1.2", "x-y"};
  // "superseded" is a valid status for a capsule but not for one of its platform images.
  ok.RevocationStatus = "superseded";
  ok.Platforms = {image("linux/amd64", "revoked", "bad build"), image("linux/arm64")};
  // Surrounding blanks, a leading "v" and fewer than three parts are all fine in a minimum
  // version.
  ok.MinimumRuntime = " v2 ";
  EXPECT_TRUE(Catalog{{ok}}.Validate().ok()) << Catalog{{ok}}.Validate().error().message();
}

// The rules look at the text of the path, with no project folder given. Dots within a name are
// harmless, as in "a.b/c..d". "a/../.." also leads outside, but is reported as not clean, while
// ".." and "../a" are already in their shortest form and so get the message about staying inside.
TEST(RuntimeInstalledFiles, ProjectRelativePaths) {
  struct Case {
    std::string path;
    std::string cause;  // empty: passes
  } cases[] = {
      {"addons/bridge", ""},
      {"a.b/c..d", ""},
      {"", "must name a path inside the project"},
      {".", "must name a path inside the project"},
      {"a/./b", "must be a clean relative path with forward slashes"},
      {"a//b", "must be a clean relative path with forward slashes"},
      {"a/", "must be a clean relative path with forward slashes"},
      {"./a", "must be a clean relative path with forward slashes"},
      {"/a", "must be a clean relative path with forward slashes"},
      {"a\\b", "must be a clean relative path with forward slashes"},
      {"a/../..", "must be a clean relative path with forward slashes"},
      {"..", "must stay inside the project"},
      {"../a", "must stay inside the project"},
  };
  for (const auto& c : cases) {
    RuntimeInstalledFiles f;
    f.ProjectFiles = {c.path};
    Status s = f.Validate();
    if (c.cause.empty()) {
      EXPECT_TRUE(s.ok()) << c.path;
    } else {
      ASSERT_FALSE(s.ok()) << c.path;
      // The message starts with the list that holds the path, so the same fault in projectFolders
      // reads differently, as in the runtime installed row above.
      EXPECT_EQ(s.error().message(), "projectFiles " + Quote(c.path) + ": " + c.cause);
    }
  }

  RuntimeInstalledFiles f;
  // The settings file obeys the same path rules as the lists, with its own label in the message.
  f.ProjectSettings = RuntimeProjectSettings{"../settings.ini", {}, {}};
  EXPECT_EQ(f.Validate().error().message(), "projectSettings.file \"../settings.ini\": must stay inside the project");
  // A section name made only of blanks counts as empty.
  f.ProjectSettings = RuntimeProjectSettings{"project.godot", {"editor", " "}, {}};
  EXPECT_EQ(f.Validate().error().message(), "projectSettings.sections must not hold an empty name");
  // Section and key are given but the list of values is empty, which is refused.
  f.ProjectSettings = RuntimeProjectSettings{"project.godot", {}, {{"plugins", "editor_plugins", "enabled", {}}}};
  EXPECT_EQ(f.Validate().error().message(), "projectSettings.plugins must name a section, a key and its values");
  // Filling in one value makes the same entry pass, so the empty list was its only fault.
  f.ProjectSettings->Values[0].Values = {"res://addons/x/plugin.cfg"};
  EXPECT_TRUE(f.Validate().ok());
}

// Parts are compared as numbers and absent parts count as zero: "v1.2" is met by "1.10" because 2
// < 10, "1.10" is not met by "1.9.9" because 10 > 9, and "1" equals "1.0.0". A blank minimum
// accepts anything, even a current version that can't be read. The minimum is checked before the
// current version, so "1.x" against "bad" reports the minimum. A number too large to hold is an
// error and does not wrap round.
TEST(RuntimeVersion, Compatible) {
  struct Case {
    const char* minimum;
    const char* current;
    // Looked at only in rows without an expected error.
    bool want;
    const char* err;  // empty: no error
  } cases[] = {
      {"", "not a version", true, ""},
      {"  ", "", true, ""},
      {"0.1.0", "1.0.0", true, ""},
      {"1.0.1", "1.0.0", false, ""},
      {"v2", "2", true, ""},
      {"1", "1.0.0", true, ""},
      {"v1.2", "1.10", true, ""},
      {"1.10", "1.9.9", false, ""},
      {"+1", "1", true, ""},
      {"-0", "0", true, ""},
      {"1.x", "1.0.0", false, "must be a dotted numeric version"},
      {"1..2", "1.0.0", false, "must be a dotted numeric version"},
      {"1.0.0.0", "1.0.0", false, "must be a dotted numeric version"},
      {"-1", "1.0.0", false, "must be a dotted numeric version"},
      {"+-1", "1.0.0", false, "must be a dotted numeric version"},
      {"V1", "1.0.0", false, "must be a dotted numeric version"},
      {"v", "1.0.0", false, "must be a dotted numeric version"},
      {"99999999999999999999", "1", false, "must be a dotted numeric version"},
      {"1.x", "bad", false, "must be a dotted numeric version"},
      {"1.0.0", "bad", false, "current runtime version is invalid"},
      {"1.0.0", "", false, "current runtime version is invalid"},
  };
  for (const auto& c : cases) {
    auto r = RuntimeVersionCompatible(c.minimum, c.current);
    // Made into a string to test the text; comparing the bare pointers would compare addresses.
    if (std::string(c.err).empty()) {
      ASSERT_TRUE(r.ok()) << c.minimum << " " << c.current;
      EXPECT_EQ(*r, c.want) << c.minimum << " " << c.current;
    } else {
      ASSERT_FALSE(r.ok()) << c.minimum << " " << c.current;
      EXPECT_EQ(r.error().message(), c.err) << c.minimum << " " << c.current;
    }
  }
}

// Normalizing trims, lowers the case and adds "/v8" to a bare linux/arm64, so both spellings of
// that platform compare equal. Names with too few or too many parts come back unchanged instead of
// failing.
TEST(Platforms, NormalizeAndCompare) {
  EXPECT_EQ(NormalizePlatform("  LINUX/ARM64 "), "linux/arm64/v8");
  EXPECT_EQ(NormalizePlatform("linux/amd64"), "linux/amd64");
  EXPECT_EQ(NormalizePlatform("linux/arm/v7/extra"), "linux/arm/v7/extra");
  EXPECT_EQ(NormalizePlatform("linux"), "linux");
  EXPECT_TRUE(SamePlatform("linux/arm64/v8", "Linux/arm64"));
  // Only v8 is implied by a bare arm64; any other variant stays a different platform.
  EXPECT_FALSE(SamePlatform("linux/arm64/v7", "linux/arm64"));
  EXPECT_FALSE(SamePlatform("linux/amd64", "windows/amd64"));
  // Expects a linux/amd64 host without emulation. The size rows in the last test rely on the same
  // host, as they offer an image for that platform alone.
  HostPlatform h = CurrentHostPlatform();
  EXPECT_EQ(h.Platform, "linux/amd64");
  EXPECT_FALSE(h.EmulatesAMD64);
}

// ForHost returns a new capsule narrowed to one image. When nothing suits the host it still
// returns a capsule with an image, and PlatformUnavailable holds the reason; an empty reason means
// the image can be used.
TEST(ForHost, ChoosesThePlatformImage) {
  const HostPlatform amd64{"linux/amd64", false};
  const HostPlatform arm64{"linux/arm64", false};
  const HostPlatform armEmulating{"linux/arm64", true};

  // No platforms: the capsule's own image for its architecture.
  Capsule plain = validCapsule();
  // The blanks show that the architecture is trimmed on its way into the result.
  plain.Architecture = {" linux/amd64 "};
  Capsule got = plain.ForHost(amd64);
  EXPECT_EQ(got.Image, plain.Image);
  EXPECT_EQ(got.Architecture, std::vector<std::string>{"linux/amd64"});
  EXPECT_EQ(got.PlatformUnavailable, "");
  EXPECT_EQ(plain.ForHost(arm64).PlatformUnavailable, "no linux/arm64 image is published");
  EXPECT_EQ(plain.ForHost(arm64).Image, plain.Image);  // still names an image
  // The same arm64 host can use the amd64 image once it emulates amd64, so no reason is given.
  EXPECT_EQ(plain.ForHost(armEmulating).PlatformUnavailable, "");

  // Only a withdrawn image for the host: the reason, and that image kept.
  Capsule withdrawn = validCapsule();
  withdrawn.Platforms = {image("linux/amd64", "revoked", "broken build")};
  // A name unlike the capsule's own image, so the checks can tell which of the two was taken.
  withdrawn.Platforms[0].Image = "tv-libre-writer@amd64";
  withdrawn.Platforms[0].TestedLevel = "smoke";
  got = withdrawn.ForHost(amd64);
  EXPECT_EQ(got.PlatformUnavailable, "the linux/amd64 image was withdrawn: broken build");
  EXPECT_EQ(got.Image, "tv-libre-writer@amd64");
  EXPECT_EQ(got.TestedLevel, "smoke");
  // The chosen entry has been folded into the capsule's own fields, and the list of alternatives
  // is dropped.
  EXPECT_TRUE(got.Platforms.empty());

  // A revoked capsule takes the host's image whatever its status, no reason.
  Capsule revoked = withdrawn;
  revoked.RevocationStatus = "revoked";
  got = revoked.ForHost(amd64);
  EXPECT_EQ(got.PlatformUnavailable, "");
  EXPECT_EQ(got.Image, "tv-libre-writer@amd64");

  // Emulation falls back to an active amd64 image; the host's own comes first.
  Capsule multi = validCapsule();
  // The amd64 entry comes first on purpose: the checks below tell apart an image picked for the
  // host from one picked by position.
  multi.Platforms = {image("linux/amd64"), image("linux/arm64/v8", "revoked", "gone")};
  multi.Platforms[0].Image = "amd";
  multi.Platforms[1].Image = "arm";
  got = multi.ForHost(armEmulating);
  EXPECT_EQ(got.Image, "amd");
  EXPECT_EQ(got.Architecture, std::vector<std::string>{"linux/amd64"});
  EXPECT_EQ(got.PlatformUnavailable, "");
  // Without emulation no entry is usable. The reason comes from the host's own revoked entry and
  // spells the platform as the host does, without "/v8".
  got = multi.ForHost(arm64);
  EXPECT_EQ(got.PlatformUnavailable, "the linux/arm64 image was withdrawn: gone");
  EXPECT_EQ(got.Image, "amd");  // the first candidate
  // With its own image active again, the host gets "arm" although "amd" is listed first and could
  // be emulated.
  multi.Platforms[1].RevocationStatus = "active";
  EXPECT_EQ(multi.ForHost(armEmulating).Image, "arm");

  // No candidates at all.
  Capsule none = validCapsule();
  // With neither platforms nor architectures there is nothing to choose from; the reason is the
  // same as for an unpublished platform.
  none.Architecture.clear();
  got = none.ForHost(amd64);
  EXPECT_EQ(got.PlatformUnavailable, "no linux/amd64 image is published");
  EXPECT_EQ(got.Image, none.Image);
}

// The disk need is the larger of the capsule's figure and the install size rounded up to whole
// units of 1048576 bytes: 5000000000 bytes make 4768.4, so 4769 replaces 4096 but not 20000, and
// one byte over 1048576 already needs 2. An image size of 0 means unknown and keeps the capsule's
// own size.
TEST(ForHost, SizesFromTheChosenImage) {
  struct Case {
    int64_t install;
    int64_t download;
    int64_t diskMB;
    int64_t wantDiskMB;
    int64_t wantInstall;
    int64_t wantDownload;
  } cases[] = {
      {5000000000, 7, 4096, 4769, 5000000000, 7},
      {5000000000, 0, 20000, 20000, 5000000000, 100},
      {1048576, 0, 0, 1, 1048576, 100},
      {1048577, 0, 1, 2, 1048577, 100},
      {0, 0, 4096, 4096, 200, 100},
  };
  for (const auto& c : cases) {
    Capsule cap = validCapsule();
    // 100 and 200 appear in no row as an image size, so finding them in the result proves the
    // fallback.
    cap.DownloadSizeBytes = 100;
    cap.InstallSizeBytes = 200;
    cap.Requires.DiskMB = c.diskMB;
    cap.Platforms = {image("linux/amd64")};
    cap.Platforms[0].InstallSizeBytes = c.install;
    cap.Platforms[0].DownloadSizeBytes = c.download;
    Capsule got = cap.ForHost(CurrentHostPlatform());
    EXPECT_EQ(got.Requires.DiskMB, c.wantDiskMB) << c.install;
    EXPECT_EQ(got.InstallSizeBytes, c.wantInstall) << c.install;
    EXPECT_EQ(got.DownloadSizeBytes, c.wantDownload) << c.install;
    EXPECT_EQ(got.Requires.MemoryMB, cap.Requires.MemoryMB);
  }

  // A catalog keeps every capsule, in order.
  Catalog cat = DefaultCatalog();
  // No built-in capsule is expected to have an arm64 image, so all of them get a reason, yet none
  // is dropped. Publishing one would change the expectation in the loop.
  Catalog fitted = cat.ForHost(HostPlatform{"linux/arm64", false});
  // Asserted, because the loop indexes both lists with the same counter.
  ASSERT_EQ(fitted.Capsules.size(), cat.Capsules.size());
  for (size_t i = 0; i < cat.Capsules.size(); ++i) {
    EXPECT_EQ(fitted.Capsules[i].ID, cat.Capsules[i].ID);
    EXPECT_EQ(fitted.Capsules[i].PlatformUnavailable, "no linux/arm64 image is published");
  }
}

}  // namespace
}  // namespace tavrel::catalog
