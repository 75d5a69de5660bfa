// Release catalogs of capsule packages as the Worker publishes them, in two
// schema versions, read strictly and checked field by field.
//
// Version 1 describes each capsule by one image and a list of platforms;
// version 2 by a multi-platform image index with one digest-pinned manifest
// per platform, and adds the manifests revoked for good. Validation stops at
// the first failure and returns that one message; nothing is corrected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"

namespace tavrel::releasecatalog {

inline constexpr std::string_view kSchemaV1 = "assets-tv-release-capsule-catalog-v1";
inline constexpr std::string_view kSchemaV2 = "assets-tv-release-capsule-catalog-v2";
// The runtime contract this Tavrel speaks; capsules may require at most it.
inline constexpr std::string_view kRuntimeContractVersion = "1.0.0";

// The signature block, checked for form only (no key is held).
struct Signature {
  std::string Algorithm;
  std::string KeyID;
  std::string Canonicalization;
  std::string Value;
};

struct Revocation {
  std::string Status;
  std::optional<std::string> SupersededBy;
  std::optional<std::string> Reason;
};

struct Session {
  std::string AppStreamContractVersion;
  std::string RoutePrefix;
  catalog::Contract Contract;
};

struct FileRouting {
  std::vector<std::string> CreateModes;
  std::vector<std::string> Templates;
  std::vector<std::string> AcceptedFileExtensions;
  std::vector<std::string> ModelHints;
};

// The keys both versions' capsules share.
struct CapsuleRelease {
  std::string ID;
  std::string AppID;
  std::string DisplayName;
  std::string Engine;
  std::string Channel;
  std::string Version;
  std::string ReleasedAt;
  std::string MinimumTavrelRuntimeContractVersion;
  releasecatalog::Revocation Revocation;
  releasecatalog::Session Session;
  releasecatalog::FileRouting FileRouting;
};

struct Package {
  int64_t CompressedSizeBytes = 0;
  int64_t InstallSizeBytes = 0;
};

// ---- version 1 ----

struct Image {
  std::string Reference;
  std::string Digest;
  std::string RepoDigest;
};

struct Platform {
  std::string OS;
  std::string Architecture;
};

struct Capsule : CapsuleRelease {
  releasecatalog::Image Image;
  std::vector<releasecatalog::Platform> Platforms;
  releasecatalog::Package Package;
};

// ---- version 2 ----

struct ImageIndex {
  std::string MediaType;
  std::string Digest;
  std::string RepoDigest;
};

struct ImageV2 {
  std::string Reference;
  ImageIndex Index;
};

struct Manifest {
  std::string MediaType;
  std::string Digest;
  std::string RepoDigest;
};

struct Tested {
  std::string Level;
  std::vector<std::string> Campaigns;
};

struct PlatformRevocation {
  std::string Status;
  std::optional<std::string> Reason;
};

struct PlatformEntry {
  std::string OS;
  std::string Architecture;
  std::string Variant;
  releasecatalog::Manifest Manifest;
  releasecatalog::Package Package;
  releasecatalog::Tested Tested;
  PlatformRevocation Revocation;

  // os "/" architecture, and "/" variant when there is one, as written.
  std::string Name() const;
};

struct CapsuleV2 : CapsuleRelease {
  ImageV2 Image;
  std::vector<PlatformEntry> Platforms;
};

struct RevokedManifest {
  std::string CapsuleID;
  std::string Version;
  std::string OS;
  std::string Architecture;
  std::string Variant;
  std::string Digest;
  std::string IndexDigest;
  std::string Reason;
  std::string CatalogID;
};

// The release provenance's pin of the runtime-installed files list: the
// list is used only when its bytes match it exactly.
struct RuntimeInstalledFilesPin {
  std::string Asset;
  std::string Kind;
  std::string Sha256;  // 64 hex digits without prefix
  int64_t SizeBytes = 0;

  Status validate() const;
};

struct Document {
  std::string SchemaVersion;
  std::string CatalogID;
  std::string GeneratedAt;
  releasecatalog::Signature Signature;
  std::vector<Capsule> Capsules;
  // The releaseProvenance value as JSON text; empty when the key is absent
  // ("null" when it was given as null).
  std::string ReleaseProvenance;

  Status Validate() const;
  // The runtime-installed files pin of the release provenance: nothing when
  // the catalog names no list, an error when it names an unusable one.
  Result<std::optional<releasecatalog::RuntimeInstalledFilesPin>> RuntimeInstalledFilesPin() const;
};

struct DocumentV2 {
  std::string SchemaVersion;
  std::string CatalogID;
  std::string GeneratedAt;
  releasecatalog::Signature Signature;
  std::vector<CapsuleV2> Capsules;
  // Nothing when the key was absent or null.
  std::optional<std::vector<RevokedManifest>> RevokedManifests;
  std::string ReleaseProvenance;

  Status Validate() const;
};

// Strict reading: a key that names no field of the record being read is
// refused at every level, and nothing but white space may follow the one
// JSON value. Errors read "decode release catalog: <reason>".
Status DecodeDocument(std::string_view bytes, Document& out);
Status DecodeDocument(std::string_view bytes, DocumentV2& out);

// "sha256:" then 64 hex digits of either case, exactly 71 characters.
bool validDigest(std::string_view text);
// A UTC timestamp ending in "Z"; `field` names it in the error.
Result<Time> parseTimestamp(std::string_view text, std::string_view field);
// The repository of a digest-pinned reference ("<repository>@<digest>")
// whose digest equals `digest` ignoring letter case.
Result<std::string> pinnedRepository(std::string_view repoDigest, std::string_view digest);

// Strict JSON forms of the records above (the pin alone is read leniently,
// as it sits in the free-form release provenance).
Status FromJson(const Json& j, RuntimeInstalledFilesPin& out);
Status FromJson(const Json& j, Signature& out);
Status FromJson(const Json& j, Revocation& out);
Status FromJson(const Json& j, Session& out);
Status FromJson(const Json& j, FileRouting& out);
Status FromJson(const Json& j, Package& out);
Status FromJson(const Json& j, Image& out);
Status FromJson(const Json& j, Platform& out);
Status FromJson(const Json& j, Capsule& out);
Status FromJson(const Json& j, ImageIndex& out);
Status FromJson(const Json& j, ImageV2& out);
Status FromJson(const Json& j, Manifest& out);
Status FromJson(const Json& j, Tested& out);
Status FromJson(const Json& j, PlatformRevocation& out);
Status FromJson(const Json& j, PlatformEntry& out);
Status FromJson(const Json& j, CapsuleV2& out);
Status FromJson(const Json& j, RevokedManifest& out);
Status FromJson(const Json& j, Document& out);
Status FromJson(const Json& j, DocumentV2& out);

}  // namespace tavrel::releasecatalog
