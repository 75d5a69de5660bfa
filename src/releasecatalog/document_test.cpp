/*
 * Tests that feed release catalogs of both schema versions through decoding and validation and
 * compare the resulting message. Builder functions assemble a valid catalog as a JSON value, and a
 * table case changes a fresh copy of it in one respect, so the message can be traced to that
 * change. The changed value is dumped to text, read back by DecodeDocument and then passed to
 * Validate, with an empty string standing for acceptance. Tables for rules that both versions
 * share run against both documents, while image, platform and revoked-manifest rules have their
 * own. Because validation ends at the first failure, a case must leave the rest of the document
 * valid, or an earlier rule would answer in its place.
 */
#include "releasecatalog/document.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"

namespace tavrel::releasecatalog {
namespace {

// Five distinct, well-formed digests with fixed roles in the valid documents: A is the version 1
// image or the version 2 index, B and C are the amd64 and arm64 manifests, and E is the signature
// value. D is left free for the entries that cases add. Reusing B or C for an added manifest would
// bring in the repeated-digest or active-manifest rules.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
const std::string kDigestC = "sha256:" + std::string(64, 'c');
const std::string kDigestD = "sha256:" + std::string(64, 'd');
const std::string kDigestE = "sha256:" + std::string(64, 'e');
// A bare repository with neither tag nor digest, so callers can append ":2.10" for a tagged
// reference or "@" and a digest for a pinned one.
const std::string kRepo = "registry.example.test/capsules/gimp";

// Builds the keys that capsules of both versions have in common. The minimum contract version is
// exactly kRuntimeContractVersion, so the valid documents sit on the upper limit of what is
// accepted.
Json releaseFields(const std::string& id) {
  return Json{
      {"id", id},
      {"appId", "gimp"},
      {"displayName", "GIMP"},
      {"engine", "gimp"},
      {"channel", "stable"},
      {"version", "2.10.38+tavrel.1"},
      {"releasedAt", "2026-03-01T10:00:00Z"},
      {"minimumTavrelRuntimeContractVersion", "1.0.0"},
      {"revocation", {{"status", "active"}, {"supersededBy", nullptr}, {"reason", nullptr}}},
      {"session",
       {{"appStreamContractVersion", "1"},
        {"routePrefix", "/"},
        {"contract",
         {{"startupHealthRoute", "/health"},
          {"predictionRoute", "/predictions"},
          {"agentHealthRoute", "/agent/health"},
          {"browserEntryPath", "/"},
          {"filesRoute", "/files"},
          {"projectMount", "/workspace"},
          {"containerPort", 5000}}}}},
      {"fileRouting",
       {{"createModes", {"blank"}}, {"templates", Json::array()}, {"acceptedFileExtensions", {"xcf"}},
        {"modelHints", Json::array()}}},
  };
}

// Builds the root keys apart from the capsules. The signature value is a fixed digest and is not
// computed from the document, which is why cases can change any other key without signing again.
// The fraction ".25" in generatedAt makes every valid document also exercise fractional seconds.
Json rootFields(const std::string& schema) {
  return Json{
      {"schemaVersion", schema},
      {"catalogId", "cat-2026-03-01"},
      {"generatedAt", "2026-03-01T12:00:00.25Z"},
      {"signature",
       {{"algorithm", "hmac-sha256"},
        {"keyId", "key-1"},
        {"canonicalization", "json-sorted-no-signature-v1"},
        {"value", kDigestE}}},
  };
}

// Leaves image.repoDigest out, so the valid document shows that version 1 accepts its absence. The
// cases that set it test its agreement with the digest.
Json v1Capsule(const std::string& id) {
  Json c = releaseFields(id);
  c["image"] = {{"reference", kRepo + ":2.10"}, {"digest", kDigestA}};
  c["platforms"] = Json::array({{{"os", "linux"}, {"architecture", "amd64"}}});
  c["package"] = {{"compressedSizeBytes", 100}, {"installSizeBytes", 300}};
  return c;
}

Json v1Document() {
  Json d = rootFields(std::string(kSchemaV1));
  d["capsules"] = Json::array({v1Capsule("gimp-release")});
  return d;
}

// Derives repoDigest from the digest, so the two agree from the start; a case that replaces one
// usually has to replace the other too. No variant is written, which matters for arm64, since
// validation treats that the same as variant "v8".
Json platformEntry(const std::string& os, const std::string& arch, const std::string& digest) {
  return Json{
      {"os", os},
      {"architecture", arch},
      {"manifest",
       {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"digest", digest},
        {"repoDigest", kRepo + "@" + digest}}},
      {"package", {{"compressedSizeBytes", 100}, {"installSizeBytes", 300}}},
      {"tested", {{"level", "level-2"}, {"campaigns", {"c1"}}}},
      {"revocation", {{"status", "active"}, {"reason", nullptr}}},
  };
}

// The index digest is fixed at kDigestA, so passing that value as a manifest digest breaks the
// rule against repeats within a capsule. Cases address the platforms by position: 0 is amd64 and 1
// is arm64.
Json v2Capsule(const std::string& id, const std::string& amdDigest, const std::string& armDigest) {
  Json c = releaseFields(id);
  c["image"] = {{"reference", kRepo + ":2.10"},
                {"index",
                 {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"digest", kDigestA},
                  {"repoDigest", kRepo + "@" + kDigestA}}}};
  c["platforms"] = Json::array({platformEntry("linux", "amd64", amdDigest), platformEntry("linux", "arm64", armDigest)});
  return c;
}

