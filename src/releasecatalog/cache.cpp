/*
 * Stores verified catalogs in two alternating slots and loads them back through the same
 * verification. Loading goes from the folder check to the pointer, then to loadSlot, which matches
 * metadata against catalog bytes, translates the document and attaches the optional
 * runtime-installed list. Storing compares the new document with what loads now, updates the
 * revocations ledger, fills the other slot, reads it back and rewrites the pointer last. The files
 * are the only state the calls share, so the order of those writes is what keeps a usable catalog
 * on disk.
 */
#include "releasecatalog/cache.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "recordfile/recordfile.h"
#include "releasecatalog/revocations.h"
#include "releasecatalog/translate.h"

namespace tavrel::releasecatalog {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? v : "";
}

// The per-user cache folder: $XDG_CACHE_HOME when it is an absolute path,
// else ~/.cache; empty when neither can be found.
std::string userCacheDir() {
  std::string xdg = env("XDG_CACHE_HOME");
  // A relative value is passed over in favour of HOME, since it would name a different folder for
  // each working directory.
  if (!xdg.empty() && path::IsAbs(xdg)) return xdg;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return path::Join(home, ".cache");
}

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// Deletes one file; a missing file is no error.
Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Wrapf(ErrnoError(), "remove {}", path);
  return OK();
}

bool validSlot(std::string_view slot) { return slot == "a" || slot == "b"; }

// The not-exist error of an empty cache.
Error notFound() { return Error::WithPayload("not found", ErrnoPayload{ENOENT}); }

// A generatedAt text as an instant; one that does not parse counts as the
// zero time.
Time instant(std::string_view text) {
  // Comparing instants instead of texts makes "2026-01-01T01:00:00+01:00" equal to
  // "2026-01-01T00:00:00Z".
  Result<Time> t = ParseRFC3339(text);
  return t.ok() ? *t : Time();
}

catalog::Catalog withLists(catalog::Catalog translated,
                           const std::optional<releasecatalog::RuntimeInstalledFiles>& list) {
  if (!list) return translated;
  return translated.WithRuntimeInstalledFiles(list->Apps);
}

}  // namespace

// These keys are the format on disk. If "slot" were renamed, metadata already stored would no
// longer pass the slot comparison in loadSlot.
TAVREL_JSON_RECORD(CacheMetadata,
    f(JsonAlways)("schema", r.Schema)("schemaVersion", r.SchemaVersion)("slot", r.Slot)
     ("source", r.Source)("fetchedAt", r.FetchedAt)("contentDigest", r.ContentDigest)
     ("keyId", r.KeyID)("catalogId", r.CatalogID)("generatedAt", r.GeneratedAt))

TAVREL_JSON_RECORD(activePointer,
    f(JsonAlways)("schema", r.Schema)("schemaVersion", r.SchemaVersion)("slot", r.Slot))

std::string UserCacheBase() {
  std::string base = userCacheDir();
  return base.empty() ? tempDir() : base;
}

std::string DefaultCacheDir() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string; it lives until the whole expression is done.
  std::string configured = TrimSpace(env(std::string(kCacheDirEnv).c_str()));
  if (!configured.empty()) return configured;
  return path::Join(UserCacheBase(), "brannoc-tavrel", "catalog");
}

namespace {

// `dir` as the folder it is checked from and the folders below it: the
// per-user cache folder and the rest, else its parent and its last element.
std::pair<std::string, std::string> cacheDirParts(const std::string& dir) {
  // Both sides are cleaned so that spelling differences do not hide that one lies below the other.
  // With a base of /home/u/.cache, "/home/u/.cache/brannoc-tavrel/catalog" splits into that base
  // and "brannoc-tavrel/catalog", while "/srv/cat" splits into "/srv" and "cat".
  const std::string clean = path::Clean(dir);
  const std::string base = path::Clean(UserCacheBase());
  if (std::optional<std::string> rel = path::Below(base, clean)) return {base, *rel};
  return {DirName(clean), BaseName(clean)};
}

}  // namespace

