/*
 * Checks the translation of v1 and v2 release documents against the built-in catalog. Each test
 * takes a sample document as JSON, edits the fields it is about, decodes it into its typed form
 * and translates it. The expectations tell apart what comes from the base capsule, what comes from
 * the release and what is a default. Later tests cover a failing capsule and the choice of version
 * for a verified document. The built-in list is shared by the tests, so a test that needs another
 * base edits its own copy.
 */
#include "releasecatalog/translate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "releasecatalog/release_docs_test.h"

namespace tavrel::releasecatalog {
namespace {

namespace docs = testdocs;

// Built once and returned by const reference; assigning the result to a plain vector gives a test
// its own copy to change.
const std::vector<catalog::Capsule>& builtIn() {
  static const std::vector<catalog::Capsule> base = catalog::DefaultCatalog().Capsules;
  return base;
}

template <typename Doc>
Doc decoded(const Json& j) {
  // A failed decode is recorded but does not stop the test, since gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller then goes on with whatever `d` holds.
  Doc d;
  Status s = DecodeDocument(DumpJson(j), d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return d;
}

TEST(TranslateV1, ReleaseLandsOnTheBuiltInCapsuleOfItsApp) {
  Json j = docs::v1Doc();
  Json& release = j["capsules"][0];
  // Upper case on purpose: the digest expected below is the same one in lower case.
  release["image"]["digest"] = "sha256:" + std::string(64, 'A');
  // The padding around the reason must be trimmed away by the translation.
  release["revocation"] = {{"status", "superseded"}, {"supersededBy", "image-next"}, {"reason", "  replaced  "}};

  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<Document>(j), builtIn());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Only what the release names; the other built-in apps are gone.
  ASSERT_EQ(got->size(), 1u);
  const catalog::Capsule& c = (*got)[0];

  // A separate copy of the built-in capsule supplies the expected values, so the test need not
  // repeat its texts.
  catalog::Capsule base = catalog::DefaultCatalog().Require("image-tavrel").value();
  // Kept from the built-in capsule: the release's id is not used.
  EXPECT_EQ(c.ID, "image-tavrel");
  EXPECT_EQ(c.AppID, "gimp");
  EXPECT_EQ(c.TavrelName, base.TavrelName);
  EXPECT_EQ(c.Description, base.Description);
  EXPECT_EQ(c.DirectLaunch, base.DirectLaunch);
  EXPECT_EQ(c.Requires, base.Requires);
  EXPECT_EQ(c.Requires.DiskMB, 12000);  // the built-in need stays although the release is smaller

  // Taken from the release.
  EXPECT_EQ(c.DisplayName, "Release gimp");
  EXPECT_EQ(c.Engine, "gimp");
  EXPECT_EQ(c.Channel, "stable");
  EXPECT_EQ(c.Version, "3.0.1+tavrel.2");
  EXPECT_EQ(c.FileTypes, (std::vector<std::string>{"xcf", "png"}));
  EXPECT_EQ(c.CreateModes, (std::vector<std::string>{"blank", "template"}));
  EXPECT_EQ(c.Templates, std::vector<std::string>{"poster"});
  EXPECT_EQ(c.ModelHints, std::vector<std::string>{"vision"});
  EXPECT_EQ(c.Contract.FilesRoute, "/files");
  EXPECT_EQ(c.Contract.ContainerPort, 5000);
  EXPECT_EQ(c.MinimumRuntime, "1.0.0");
  EXPECT_TRUE(c.OfflineAvailable);
  EXPECT_EQ(c.CatalogID, "cat-2026-04-02");
  EXPECT_EQ(c.CatalogGeneratedAt, "2026-04-02T09:00:00Z");
  EXPECT_EQ(c.ReleasedAt, "2026-04-02T08:00:00Z");
  EXPECT_EQ(c.RevocationStatus, "superseded");
  EXPECT_EQ(c.RevocationReason, "replaced");
  EXPECT_EQ(c.SupersededBy, "image-next");
  // Version 1's image: the reference (no repoDigest), digest lower-cased.
  EXPECT_EQ(c.Image, docs::kRepository + "/gimp:3.0");
  EXPECT_EQ(c.Digest, docs::digest('a'));
  EXPECT_EQ(c.Architecture, std::vector<std::string>{"linux/amd64"});
  EXPECT_EQ(c.DownloadSizeBytes, 1000);
  // 3 << 20 is 3 MiB, which would be a disk need of 3 if the baseline's 12000 did not take
  // precedence.
  EXPECT_EQ(c.InstallSizeBytes, 3 << 20);
  // A v1 release has one image for all its platforms, so the per-platform list and the tested
  // level stay empty.
  EXPECT_TRUE(c.Platforms.empty());
  EXPECT_EQ(c.TestedLevel, "");
}

TEST(TranslateV1, RepoDigestIsTheImageAndNullsKeepTheStartingValues) {
  Json j = docs::v1Doc();
  const std::string pinned = docs::kRepository + "/gimp@" + docs::digest('a');
  j["capsules"][0]["image"]["repoDigest"] = pinned;
  std::vector<catalog::Capsule> base = builtIn();
  // Marks the baseline with a value the release does not set, so that the result shows where
  // SupersededBy came from.
  for (auto& c : base) {
    if (c.AppID == "gimp") c.SupersededBy = "from-base";
  }
  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<Document>(j), base);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0].Image, pinned);
  EXPECT_EQ((*got)[0].SupersededBy, "from-base");
  // Unlike SupersededBy, a null reason yields an empty text.
  EXPECT_EQ((*got)[0].RevocationReason, "");
}