Json v2Document() {
  Json d = rootFields(std::string(kSchemaV2));
  d["capsules"] = Json::array({v2Capsule("gimp-release", kDigestB, kDigestC)});
  // The empty list has to be written out, because version 2 refuses a catalog in which this key is
  // absent or null.
  d["revokedManifests"] = Json::array();
  return d;
}

// Leaves indexDigest out, which is right for arm64 as it stands; an amd64 entry is refused until
// the case adds one.
Json revokedManifest(const std::string& arch, const std::string& digest) {
  return Json{{"capsuleId", "gimp-release"}, {"version", "2.10.37"}, {"os", "linux"}, {"architecture", arch},
              {"digest", digest},         {"reason", "broken"},     {"catalogId", "cat-old"}};
}

// Returns the message of the first failure, or an empty string for acceptance. The value goes
// through text, so the reader under test sees bytes and not a ready-made JSON value. Validate runs
// only after a successful decode, so a decoding error hides any broken rule in the same document.
template <typename Doc>
std::string check(const Json& j) {
  Doc d;
  Status s = DecodeDocument(DumpJson(j), d);
  if (s.ok()) s = d.Validate();
  return s.ok() ? "" : s.error().message();
}

// One table row. How `want` is compared depends on the test: expectCases needs the whole message,
// StrictReading looks for it inside the message, and RootRules compares the beginning.
struct Case {
  const char* name;
  std::function<void(Json&)> mutate;
  std::string want;  // empty: accepted
};

// Each case applied to a fresh document from `base`: the whole message of
// the first failure, or acceptance.
template <typename Doc, size_t N>
void expectCases(Json (*base)(), const Case (&cases)[N]) {
  for (const auto& c : cases) {
    Json j = base();
    c.mutate(j);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(check<Doc>(j), c.want) << c.name;
  }
}

// Checks that values arrive in the right fields, which the message tables cannot show: a field
// read from the wrong key could still pass validation.
TEST(ReleaseDocument, ValidDocumentsDecodeWithTheirFields) {
  Json v1 = v1Document();
  v1["releaseProvenance"] = {{"anything", {{"goes", 1}}}};
  Document d;
  ASSERT_TRUE(DecodeDocument(DumpJson(v1), d).ok());
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(d.Validate().ok()) << d.Validate().error().message();
  // ASSERT, because the lines below index the first capsule and must not run on an empty vector.
  ASSERT_EQ(d.Capsules.size(), 1u);
  EXPECT_EQ(d.Capsules[0].ID, "gimp-release");
  EXPECT_EQ(d.Capsules[0].Session.Contract.ContainerPort, 5000);
  EXPECT_EQ(d.Capsules[0].Session.Contract.FilesRoute, "/files");
  EXPECT_EQ(d.Capsules[0].Package.InstallSizeBytes, 300);
  // A JSON null for the reason reads as nothing and not as an empty text. The difference counts
  // for platforms, where an active entry with reason "" is refused.
  EXPECT_FALSE(d.Capsules[0].Revocation.Reason.has_value());
  // The provenance comes back as compact JSON text without added spaces, with the unknown keys
  // inside it intact.
  EXPECT_EQ(d.ReleaseProvenance, R"({"anything":{"goes":1}})");

  DocumentV2 d2;
  ASSERT_TRUE(DecodeDocument(DumpJson(v2Document()), d2).ok());
  EXPECT_TRUE(d2.Validate().ok()) << d2.Validate().error().message();
  // An empty list must stay distinct from a missing one, since Validate accepts the first and
  // refuses the second.
  ASSERT_TRUE(d2.RevokedManifests.has_value());
  EXPECT_TRUE(d2.RevokedManifests->empty());
  // Name() gives the platform as written, so no "/v8" appears here, although validation messages
  // show the same platform as linux/arm64/v8.
  EXPECT_EQ(d2.Capsules[0].Platforms[1].Name(), "linux/arm64");
  EXPECT_TRUE(d2.ReleaseProvenance.empty());
}

