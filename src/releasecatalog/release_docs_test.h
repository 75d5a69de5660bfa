// Release catalogs for the client, translation, ledger and cache tests:
// small valid documents of both versions, built as JSON so that a test can
// bend one field before it serialises them, and the checks those tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "releasecatalog/document.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::releasecatalog::testdocs {

// 64 hex digits are the length of a SHA-256 digest, and one repeated digit is enough to tell
// digests apart: digest('a') and digest('b') never match.
inline std::string digest(char hex) { return "sha256:" + std::string(64, hex); }
inline const std::string kRepository = "registry.example.test/capsules";

inline Json contract() {
  return Json{{"startupHealthRoute", "/health"},
              {"predictionRoute", "/predictions"},
              {"agentHealthRoute", "/agent/health"},
              {"browserEntryPath", "/"},
              {"filesRoute", "/files"},
              {"projectMount", "/workspace"},
              {"containerPort", 5000}};
}

// The keys a capsule of either version has.
inline Json releaseCapsule(const std::string& id, const std::string& appID, const std::string& displayName) {
  // Leaves out image, platforms and package, whose shapes differ: version 1 has one package size
  // per capsule, version 2 one per platform. v1Capsule and v2Capsule add them.
  return Json{
      {"id", id},
      {"appId", appID},
      {"displayName", displayName},
      {"engine", appID},
      {"channel", "stable"},
      {"version", "3.0.1+tavrel.2"},
      {"releasedAt", "2026-04-02T08:00:00Z"},
      {"minimumTavrelRuntimeContractVersion", "1.0.0"},
      {"revocation", {{"status", "active"}, {"supersededBy", nullptr}, {"reason", nullptr}}},
      {"session", {{"appStreamContractVersion", "1"}, {"routePrefix", "/"}, {"contract", contract()}}},
      {"fileRouting",
       {{"createModes", {"blank", "template"}},
        {"templates", {"poster"}},
        {"acceptedFileExtensions", {"xcf", "png"}},
        {"modelHints", {"vision"}}}},
  };
}

inline Json root(std::string_view schema, const std::string& generatedAt) {
  return Json{
      {"schemaVersion", std::string(schema)},
      {"catalogId", "cat-" + generatedAt.substr(0, 10)},
      {"generatedAt", generatedAt},
      {"signature",
       {{"algorithm", "hmac-sha256"},
        {"keyId", "worker-key-7"},
        {"canonicalization", "json-sorted-no-signature-v1"},
        {"value", digest('9')}}},
  };
}

inline Json v1Capsule(const std::string& id, const std::string& appID, char digestHex, int64_t installBytes) {
  Json c = releaseCapsule(id, appID, "Release " + appID);
  c["image"] = {{"reference", kRepository + "/" + appID + ":3.0"}, {"digest", digest(digestHex)}};
  c["platforms"] = Json::array({{{"os", "linux"}, {"architecture", "amd64"}}});
  c["package"] = {{"compressedSizeBytes", 1000}, {"installSizeBytes", installBytes}};
  return c;
}

inline Json v1Doc(const std::string& generatedAt = "2026-04-02T09:00:00Z") {
  Json d = root(kSchemaV1, generatedAt);
  // 3 << 20 is 3145728 bytes, or 3 MiB.
  d["capsules"] = Json::array({v1Capsule("image-release", "gimp", 'a', 3 << 20)});
  return d;
}

inline Json platform(const std::string& arch, const std::string& variant, char digestHex,
                     const std::string& appID = "gimp") {
  Json p{{"os", "linux"}, {"architecture", arch}};
  // Without a variant the key is absent, not an empty text.
  if (!variant.empty()) p["variant"] = variant;
  // Both digests come from the same digit, so the manifest and its repository reference agree
  // until a test bends one of them.
  p["manifest"] = {{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                   {"digest", digest(digestHex)},
                   {"repoDigest", kRepository + "/" + appID + "@" + digest(digestHex)}};
  // The digit's character code is added to the sizes, so a size tells which platform it came from:
  // 'b' is 98 and gives 2098 and 5098, 'c' gives 2099 and 5099.
  p["package"] = {{"compressedSizeBytes", int64_t{2000} + digestHex}, {"installSizeBytes", int64_t{5000} + digestHex}};
  p["tested"] = {{"level", arch == "amd64" ? "levels-3-4" : "level-2"}, {"campaigns", {"campaign-" + arch}}};
  p["revocation"] = {{"status", "active"}, {"reason", nullptr}};
  return p;
}

// The platforms arrive ready made, with repository names built from the appID given to platform(),
// "gimp" by default. For another app, pass the same appID there too, or the names will differ.
inline Json v2Capsule(const std::string& id, const std::string& appID, char indexHex, Json platforms) {
  Json c = releaseCapsule(id, appID, "Release " + appID);
  c["image"] = {{"reference", kRepository + "/" + appID + ":3.0"},
                {"index",
                 {{"mediaType", "application/vnd.oci.image.index.v1+json"},
                  {"digest", digest(indexHex)},
                  {"repoDigest", kRepository + "/" + appID + "@" + digest(indexHex)}}}};
  c["platforms"] = std::move(platforms);
  return c;
}

inline Json v2Doc(const std::string& generatedAt = "2026-04-02T09:00:00Z") {
  Json d = root(kSchemaV2, generatedAt);
  // arm64 stands before amd64, so taking the first platform and choosing amd64 by name give
  // different digests. The index digest differs from both.
  d["capsules"] = Json::array(
      {v2Capsule("image-release", "gimp", '1', Json::array({platform("arm64", "", 'c'), platform("amd64", "", 'b')}))});
  // Present but empty; version 1 documents have no such key.
  d["revokedManifests"] = Json::array();
  return d;
}

// A document as the acceptance check passes it when the Worker vouches for
// exactly these bytes.
inline VerifiedDocument verified(const Json& j) {
  // Serialised once, so the hash and the parser see the same bytes. Any change to `j` has to come
  // before this call. The key id and catalog id are read from `j` itself, so both must be there as
  // text, and bending them does not cause a mismatch.
  const std::string body = DumpJson(j);
  Result<VerifiedDocument> doc = ParseWorkerVerified(
      body, "sha256:" + Sha256Hex(body), j["signature"]["keyId"].get<std::string>(), j["catalogId"].get<std::string>());
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  // A refused document fails the test through EXPECT and yields an empty one, so the caller still
  // runs on.
  return doc.ok() ? *doc : VerifiedDocument{};
}

inline Time at(const std::string& text) { return ParseRFC3339(text).value(); }

// The permission bits in octal, or "missing".
inline std::string fileMode(const std::string& path) {
  struct stat st {};
  // Any failure of stat counts as missing, not only an absent file.
  if (::stat(path.c_str(), &st) != 0) return "missing";
  // Octal without a leading zero: mode 0600 gives "600".
  return fmt::format("{:o}", st.st_mode & 0777);
}

}  // namespace tavrel::releasecatalog::testdocs
