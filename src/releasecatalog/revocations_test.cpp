/*
 * Runs the ledger against real files in a temporary folder and compares stored text, entries and
 * error messages. Most tests build a catalog from the shared document helpers, apply it through
 * Cache and read the ledger back through a new Cache object. The damage test instead writes ledger
 * text directly and expects applying and lookup to fail alike. The extraction of revocations from
 * a catalog is tested without any ledger, since it depends on the document alone.
 */
#include "releasecatalog/revocations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "releasecatalog/release_docs_test.h"

namespace tavrel::releasecatalog {
namespace {

namespace docs = testdocs;
using tavrel::testing::TempDir;

using docs::at;
using docs::fileMode;
using docs::verified;

// A v2 catalog whose one capsule is revoked on every platform.
Json revokedV2(const std::string& generatedAt, Json platforms) {
  // The platforms' reason is padded and differs from the capsule's, so tests can see both the
  // trimming and which reason wins. The '1' ends up as the index digest, beside the platforms' own
  // digests.
  Json j = docs::v2Doc(generatedAt);
  // The list was passed by value, so a caller can use the same platforms for several catalogs.
  for (Json& p : platforms) p["revocation"] = {{"status", "revoked"}, {"reason", " unsafe build "}};
  j["capsules"][0] = docs::v2Capsule("image-release", "gimp", '1', std::move(platforms));
  j["capsules"][0]["revocation"] = {{"status", "revoked"}, {"supersededBy", nullptr}, {"reason", "capsule reason"}};
  return j;
}

// Each call builds a new Cache on the same folder, so one step can reach the next only through the
// file on disk.
class Ledger : public ::testing::Test {
 protected:
  std::string dir() const { return tmp / "cache"; }
  Cache cache() const { return Cache(dir()); }
  Result<revocationState> state() const { return cache().loadRevocations(); }
  // Writes raw text past ToJson, so a test can plant a ledger that the code itself would not
  // produce. A failed ASSERT in here ends this helper only, not the test that called it.
  void writeLedger(const std::string& text) const {
    ASSERT_TRUE(MakeDirs(dir(), 0700).ok());
    ASSERT_TRUE(WriteFileAtomic(cache().revocationPath(), text, 0600).ok());
  }