// Unknown keys are tried at several depths, because strictness has to hold in every nested record
// and not just at the root. This test has its own loop because most rows give only the end or the
// middle of the message.
TEST(ReleaseDocument, StrictReading) {
  const Case cases[] = {
      {"extra root key", [](Json& j) { j["extra"] = 1; }, "decode release catalog: json: unknown field \"extra\""},
      {"extra capsule key", [](Json& j) { j["capsules"][0]["extra"] = 1; }, "unknown field \"extra\""},
      {"extra signature key", [](Json& j) { j["signature"]["extra"] = 1; }, "unknown field \"extra\""},
      {"extra contract key", [](Json& j) { j["capsules"][0]["session"]["contract"]["extra"] = 1; },
       "unknown field \"extra\""},
      {"extra package key", [](Json& j) { j["capsules"][0]["package"]["extra"] = 1; }, "unknown field \"extra\""},
      {"v2-only key in v1", [](Json& j) { j["revokedManifests"] = Json::array(); },
       "unknown field \"revokedManifests\""},
      {"keys inside releaseProvenance are free", [](Json& j) { j["releaseProvenance"] = {{"x", {1, 2}}}; }, ""},
      {"wrong type", [](Json& j) { j["catalogId"] = 5; }, "decode release catalog: json: cannot read number"},
      {"fractional size", [](Json& j) { j["capsules"][0]["package"]["installSizeBytes"] = 1.5; },
       "cannot read number 1.5"},
  };
  for (const auto& c : cases) {
    Json j = v1Document();
    c.mutate(j);
    std::string got = check<Document>(j);
    // Acceptance needs its own branch: searching for an empty text succeeds in any message, so a
    // refusal would otherwise pass as accepted.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      // A search is used because the names of enclosing fields can stand between the common prefix
      // and the reason, as in "decode release catalog: revokedManifests: json: unknown field".
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
      // The prefix shows that the decoder refused the document and that the failure did not come
      // from Validate, whose messages lack it.
      EXPECT_EQ(got.rfind("decode release catalog: ", 0), 0u) << c.name << ": " << got;
    }
  }
}

TEST(ReleaseDocument, OneValueOnly) {
  std::string body = DumpJson(v1Document());
  Document d;
  EXPECT_TRUE(DecodeDocument(body + " \n\t\r", d).ok());
  // The last entry needs the explicit length 3: built from the literal alone, the string would end
  // at the leading NUL, nothing would be appended, and the body would be valid. The test thus
  // shows that a NUL byte after the value counts as trailing data.
  const std::string trailing[] = {body + body, body + " {}", body + "x", body + "]", body + std::string("\0{}", 3)};
  for (const auto& t : trailing) {
    Status s = DecodeDocument(t, d);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "decode release catalog: trailing data is not allowed");
  }
  // Empty input and values cut off inside an object, a string, an array and a literal. Only the
  // start of the message is compared, because the rest is the parser's own detail.
  const std::string broken[] = {"", "{", R"({"catalogId": "x)", "[1,2", "nul"};
  for (const auto& b : broken) {
    Status s = DecodeDocument(b, d);
    ASSERT_FALSE(s.ok()) << b;
    EXPECT_EQ(s.error().message().rfind("decode release catalog: invalid JSON", 0), 0u) << s.error().message();
  }
  // A "}" inside a text does not end the value.
  Json j = v1Document();
  // The quote in the name is escaped in the dumped text, so finding the end of the value has to
  // respect escapes as well as the brackets inside strings.
  j["capsules"][0]["displayName"] = "G}I]M\"P";
  EXPECT_EQ(check<Document>(j), "");
}

