/*
 * Pins the release gates at their boundaries, the fitting of requests, and the image reference,
 * diagnostics and platform derived from a capsule. The gate cases pair a release at a threshold
 * with one just below it, so a shifted comparison or an edited table entry shows up as a failure.
 * The capsules are built in memory and no engine is run.
 */
#include "runner/launch_inputs.h"

#include <gtest/gtest.h>

namespace tavrel::runner {
namespace {

// ID is deliberately different from AppID, so a gate that looked up its table by ID would miss the
// entry and fail the per-app cases.
catalog::Capsule app(std::string appID, std::string version) {
  catalog::Capsule c;
  c.ID = appID + "-capsule";
  c.AppID = std::move(appID);
  c.Version = std::move(version);
  return c;
}

// Each flag is the expected answer at v1.29.0, v1.30.0 and v1.31.0. Versions without a producer
// release expect false throughout, even where their numbers would reach the threshold.
TEST(ReleaseGates, ProducerReleaseAndThresholds) {
  struct Case {
    std::string version;
    bool v129, v130, v131;
  } cases[] = {
      {"v1.30.0", true, true, false},
      {"v1.30.0+build.7", true, true, false},
      {"1.30.0", false, false, false},
      {"v1.30", false, false, false},
      {"v01.30.0", false, false, false},
      {"v1.30.0-rc.1", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(releaseTakes(c.version, "v1.29.0"), c.v129) << c.version;
    EXPECT_EQ(releaseTakes(c.version, "v1.30.0"), c.v130) << c.version;
    EXPECT_EQ(releaseTakes(c.version, "v1.31.0"), c.v131) << c.version;
    EXPECT_FALSE(releaseTakes(c.version, "")) << c.version;
  }
  EXPECT_EQ(producerRelease("v1.30.0+build.7"), std::make_pair(std::string("v1.30.0"), true));
  EXPECT_EQ(producerRelease("v1.30.0-rc.1"), std::make_pair(std::string(), false));
}

TEST(ReleaseGates, PerAppTables) {
  EXPECT_FALSE(OpensRequestedDocument(app("ardour", "v1.29.5")));
  EXPECT_TRUE(OpensRequestedDocument(app("ardour", "v1.30.0")));
  // gimp has no entry of its own in the document table, so these two lines check the shared
  // v1.29.0 fallback.
  EXPECT_TRUE(OpensRequestedDocument(app("gimp", "v1.29.0")));
  EXPECT_FALSE(OpensRequestedDocument(app("gimp", "v1.28.9")));

  EXPECT_TRUE(TakesSessionTools(app("gimp", "v1.37.1")));
  EXPECT_FALSE(TakesSessionTools(app("gimp", "v1.37.0")));

  EXPECT_TRUE(ShowsOwnPreview(app("libre-writer", "v1.30.0")));
  EXPECT_FALSE(ShowsOwnPreview(app("libre-calc", "v1.31.9")));
  EXPECT_TRUE(ShowsOwnPreview(app("flowblade", "v1.33.0")));
  EXPECT_FALSE(ShowsOwnPreview(app("unlisted", "v9.0.0")));
  // The sizes are exact, so adding or dropping an app in either table means updating these counts
  // too.
  EXPECT_EQ(ownPreviewReleases().size(), 11u);
  EXPECT_EQ(saveRanges().size(), 11u);
}

// Covers both edges of a range, the inkscape gap, an unlisted app, a version lacking its "v", and
// build metadata that must not affect the match.
TEST(ReleaseGates, SaveRanges) {
  struct Case {
    std::string appID, version;
    bool keeps;
  } cases[] = {
      {"inkscape", "v1.17.9", true},  {"inkscape", "v1.18.0", false}, {"inkscape", "v1.18.5", false},
      {"inkscape", "v1.19.0", true},  {"inkscape", "v1.15.9", false}, {"krita", "v1.17.0", false},
      {"krita", "v1.18.0", true},     {"godot", "v1.29.9", false},    {"godot", "v1.30.0", true},
      {"libre-writer", "v1.16.0", true}, {"unlisted", "v9.0.0", false}, {"gimp", "1.20.0", false},
      {"gimp", "v1.20.0+b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageKeepsUnsavedEdits(app(c.appID, c.version)), c.keeps) << c.appID << " " << c.version;
  }
}

TEST(LaunchInputs, FittedToTheRelease) {
  session::Request r;
  r.ThinkingPolicy = "think";
  r.RequestedDocument = "doc.odt";
  r.HostOrigin = "https://host";
  r.HostActions = "a";
  r.HostKeptKeys = "k";
  r.HostTitle = "title";
  r.StartingFiles = "files";
  r.SessionTools = "tools";
  r.DevicePixelRatio = 2;

  // v1.28.0 meets the thinking policy threshold exactly and misses the v1.29.0 and v1.37.1 ones,
  // so just that gated input survives.
  session::Request old = launchInputsFor(r, app("gimp", "v1.28.0"));
  EXPECT_EQ(old.ThinkingPolicy, "think");
  EXPECT_EQ(old.RequestedDocument, "");
  EXPECT_EQ(old.HostOrigin, "");
  EXPECT_EQ(old.HostActions, "");
  EXPECT_EQ(old.HostKeptKeys, "");
  EXPECT_EQ(old.SessionTools, "");
  EXPECT_EQ(old.HostTitle, "title");
  EXPECT_EQ(old.StartingFiles, "files");
  EXPECT_EQ(old.DevicePixelRatio, 0);

  // "nightly" has no producer release, so even the lowest input threshold refuses it.
  session::Request none = launchInputsFor(r, app("gimp", "nightly"));
  EXPECT_EQ(none.ThinkingPolicy, "");

  session::Request fresh = launchInputsFor(r, app("gimp", "v1.40.0"));
  EXPECT_EQ(fresh.ThinkingPolicy, "think");
  EXPECT_EQ(fresh.RequestedDocument, "doc.odt");
  EXPECT_EQ(fresh.HostKeptKeys, "k");
  EXPECT_EQ(fresh.SessionTools, "tools");
  // Even a release past all the set thresholds loses the ratio, because its own threshold is
  // empty.
  EXPECT_EQ(fresh.DevicePixelRatio, 0);
  EXPECT_EQ(r.DevicePixelRatio, 2);  // the caller's request is untouched
}

TEST(CapsuleFacts, ImageReferenceDiagnosticsAndPlatform) {
  catalog::Capsule c;
  c.Image = " ghcr.io/m/gimp:3 ";
  c.Digest = " sha256:aa ";
  // Image and digest are trimmed before being joined with "@", while the "image" diagnostic keeps
  // the original spaces.
  EXPECT_EQ(capsuleImageRef(c), "ghcr.io/m/gimp:3@sha256:aa");
  auto d = capsuleCommandDiagnostics(c);
  EXPECT_EQ(d.at("image"), " ghcr.io/m/gimp:3 ");
  EXPECT_EQ(d.at("imageRef"), "ghcr.io/m/gimp:3@sha256:aa");

  // The digest inside the image text wins over c.Digest, which still holds the earlier value. The
  // reference then equals the image, and no separate imageRef is reported.
  c.Image = "ghcr.io/m/gimp@sha256:own";
  EXPECT_EQ(capsuleImageRef(c), "ghcr.io/m/gimp@sha256:own");
  EXPECT_EQ(capsuleCommandDiagnostics(c).count("imageRef"), 0u);

  c.Image = "gimp:3";
  c.Digest = "";
  EXPECT_EQ(capsuleImageRef(c), "gimp:3");
  // A digest alone makes no reference: the result is empty rather than "@sha256:aa".
  c.Image = "";
  c.Digest = "sha256:aa";
  EXPECT_EQ(capsuleImageRef(c), "");
  EXPECT_EQ(capsuleCommandDiagnostics(c).count("imageRef"), 0u);

  // With no architecture listed, the platform falls back to linux/amd64.
  EXPECT_EQ(capsuleRunPlatform(c), "linux/amd64");
  // The blank entry is skipped and the first usable one is trimmed and chosen, ahead of the later
  // linux/amd64.
  c.Architecture = {"  ", " linux/arm64/v8 ", "linux/amd64"};
  EXPECT_EQ(capsuleRunPlatform(c), "linux/arm64/v8");
}

}  // namespace
}  // namespace tavrel::runner