  // GoogleTest makes a new fixture object for each test, so each one starts without a ledger.
  TempDir tmp;
};

TEST_F(Ledger, FirstCatalogWithoutRevocationsCreatesAnEmptyLedger) {
  // The recorded time does not show in the expected text, because it is kept per entry and there
  // is none.
  ASSERT_TRUE(cache().ApplyRevocations(at("2026-04-02T10:11:12.75+01:00"), verified(docs::v1Doc())).ok());
  // Compared as text rather than parsed, which also fixes the key order, the two-space indent and
  // the final newline.
  EXPECT_EQ(ReadFile(cache().revocationPath()).value(),
            "{\n"
            "  \"schema\": \"tavrel.release-catalog-revocations\",\n"
            "  \"schemaVersion\": 1,\n"
            "  \"latestGeneratedAt\": \"2026-04-02T09:00:00Z\",\n"
            "  \"entries\": {}\n"
            "}\n");
  // The fixture creates neither the folder nor the file, so both modes come from ApplyRevocations.
  EXPECT_EQ(fileMode(cache().revocationPath()), "600");
  EXPECT_EQ(fileMode(dir()), "700");
}

TEST_F(Ledger, RevokedV2CapsuleEntersEveryManifestAndTheIndex) {
  Json j = revokedV2("2026-04-02T09:00:00Z",
                     Json::array({docs::platform("amd64", "", 'b'), docs::platform("arm64", "v8", 'c')}));
  // The fraction of a second is there to be dropped: 10:11:12.9Z has to be stored as 10:11:12Z,
  // cut and not rounded up.
  ASSERT_TRUE(cache().ApplyRevocations(at("2026-04-02T10:11:12.9Z"), verified(j)).ok());

  Result<revocationState> s = state();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Two platform manifests and the index, which the amd64 manifest brings in.
  ASSERT_EQ(s->Entries->size(), 3u);
  const AppliedRevocation want{"image-release", docs::digest('b'),     docs::kRepository + "/gimp@" + docs::digest('b'),
                               "unsafe build",  "cat-2026-04-02",      "2026-04-02T09:00:00Z",
                               "worker-key-7",  "2026-04-02T10:11:12Z"};
  EXPECT_EQ(s->Entries->at(docs::digest('b')), want);
  EXPECT_EQ(s->Entries->at(docs::digest('c')).Image, docs::kRepository + "/gimp@" + docs::digest('c'));
  EXPECT_EQ(s->Entries->at(docs::digest('1')).Image, docs::kRepository + "/gimp@" + docs::digest('1'));
  // The index takes the reason of the amd64 platform, not the capsule's "capsule reason".
  EXPECT_EQ(s->Entries->at(docs::digest('1')).Reason, "unsafe build");
}

TEST(RevokedImages, WhatEachVersionDeclares) {
  // linux/amd64/v2 is another platform than linux/amd64: no index entry.
  Json v2 = revokedV2("2026-04-02T09:00:00Z",
                      Json::array({docs::platform("amd64", "", 'b'), docs::platform("amd64", "v2", 'c')}));
  // With the capsule and its first platform active again, only amd64/v2 is still revoked. Its
  // manifest 'c' must appear, while 'b' and the index '1' must not.
  v2["capsules"][0]["platforms"][0]["revocation"] = {{"status", "active"}, {"reason", nullptr}};
  v2["capsules"][0]["revocation"] = {{"status", "active"}, {"supersededBy", nullptr}, {"reason", nullptr}};
  // The first item has an upper-case digest, a padded reason and an index digest, so it yields two
  // normalized entries. The second has no index digest and yields one.
  v2["revokedManifests"] = Json::array({
      {{"capsuleId", "image-old"},
       {"version", "2.0"},
       {"os", "linux"},
       {"architecture", "amd64"},
       {"digest", "sha256:" + std::string(64, 'E')},
       {"indexDigest", docs::digest('f')},
       {"reason", " old "},
       {"catalogId", "cat-old"}},
      {{"capsuleId", "image-old"},
       {"version", "2.0"},
       {"os", "linux"},
       {"architecture", "arm64"},
       {"digest", docs::digest('7')},
       {"reason", "old arm"},
       {"catalogId", "cat-old"}},
  });
  // The order counts here: platforms of the capsules first, then the revoked manifests, each
  // followed by its index.
  EXPECT_EQ(revokedImages(verified(v2)),
            (std::vector<revokedImage>{
                {"image-release", docs::digest('c'), docs::kRepository + "/gimp@" + docs::digest('c'), "unsafe build"},
                {"image-old", docs::digest('e'), "", "old"},
                {"image-old", docs::digest('f'), "", "old"},
                {"image-old", docs::digest('7'), "", "old arm"},
            }));

  Json v1 = docs::v1Doc();
  v1["capsules"].push_back(docs::v1Capsule("paint-release", "krita", 'd', 10));
  v1["capsules"][1]["revocation"] = {{"status", "revoked"}, {"supersededBy", nullptr}, {"reason", " bad "}};
  // A superseded capsule is not a revoked one, so only the second capsule may appear in the
  // result.
  v1["capsules"][0]["revocation"]["status"] = "superseded";
  v1["capsules"][0]["revocation"]["supersededBy"] = "x";
  EXPECT_EQ(revokedImages(verified(v1)),
            (std::vector<revokedImage>{{"paint-release", docs::digest('d'), docs::kRepository + "/krita:3.0", "bad"}}));

  // A platform without a reason of its own takes the capsule's.
  VerifiedDocument bare = verified(revokedV2(
      "2026-04-02T09:00:00Z", Json::array({docs::platform("arm64", "", 'c'), docs::platform("amd64", "", 'b')})));
  // Removed from the decoded document, so that just this one reason is missing. Item 0 of the
  // result comes from platform 0, the one changed here.
  bare.V2->Capsules[0].Platforms[0].Revocation.Reason.reset();
  EXPECT_EQ(revokedImages(bare)[0].Reason, "capsule reason");
}

TEST_F(Ledger, EntriesAreRefreshedNeverDroppedAndTimeOnlyMovesForward) {
  const Json platforms = Json::array({docs::platform("amd64", "", 'b'), docs::platform("arm64", "", 'c')});
  ASSERT_TRUE(cache()
                  .ApplyRevocations(at("2026-04-02T10:00:00Z"), verified(revokedV2("2026-04-02T09:00:00Z", platforms)))
                  .ok());

  // The same digests come back under another catalog id, key id and time, so a refreshed entry can
  // be told from a kept one.
  Json later = revokedV2("2026-04-03T09:00:00Z", platforms);
  later["catalogId"] = "cat-later";
  later["signature"]["keyId"] = "worker-key-8";
  ASSERT_TRUE(cache().ApplyRevocations(at("2026-04-03T10:00:00Z"), verified(later)).ok());
  // Copied into a variable, because state() returns a temporary that is gone after this statement.
  AppliedRevocation entry = state()->Entries->at(docs::digest('b'));
  EXPECT_EQ(entry.CatalogID, "cat-later");
  EXPECT_EQ(entry.GeneratedAt, "2026-04-03T09:00:00Z");
  EXPECT_EQ(entry.KeyID, "worker-key-8");
  EXPECT_EQ(entry.RecordedAt, "2026-04-03T10:00:00Z");

  // A catalog that revokes nothing keeps what was revoked.
  ASSERT_TRUE(cache().ApplyRevocations(at("2026-04-04T10:00:00Z"), verified(docs::v2Doc("2026-04-04T09:00:00Z"))).ok());
  // The manifests 'b' and 'c' and the index '1', all from the earlier catalogs.
  EXPECT_EQ(state()->Entries->size(), 3u);
  EXPECT_EQ(state()->Entries->at(docs::digest('b')).CatalogID, "cat-later");
  // The latest time advances although this catalog added no entry.
  EXPECT_EQ(state()->LatestGeneratedAt, "2026-04-04T09:00:00Z");

  // The same instant passes; one second earlier is refused and changes nothing.
  ASSERT_TRUE(
      cache().ApplyRevocations(at("2026-04-05T00:00:00Z"), verified(docs::v1Doc("2026-04-04T09:00:00.000Z"))).ok());
  // Read after the catalog with the equal time was applied, because that run rewrote the ledger
  // and stored its own spelling of the time.
  const std::string before = ReadFile(cache().revocationPath()).value();
  Status older = cache().ApplyRevocations(at("2026-04-05T00:00:00Z"), verified(docs::v1Doc("2026-04-04T08:59:59Z")));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().message(), "release catalog is older than the applied revocation state");
  EXPECT_EQ(ReadFile(cache().revocationPath()).value(), before);
}

TEST_F(Ledger, DamagedLedgersAreRefusedByBothOperations) {
  // A letter as the fill matters: a digest made of digits alone would look the same in upper case
  // and spoil the upper-case key case.
  const std::string d = docs::digest('b');
  // Key and digest are separate arguments so that a case can make them disagree.
  auto entry = [&](const std::string& key, const std::string& digest,
                   const std::string& generatedAt = "2026-04-02T09:00:00Z") {
    return "\"" + key + "\": {\"capsuleId\": \"c\", \"digest\": \"" + digest +
           "\", \"catalogId\": \"cat\", \"generatedAt\": \"" + generatedAt +
           "\", \"keyId\": \"k\", \"recordedAt\": \"2026-04-02T10:00:00Z\"}";
  };
  // The extra text goes in after the entries and before the closing brace, where it can add a
  // top-level key.
  auto ledger = [](const std::string& latest, const std::string& entries, const std::string& extra = "") {
    return "{\"schema\": \"tavrel.release-catalog-revocations\", \"schemaVersion\": 1, \"latestGeneratedAt\": \"" +
           latest + "\", \"entries\": " + entries + extra + "}";
  };
  // An empty want marks a decode error whose detail is not compared; only its common prefix is.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the upper-case key case the replacement puts back the seven characters "sha256:", so only
  // the hex part differs from the digest inside the entry.
  const Case cases[] = {
      {"a fifth top-level key", ledger("", "{}", ", \"extra\": 1"),
       "decode release catalog revocations: json: unknown field \"extra\""},
      {"a second object after the first", ledger("", "{}") + "\n{}",
       "decode release catalog revocations: trailing data is not allowed"},
      {"a wrong type", "{\"schemaVersion\": \"1\"}", ""},
      {"another schema version",
       "{\"schema\": \"tavrel.release-catalog-revocations\", \"schemaVersion\": 2, \"entries\": {}}",
       "release catalog revocation state is invalid"},
      {"entries null", ledger("", "null"), "release catalog revocation state is invalid"},
      {"entries missing", "{\"schema\": \"tavrel.release-catalog-revocations\", \"schemaVersion\": 1}",
       "release catalog revocation state is invalid"},
      {"latest not a time", ledger("yesterday", "{}"), "release catalog revocation state timestamp is invalid"},
      {"entries without a latest time", ledger("", "{" + entry(d, d) + "}"),
       "release catalog revocation state is missing its latest timestamp"},
      {"upper-case key", ledger("2026-04-02T09:00:00Z", "{" + entry(ToUpperASCII(d).replace(0, 7, "sha256:"), d) + "}"),
       "release catalog revocation entry is invalid"},
      {"an entry newer than the latest time",
       ledger("2026-04-02T09:00:00Z", "{" + entry(d, d, "2026-04-02T09:00:01Z") + "}"),
       "release catalog revocation entry timestamps are invalid"},
  };
  catalog::Capsule capsule;
  capsule.Digest = d;
  for (const Case& c : cases) {
    writeLedger(c.text);
    // The catalog itself is a good one, so a failure can come only from the planted ledger.
    Status applied = cache().ApplyRevocations(at("2026-04-05T00:00:00Z"), verified(docs::v1Doc()));
    Result<std::optional<AppliedRevocation>> found = cache().RevocationFor(capsule);
    ASSERT_FALSE(applied.ok()) << c.name;
    ASSERT_FALSE(found.ok()) << c.name;
    // Both operations load the ledger through loadRevocations and return its error without adding
    // to it, so the messages must be identical.
    EXPECT_EQ(found.error().message(), applied.error().message()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(HasPrefix(applied.error().message(), "decode release catalog revocations: ")) << c.name;
    } else {
      EXPECT_EQ(applied.error().message(), c.want) << c.name;
    }
    // A refused ledger must stay as it was, byte for byte, and not be replaced by an empty one.
    EXPECT_EQ(ReadFile(cache().revocationPath()).value(), c.text) << c.name;
  }
}

TEST_F(Ledger, RevocationForFindsTheCapsulesDigest) {
  catalog::Capsule capsule;
  // Digest is left empty, so the lookup has to take the digest from the image.
  capsule.Image = docs::kRepository + "/gimp@" + docs::digest('b');
  // No ledger: nothing revoked, no error.
  Result<std::optional<AppliedRevocation>> none = cache().RevocationFor(capsule);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  const Json platforms = Json::array({docs::platform("amd64", "", 'b'), docs::platform("arm64", "", 'c')});
  ASSERT_TRUE(cache()
                  .ApplyRevocations(at("2026-04-02T10:00:00Z"), verified(revokedV2("2026-04-02T09:00:00Z", platforms)))
                  .ok());

  struct Case {
    const char* name;
    std::string digest;
    std::string image;
    std::string want;  // the digest found, or empty
  };
  // Only the hex part is raised; the "sha256:" prefix stays in lower case.
  const std::string upper = "sha256:" + ToUpperASCII(std::string(64, 'c'));
  // In the third case '9' is not in the ledger but the image's 'b' is, so finding nothing shows
  // that the image was not tried. The last three give no usable digest, which means nothing found
  // rather than an error.
  const Case cases[] = {
      {"digest with spaces and upper case", "  " + upper + " ", "", docs::digest('c')},
      {"digest taken from the image", "", "  " + docs::kRepository + "/gimp@" + upper, docs::digest('c')},
      {"the digest wins over the image", docs::digest('9'), docs::kRepository + "/gimp@" + docs::digest('b'), ""},
      {"image without @", "", docs::kRepository + "/gimp:3.0", ""},
      {"image ending in @", "", docs::kRepository + "/gimp@", ""},
      {"image pinned to something else", "", docs::kRepository + "/gimp@md5:abc", ""},
  };
  for (const Case& c : cases) {
    // Both fields are set anew for each case, so no value of the previous case can answer for this
    // one.
    capsule.Digest = c.digest;
    capsule.Image = c.image;
    Result<std::optional<AppliedRevocation>> got = cache().RevocationFor(capsule);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->has_value() ? (*got)->Digest : "", c.want) << c.name;
  }
}

TEST(LedgerArguments, BlankFolderAndUnreadableTime) {
  // Two spaces count as empty, since the folder name is trimmed before the test.
  Status blank = Cache("  ").ApplyRevocations(Time::Now(), verified(docs::v1Doc()));
  EXPECT_EQ(blank.error().message(), "release catalog cache directory is empty");

  TempDir tmp;
  VerifiedDocument doc = verified(docs::v1Doc());
  // Changed after the document was built, so it is ApplyRevocations that has to notice the
  // unreadable time.
  doc.GeneratedAt = "soon";
  Status bad = Cache(tmp.path()).ApplyRevocations(Time::Now(), doc);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared; the rest is the time parser's own message.
  EXPECT_TRUE(HasPrefix(bad.error().message(), "parse release catalog revocation timestamp: "));
}

}  // namespace
}  // namespace tavrel::releasecatalog
