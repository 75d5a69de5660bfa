// What the service's own files share beyond its public header: settings
// derivation and checks, runner order and choice, the desktop-save hooks of
// launch and stop, and small helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_state.h"

namespace tavrel::service {

// Where a session's launch and stop meet the desktop-save watches.
// Starts the session's desktop-save watch when its project is linked to a
// desktop file.
void startDesktopSaves(Service& svc, const session::Handle& handle);
void stopDesktopSaves(Service& svc, const std::string& sessionID);
// Saves the project's document back to its desktop file, if it has one;
// outcomes that need the user reach the desktop-save listener. Never fails.
void saveToDesktop(const Service& svc, const std::string& projectID);

// ---- Settings derivation ----

// The settings with the derived values filled in: the capsule registry from
// TAVREL_CAPSULE_REGISTRY when none is set, the catalog file in force, and
// the TURN configuration file when none is set.
settings::Settings effectiveSettings(settings::Settings s);
// The derived values removed again, before a save.
settings::Settings withoutDerivedSettings(settings::Settings s);

// The trimmed setting, else the trimmed TAVREL_CAPSULE_REGISTRY, else "".
std::string effectiveCapsuleRegistry(const settings::Settings& s);
// A catalog file the user or the environment named (not the packaged one),
// or "". A non-empty answer turns off every use of the Worker's catalog.
std::string explicitCatalogFile(const settings::Settings& s);
// explicitCatalogFile, else packagedCatalogFile().
std::string effectiveCatalogFile(const settings::Settings& s);
// <executable's folder>/catalog/tavrel-capsules.json when it is there and
// not a folder; else "".
std::string packagedCatalogFile();
bool isPackagedCatalogFile(std::string_view path);
// TAVREL_TURN_CONFIG_FILE when set (even empty), trimmed; else the first
// default candidate that exists and is not a folder; else "".
std::string effectiveTurnConfigFile();
// The default candidates, in order (home-folder rows, then working-folder
// rows; rows of an unknown folder left out).
std::vector<std::string> defaultTurnConfigCandidates(const std::string& home, const std::string& workDir);

// The catalog for these settings, fitted to `host` and moved onto the
// effective capsule registry. Never fails: every failing source leaves the
// built-in catalog.
catalog::Catalog catalogForSettings(const catalog::HostPlatform& host, const settings::Settings& s,
                                    const WorkerCatalogSource& workerCatalog);

// The accepted catalog in the release-catalog cache of the Worker, merged
// onto `base`: the catalog source a service uses unless told otherwise.
Result<catalog::Catalog> cachedWorkerCatalog(const std::string& workerURL, const catalog::Catalog& base);

// "managed" always; with TAVREL_ENABLE_DEV_PROVIDERS exactly "1" also the
// development runners. What their stops cannot remove is recorded in
// `dataDir` (in memory when empty).
RunnerMap buildRunners(const std::optional<runner::RegistryAccess>& access, const settings::Settings& s,
                       const std::string& dataDir = "");

// ---- Settings checks ----

// The first failure of: the appearance ("unknown appearance %q"), the
// runtime's size choice ("runtime resources: ..."), the catalog file in
// force ("catalog file is invalid: ...").
Status validateSettings(const settings::Settings& s);
// ---- Runner order and choice ----

// "managed", "host-podman", "docker-dev", "test", then the others by bytes.
std::vector<std::string> runnerKeys(const RunnerMap& runners);
// "" or "auto": the first runner (in runner order) whose EnsureReady says
// ready, else "managed". A name in the map: that name. Else "managed".
std::string chooseProvider(const Context& ctx, const std::string& requested, const RunnerMap& runners,
                           const catalog::Capsule& capsule);

// ---- Small helpers ----

// The trimmed, non-empty ids, first-seen order, no repeats.
std::vector<std::string> uniqueSessionIDs(const std::vector<std::string>& ids);
// The trimmed, non-empty paths in order; each must exist and not be a
// folder ("source file is a directory: <path>").
Result<std::vector<std::string>> cleanExistingFilePaths(const std::vector<std::string>& paths);
// "link_" and 16 lower-case hex digits.
Result<std::string> newLinkID();
bool capsuleSupportsTemplate(std::string_view templateID, const catalog::Capsule& capsule);

}  // namespace tavrel::service