// Rules on the root keys and the signature block. The signature value needs its "sha256:" prefix
// in lower case, unlike version 2 manifest digests, where "SHA256:" is accepted. A provenance of
// null counts as present and is refused, while an absent key is fine.
TEST(ReleaseDocument, RootRules) {
  const Case cases[] = {
      {"provenance null", [](Json& j) { j["releaseProvenance"] = nullptr; },
       "releaseProvenance must be an object when present"},
      {"provenance array", [](Json& j) { j["releaseProvenance"] = Json::array(); },
       "releaseProvenance must be an object when present"},
      {"schema", [](Json& j) { j["schemaVersion"] = "v3"; },
       "schemaVersion must be \"assets-tv-release-capsule-catalog-v1\""},
      {"catalog id", [](Json& j) { j["catalogId"] = " "; }, "catalogId must be set"},
      {"offset", [](Json& j) { j["generatedAt"] = "2026-03-01T12:00:00+02:00"; },
       "generatedAt must be an ISO-8601 UTC timestamp ending in Z"},
      {"lower z", [](Json& j) { j["generatedAt"] = "2026-03-01T12:00:00z"; },
       "generatedAt must be an ISO-8601 UTC timestamp ending in Z"},
      {"not a time", [](Json& j) { j["generatedAt"] = "yesterdayZ"; },
       "generatedAt must be an ISO-8601 UTC timestamp: "},
      {"algorithm", [](Json& j) { j["signature"]["algorithm"] = "ed25519"; },
       "release catalog signature metadata is unsupported"},
      {"canonicalization", [](Json& j) { j["signature"]["canonicalization"] = "x"; },
       "release catalog signature metadata is unsupported"},
      {"key id", [](Json& j) { j["signature"]["keyId"] = ""; }, "release catalog signature keyId or value is invalid"},
      {"value prefix case", [](Json& j) { j["signature"]["value"] = "SHA256:" + std::string(64, 'a'); },
       "release catalog signature keyId or value is invalid"},
      {"no capsules", [](Json& j) { j["capsules"] = Json::array(); },
       "release catalog must include at least one capsule"},
      {"duplicate id",
       [](Json& j) {
         // The unrelated capsule in between puts the equal ids at positions 0 and 2, so a check of
         // neighbours alone would not find them.
         j["capsules"].push_back(v1Capsule("other"));
         j["capsules"].push_back(v1Capsule("gimp-release"));
       },
       "duplicate release capsule id \"gimp-release\""},
  };
  for (const auto& c : cases) {
    Json j = v1Document();
    c.mutate(j);
    std::string got = check<Document>(j);
    // Compares only as many characters as `want` has, since the "not a time" message goes on with
    // parser detail. An empty `want` would match any result here, so a row that expects acceptance
    // does not belong in this table.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
  }
}

TEST(ReleaseDocument, SharedCapsuleRules) {
  // The explicit reference return type is needed: without it the lambda would return a copy, and
  // the changes would never reach the document.
  auto cap = [](Json& j) -> Json& { return j["capsules"][0]; };
  const Case cases[] = {
      {"blank engine", [&](Json& j) { cap(j)["engine"] = "\t"; }, "capsules[0].engine must be set"},
      {"absent minimum", [&](Json& j) { cap(j).erase("minimumTavrelRuntimeContractVersion"); },
       "capsules[0].minimumTavrelRuntimeContractVersion must be set"},
      {"channel", [&](Json& j) { cap(j)["channel"] = "Stable"; }, "capsules[0].channel is unsupported"},
      {"released offset", [&](Json& j) { cap(j)["releasedAt"] = "2026-03-01T10:00:00+00:00"; },
       "capsules[0].releasedAt must be an ISO-8601 UTC timestamp ending in Z"},
      {"released fraction", [&](Json& j) { cap(j)["releasedAt"] = "2026-03-01T10:00:00.123456789Z"; }, ""},
      {"minimum 1.0.1", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "1.0.1"; },
       "capsules[0] requires unsupported Tavrel runtime contract \"1.0.1\""},
      {"minimum 2", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "2"; },
       "capsules[0] requires unsupported Tavrel runtime contract \"2\""},
      {"minimum four parts", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "1.0.0.0"; },
       "capsules[0] requires unsupported Tavrel runtime contract \"1.0.0.0\""},
      {"minimum 1", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "1"; }, ""},
      {"minimum v1.0", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "v1.0"; }, ""},
      {"minimum 0.9.3", [&](Json& j) { cap(j)["minimumTavrelRuntimeContractVersion"] = "0.9.3"; }, ""},
      {"status", [&](Json& j) { cap(j)["revocation"]["status"] = "gone"; },
       "capsules[0].revocation.status is unsupported"},
      {"superseded without successor", [&](Json& j) { cap(j)["revocation"]["status"] = "superseded"; },
       "capsules[0].revocation.supersededBy must be set"},
      {"superseded blank successor",
       [&](Json& j) { cap(j)["revocation"] = {{"status", "superseded"}, {"supersededBy", " "}}; },
       "capsules[0].revocation.supersededBy must be set"},
      {"superseded with successor",
       [&](Json& j) { cap(j)["revocation"] = {{"status", "superseded"}, {"supersededBy", "gimp-3"}}; }, ""},
      {"route prefix", [&](Json& j) { cap(j)["session"]["routePrefix"] = "/a b"; },
       "capsules[0].session contract metadata is invalid"},
      {"route prefix relative", [&](Json& j) { cap(j)["session"]["routePrefix"] = "app"; },
       "capsules[0].session contract metadata is invalid"},
      {"stream version", [&](Json& j) { cap(j)["session"].erase("appStreamContractVersion"); },
       "capsules[0].session contract metadata is invalid"},
      {"create modes", [&](Json& j) { cap(j)["fileRouting"]["createModes"] = Json::array(); },
       "capsules[0].fileRouting.createModes must not be empty"},
  };
  // The same rows and messages serve both versions because both valid documents build capsule 0
  // from releaseFields. A row that touches image or platforms would not fit here, as those differ
  // in shape.
  expectCases<Document>(v1Document, cases);
  expectCases<DocumentV2>(v2Document, cases);
}

