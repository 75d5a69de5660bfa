/*
 * Tracks each capsule's packages by rewriting one JSON file. A writing operation takes the path's
 * mutex, loads and checks the document or starts an empty one, changes one record in memory and
 * saves the whole document. State, BeginUpdate, Commit, Fail and Remove take the mutex themselves,
 * while state, commit, load, loadOrNew and save leave that to their caller. The mutex is not
 * recursive, so a method that locks must not be called by a thread already holding it.
 */
#include "releasecatalog/package_state.h"

#include <cerrno>
#include <memory>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/text.h"
#include "recordfile/recordfile.h"
#include "releasecatalog/cache.h"

namespace tavrel::releasecatalog {

namespace {

// One mutex per cleaned file path, for the life of the process.
std::mutex& pathMutex(const std::string& path) {
  // The table's mutex covers only the lookup and insertion. The caller locks the returned mutex
  // afterwards, so slow file work on one path does not hold up another.
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard<std::mutex> guard(tableMu);
  std::unique_ptr<std::mutex>& mu = table[path::Clean(path)];
  if (!mu) mu = std::make_unique<std::mutex>();
  // The reference outlives the guard: entries are never erased, and each mutex sits behind a
  // pointer that later insertions do not move.
  return *mu;
}

packageStateDocument emptyDocument() {
  packageStateDocument doc;
  doc.Schema = std::string(kPackageStateSchema);
  doc.SchemaVersion = 1;
  // Creates the map itself, empty, because the writing operations dereference Packages without a
  // check, as they do after load.
  doc.Packages.emplace();
  return doc;
}

bool holds(const std::optional<catalog::Capsule>& slot, const catalog::Capsule& c) {
  return slot && samePackage(*slot, c);
}

}  // namespace

TAVREL_JSON_RECORD(PackageState,
    f("active", r.Active)("previous", r.Previous)("pending", r.Pending)("lastError", r.LastError)
     ("updatedAt", r.UpdatedAt, JsonAlways))

Status FromJson(const Json& j, packageStateDocument& out) {
  JsonFields f(j);
  f("schema", out.Schema)("schemaVersion", out.SchemaVersion)("packages", out.Packages);
  return f.status();
}

Json ToJson(const packageStateDocument& v) {
  Json j = Json::object();
  j["schema"] = v.Schema;
  j["schemaVersion"] = v.SchemaVersion;
  // A document without a map is written with {} and not null, which load would refuse.
  j["packages"] = v.Packages ? ToJsonValue(*v.Packages) : Json::object();
  return j;
}

PackageStateStore NewPackageStateStore(std::string_view path) {
  if (TrimSpace(path).empty()) return PackageStateStore(JoinPath(DefaultCacheDir(), kPackageStateFile));
  return PackageStateStore(std::string(path));
}

bool samePackage(const catalog::Capsule& a, const catalog::Capsule& b) {
  const std::string da = TrimSpace(a.Digest);
  const std::string db = TrimSpace(b.Digest);
  // A digest on one side only means different packages, even when the images are equal: the images
  // are compared only when both digests are blank.
  if (!da.empty() || !db.empty()) return !da.empty() && EqualFold(da, db);
  return TrimSpace(a.Image) == TrimSpace(b.Image);
}

std::unique_lock<std::mutex> PackageStateStore::lock() const { return std::unique_lock<std::mutex>(pathMutex(path_)); }

Result<packageStateDocument> PackageStateStore::load() const {
  // Comes before the read, so a state file in a folder that fails the check is not opened.
  TAVREL_TRY(CheckCacheDirs(DirName(path_)));
  TAVREL_ASSIGN_OR_RETURN(std::string bytes, recordfile::Read(path_));
  packageStateDocument doc;
  TAVREL_TRY(DecodeJson(bytes, doc));
  if (doc.Schema != kPackageStateSchema || doc.SchemaVersion != 1 || !doc.Packages) {
    return Error("release package state is invalid");
  }
  for (const auto& [id, record] : *doc.Packages) {
    for (const std::optional<catalog::Capsule>* slot : {&record.Active, &record.Previous, &record.Pending}) {
      // Wraps each filled slot in a catalog of one capsule to apply the catalog's own rules. One
      // bad slot refuses the whole file, the records of other capsules included.
      if (*slot) TAVREL_TRY(catalog::Catalog{{**slot}}.Validate());
    }
  }
  return doc;
}

Result<packageStateDocument> PackageStateStore::loadOrNew() const {
  Result<packageStateDocument> doc = load();
  // Only a missing file counts as a new store. Any other error is passed on, which ends the
  // calling operation before it reaches save.
  if (!doc.ok() && IsErrno(doc.error(), ENOENT)) return emptyDocument();
  return doc;
}

Status PackageStateStore::save(const packageStateDocument& doc) const {
  TAVREL_TRY(MakeCacheDirs(DirName(path_)));
  return recordfile::Write(path_, DumpJson(ToJson(doc), 2) + "\n", 0600);
}

std::optional<PackageState> PackageStateStore::state(std::string_view capsuleID) const {
  Result<packageStateDocument> doc = load();
  if (!doc.ok()) return std::nullopt;
  auto it = doc->Packages->find(std::string(capsuleID));
  if (it == doc->Packages->end()) return std::nullopt;
  return it->second;
}

std::optional<PackageState> PackageStateStore::State(std::string_view capsuleID) const {
  std::unique_lock<std::mutex> held = lock();
  return state(capsuleID);
}

Status PackageStateStore::commit(const Time& t, const catalog::Capsule& capsule) const {
  TAVREL_ASSIGN_OR_RETURN(packageStateDocument doc, loadOrNew());
  PackageState& record = (*doc.Packages)[capsule.ID];
  // Runs before Active is overwritten, or the old package would be lost. Committing the active
  // package again leaves Previous alone: after a and then b, a second commit of b still has a as
  // previous.
  if (record.Active && !samePackage(*record.Active, capsule)) record.Previous = std::move(record.Active);
  record.Active = capsule;
  record.Pending.reset();
  record.LastError.clear();
  record.UpdatedAt = FormatRFC3339(t);
  return save(doc);
}

Status PackageStateStore::Commit(const Time& t, const catalog::Capsule& capsule) const {
  std::unique_lock<std::mutex> held = lock();
  return commit(t, capsule);
}

Status PackageStateStore::BeginUpdate(const Time& t, const catalog::Capsule& target,
                                      const catalog::Capsule& installed) const {
  // Must stay ahead of lock(), since Commit takes the same mutex.
  if (samePackage(target, installed)) return Commit(t, target);
  std::unique_lock<std::mutex> held = lock();
  TAVREL_ASSIGN_OR_RETURN(packageStateDocument doc, loadOrNew());
  PackageState& record = (*doc.Packages)[target.ID];
  // An Active already on record is kept, while Previous takes `installed` each time. With a
  // active, an update from b to c leaves a active, b previous and c pending.
  if (!record.Active) record.Active = installed;
  record.Previous = installed;
  record.Pending = target;
  record.LastError.clear();
  record.UpdatedAt = FormatRFC3339(t);
  return save(doc);
}

Status PackageStateStore::Fail(std::string_view message, const Time& t, const catalog::Capsule& capsule) const {
  std::unique_lock<std::mutex> held = lock();
  TAVREL_ASSIGN_OR_RETURN(packageStateDocument doc, loadOrNew());
  auto it = doc.Packages->find(capsule.ID);
  // A late or repeated report has no effect: once Pending is empty or holds another package, this
  // returns OK without writing.
  if (it == doc.Packages->end() || !holds(it->second.Pending, capsule)) return OK();
  PackageState& record = it->second;
  // Copied and not moved, so after going back both slots hold the same package. Without a
  // Previous, Active stays as it is.
  if (record.Previous) record.Active = record.Previous;
  record.Pending.reset();
  record.LastError = TrimSpace(message);
  record.UpdatedAt = FormatRFC3339(t);
  return save(doc);
}

Status PackageStateStore::Remove(std::string_view capsuleID, const catalog::Capsule& removed) const {
  std::unique_lock<std::mutex> held = lock();
  TAVREL_ASSIGN_OR_RETURN(packageStateDocument doc, loadOrNew());
  auto it = doc.Packages->find(std::string(capsuleID));
  if (it == doc.Packages->end()) return OK();
  PackageState& record = it->second;
  // Checks all three slots without stopping at a match, because BeginUpdate can put one package in
  // both Active and Previous.
  for (std::optional<catalog::Capsule>* slot : {&record.Active, &record.Previous, &record.Pending}) {
    if (holds(*slot, removed)) slot->reset();
  }
  record.UpdatedAt = FormatRFC3339(Time::Now());
  // erase ends the life of `record`, so this follows its last use. A record that stays gets a new
  // time even if no slot matched.
  if (!record.Active && !record.Previous && !record.Pending) doc.Packages->erase(it);
  return save(doc);
}

}  // namespace tavrel::releasecatalog
