// The application state the home screen is drawn from: the catalog in use
// with each capsule's launch abilities, where that catalog came from and
// whether a change waits, the projects, the settings, every runner's
// readiness and package status, and the running sessions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "project/store.h"
#include "runner/contract.h"
#include "session/model.h"
#include "settings/settings.h"

namespace tavrel::service {

// Sources of the catalog in use.
inline constexpr std::string_view kCatalogSourceRemote = "remote";
inline constexpr std::string_view kCatalogSourcePackaged = "packaged";
inline constexpr std::string_view kCatalogSourceFile = "file";
inline constexpr std::string_view kCatalogSourceEmbedded = "embedded";

// Where the catalog in use came from, and whether a change waits until no
// session runs.
struct CatalogSourceStatus {
  std::string Source;  // one of the kCatalogSource* words
  std::string CatalogFile;
  std::string Registry;  // the effective capsule registry of the applied settings
  bool Loaded = false;
  bool Pending = false;
  // The saved settings' values, when they differ from the applied ones.
  std::string ConfiguredCatalogFile;
  std::string ConfiguredRegistry;
  // Of a remote catalog, from the Worker cache.
  std::string CatalogID;
  std::string GeneratedAt;
  std::string ContentDigest;
  std::string KeyID;
  std::string FetchedAt;
  std::string Error;
  std::string UserMessage;  // one sentence for the user
  bool operator==(const CatalogSourceStatus&) const = default;
};

// Everything the home screen shows, as of one moment.
struct AppState {
  catalog::Catalog Catalog;  // with launch abilities
  CatalogSourceStatus CatalogStatus;
  std::vector<project::Project> Projects;
  settings::Settings Settings;  // saved, with derived values; not the applied ones
  std::vector<runner::RuntimeStatus> RuntimeStatus;  // one per runner, in runner order
  std::vector<runner::CapsuleStatus> CapsuleStatus;  // one per runner, for the status capsule
  std::vector<session::Handle> ActiveSessions;       // newest start first
};

Json ToJson(const CatalogSourceStatus& v);
Json ToJson(const AppState& v);

// Copies of the capsules with OpensRequestedDocument, TakesStartingFiles,
// TakesHostContract and ShowsOwnPreview set from their releases.
catalog::Catalog withLaunchAbilities(catalog::Catalog c);

// What of the settings picks the catalog: the catalog file in force and the
// capsule registry, joined by one NUL.
std::string catalogSettingsKey(const settings::Settings& s);

// The status of the source these settings select. Reads the Worker cache
// and loads the catalog file; never fails.
CatalogSourceStatus appliedCatalogStatus(const settings::Settings& s);
// The applied source, marked pending when the saved settings pick another
// catalog file or registry.
CatalogSourceStatus catalogStatusForSettings(const settings::Settings& saved, const settings::Settings& applied);
// The status as the user is shown it: also pending when a newer verified
// catalog waits in the Worker cache, and carrying the last refresh error.
CatalogSourceStatus effectiveCatalogStatus(const catalog::Catalog& inUse, std::string_view refreshError,
                                           const settings::Settings& saved, const settings::Settings& applied);
// Every capsule is of that release (catalog id and generation time, exact);
// false for a blank id or an empty catalog.
bool catalogMatchesRelease(const catalog::Catalog& c, std::string_view catalogID, std::string_view generatedAt);

}  // namespace tavrel::service