Status MakeCacheDirs(const std::string& dir) {
  auto [base, rel] = cacheDirParts(dir);
  return MakePrivateDirs(base, rel, kDirMode);
}

// Uses the same split as MakeCacheDirs, so reading checks the folders that storing made.
Status CheckCacheDirs(const std::string& dir) {
  auto [base, rel] = cacheDirParts(dir);
  return CheckPrivateDirs(base, rel);
}

Cache NewCache(std::string_view dir) {
  if (TrimSpace(dir).empty()) return Cache(DefaultCacheDir());
  return Cache(std::string(dir));
}

Result<WorkerCache> NewWorkerCache(std::string_view workerURL) {
  TAVREL_ASSIGN_OR_RETURN(std::string endpoint, CatalogEndpoint(workerURL));
  // The hash is taken of the endpoint and not of the address as given, so addresses that
  // CatalogEndpoint maps to one endpoint share a folder. Changing the hash or the 32-digit cut
  // would leave existing caches unfound.
  const std::string key = Sha256Hex(endpoint).substr(0, 32);
  return WorkerCache{Cache(path::Join(DefaultCacheDir(), "sources", key)), endpoint};
}

// An empty slot gives "a", which is where the first catalog of a new cache goes.
std::string otherSlot(std::string_view slot) { return slot == "a" ? "b" : "a"; }

bool upgradesToV2(const VerifiedDocument& current, const VerifiedDocument& next) {
  return !current.V2 && next.V2.has_value();
}

std::string Cache::pointerPath() const { return JoinPath(dir_, kPointerFile); }

std::string Cache::catalogPath(std::string_view slot) const {
  return JoinPath(dir_, "release-catalog-" + std::string(slot) + ".json");
}

std::string Cache::metadataPath(std::string_view slot) const {
  return JoinPath(dir_, "release-catalog-" + std::string(slot) + ".metadata.json");
}

std::string Cache::runtimeInstalledFilesPath(std::string_view slot) const {
  return JoinPath(dir_, "release-catalog-" + std::string(slot) + ".runtime-installed-files.json");
}

// A missing, damaged or foreign pointer all give "", so callers treat each as an empty cache. The
// slot is checked because it becomes part of file names.
std::string Cache::activeSlot() const {
  Result<std::string> bytes = recordfile::Read(pointerPath());
  if (!bytes.ok()) return "";
  activePointer pointer;
  if (!DecodeJson(*bytes, pointer).ok()) return "";
  if (pointer.Schema != kCacheSchema || pointer.SchemaVersion != 1 || !validSlot(pointer.Slot)) return "";
  return pointer.Slot;
}

// Never fails the slot: without a usable list the catalog still loads, only with no list attached.
std::optional<releasecatalog::RuntimeInstalledFiles> Cache::loadRuntimeInstalledFiles(
    std::string_view slot, const VerifiedDocument& doc) const {
  Result<std::optional<RuntimeInstalledFilesPin>> pin = doc.RuntimeInstalledFilesPin();
  if (!pin.ok()) {
    Logf("catalog {}: runtime-installed files pin unreadable, keeping the built-in skip: {}", doc.CatalogID,
         pin.error().message());
    return std::nullopt;
  }
  if (!pin->has_value()) return std::nullopt;

  auto unusable = [&](const Error& err) {
    Logf("catalog {}: cached runtime-installed files list unusable, keeping the built-in skip until the next "
         "refresh: {}",
         doc.CatalogID, err.message());
    return std::nullopt;
  };
  Result<std::string> bytes = recordfile::Read(runtimeInstalledFilesPath(slot));
  if (!bytes.ok()) {
    // Absence is an ordinary state, since Store accepts a catalog without its list, so it is not
    // logged.
    if (IsErrno(bytes.error(), ENOENT)) return std::nullopt;
    return unusable(bytes.error());
  }
  Result<releasecatalog::RuntimeInstalledFiles> list = ParseRuntimeInstalledFiles(*bytes, **pin);
  if (!list.ok()) return unusable(list.error());
  return std::move(list).value();
}