TEST(TranslateV1, AnAppWithoutBaselineGetsTheDefaults) {
  struct Case {
    int64_t installBytes;
    int64_t diskMB;
  };
  // The sizes sit around the rounding step: 1 byte gives 0 + 1, exactly 1 MiB gives 1 + 0, one
  // byte more gives 1 + 1, and the largest integer gives 8796093022207 + 1 without overflow.
  for (const Case& c : {Case{1, 1}, Case{1048576, 1}, Case{1048577, 2}, Case{INT64_MAX, 8796093022208}}) {
    Json j = docs::v1Doc();
    // The defaults apply only while no built-in capsule has the appId "sketchpad"; adding one
    // would make this test check a baseline instead.
    j["capsules"][0] = docs::v1Capsule("sketch-release", "sketchpad", 'd', c.installBytes);
    Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<Document>(j), builtIn());
    ASSERT_TRUE(got.ok()) << got.error().message();
    const catalog::Capsule& capsule = (*got)[0];
    EXPECT_EQ(capsule.ID, "sketch-release");
    EXPECT_EQ(capsule.AppID, "sketchpad");
    EXPECT_EQ(capsule.TavrelName, "Release sketchpad");
    EXPECT_EQ(capsule.Description, "Release sketchpad workspace");
    EXPECT_TRUE(capsule.DirectLaunch);
    // The install size is streamed so that a failure tells which case of the loop it belongs to.
    EXPECT_EQ(capsule.Requires, (catalog::Resources{2048, c.diskMB, "optional"})) << c.installBytes;
  }
}

TEST(TranslateV1, TheLaterBaseCapsuleOfAnAppIsTheBaseline) {
  std::vector<catalog::Capsule> base = builtIn();
  catalog::Capsule second = catalog::DefaultCatalog().Require("image-tavrel").value();
  // The two baselines share an appId, so the different id is what shows which of them was used.
  second.ID = "image-tavrel-two";
  second.Requires.DiskMB = 0;  // a baseline without a disk need takes the release's
  // Appending matters: the last capsule with the appId replaces earlier ones in the index.
  base.push_back(second);
  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<Document>(docs::v1Doc()), base);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0].ID, "image-tavrel-two");
  // The release installs 3 MiB, and the baseline's 0 is below 1, so the rounded release size is
  // taken.
  EXPECT_EQ((*got)[0].Requires.DiskMB, 3);
}

