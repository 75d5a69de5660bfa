// The package state store: per capsule id, which package (image at one
// digest) is in use, which one was in use before it, which update is under
// way and why the last update failed, so that a failed update can go back
// to the package that worked.
//
// One record file, "package-state.json" in the catalog cache's base folder,
// shared by all Worker caches. Each operation reads the file, applies one
// transition and replaces the file whole through the record-file writer
// (mode 0600, folder 0700). Operations on one path are serialised within the
// process by a mutex kept per cleaned path; separate processes are not
// coordinated. A file that cannot be read or checked is never overwritten:
// every writing operation fails with its error until it is repaired or
// removed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "catalog/catalog.h"

namespace tavrel::releasecatalog {

inline constexpr std::string_view kPackageStateSchema = "tavrel.release-package-state";
inline constexpr std::string_view kPackageStateFile = "package-state.json";

// One capsule's record. Each slot holds the whole catalog capsule as the
// caller passed it.
struct PackageState {
  std::optional<catalog::Capsule> Active;
  std::optional<catalog::Capsule> Previous;  // the rollback target
  std::optional<catalog::Capsule> Pending;   // the update under way
  std::string LastError;                     // why the last update failed
  std::string UpdatedAt;                     // UTC, whole seconds
  bool operator==(const PackageState&) const = default;
};

// The file.
struct packageStateDocument {
  std::string Schema;
  int64_t SchemaVersion = 0;
  // By capsule id; nothing when "packages" was absent or null.
  std::optional<std::map<std::string, PackageState>> Packages;
};

class PackageStateStore {
 public:
  PackageStateStore() = default;
  explicit PackageStateStore(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // The capsule's record; nothing when there is none or the file is missing,
  // unreadable or invalid. Never fails.
  std::optional<PackageState> State(std::string_view capsuleID) const;

  // Before `target` is pulled over `installed`: the installed package
  // becomes the rollback target and `target` the pending update. When both
  // are the same package this is Commit(t, target).
  Status BeginUpdate(const Time& t, const catalog::Capsule& target, const catalog::Capsule& installed) const;
  // `capsule` is the package in use; a different active package moves to
  // previous. Pending and lastError are cleared.
  Status Commit(const Time& t, const catalog::Capsule& capsule) const;
  // The pending update `capsule` failed: back to the previous package, with
  // `message` kept. Anything but the pending package changes nothing.
  Status Fail(std::string_view message, const Time& t, const catalog::Capsule& capsule) const;
  // Clears the slots of capsule id `capsuleID` that hold `removed`; the
  // record goes once all three are empty. No record: nothing changes.
  Status Remove(std::string_view capsuleID, const catalog::Capsule& removed) const;

  // The mutex of this store's path, held.
  std::unique_lock<std::mutex> lock() const;
  std::optional<PackageState> state(std::string_view capsuleID) const;
  Status commit(const Time& t, const catalog::Capsule& capsule) const;
  // The file, read and checked. A missing file is an error with ENOENT.
  Result<packageStateDocument> load() const;
  // As load, a missing file giving an empty document.
  Result<packageStateDocument> loadOrNew() const;
  Status save(const packageStateDocument& doc) const;

 private:
  std::string path_;
};

// A store on `path`, or on "package-state.json" in DefaultCacheDir() when
// `path` is blank.
PackageStateStore NewPackageStateStore(std::string_view path);

// Package identity: by digest (ignoring letter case) when either capsule
// has one, else by image reference (letter case counting).
bool samePackage(const catalog::Capsule& a, const catalog::Capsule& b);

Status FromJson(const Json& j, PackageState& out);
Json ToJson(const PackageState& v);
Status FromJson(const Json& j, packageStateDocument& out);
Json ToJson(const packageStateDocument& v);

}  // namespace tavrel::releasecatalog