// Works from the metadata outwards: it supplies the digest, key id and catalog id that the catalog
// bytes must then match. An error at any of these steps fails the slot, except in the
// runtime-installed list.
Result<CachedCatalog> Cache::loadSlot(std::string_view slot, const catalog::Catalog& base) const {
  if (!validSlot(slot)) return Error("release catalog cache slot is invalid");

  TAVREL_ASSIGN_OR_RETURN(std::string metadataBytes, recordfile::Read(metadataPath(slot)));
  CacheMetadata metadata;
  Status decoded = DecodeJson(metadataBytes, metadata);
  if (!decoded.ok()) return Wrap(decoded.error(), "decode release catalog cache metadata");
  // The slot named inside must match the file's own, so metadata copied over from the other slot
  // is refused.
  if (metadata.Schema != kCacheSchema || metadata.SchemaVersion != 1 || metadata.Slot != slot) {
    return Error("release catalog cache metadata is invalid");
  }

  TAVREL_ASSIGN_OR_RETURN(std::string raw, recordfile::Read(catalogPath(slot)));
  Result<VerifiedDocument> doc = ParseWorkerVerified(raw, metadata.ContentDigest, metadata.KeyID, metadata.CatalogID);
  if (!doc.ok()) return Wrap(doc.error(), "verify cached release catalog");
  // ParseWorkerVerified is not given this value, so it is compared here, as exact text.
  if (doc->GeneratedAt != metadata.GeneratedAt) {
    return Error("release catalog cache timestamp does not match metadata");
  }

  TAVREL_ASSIGN_OR_RETURN(std::vector<catalog::Capsule> capsules, TavrelCatalog(*doc, base.Capsules));
  std::optional<releasecatalog::RuntimeInstalledFiles> list = loadRuntimeInstalledFiles(slot, *doc);
  // The list is copied into the catalog before the next line moves it away; the same order holds
  // for the document, which the list lookup still needs.
  catalog::Catalog translated = withLists(catalog::Catalog{std::move(capsules)}, list);
  return CachedCatalog{std::move(translated), std::move(doc).value(), std::move(metadata), std::move(list)};
}

Result<CachedCatalog> Cache::LoadCurrent(const catalog::Catalog& base) const {
  TAVREL_TRY(CheckCacheDirs(dir_));
  const std::string active = activeSlot();
  if (active.empty()) return notFound();
  Result<CachedCatalog> current = loadSlot(active, base);
  if (current.ok()) return current;
  // A damaged active slot falls back to the catalog before it.
  Result<CachedCatalog> previous = loadSlot(otherSlot(active), base);
  // The pointer is left as it is. The result's Metadata.Slot names the slot really used, and Store
  // depends on that.
  if (previous.ok()) return previous;
  return Join({current.error(), previous.error()});
}

Result<CachedCatalog> Cache::LoadPrevious(const catalog::Catalog& base) const {
  TAVREL_TRY(CheckCacheDirs(dir_));
  const std::string active = activeSlot();
  if (active.empty()) return notFound();
  // There is no fallback here: if the other slot does not load, its error is returned.
  return loadSlot(otherSlot(active), base);
}