TEST(TranslateV2, PlatformsInOrderWithTheAMD64ImageAsPrimary) {
  Json j = docs::v2Doc();  // arm64 ('c') before amd64 ('b')
  Json& arm = j["capsules"][0]["platforms"][0];
  // Only the arm64 entry is revoked. The capsule may keep its own status, since that has to be
  // revoked only when every platform is.
  arm["revocation"] = {{"status", "revoked"}, {"reason", "  broken on arm  "}};
  arm["manifest"]["digest"] = "sha256:" + std::string(64, 'C');
  // Both digest fields are changed together, because the manifest digest and the one after the "@"
  // must agree.
  arm["manifest"]["repoDigest"] = docs::kRepository + "/gimp@sha256:" + std::string(64, 'C');

  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<DocumentV2>(j), builtIn());
  ASSERT_TRUE(got.ok()) << got.error().message();
  const catalog::Capsule& c = (*got)[0];
  ASSERT_EQ(c.Platforms.size(), 2u);
  // The expected image keeps the upper-case digest while the digest field is lower-cased. The
  // sizes add the character code: 'c' is 99, so 2099 and 5099 bytes, and 'b' is 98, so 2098 and
  // 5098.
  const catalog::PlatformImage wantArm{"linux/arm64",     docs::kRepository + "/gimp@sha256:" + std::string(64, 'C'),
                                       docs::digest('c'), 2000 + 'c',
                                       5000 + 'c',        "level-2",
                                       "revoked",         "broken on arm"};
  const catalog::PlatformImage wantAMD{"linux/amd64",     docs::kRepository + "/gimp@" + docs::digest('b'),
                                       docs::digest('b'), 2000 + 'b',
                                       5000 + 'b',        "levels-3-4",
                                       "active",          ""};
  EXPECT_EQ(c.Platforms[0], wantArm);
  EXPECT_EQ(c.Platforms[1], wantAMD);
  // From here on the capsule's own fields must equal those of the second entry, which shows that
  // the primary is chosen by platform and not by position.
  EXPECT_EQ(c.Image, wantAMD.Image);
  EXPECT_EQ(c.Digest, wantAMD.Digest);
  EXPECT_EQ(c.DownloadSizeBytes, wantAMD.DownloadSizeBytes);
  EXPECT_EQ(c.InstallSizeBytes, wantAMD.InstallSizeBytes);
  EXPECT_EQ(c.TestedLevel, "levels-3-4");
  // arm64 is absent although it is in Platforms, because only the primary is listed here.
  EXPECT_EQ(c.Architecture, std::vector<std::string>{"linux/amd64"});
  EXPECT_EQ(c.ID, "image-tavrel");
}

TEST(TranslateV2, AnUnknownAppTakesItsDiskNeedFromThePrimaryImage) {
  Json j = docs::v2Doc();
  j["capsules"][0] = docs::v2Capsule(
      "sketch", "sketchpad", '1',
      Json::array({docs::platform("arm64", "v8", 'c', "sketchpad"), docs::platform("amd64", "", 'b', "sketchpad")}));
  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<DocumentV2>(j), builtIn());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)[0].Requires.DiskMB, 1);  // 5098 bytes of the amd64 image
  // The variant becomes a third part of the name; the amd64 entry with its empty variant gets
  // none.
  EXPECT_EQ((*got)[0].Platforms[0].Platform, "linux/arm64/v8");
}

TEST(Translate, OneBadCapsuleFailsTheWholeCatalog) {
  Json j1 = docs::v1Doc();
  // The first capsule stays valid, so the failure shows that one bad entry discards the good one
  // too.
  j1["capsules"].push_back(docs::v1Capsule("sketch-release", "sketchpad", 'd', 10));
  // Decoding must still succeed here, as decoded() expects it; the missing route is to be found by
  // the catalog check after translation.
  j1["capsules"][1]["session"]["contract"].erase("filesRoute");
  Result<std::vector<catalog::Capsule>> got = TavrelCatalog(decoded<Document>(j1), builtIn());
  ASSERT_FALSE(got.ok());
  // The message has the release's id, since "sketchpad" has no baseline to take one from.
  EXPECT_EQ(got.error().message(),
            "translate release catalog: sketch-release.contract.filesRoute must be an absolute route without "
            "whitespace");

  Json j2 = docs::v2Doc();
  j2["capsules"][0]["session"]["contract"]["containerPort"] = 0;
  got = TavrelCatalog(decoded<DocumentV2>(j2), builtIn());
  ASSERT_FALSE(got.ok());
  // Here the app has a baseline, so the message names the base capsule's id.
  EXPECT_EQ(got.error().message(), "translate release catalog: image-tavrel.contract.containerPort must be positive");
}

TEST(Translate, AVerifiedDocumentTranslatesByItsVersion) {
  for (const Json& j : {docs::v1Doc(), docs::v2Doc()}) {
    // Serialised once, so that the digest below is taken over exactly the bytes being parsed.
    const std::string body = DumpJson(j);
    Result<VerifiedDocument> doc =
        ParseWorkerVerified(body, "sha256:" + Sha256Hex(body), "worker-key-7", "cat-2026-04-02");
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    Result<std::vector<catalog::Capsule>> got = TavrelCatalog(*doc, builtIn());
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    // Per-platform images must be there exactly when the document holds a v2 catalog, which shows
    // that the matching overload ran.
    EXPECT_EQ((*got)[0].Platforms.empty(), !doc->V2.has_value());
  }
}

}  // namespace
}  // namespace tavrel::releasecatalog
