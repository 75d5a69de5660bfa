// The revocations ledger: every image digest that any catalog stored in a
// cache folder has declared revoked, kept for good. Entries are added or
// refreshed, never removed, so an image once revoked stays revoked on this
// computer even when a later catalog, or an older one used for a rollback,
// no longer names it. The ledger also keeps the generation time of the
// newest catalog it took in and refuses any catalog older than that.
//
// The file is "revocations.json" in the cache folder, replaced whole through
// the record-file writer (mode 0600, folder 0700) and read anew each call.
// Its operations are members of the cache folder's class (cache.h).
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
#include "releasecatalog/cache.h"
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
