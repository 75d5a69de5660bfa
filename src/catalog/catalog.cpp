/*
 * Maps the catalog's types to and from JSON, finds capsules by id or file extension, and makes
 * rewritten copies of a catalog. Values start at Load or DefaultCatalog and then pass through the
 * With... and ForHost operations, which leave their input as it was and can be chained. Load
 * reads, decodes and validates in that order and stops at the first error. The operations after it
 * do not validate again.
 */
#include "catalog/catalog.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "catalog/builtin.h"

namespace tavrel::catalog {

// ---- JSON ----

TAVREL_JSON_RECORD(Contract,
    f(JsonAlways)("startupHealthRoute", r.StartupHealthRoute)("predictionRoute", r.PredictionRoute)
     ("agentHealthRoute", r.AgentHealthRoute)("browserEntryPath", r.BrowserEntryPath)
     ("filesRoute", r.FilesRoute)("projectMount", r.ProjectMount)("containerPort", r.ContainerPort))

TAVREL_JSON_RECORD(Resources,
    f(JsonAlways)("memoryMb", r.MemoryMB)("diskMb", r.DiskMB)("gpu", r.GPU))

TAVREL_JSON_RECORD(PlatformImage,
    f(JsonAlways)("platform", r.Platform)("image", r.Image)("digest", r.Digest)
     ("downloadSizeBytes", r.DownloadSizeBytes)("installSizeBytes", r.InstallSizeBytes)
     (JsonOmitEmpty)("testedLevel", r.TestedLevel)
     ("revocationStatus", r.RevocationStatus, JsonAlways)("revocationReason", r.RevocationReason))

TAVREL_JSON_RECORD(RuntimeSettingValues,
    f(JsonAlways)("name", r.Name)("section", r.Section)("key", r.Key)
     ("values", r.Values, JsonNullIfEmpty))

TAVREL_JSON_RECORD(RuntimeProjectSettings,
    f("file", r.File, JsonAlways)("sections", r.Sections)("values", r.Values))

TAVREL_JSON_RECORD(RuntimeInstalledFiles,
    f("projectFolders", r.ProjectFolders)("projectFiles", r.ProjectFiles)
     ("projectSettings", r.ProjectSettings))

// A capsule's templates are written as a list also when it offers none.
TAVREL_JSON_RECORD(Capsule,
    f(JsonAlways)("id", r.ID)("appId", r.AppID)("displayName", r.DisplayName)
     ("tavrelName", r.TavrelName)("description", r.Description)("engine", r.Engine)
     ("channel", r.Channel)("version", r.Version)("image", r.Image)
     (JsonOmitEmpty)("digest", r.Digest)("architecture", r.Architecture, JsonNullIfEmpty)
     ("fileTypes", r.FileTypes, JsonNullIfEmpty)("createModes", r.CreateModes, JsonNullIfEmpty)
     ("templates", r.Templates, JsonAlways)("directLaunch", r.DirectLaunch, JsonAlways)
     ("minimumRuntime", r.MinimumRuntime)("modelHints", r.ModelHints)("catalogId", r.CatalogID)
     ("catalogGeneratedAt", r.CatalogGeneratedAt)("releasedAt", r.ReleasedAt)
     ("downloadSizeBytes", r.DownloadSizeBytes)("installSizeBytes", r.InstallSizeBytes)
     ("revocationStatus", r.RevocationStatus)("revocationReason", r.RevocationReason)
     ("supersededBy", r.SupersededBy)("contract", r.Contract)("requires", r.Requires)
     ("offlineAvailable", r.OfflineAvailable, JsonAlways)("platforms", r.Platforms)
     ("testedLevel", r.TestedLevel)("platformUnavailable", r.PlatformUnavailable)
     ("opensRequestedDocument", r.OpensRequestedDocument)
     ("takesStartingFiles", r.TakesStartingFiles)("takesHostContract", r.TakesHostContract)
     ("showsOwnPreview", r.ShowsOwnPreview)("runtimeInstalled", r.RuntimeInstalled))

TAVREL_JSON_RECORD(Catalog, f("capsules", r.Capsules, JsonNullIfEmpty))

// ---- lookups and rewrites ----

const Error& ErrUnknownCapsule() {
  // One object made on the first call and shared by all callers. Require wraps it as the cause, so
  // a caller can test for it with Is() whatever id the text names.
  static const Error err("unknown capsule");
  return err;
}

// Ids are compared byte for byte, with no trimming or case folding. Validate refuses duplicate
// ids, so in a validated catalog the first match is the only one.
Result<Capsule> Catalog::Require(std::string_view id) const {
  for (const auto& c : Capsules) {
    if (c.ID == id) return c;
  }
  return Error::WithCause(fmt::format("{}: {}", ErrUnknownCapsule().message(), id), ErrUnknownCapsule());
}

std::vector<Capsule> Catalog::RouteFile(std::string_view name) const {
  // Both separators count on every host. Without this cut, "/srv/my.folder/README" would yield the
  // extension ".folder/README".
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The extension keeps its dot, so FileTypes entries need one too. "plan.v2.PDF" gives ".pdf",
  // and "notes." gives just ".".
  const std::string ext = ToLowerASCII(base.substr(dot));
  std::vector<Capsule> out;
  for (const auto& c : Capsules) {
    // EqualFold also covers capitals in the catalog's own entries, such as ".TXT". A capsule that
    // lists an extension twice is still added once.
    if (std::any_of(c.FileTypes.begin(), c.FileTypes.end(),
                    [&](const std::string& t) { return EqualFold(t, ext); })) {
      out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Capsule& a, const Capsule& b) { return a.ID < b.ID; });
  return out;
}

namespace {

// Inner slashes stay. A text of slashes alone gives "", which the caller takes as no registry.
std::string trimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of('/');
  return std::string(s.substr(b, e - b + 1));
}

// The image without its registry part: the first "/" component when there
// are more and it names a host (a "." or ":" in it, or "localhost").
std::string_view withoutRegistry(std::string_view image) {
  size_t slash = image.find('/');
  if (slash == std::string_view::npos) return image;
  std::string_view first = image.substr(0, slash);
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
    return image.substr(slash + 1);
  }
  return image;
}

}  // namespace

