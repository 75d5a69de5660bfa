// The revocations ledger: every image digest that any catalog stored in a
// cache folder has declared revoked, kept for good. Entries are added or
// refreshed, never removed, so an image once revoked stays revoked on this
// computer even when a later catalog, or an older one used for a rollback,
// no longer names it. The ledger also keeps the generation time of the
// newest catalog it took in and refuses any catalog older than that.
//
// The file is "revocations.json" in the cache folder, replaced whole through
// the record-file writer (mode 0600, folder 0700) and read anew each call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::releasecatalog {

inline constexpr std::string_view kRevocationsSchema = "tavrel.release-catalog-revocations";
inline constexpr std::string_view kRevocationsFile = "revocations.json";

// One revoked digest as the ledger holds it.
struct AppliedRevocation {
  std::string CapsuleID;
  std::string Digest;  // lower case; the entry's key
  std::string Image;   // the reference the catalog gave, when it gave one
  std::string Reason;
  std::string CatalogID;    // the catalog that declared (or last repeated) it
  std::string GeneratedAt;  // that catalog's generatedAt, as written
  std::string KeyID;        // that catalog's signing key id
  std::string RecordedAt;   // when the ledger took it in, UTC whole seconds
  bool operator==(const AppliedRevocation&) const = default;
};

// One revocation a catalog declares (not stored).
struct revokedImage {
  std::string CapsuleID;
  std::string Digest;
  std::string Image;
  std::string Reason;
  bool operator==(const revokedImage&) const = default;
};

// The ledger file.
struct revocationState {
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string LatestGeneratedAt;
  // Nothing when "entries" was absent or null.
  std::optional<std::map<std::string, AppliedRevocation>> Entries;
};

// One release catalog cache folder.
class Cache {
 public:
  Cache() = default;
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Takes in the revocations of an accepted catalog, stamped `recordedAt`.
  // The ledger is rewritten on every call, also when nothing is revoked.
  // Errors: "release catalog cache directory is empty", "release catalog is
  // older than the applied revocation state", and the ledger's read errors.
  Status ApplyRevocations(const Time& recordedAt, const VerifiedDocument& doc) const;

  // The ledger's entry for the capsule's digest (or the digest its image is
  // pinned to), if any. No ledger file: nothing, without error.
  Result<std::optional<AppliedRevocation>> RevocationFor(const catalog::Capsule& capsule) const;

  std::string revocationPath() const;
  // The ledger, strictly read and checked.
  Result<revocationState> loadRevocations() const;

 private:
  std::string dir_;
};

// The revocations `doc` declares, in catalog order.
std::vector<revokedImage> revokedImages(const VerifiedDocument& doc);

// The valid lower-case digest after the last "@" of an image reference, or
// empty.
std::string digestFromImage(std::string_view image);

Status FromJson(const Json& j, AppliedRevocation& out);
Json ToJson(const AppliedRevocation& v);
Status FromJson(const Json& j, revocationState& out);
Json ToJson(const revocationState& v);

}  // namespace tavrel::releasecatalog
