// The capsule catalog: the apps Tavrel can open, each a container image with
// one Linux desktop application and the agent that answers the capsule
// contract. Plain values and pure functions; nothing is cached or locked, and
// every operation that changes capsules returns a new catalog.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavrel::catalog {

// The capsule's HTTP contract: routes of its server and paths of its
// container.
struct Contract {
  std::string StartupHealthRoute;
  std::string PredictionRoute;
  std::string AgentHealthRoute;
  std::string BrowserEntryPath;
  std::string FilesRoute;
  std::string ProjectMount;
  int64_t ContainerPort = 0;
  bool operator==(const Contract&) const = default;
};

// What a capsule needs of the machine.
struct Resources {
  int64_t MemoryMB = 0;
  int64_t DiskMB = 0;
  std::string GPU;
  bool operator==(const Resources&) const = default;
};

// One published image of a capsule for one platform.
struct PlatformImage {
  std::string Platform;
  std::string Image;
  std::string Digest;
  int64_t DownloadSizeBytes = 0;
  int64_t InstallSizeBytes = 0;
  std::string TestedLevel;
  std::string RevocationStatus;
  std::string RevocationReason;
  bool operator==(const PlatformImage&) const = default;
};

// The values the runtime sets for one key of one section of a settings file.
struct RuntimeSettingValues {
  std::string Name;
  std::string Section;
  std::string Key;
  std::vector<std::string> Values;
  bool operator==(const RuntimeSettingValues&) const = default;
};

struct RuntimeProjectSettings {
  std::string File;
  std::vector<std::string> Sections;
  std::vector<RuntimeSettingValues> Values;
  bool operator==(const RuntimeProjectSettings&) const = default;
};

// What a capsule's runtime installs into a project.
struct RuntimeInstalledFiles {
  std::vector<std::string> ProjectFolders;
  std::vector<std::string> ProjectFiles;
  std::optional<RuntimeProjectSettings> ProjectSettings;
  bool operator==(const RuntimeInstalledFiles&) const = default;

  // Every path must be a clean project-relative path that stays inside the
  // project; the first failure is returned.
  Status Validate() const;
};

// The platform capsule images must match (not serialised).
struct HostPlatform {
  std::string Platform;
  bool EmulatesAMD64 = false;  // the host can also run "linux/amd64" images
};

struct Capsule {
  std::string ID;
  std::string AppID;
  std::string DisplayName;
  std::string TavrelName;
  std::string Description;
  std::string Engine;
  std::string Channel;
  std::string Version;
  std::string Image;
  std::string Digest;
  std::vector<std::string> Architecture;
  std::vector<std::string> FileTypes;
  std::vector<std::string> CreateModes;
  std::vector<std::string> Templates;
  bool DirectLaunch = false;
  std::string MinimumRuntime;
  std::vector<std::string> ModelHints;
  std::string CatalogID;
  std::string CatalogGeneratedAt;
  std::string ReleasedAt;
  int64_t DownloadSizeBytes = 0;
  int64_t InstallSizeBytes = 0;
  std::string RevocationStatus;
  std::string RevocationReason;
  std::string SupersededBy;
  catalog::Contract Contract;
  Resources Requires;
  bool OfflineAvailable = false;
  std::vector<PlatformImage> Platforms;
  std::string TestedLevel;
  std::string PlatformUnavailable;
  bool OpensRequestedDocument = false;
  bool TakesStartingFiles = false;
  bool TakesHostContract = false;
  bool ShowsOwnPreview = false;
  std::optional<RuntimeInstalledFiles> RuntimeInstalled;
  bool operator==(const Capsule&) const = default;

  // The capsule fitted to the host: the one published image that suits it,
  // or the reason none does in PlatformUnavailable.
  Capsule ForHost(const HostPlatform& host) const;
};

struct Catalog {
  std::vector<Capsule> Capsules;
  bool operator==(const Catalog&) const = default;

  // Nothing when the catalog may be used, else its first failure.
  Status Validate() const;
  // The first capsule whose id equals `id` exactly; else an error wrapping
  // ErrUnknownCapsule() whose text is "unknown capsule: <id>".
  Result<Capsule> Require(std::string_view id) const;
  // The capsules that open the file, sorted by id (stable). Never fails.
  std::vector<Capsule> RouteFile(std::string_view name) const;
  // Every capsule's image moved onto `registry`.
  Catalog WithImageRegistry(std::string_view registry) const;
  // Every capsule passed through Capsule::ForHost; none is dropped.
  Catalog ForHost(const HostPlatform& host) const;
  // A copy in which each capsule whose AppID is a key of `files` gets its
  // own copy of that entry as RuntimeInstalled.
  Catalog WithRuntimeInstalledFiles(const std::map<std::string, RuntimeInstalledFiles>& files) const;
};

// "unknown capsule".
const Error& ErrUnknownCapsule();

// The built-in catalog of 11 capsules. Never fails; a fresh copy each call.
Catalog DefaultCatalog();
// A blank path gives DefaultCatalog(); otherwise the file at `path`,
// decoded and validated. The read, decoding or validation error is
// returned unchanged.
Result<Catalog> Load(std::string_view path);

// True when `minimum` is blank or `current` is at least `minimum`. Errors:
// "must be a dotted numeric version" (minimum), "current runtime version is
// invalid" (current).
Result<bool> RuntimeVersionCompatible(std::string_view minimum, std::string_view current);

// Always "linux/amd64" without emulation.
HostPlatform CurrentHostPlatform();
// Trimmed, lower-cased, at most three "/" parts, "arm64" given the variant
// "v8".
std::string NormalizePlatform(std::string_view platform);
bool SamePlatform(std::string_view a, std::string_view b);

// JSON forms (catalog-file keys and omit rules).
Status FromJson(const Json& j, Contract& out);
Json ToJson(const Contract& v);
Status FromJson(const Json& j, Resources& out);
Json ToJson(const Resources& v);
Status FromJson(const Json& j, PlatformImage& out);
Json ToJson(const PlatformImage& v);
Status FromJson(const Json& j, RuntimeSettingValues& out);
Json ToJson(const RuntimeSettingValues& v);
Status FromJson(const Json& j, RuntimeProjectSettings& out);
Json ToJson(const RuntimeProjectSettings& v);
Status FromJson(const Json& j, RuntimeInstalledFiles& out);
Json ToJson(const RuntimeInstalledFiles& v);
Status FromJson(const Json& j, Capsule& out);
Json ToJson(const Capsule& v);
Status FromJson(const Json& j, Catalog& out);
Json ToJson(const Catalog& v);

}  // namespace tavrel::catalog
