// The rules every release catalog must meet before Tavrel reads it. Each
// check returns the first failure with its fixed message.
#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.h"
#include "releasecatalog/document.h"

namespace tavrel::releasecatalog {

namespace {

// The platform each v2 capsule must offer, and the one whose revoked manifests must carry an index
// digest.
constexpr std::string_view kAMD64 = "linux/amd64";

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

bool hasLineSpace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

// "/files" passes; "", "files" and "/my files" do not.
bool validRoute(std::string_view s) { return !s.empty() && s.front() == '/' && !hasLineSpace(s); }

// Exact comparison with the OCI and Docker names for a multi-platform list; another letter case or
// an added parameter is refused.
bool isImageIndex(std::string_view mediaType) {
  return mediaType == "application/vnd.oci.image.index.v1+json" ||
         mediaType == "application/vnd.docker.distribution.manifest.list.v2+json";
}

// The single-platform counterparts: an index type is refused here, just as a manifest type is
// refused above.
bool isImageManifest(std::string_view mediaType) {
  return mediaType == "application/vnd.oci.image.manifest.v1+json" ||
         mediaType == "application/vnd.docker.distribution.manifest.v2+json";
}

// In the part before the first "@", the last ":" comes after the last "/";
// a registry port alone is no tag.
bool hasImageTag(std::string_view reference) {
  // Without an "@", find returns npos and substr keeps the whole reference.
  std::string_view name = reference.substr(0, reference.find('@'));
  size_t colon = name.rfind(':');
  if (colon == std::string_view::npos) return false;
  size_t slash = name.rfind('/');
  // "host:5000/app" fails because its colon is before the slash, "host:5000/app:3.0" passes, and
  // "app:3.0" passes for having no slash at all.
  return slash == std::string_view::npos || colon > slash;
}

// "[a b c]", as the messages print lists.
std::string listText(const std::vector<std::string>& items) { return "[" + JoinStrings(items, " ") + "]"; }

std::string platformName(std::string_view os, std::string_view architecture, std::string_view variant) {
  std::string name = std::string(os) + "/" + std::string(architecture);
  // "linux/arm64/v8" with a variant; an empty one adds no trailing slash.
  if (!variant.empty()) name += "/" + std::string(variant);
  return name;
}

template <typename Doc>
Status validateRoot(const Doc& d, std::string_view schema) {
  // Absent provenance is accepted. Otherwise only the first character after trimming is looked at
  // here, which is enough to refuse an array, a string or null.
  if (!d.ReleaseProvenance.empty() && !HasPrefix(TrimSpace(d.ReleaseProvenance), "{")) {
    return Error("releaseProvenance must be an object when present");
  }
  if (d.SchemaVersion != schema) return Errorf("schemaVersion must be {}", Quote(schema));
  if (blank(d.CatalogID)) return Error("catalogId must be set");
  TAVREL_TRY(parseTimestamp(d.GeneratedAt, "generatedAt"));
  // Only the signature's description and form are checked in this function; no signature is
  // computed.
  if (d.Signature.Algorithm != "hmac-sha256" || d.Signature.Canonicalization != "json-sorted-no-signature-v1") {
    return Error("release catalog signature metadata is unsupported");
  }
  if (blank(d.Signature.KeyID) || !validDigest(d.Signature.Value)) {
    return Error("release catalog signature keyId or value is invalid");
  }
  return OK();
}

Status validateRelease(const CapsuleRelease& c, const std::string& prefix) {
  // The table points into `c` and is walked in order, so with several blank fields the earliest
  // one here is reported.
  const std::pair<const char*, const std::string*> required[] = {
      {"id", &c.ID},
      {"appId", &c.AppID},
      {"displayName", &c.DisplayName},
      {"engine", &c.Engine},
      {"channel", &c.Channel},
      {"version", &c.Version},
      {"minimumTavrelRuntimeContractVersion", &c.MinimumTavrelRuntimeContractVersion},
  };
  for (const auto& [key, value] : required) {
    if (blank(*value)) return Errorf("{}.{} must be set", prefix, key);
  }
  if (c.Channel != "stable" && c.Channel != "beta" && c.Channel != "dev") {
    return Errorf("{}.channel is unsupported", prefix);
  }
  TAVREL_TRY(parseTimestamp(c.ReleasedAt, prefix + ".releasedAt"));
  Result<bool> compatible = catalog::RuntimeVersionCompatible(c.MinimumTavrelRuntimeContractVersion,
                                                              kRuntimeContractVersion);
  // A version that cannot be compared and one that is incompatible end in the same message; the
  // error inside `compatible` is dropped.
  if (!compatible.ok() || !*compatible) {
    return Errorf("{} requires unsupported Tavrel runtime contract {}", prefix,
                  Quote(c.MinimumTavrelRuntimeContractVersion));
  }
  const std::string& status = c.Revocation.Status;
  if (status != "active" && status != "superseded" && status != "revoked") {
    return Errorf("{}.revocation.status is unsupported", prefix);
  }
  // A successor is required only for "superseded". The other two statuses pass with or without
  // one.
  if (status == "superseded" && (!c.Revocation.SupersededBy || blank(*c.Revocation.SupersededBy))) {
    return Errorf("{}.revocation.supersededBy must be set", prefix);
  }
  if (blank(c.Session.AppStreamContractVersion) || !validRoute(c.Session.RoutePrefix)) {
    return Errorf("{}.session contract metadata is invalid", prefix);
  }
  if (c.FileRouting.CreateModes.empty()) return Errorf("{}.fileRouting.createModes must not be empty", prefix);
  return OK();
}

Status validateCapsule(const Capsule& c, const std::string& prefix) {
  TAVREL_TRY(validateRelease(c, prefix));
  const Image& image = c.Image;
  if (blank(image.Reference) || !validDigest(image.Digest)) {
    return Errorf("{}.image must include a reference and sha256 digest", prefix);
  }
  // Starts with "@" so that a digest counts only as a pin, not as some other part of the name.
  std::string pinned = "@" + image.Digest;
  if (!image.RepoDigest.empty()) {
    // The pin must be present and the text must end in the digest, so nothing may follow it. Both
    // tests compare letter case as written.
    if (image.RepoDigest.find(pinned) == std::string::npos || !HasSuffix(image.RepoDigest, image.Digest)) {
      return Errorf("{}.image.repoDigest must agree with image.digest", prefix);
    }
  } else if (image.Reference.find(pinned) == std::string::npos && !hasImageTag(image.Reference)) {
    return Errorf("{}.image.reference must be tagged or digest-pinned", prefix);
  }
  if (c.Platforms.empty()) return Errorf("{}.platforms must not be empty", prefix);
  for (size_t i = 0; i < c.Platforms.size(); ++i) {
    // The index in the message counts from 0, as in the JSON array.
    if (blank(c.Platforms[i].OS) || blank(c.Platforms[i].Architecture)) {
      return Errorf("{}.platforms[{}] must include os and architecture", prefix, i);
    }
  }
  if (c.Package.CompressedSizeBytes <= 0 || c.Package.InstallSizeBytes <= 0) {
    return Errorf("{}.package sizes must be positive", prefix);
  }
  return OK();
}

Status validatePlatform(const PlatformEntry& p, const std::string& prefix, const std::string& repository) {
  // Name() joins all the parts, so a space or line break in the variant is caught here as well.
  if (blank(p.OS) || blank(p.Architecture) || hasLineSpace(p.Name())) {
    return Errorf("{} must include os and architecture", prefix);
  }
  // Gives the part before the "@" and proves that repoDigest and digest agree; its own error text
  // is replaced by the message below.
  Result<std::string> repo = pinnedRepository(p.Manifest.RepoDigest, p.Manifest.Digest);
  if (!repo.ok() || !isImageManifest(p.Manifest.MediaType)) {
    return Errorf("{}.manifest must be a digest-pinned image manifest", prefix);
  }
  // `repository` comes from the capsule's index, so an index and its manifests must share one
  // repository, compared letter by letter.
  if (*repo != repository) return Errorf("{}.manifest.repoDigest must be in the capsule's repository", prefix);
  if (p.Package.CompressedSizeBytes <= 0 || p.Package.InstallSizeBytes <= 0) {
    return Errorf("{}.package sizes must be positive", prefix);
  }
  if ((p.Tested.Level != "level-2" && p.Tested.Level != "levels-3-4") || p.Tested.Campaigns.empty()) {
    return Errorf("{}.tested must name a known level and its campaigns", prefix);
  }
  if (p.Revocation.Status == "active") {
    // Even an empty reason is refused for an active platform: the field must be null, not merely
    // blank.
    if (p.Revocation.Reason) return Errorf("{}.revocation.reason must be null while active", prefix);
  } else if (p.Revocation.Status == "revoked") {
    if (!p.Revocation.Reason || blank(*p.Revocation.Reason)) {
      return Errorf("{}.revocation.reason must be set when revoked", prefix);
    }
  } else {
    // "superseded" ends here too; it is a status for whole capsules, not for single platforms.
    return Errorf("{}.revocation.status is unsupported", prefix);
  }
  return OK();
}

Status validateCapsuleV2(const CapsuleV2& c, const std::string& prefix) {
  TAVREL_TRY(validateRelease(c, prefix));
  if (blank(c.Image.Reference)) return Errorf("{}.image.reference must be set", prefix);
  const ImageIndex& index = c.Image.Index;
  // The repository found here is the one each platform entry is then held to.
  Result<std::string> repository = pinnedRepository(index.RepoDigest, index.Digest);
  if (!repository.ok() || !isImageIndex(index.MediaType)) {
    return Errorf("{}.image.index must be a digest-pinned image index", prefix);
  }
  if (c.Platforms.empty()) return Errorf("{}.platforms must not be empty", prefix);
  // Starts with the index's own digest, so a platform that repeats it is refused like one that
  // repeats another platform's. Lower case makes two spellings of a digest count as one.
  std::set<std::string> digests{ToLowerASCII(index.Digest)};
  bool amd64 = false;
  // Starts true and is cleared by the first platform that is not revoked. The check for an empty
  // list above keeps it from staying true for want of platforms.
  bool allRevoked = true;
  for (size_t i = 0; i < c.Platforms.size(); ++i) {
    const PlatformEntry& p = c.Platforms[i];
    std::string platformPrefix = fmt::format("{}.platforms[{}]", prefix, i);
    TAVREL_TRY(validatePlatform(p, platformPrefix, *repository));
    std::string name = p.Name();
    // Compares with each earlier entry through SamePlatform, so equality is decided there and not
    // by the spelling of the names.
    for (size_t k = 0; k < i; ++k) {
      if (catalog::SamePlatform(c.Platforms[k].Name(), name)) {
        return Errorf("{} repeats platform {}", platformPrefix, name);
      }
    }
    // insert reports false in `second` when the digest is already in the set.
    if (!digests.insert(ToLowerASCII(p.Manifest.Digest)).second) {
      return Errorf("{}.manifest.digest repeats a digest of this capsule", platformPrefix);
    }
    if (catalog::SamePlatform(name, kAMD64)) amd64 = true;
    if (p.Revocation.Status != "revoked") allRevoked = false;
  }
  if (!amd64) return Errorf("{}.platforms must include {}", prefix, kAMD64);
  // Holds in both directions: with one of two platforms revoked the capsule must not be "revoked",
  // and with both revoked it must be.
  if ((c.Revocation.Status == "revoked") != allRevoked) {
    return Errorf("{}.revocation.status must be revoked exactly when every platform is revoked", prefix);
  }
  return OK();
}

Status validateRevokedManifest(const RevokedManifest& m, const std::string& prefix) {
  const std::pair<const char*, const std::string*> required[] = {
      {"capsuleId", &m.CapsuleID}, {"version", &m.Version}, {"os", &m.OS},
      {"architecture", &m.Architecture}, {"reason", &m.Reason}, {"catalogId", &m.CatalogID},
  };
  for (const auto& [key, value] : required) {
    if (blank(*value)) return Errorf("{}.{} must be set", prefix, key);
  }
  // Lower-casing first also admits an upper-case "SHA256:" prefix, which validDigest alone
  // refuses.
  if (!validDigest(ToLowerASCII(m.Digest))) return Errorf("{}.digest must be a sha256 digest", prefix);
  // An amd64 entry must have a valid index digest, while an entry for another platform must leave
  // that field empty.
  if (catalog::SamePlatform(platformName(m.OS, m.Architecture, m.Variant), kAMD64)) {
    if (!validDigest(ToLowerASCII(m.IndexDigest))) {
      return Errorf("{}.indexDigest must be the release's index digest for an amd64 manifest", prefix);
    }
  } else if (!m.IndexDigest.empty()) {
    return Errorf("{}.indexDigest is only for an amd64 manifest", prefix);
  }
  return OK();
}

// The capsule's platforms, normalised and sorted.
std::vector<std::string> platformKeys(const CapsuleV2& c) {
  std::vector<std::string> keys;
  keys.reserve(c.Platforms.size());
  for (const auto& p : c.Platforms) keys.push_back(catalog::NormalizePlatform(p.Name()));
  // Sorted so that two capsules listing the same platforms in a different order compare equal.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string capsulePrefix(size_t i) { return fmt::format("capsules[{}]", i); }

}  // namespace

std::string PlatformEntry::Name() const { return platformName(OS, Architecture, Variant); }

// Accepts "sha256:" and 64 hex digits of either case, 7 + 64 = 71 characters. The length test
// comes first and makes the jump past the prefix valid.
bool validDigest(std::string_view text) {
  if (text.size() != 71 || !HasPrefix(text, "sha256:")) return false;
  // The cast is needed because isxdigit is undefined for negative values, which a plain char can
  // hold.
  return std::all_of(text.begin() + 7, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The final "Z" is demanded before parsing, so "2026-04-02T09:00:00+00:00" is refused although it
// names a UTC time. Testing for empty first keeps back() valid.
Result<Time> parseTimestamp(std::string_view text, std::string_view field) {
  if (text.empty() || text.back() != 'Z') return Errorf("{} must be an ISO-8601 UTC timestamp ending in Z", field);
  Result<Time> t = ParseRFC3339(text);
  if (!t.ok()) return Wrapf(t.error(), "{} must be an ISO-8601 UTC timestamp", field);
  return t;
}

// Splits "host/app@sha256:..." and returns "host/app", provided the part after the "@" equals
// `digest` in any letter case. White space around the reference is ignored, and a tag before the
// "@" stays in the result.
Result<std::string> pinnedRepository(std::string_view repoDigest, std::string_view digest) {
  if (!validDigest(ToLowerASCII(digest))) return Error("the digest is not a sha256 digest");
  std::string trimmed = TrimSpace(repoDigest);
  // Splits at the first "@"; a second one would land in the digest part and fail the comparison
  // below.
  size_t at = trimmed.find('@');
  if (at == std::string::npos || at == 0) return Error("the reference names no repository and digest");
  if (ToLowerASCII(std::string_view(trimmed).substr(at + 1)) != ToLowerASCII(digest)) {
    return Error("the reference is pinned to another digest");
  }
  return trimmed.substr(0, at);
}

Status Document::Validate() const {
  TAVREL_TRY(validateRoot(*this, kSchemaV1));
  if (Capsules.empty()) return Error("release catalog must include at least one capsule");
  // Ids are compared exactly and only after the capsule passed its own checks, so a blank id is
  // reported as such and not as a duplicate.
  std::set<std::string> ids;
  for (size_t i = 0; i < Capsules.size(); ++i) {
    TAVREL_TRY(validateCapsule(Capsules[i], capsulePrefix(i)));
    if (!ids.insert(Capsules[i].ID).second) return Errorf("duplicate release capsule id {}", Quote(Capsules[i].ID));
  }
  return OK();
}

Status DocumentV2::Validate() const {
  TAVREL_TRY(validateRoot(*this, kSchemaV2));
  if (Capsules.empty()) return Error("release catalog must include at least one capsule");
  // An empty list passes; only a missing one is refused.
  if (!RevokedManifests) return Error("revokedManifests must be present");
  std::set<std::string> ids;
  // Lower-cased digests of the active platforms of all capsules, gathered for the check of the
  // revoked list.
  std::set<std::string> active;
  std::vector<std::string> firstKeys;
  for (size_t i = 0; i < Capsules.size(); ++i) {
    const CapsuleV2& c = Capsules[i];
    TAVREL_TRY(validateCapsuleV2(c, capsulePrefix(i)));
    if (!ids.insert(c.ID).second) return Errorf("duplicate release capsule id {}", Quote(c.ID));
    std::vector<std::string> keys = platformKeys(c);
    // The first capsule sets the platforms that the others must match: if it has amd64 and arm64,
    // a later one with amd64 alone is refused.
    if (i == 0) {
      firstKeys = keys;
    } else if (keys != firstKeys) {
      return Errorf("capsules[{}] lists platforms {}, unlike the catalog's {}", i, listText(keys),
                    listText(firstKeys));
    }
    for (const auto& p : c.Platforms) {
      if (p.Revocation.Status == "active") active.insert(ToLowerASCII(p.Manifest.Digest));
    }
  }
  // Runs after the capsule loop because `active` must be complete: a revoked entry may name a
  // manifest of any capsule.
  for (size_t i = 0; i < RevokedManifests->size(); ++i) {
    const RevokedManifest& m = (*RevokedManifests)[i];
    std::string prefix = fmt::format("revokedManifests[{}]", i);
    TAVREL_TRY(validateRevokedManifest(m, prefix));
    // A digest that is active in a capsule contradicts its listing as revoked. Digests that belong
    // to no active platform are accepted.
    if (active.count(ToLowerASCII(m.Digest)) != 0) return Errorf("{} names an active manifest", prefix);
  }
  return OK();
}

}  // namespace tavrel::releasecatalog