// Version 1 compares repoDigest with the digest letter by letter, so the same hex digits in upper
// case are refused. In a reference, the colon of "localhost:5000/capsules/gimp" belongs to the
// port and is no tag, while the added ":2" is one. A reference pinned by digest is accepted only
// with the image's own digest.
TEST(ReleaseDocument, Version1ImageRules) {
  auto image = [](Json& j) -> Json& { return j["capsules"][0]["image"]; };
  // Only the hex digits are in upper case; the prefix stays in lower case, because version 1
  // refuses "SHA256:".
  const std::string upper = "sha256:" + std::string(64, 'A');
  const Case cases[] = {
      {"upper-case hex", [&](Json& j) { image(j)["digest"] = upper; }, ""},
      {"upper-case prefix", [&](Json& j) { image(j)["digest"] = "SHA256:" + std::string(64, 'a'); },
       "capsules[0].image must include a reference and sha256 digest"},
      {"short digest", [&](Json& j) { image(j)["digest"] = "sha256:abc"; },
       "capsules[0].image must include a reference and sha256 digest"},
      {"no reference", [&](Json& j) { image(j)["reference"] = ""; },
       "capsules[0].image must include a reference and sha256 digest"},
      {"repoDigest agrees", [&](Json& j) { image(j)["repoDigest"] = kRepo + "@" + kDigestA; }, ""},
      {"repoDigest other", [&](Json& j) { image(j)["repoDigest"] = kRepo + "@" + kDigestB; },
       "capsules[0].image.repoDigest must agree with image.digest"},
      {"repoDigest case counts", [&](Json& j) { image(j)["repoDigest"] = kRepo + "@" + upper; },
       "capsules[0].image.repoDigest must agree with image.digest"},
      {"registry port only", [&](Json& j) { image(j)["reference"] = "localhost:5000/capsules/gimp"; },
       "capsules[0].image.reference must be tagged or digest-pinned"},
      {"port and tag", [&](Json& j) { image(j)["reference"] = "localhost:5000/capsules/gimp:2"; }, ""},
      {"pinned by digest", [&](Json& j) { image(j)["reference"] = kRepo + "@" + kDigestA; }, ""},
      {"pinned to another digest", [&](Json& j) { image(j)["reference"] = kRepo + "@" + kDigestB; },
       "capsules[0].image.reference must be tagged or digest-pinned"},
      {"no platforms", [](Json& j) { j["capsules"][0]["platforms"] = Json::array(); },
       "capsules[0].platforms must not be empty"},
      {"platform without arch",
       [](Json& j) { j["capsules"][0]["platforms"].push_back({{"os", "linux"}, {"architecture", " "}}); },
       "capsules[0].platforms[1] must include os and architecture"},
      {"zero size", [](Json& j) { j["capsules"][0]["package"]["compressedSizeBytes"] = 0; },
       "capsules[0].package sizes must be positive"},
  };
  expectCases<Document>(v1Document, cases);
}

