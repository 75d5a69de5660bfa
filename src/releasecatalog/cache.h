// The release catalog cache: the last accepted catalogs of one Worker, kept
// on disk so that Tavrel starts with the last verified catalog, can offer
// the one before it for a rollback, and never trades a newer catalog for an
// older one.
//
// A cache folder has two slots, "a" and "b", and a pointer ("active.json")
// naming the active one. A new catalog is written into the other slot, read
// back and verified exactly as a fresh Worker answer is, and only then made
// active by rewriting the pointer; the slot it leaves keeps the previous
// catalog. Every load verifies the stored bytes again against the digest,
// key id and catalog id recorded when they arrived, so a copy changed on
// disk is never used. The folder also holds the revocations ledger
// (revocations.h), whose operations are members of the same class.
//
// Nothing is kept in memory and no lock is taken: every file is replaced
// whole through the record-file writer (mode 0600, folders 0700).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"
#include "releasecatalog/runtime_installed.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::releasecatalog {

inline constexpr std::string_view kCacheSchema = "tavrel.release-catalog-cache";
inline constexpr std::string_view kCacheDirEnv = "TAVREL_CATALOG_CACHE_DIR";
inline constexpr std::string_view kPointerFile = "active.json";

// What a slot's metadata file records about the catalog it holds.
struct CacheMetadata {
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string Slot;
  std::string Source;         // the catalog address it was fetched from
  std::string FetchedAt;      // UTC, whole seconds
  std::string ContentDigest;  // "sha256:" and 64 lower-case hex digits
  std::string KeyID;
  std::string CatalogID;
  std::string GeneratedAt;  // as written in the catalog
  bool operator==(const CacheMetadata&) const = default;
};

// "active.json".
struct activePointer {
  std::string Schema;
  int64_t SchemaVersion = 0;
  std::string Slot;
};

// A stored catalog, verified again as it was loaded.
struct CachedCatalog {
  // The catalog translated onto the base catalog, with the slot's
  // runtime-installed lists attached.
  catalog::Catalog Catalog;
  VerifiedDocument Document;
  CacheMetadata Metadata;
  // The slot's accepted runtime-installed files list, if it has a usable one.
  std::optional<releasecatalog::RuntimeInstalledFiles> RuntimeInstalled;
};

// The ledger's records (revocations.h).
struct AppliedRevocation;
struct revocationState;

// One cache folder. It holds only the folder's path.
class Cache {
 public:
  Cache() = default;
  explicit Cache(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Stores an accepted catalog (and the runtime-installed list fetched with
  // it, if any) into the inactive slot and makes it active, after its
  // revocations were taken into the ledger. A catalog with the current one's
  // digest writes no slot; at most it adds the list the current slot lacks.
  // Refused: a catalog older than the current one, and another catalog of the
  // same instant unless it takes a v1 catalog to v2.
  Result<CachedCatalog> Store(std::string_view source, const VerifiedDocument& doc, const Time& fetchedAt,
                              const catalog::Catalog& base,
                              const std::optional<releasecatalog::RuntimeInstalledFiles>& list) const;

  // The active slot's catalog; when that fails to load, the other slot's.
  // No active slot: an error with the not-exist errno (ENOENT).
  Result<CachedCatalog> LoadCurrent(const catalog::Catalog& base) const;
  // The inactive slot's catalog. No active slot: as LoadCurrent.
  Result<CachedCatalog> LoadPrevious(const catalog::Catalog& base) const;

  // Takes in the revocations of an accepted catalog, stamped `recordedAt`.
  // The ledger is rewritten on every call, also when nothing is revoked.
  // Errors: "release catalog cache directory is empty", "release catalog is
  // older than the applied revocation state", and the ledger's read errors.
  Status ApplyRevocations(const Time& recordedAt, const VerifiedDocument& doc) const;

  // The ledger's entry for the capsule's digest (or the digest its image is
  // pinned to), if any. No ledger file: nothing, without error.
  Result<std::optional<AppliedRevocation>> RevocationFor(const catalog::Capsule& capsule) const;

  std::string pointerPath() const;
  std::string revocationPath() const;
  std::string catalogPath(std::string_view slot) const;
  std::string metadataPath(std::string_view slot) const;
  std::string runtimeInstalledFilesPath(std::string_view slot) const;

  // "a", "b", or empty when the pointer is missing or not valid.
  std::string activeSlot() const;
  Result<CachedCatalog> loadSlot(std::string_view slot, const catalog::Catalog& base) const;
  // The slot's list when the catalog pins one and the stored bytes match the
  // pin; otherwise nothing (logged, except when the file is simply absent).
  std::optional<releasecatalog::RuntimeInstalledFiles> loadRuntimeInstalledFiles(std::string_view slot,
                                                                                 const VerifiedDocument& doc) const;
  // The ledger, strictly read and checked.
  Result<revocationState> loadRevocations() const;

 private:
  std::string dir_;
};

// The Worker caches' base folder: $TAVREL_CATALOG_CACHE_DIR when it is not
// blank, else the per-user cache folder's "brannoc-tavrel/catalog" (the
// temporary folder standing in when there is no per-user cache folder).
std::string DefaultCacheDir();
// The per-user cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache),
// or the temporary folder when neither can be found.
std::string UserCacheBase();

// Makes the cache folder `dir` (mode 0700) and checks with lstat that it,
// and every folder of it below the per-user cache folder (or the temporary
// folder standing in for it), is a real folder of this user's that no one
// else may write to: a folder another user made first in the shared
// temporary folder would hand them the catalog cache, the package state
// and the downloaded updates. A folder elsewhere is checked itself.
// Errors: "<folder> is not a private folder of this user's (<why>)".
Status MakeCacheDirs(const std::string& dir);
// The same check before a read: the folders that exist are checked, none
// is made.
Status CheckCacheDirs(const std::string& dir);

// A cache on `dir`, or on DefaultCacheDir() when `dir` is blank.
Cache NewCache(std::string_view dir);

// The cache of one Worker and the catalog address it names its folder by,
// to be passed to Store as the source.
struct WorkerCache {
  releasecatalog::Cache Cache;
  std::string Source;
};
// "sources/<32 hex digits of the catalog address's SHA-256>" below the base
// folder. Errors are CatalogEndpoint's.
Result<WorkerCache> NewWorkerCache(std::string_view workerURL);

// "b" for "a", else "a".
std::string otherSlot(std::string_view slot);
// True when a v1 catalog is followed by a v2 one.
bool upgradesToV2(const VerifiedDocument& current, const VerifiedDocument& next);

Status FromJson(const Json& j, CacheMetadata& out);
Json ToJson(const CacheMetadata& v);
Status FromJson(const Json& j, activePointer& out);
Json ToJson(const activePointer& v);

}  // namespace tavrel::releasecatalog