Result<CachedCatalog> Cache::Store(std::string_view source, const VerifiedDocument& doc, const Time& fetchedAt,
                                   const catalog::Catalog& base,
                                   const std::optional<releasecatalog::RuntimeInstalledFiles>& list) const {
  if (TrimSpace(dir_).empty()) return Error("release catalog cache directory is empty");
  Status made = MakeCacheDirs(dir_);
  if (!made.ok()) return Wrap(made.error(), "create release catalog cache");

  // The reference is the slot to keep. If the pointer says "a" but only "b" loads, it becomes "b",
  // so the new catalog overwrites the damaged "a" and not the one good copy.
  std::string reference = activeSlot();
  Result<CachedCatalog> current = LoadCurrent(base);
  if (current.ok()) {
    reference = current->Metadata.Slot;
    const Time currentAt = instant(current->Document.GeneratedAt);
    const Time nextAt = instant(doc.GeneratedAt);
    // Equal times with different digests are a conflict, because neither document is the newer.
    // The one exception is a v1 document followed by v2.
    if (nextAt < currentAt) return Error("release catalog is older than the active verified catalog");
    if (nextAt == currentAt && doc.ContentDigest != current->Document.ContentDigest &&
        !upgradesToV2(current->Document, doc)) {
      return Error("release catalog conflicts with the active catalog at the same generatedAt timestamp");
    }

    // The same catalog again still goes through the ledger. A list is written only if the slot has
    // no usable one, and the slot is then loaded anew because `current` was built without it.
    if (doc.ContentDigest == current->Document.ContentDigest) {
      TAVREL_TRY(ApplyRevocations(fetchedAt, doc));
      if (!list || current->RuntimeInstalled) return current;
      TAVREL_TRY(recordfile::Write(runtimeInstalledFilesPath(reference), list->Raw, kFileMode));
      return loadSlot(reference, base);
    }
  }

  // A catalog that does not translate is refused before anything is written.
  TAVREL_TRY(TavrelCatalog(doc, base.Capsules));
  // The ledger takes the revocations in before the slot is written.
  TAVREL_TRY(ApplyRevocations(fetchedAt, doc));

  // With no active slot and nothing loadable the reference is "", so the target is "a".
  const std::string target = otherSlot(reference);
  CacheMetadata metadata;
  metadata.Schema = std::string(kCacheSchema);
  metadata.SchemaVersion = 1;
  metadata.Slot = target;
  metadata.Source = TrimSpace(source);
  metadata.FetchedAt = FormatRFC3339(fetchedAt);
  metadata.ContentDigest = doc.ContentDigest;
  metadata.KeyID = doc.Signature.KeyID;
  metadata.CatalogID = doc.CatalogID;
  metadata.GeneratedAt = doc.GeneratedAt;
  const std::string metadataBytes = DumpJson(ToJson(metadata), 2) + "\n";

  // Metadata follows the catalog and the list. If the work stops in between, new catalog bytes sit
  // beside older metadata with another digest, and loadSlot refuses the slot.
  TAVREL_TRY(recordfile::Write(catalogPath(target), doc.Raw, kFileMode));
  // Without a new list, one left by the slot's former catalog has to go, or it would be held
  // against the new catalog's pin on each load.
  Status staged = list ? recordfile::Write(runtimeInstalledFilesPath(target), list->Raw, kFileMode)
                       : removeFile(runtimeInstalledFilesPath(target));
  if (!staged.ok()) return Wrap(staged.error(), "stage runtime-installed files list");
  TAVREL_TRY(recordfile::Write(metadataPath(target), metadataBytes, kFileMode));

  // Reading back through loadSlot puts the files through the checks a later start will make,
  // before the pointer can name them.
  Result<CachedCatalog> stored = loadSlot(target, base);
  if (!stored.ok()) return Wrap(stored.error(), "verify staged release catalog cache");

  const activePointer pointer{std::string(kCacheSchema), 1, target};
  // This write is the switch. If it fails, the pointer keeps its former content and the caller
  // gets an error although the slot is already filled.
  Status activated = recordfile::Write(pointerPath(), DumpJson(ToJson(pointer)) + "\n", kFileMode);
  if (!activated.ok()) return Wrap(activated.error(), "activate release catalog cache");
  return stored;
}

}  // namespace tavrel::releasecatalog