Catalog Catalog::WithImageRegistry(std::string_view registry) const {
  const std::string reg = trimSlashes(TrimSpace(registry));
  if (reg.empty()) return *this;
  // Only Image is moved, not the images in Platforms. ForHost overwrites Image from Platforms when
  // there are any, so fit to the host first and apply the registry afterwards.
  Catalog out = *this;
  for (auto& c : out.Capsules) {
    std::string image = TrimSpace(c.Image);
    // The added "/" keeps registry "mirror.local" from matching "mirror.local2/app". Leaving such
    // images in place means a second call with the same registry changes nothing. A blank image
    // stays empty instead of becoming a bare registry.
    if (image.empty() || HasPrefix(image, reg + "/")) {
      c.Image = std::move(image);
      continue;
    }
    c.Image = reg + "/" + std::string(withoutRegistry(image));
  }
  return out;
}

Catalog Catalog::ForHost(const HostPlatform& host) const {
  Catalog out;
  out.Capsules.reserve(Capsules.size());
  for (const auto& c : Capsules) out.Capsules.push_back(c.ForHost(host));
  return out;
}

Catalog Catalog::WithRuntimeInstalledFiles(const std::map<std::string, RuntimeInstalledFiles>& files) const {
  Catalog out = *this;
  for (auto& c : out.Capsules) {
    // Capsules that share an AppID each get the entry. One without an entry keeps the
    // RuntimeInstalled it had, and keys that match no capsule are ignored.
    auto it = files.find(c.AppID);
    if (it != files.end()) c.RuntimeInstalled = it->second;
  }
  return out;
}

// ---- the built-in catalog and catalog files ----

Catalog DefaultCatalog() { return builtin::FromDocument(builtin::Document()); }

Result<Catalog> Load(std::string_view path) {
  if (TrimSpace(path).empty()) return DefaultCatalog();
  // A file the user names: a pipe or a device in its place is refused, and
  // no catalog the Worker serves is larger (8 MiB).
  TAVREL_ASSIGN_OR_RETURN(std::string data, ReadRegularFileLimited(std::string(path), int64_t{8} << 20));
  // A file may decode and still be unusable, as {"capsules": []} is. Unlike the embedded document,
  // a named file that fails is reported and not replaced by the built-in catalog.
  Catalog cat;
  TAVREL_TRY(DecodeJson(data, cat));
  TAVREL_TRY(cat.Validate());
  return cat;
}

}  // namespace tavrel::catalog