// Rules for the index, the platforms and the agreement between capsules. Rows that add or remove
// platforms keep the other rules satisfied, using unused digests and keeping linux/amd64, so that
// the intended message comes first.
TEST(ReleaseDocument, Version2Rules) {
  auto cap = [](Json& j) -> Json& { return j["capsules"][0]; };
  auto plat = [](Json& j, int i) -> Json& { return j["capsules"][0]["platforms"][i]; };
  // The same hex digits as kDigestC with the prefix in upper case, so only letter case separates
  // the two.
  const std::string prefixUpper = "SHA256:" + std::string(64, 'c');
  const Case cases[] = {
      {"revokedManifests absent", [](Json& j) { j.erase("revokedManifests"); }, "revokedManifests must be present"},
      {"revokedManifests null", [](Json& j) { j["revokedManifests"] = nullptr; }, "revokedManifests must be present"},
      {"no reference", [&](Json& j) { cap(j)["image"]["reference"] = " "; }, "capsules[0].image.reference must be set"},
      {"index media type",
       [&](Json& j) { cap(j)["image"]["index"]["mediaType"] = "application/vnd.oci.image.manifest.v1+json"; },
       "capsules[0].image.index must be a digest-pinned image index"},
      {"docker list",
       [&](Json& j) {
         // The Docker manifest list is accepted as an index media type beside the OCI one.
         cap(j)["image"]["index"]["mediaType"] = "application/vnd.docker.distribution.manifest.list.v2+json";
       },
       ""},
      {"index not pinned", [&](Json& j) { cap(j)["image"]["index"]["repoDigest"] = kRepo + ":2.10"; },
       "capsules[0].image.index must be a digest-pinned image index"},
      {"index no repository", [&](Json& j) { cap(j)["image"]["index"]["repoDigest"] = "@" + kDigestA; },
       "capsules[0].image.index must be a digest-pinned image index"},
      {"no platforms", [&](Json& j) { cap(j)["platforms"] = Json::array(); }, "capsules[0].platforms must not be empty"},
      {"platform with space", [&](Json& j) { plat(j, 1)["variant"] = "v 8"; },
       "capsules[0].platforms[1] must include os and architecture"},
      {"manifest media type", [&](Json& j) { plat(j, 0)["manifest"]["mediaType"] = "application/json"; },
       "capsules[0].platforms[0].manifest must be a digest-pinned image manifest"},
      {"manifest digest prefix in upper case",
       [&](Json& j) {
         // The digest and the pinned digest differ in case alone, and version 2 accepts that,
         // unlike the exact comparison of version 1.
         plat(j, 1)["manifest"]["digest"] = prefixUpper;
         plat(j, 1)["manifest"]["repoDigest"] = kRepo + "@" + kDigestC;
       },
       ""},
      {"manifest other repository",
       [&](Json& j) { plat(j, 1)["manifest"]["repoDigest"] = "registry.example.test/other@" + kDigestC; },
       "capsules[0].platforms[1].manifest.repoDigest must be in the capsule's repository"},
      {"package", [&](Json& j) { plat(j, 1)["package"]["installSizeBytes"] = -1; },
       "capsules[0].platforms[1].package sizes must be positive"},
      {"tested level", [&](Json& j) { plat(j, 0)["tested"]["level"] = "level-1"; },
       "capsules[0].platforms[0].tested must name a known level and its campaigns"},
      {"tested campaigns", [&](Json& j) { plat(j, 0)["tested"]["campaigns"] = Json::array(); },
       "capsules[0].platforms[0].tested must name a known level and its campaigns"},
      {"active with empty reason", [&](Json& j) { plat(j, 1)["revocation"]["reason"] = ""; },
       "capsules[0].platforms[1].revocation.reason must be null while active"},
      {"active without reason key", [&](Json& j) { plat(j, 1)["revocation"].erase("reason"); }, ""},
      {"revoked without reason", [&](Json& j) { plat(j, 1)["revocation"]["status"] = "revoked"; },
       "capsules[0].platforms[1].revocation.reason must be set when revoked"},
      {"revoked with blank reason",
       [&](Json& j) { plat(j, 1)["revocation"] = {{"status", "revoked"}, {"reason", "  "}}; },
       "capsules[0].platforms[1].revocation.reason must be set when revoked"},
      {"revoked with reason", [&](Json& j) { plat(j, 1)["revocation"] = {{"status", "revoked"}, {"reason", "bad"}}; },
       ""},
      {"platform status", [&](Json& j) { plat(j, 1)["revocation"]["status"] = "superseded"; },
       "capsules[0].platforms[1].revocation.status is unsupported"},
      {"same platform twice",
       [&](Json& j) {
         // The new digest D keeps the repeated-digest rule out of the way. Variant "v8" is
         // compared with the existing arm64 entry that has none, and both count as linux/arm64/v8,
         // so entry 2 is the repeat.
         Json again = platformEntry("linux", "arm64", kDigestD);
         again["variant"] = "v8";
         cap(j)["platforms"].push_back(again);
       },
       "capsules[0].platforms[2] repeats platform linux/arm64/v8"},
      {"manifest digest twice", [&](Json& j) { cap(j)["platforms"].push_back(platformEntry("linux", "riscv64", kDigestB)); },
       "capsules[0].platforms[2].manifest.digest repeats a digest of this capsule"},
      {"manifest equals index", [&](Json& j) { cap(j)["platforms"][1] = platformEntry("linux", "arm64", kDigestA); },
       "capsules[0].platforms[1].manifest.digest repeats a digest of this capsule"},
      {"no amd64", [&](Json& j) { cap(j)["platforms"].erase(0); }, "capsules[0].platforms must include linux/amd64"},
      {"superseded with every platform revoked",
       [&](Json& j) {
         // Capsule and platform status must agree in both directions. Here every platform is
         // revoked but the capsule is not; the next case has a revoked capsule with platform 1
         // still active.
         cap(j)["revocation"] = {{"status", "superseded"}, {"supersededBy", "gimp-3"}};
         for (int i = 0; i < 2; ++i) plat(j, i)["revocation"] = {{"status", "revoked"}, {"reason", "bad"}};
       },
       "capsules[0].revocation.status must be revoked exactly when every platform is revoked"},
      {"revoked with one active platform",
       [&](Json& j) {
         cap(j)["revocation"]["status"] = "revoked";
         plat(j, 0)["revocation"] = {{"status", "revoked"}, {"reason", "bad"}};
       },
       "capsules[0].revocation.status must be revoked exactly when every platform is revoked"},
      {"revoked with every platform revoked",
       [&](Json& j) {
         // The capsule's own reason stays null here and is accepted, whereas each revoked platform
         // has to give one.
         cap(j)["revocation"]["status"] = "revoked";
         for (int i = 0; i < 2; ++i) plat(j, i)["revocation"] = {{"status", "revoked"}, {"reason", "bad"}};
       },
       ""},
      {"unlike platform sets",
       [](Json& j) {
         // Removing entry 1 leaves linux/amd64, so the rule that demands amd64 holds and the
         // comparison with the first capsule's platforms decides. The index digest A is the same
         // in both capsules, which is allowed because digests must differ only within one capsule.
         Json other = v2Capsule("other", kDigestD, kDigestE);
         other["platforms"].erase(1);
         j["capsules"].push_back(other);
       },
       "capsules[1] lists platforms [linux/amd64], unlike the catalog's [linux/amd64 linux/arm64/v8]"},
      {"same set in another order and spelling",
       [](Json& j) {
         // After the swap, entry 0 is arm64 and gets its variant spelled out. Both capsules still
         // come to linux/amd64 and linux/arm64/v8, so neither order nor spelling makes the sets
         // unlike.
         Json other = v2Capsule("other", kDigestD, kDigestE);
         std::swap(other["platforms"][0], other["platforms"][1]);
         other["platforms"][0]["variant"] = "v8";
         j["capsules"].push_back(other);
       },
       ""},
      {"duplicate id", [](Json& j) { j["capsules"].push_back(v2Capsule("gimp-release", kDigestD, kDigestE)); },
       "duplicate release capsule id \"gimp-release\""},
  };
  expectCases<DocumentV2>(v2Document, cases);
}

