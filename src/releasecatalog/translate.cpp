/*
 * Turns a release document into catalog capsules by laying each release over the base capsule of
 * the same app. The call for a verified document picks the v1 or v2 overload, and both hand
 * translateEach a lambda that builds one capsule. translateEach indexes the base by app, runs the
 * lambda in document order and has the finished list checked as one catalog. Each lambda first
 * takes the shared fields from tavrelCapsule, then sets the image fields, which differ by version.
 * The index and the root fields only refer into the arguments, so these must stay unchanged during
 * the call.
 */
#include "releasecatalog/translate.h"

#include <map>
#include <string>

#include "base/text.h"

namespace tavrel::releasecatalog {

namespace {

// The document's fields every capsule carries.
struct rootFields {
  // References into the document, not copies: a rootFields must not outlive the document it was
  // built from.
  const std::string& CatalogID;
  const std::string& GeneratedAt;
};

using baselines = std::map<std::string, const catalog::Capsule*>;

// By appId, the later base capsule winning.
baselines baselineByAppID(const std::vector<catalog::Capsule>& base) {
  // The values point at elements of `base`, so the map is usable only while that vector lives and
  // is not resized.
  baselines out;
  for (const catalog::Capsule& c : base) out[c.AppID] = &c;
  return out;
}

// Null means the base has no capsule for the app, which tavrelCapsule answers with its defaults.
const catalog::Capsule* baselineFor(const baselines& b, const std::string& appID) {
  auto it = b.find(appID);
  return it == b.end() ? nullptr : it->second;
}

std::string reasonText(const std::optional<std::string>& reason) { return reason ? TrimSpace(*reason) : ""; }

// Whole MiB for an install size, rounded up; a size near the largest
// integer must not overflow on the way.
int64_t diskMBFor(int64_t installSizeBytes) {
  constexpr int64_t kMiB = 1048576;
  // Divides before rounding: 1048577 gives 1 + 1 = 2, and INT64_MAX gives 8796093022207 + 1.
  // Adding kMiB - 1 first would overflow for the latter.
  if (installSizeBytes > 0) return installSizeBytes / kMiB + (installSizeBytes % kMiB != 0 ? 1 : 0);
  // Reached only for zero or negative sizes, where the addition cannot overflow; 0 gives 1048575 /
  // kMiB = 0.
  return (installSizeBytes + kMiB - 1) / kMiB;
}

// The fields both versions fill.
catalog::Capsule tavrelCapsule(const CapsuleRelease& release, const rootFields& root, const catalog::Capsule* baseline,
                               int64_t installSizeBytes) {
  const int64_t diskMB = diskMBFor(installSizeBytes);
  catalog::Capsule c;
  if (baseline != nullptr) {
    // Copies the whole base capsule, so a field not assigned below keeps the base value and `base`
    // itself is not changed.
    c = *baseline;
  } else {
    c.DirectLaunch = true;
    c.Requires.MemoryMB = 2048;
    c.Requires.GPU = "optional";
    c.ID = release.ID;
    c.AppID = release.AppID;
    c.TavrelName = release.DisplayName;
    c.Description = release.DisplayName + " workspace";
    c.Requires.DiskMB = diskMB;
  }
  c.DisplayName = release.DisplayName;
  c.Engine = release.Engine;
  c.Channel = release.Channel;
  c.Version = release.Version;
  c.FileTypes = release.FileRouting.AcceptedFileExtensions;
  c.CreateModes = release.FileRouting.CreateModes;
  c.Templates = release.FileRouting.Templates;
  c.ModelHints = release.FileRouting.ModelHints;
  c.Contract = release.Session.Contract;
  c.MinimumRuntime = release.MinimumTavrelRuntimeContractVersion;
  c.OfflineAvailable = true;
  c.CatalogID = root.CatalogID;
  c.CatalogGeneratedAt = root.GeneratedAt;
  c.ReleasedAt = release.ReleasedAt;
  c.RevocationStatus = release.Revocation.Status;
  c.RevocationReason = reasonText(release.Revocation.Reason);
  // Assigned only when present, so a null leaves the baseline's value; the reason above is
  // overwritten even when it is null.
  if (release.Revocation.SupersededBy) c.SupersededBy = *release.Revocation.SupersededBy;
  // Fills in for a baseline without a disk need: 0 with a 3 MiB release becomes 3, while 12000
  // stays.
  if (c.Requires.DiskMB < 1) c.Requires.DiskMB = diskMB;
  return c;
}

Result<std::vector<catalog::Capsule>> validated(std::vector<catalog::Capsule> capsules) {
  catalog::Catalog result{std::move(capsules)};
  Status s = result.Validate();
  if (!s.ok()) return Wrap(s.error(), "translate release catalog");
  return std::move(result.Capsules);
}

catalog::PlatformImage platformImage(const PlatformEntry& p) {
  catalog::PlatformImage out;
  out.Platform = p.Name();
  // The image keeps the spelling of the release; only the separate digest below is lower-cased.
  out.Image = p.Manifest.RepoDigest;
  out.Digest = ToLowerASCII(p.Manifest.Digest);
  out.DownloadSizeBytes = p.Package.CompressedSizeBytes;
  out.InstallSizeBytes = p.Package.InstallSizeBytes;
  out.TestedLevel = p.Tested.Level;
  out.RevocationStatus = p.Revocation.Status;
  out.RevocationReason = reasonText(p.Revocation.Reason);
  return out;
}

// One catalog capsule per release capsule, in the document's order, each
// built by `one` on its baseline; then the whole result is checked.
template <typename Doc, typename One>
Result<std::vector<catalog::Capsule>> translateEach(const Doc& doc, const std::vector<catalog::Capsule>& base,
                                                    One one) {
  const baselines byApp = baselineByAppID(base);
  const rootFields root{doc.CatalogID, doc.GeneratedAt};
  std::vector<catalog::Capsule> out;
  out.reserve(doc.Capsules.size());
  for (const auto& release : doc.Capsules) out.push_back(one(release, root, baselineFor(byApp, release.AppID)));
  return validated(std::move(out));
}

}  // namespace

Result<std::vector<catalog::Capsule>> TavrelCatalog(const VerifiedDocument& doc,
                                                    const std::vector<catalog::Capsule>& base) {
  if (doc.V2) return TavrelCatalog(*doc.V2, base);
  // The cast selects the v1 overload. Passing `doc` as it is would match this same function again
  // and recurse without end.
  return TavrelCatalog(static_cast<const Document&>(doc), base);
}

Result<std::vector<catalog::Capsule>> TavrelCatalog(const Document& doc, const std::vector<catalog::Capsule>& base) {
  return translateEach(doc, base, [](const Capsule& release, const rootFields& root, const catalog::Capsule* baseline) {
    catalog::Capsule c = tavrelCapsule(release, root, baseline, release.Package.InstallSizeBytes);
    // A digest-pinned name is preferred; the plain reference serves only when repoDigest is empty.
    c.Image = release.Image.RepoDigest.empty() ? release.Image.Reference : release.Image.RepoDigest;
    c.Digest = ToLowerASCII(release.Image.Digest);
    // The baseline's list was copied in with the capsule and must go before the release's
    // platforms are added.
    c.Architecture.clear();
    for (const Platform& p : release.Platforms) c.Architecture.push_back(p.OS + "/" + p.Architecture);
    c.DownloadSizeBytes = release.Package.CompressedSizeBytes;
    c.InstallSizeBytes = release.Package.InstallSizeBytes;
    return c;
  });
}

Result<std::vector<catalog::Capsule>> TavrelCatalog(const DocumentV2& doc, const std::vector<catalog::Capsule>& base) {
  return translateEach(doc, base,
                       [](const CapsuleV2& release, const rootFields& root, const catalog::Capsule* baseline) {
                         std::vector<catalog::PlatformImage> images;
                         images.reserve(release.Platforms.size());
                         for (const PlatformEntry& p : release.Platforms) images.push_back(platformImage(p));
                         // Validation guarantees one linux/amd64 entry; without one the image
                         // stays empty and the catalog check names the capsule.
                         const catalog::PlatformImage* primary = nullptr;
                         for (const catalog::PlatformImage& img : images) {
                           if (catalog::SamePlatform(img.Platform, "linux/amd64")) {
                             primary = &img;
                             break;
                           }
                         }
                         const catalog::PlatformImage none;
                         // `p` refers into `images` or to `none`, without a copy, so both must
                         // stay in place until the last read through it.
                         const catalog::PlatformImage& p = primary != nullptr ? *primary : none;

                         catalog::Capsule c = tavrelCapsule(release, root, baseline, p.InstallSizeBytes);
                         c.Image = p.Image;
                         c.Digest = p.Digest;
                         c.DownloadSizeBytes = p.DownloadSizeBytes;
                         c.InstallSizeBytes = p.InstallSizeBytes;
                         c.TestedLevel = p.TestedLevel;
                         c.Architecture.clear();
                         // Only the primary platform is listed here; the others appear in
                         // Platforms alone.
                         if (primary != nullptr) c.Architecture.push_back(p.Platform);
                         // Moved last, because `p` still refers to an element of this vector in
                         // the lines above.
                         c.Platforms = std::move(images);
                         return c;
                       });
}

}  // namespace tavrel::releasecatalog