// An amd64 entry must carry the index digest of its release, and an arm64 entry must not carry
// one.
TEST(ReleaseDocument, RevokedManifestRules) {
  const Case cases[] = {
      {"arm64 without index digest", [](Json& j) { j["revokedManifests"].push_back(revokedManifest("arm64", kDigestD)); },
       ""},
      {"arm64 with index digest",
       [](Json& j) {
         Json m = revokedManifest("arm64", kDigestD);
         // A well-formed index digest, so the refusal comes from the architecture and not from the
         // digest's form.
         m["indexDigest"] = kDigestA;
         j["revokedManifests"].push_back(m);
       },
       "revokedManifests[0].indexDigest is only for an amd64 manifest"},
      {"arm64 with blank index digest",
       [](Json& j) {
         Json m = revokedManifest("arm64", kDigestD);
         // A blank text still counts as given; leaving the key out is the accepted form for arm64.
         m["indexDigest"] = " ";
         j["revokedManifests"].push_back(m);
       },
       "revokedManifests[0].indexDigest is only for an amd64 manifest"},
      {"amd64 without index digest", [](Json& j) { j["revokedManifests"].push_back(revokedManifest("amd64", kDigestD)); },
       "revokedManifests[0].indexDigest must be the release's index digest for an amd64 manifest"},
      {"amd64 with index digest in upper case",
       [](Json& j) {
         Json m = revokedManifest("amd64", "SHA256:" + std::string(64, 'D'));
         // This digest matches no index in the document and is still accepted: an entry may belong
         // to a release that the catalog no longer lists.
         m["indexDigest"] = "SHA256:" + std::string(64, 'F');
         j["revokedManifests"].push_back(m);
       },
       ""},
      {"names an active manifest in another case",
       [](Json& j) {
         // A harmless first entry, so the expected index 1 shows that the message counts positions
         // in the list.
         j["revokedManifests"].push_back(revokedManifest("arm64", kDigestD));
         // Equals the active arm64 manifest kDigestC except for letter case. An exact comparison
         // would let a manifest be active and revoked at once.
         j["revokedManifests"].push_back(revokedManifest("arm64", "sha256:" + std::string(64, 'C')));
       },
       "revokedManifests[1] names an active manifest"},
      {"names a revoked platform's manifest",
       [](Json& j) {
         // Revoking the platform first is what makes the entry acceptable. The capsule may stay
         // active, because its amd64 platform still is.
         j["capsules"][0]["platforms"][1]["revocation"] = {{"status", "revoked"}, {"reason", "bad"}};
         j["revokedManifests"].push_back(revokedManifest("arm64", kDigestC));
       },
       ""},
      {"bad digest", [](Json& j) { j["revokedManifests"].push_back(revokedManifest("arm64", "sha256:1")); },
       "revokedManifests[0].digest must be a sha256 digest"},
      {"blank reason",
       [](Json& j) {
         Json m = revokedManifest("arm64", kDigestD);
         m["reason"] = "";
         j["revokedManifests"].push_back(m);
       },
       "revokedManifests[0].reason must be set"},
      {"extra key",
       [](Json& j) {
         Json m = revokedManifest("arm64", kDigestD);
         m["note"] = "x";
         j["revokedManifests"].push_back(m);
       },
       "decode release catalog: revokedManifests: json: unknown field \"note\""},
  };
  expectCases<DocumentV2>(v2Document, cases);
}

// Calls the shared helpers directly, for results and edge cases that the document messages do not
// show.
TEST(ReleaseDocument, SharedChecks) {
  EXPECT_TRUE(validDigest(kDigestA));
  // 32 letters and 32 digits make the required 64, with upper case allowed after the prefix.
  EXPECT_TRUE(validDigest("sha256:" + std::string(32, 'A') + std::string(32, '0')));
  // The length is right at 71 characters, so only the final "g", which is no hex digit, can cause
  // the refusal.
  EXPECT_FALSE(validDigest("sha256:" + std::string(63, 'a') + "g"));
  EXPECT_FALSE(validDigest(kDigestA + "a"));
  EXPECT_FALSE(validDigest("sha512:" + std::string(64, 'a')));

  Result<Time> t = parseTimestamp("2026-03-01T10:00:00.5Z", "x");
  ASSERT_TRUE(t.ok());
  // Formatting the time again shows that the half second survived parsing.
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-03-01T10:00:00.5Z");
  EXPECT_EQ(parseTimestamp("", "x").error().message(), "x must be an ISO-8601 UTC timestamp ending in Z");

  // Surrounding spaces are ignored, and the upper-cased "SHA256:BBB…" still matches kDigestB. The
  // repository comes back without the spaces and the digest.
  Result<std::string> repo = pinnedRepository("  " + kRepo + "@" + ToUpperASCII(kDigestB) + " ", kDigestB);
  ASSERT_TRUE(repo.ok());
  EXPECT_EQ(*repo, kRepo);
  EXPECT_FALSE(pinnedRepository(kRepo + "@" + kDigestB, kDigestC).ok());
  EXPECT_FALSE(pinnedRepository(kRepo, kDigestB).ok());
  // Both sides say "sha256:1", so they are equal, yet the result is an error: the digest must be
  // well-formed as well as matching.
  EXPECT_FALSE(pinnedRepository(kRepo + "@sha256:1", "sha256:1").ok());
}

}  // namespace
}  // namespace tavrel::releasecatalog
