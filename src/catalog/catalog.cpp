#include "catalog/catalog.h"

#include <algorithm>

#include "base/fs.h"
#include "base/json_omit.h"
#include "base/text.h"
#include "catalog/builtin.h"

namespace tavrel::catalog {

// ---- JSON ----

namespace {

template <typename T>
void putList(Json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = ToJsonValue(v);
}

}  // namespace

Status FromJson(const Json& j, Contract& out) {
  JsonFields f(j);
  f("startupHealthRoute", out.StartupHealthRoute)("predictionRoute", out.PredictionRoute)(
      "agentHealthRoute", out.AgentHealthRoute)("browserEntryPath", out.BrowserEntryPath)(
      "filesRoute", out.FilesRoute)("projectMount", out.ProjectMount)("containerPort", out.ContainerPort);
  return f.status();
}

Json ToJson(const Contract& v) {
  Json j = Json::object();
  j["startupHealthRoute"] = v.StartupHealthRoute;
  j["predictionRoute"] = v.PredictionRoute;
  j["agentHealthRoute"] = v.AgentHealthRoute;
  j["browserEntryPath"] = v.BrowserEntryPath;
  j["filesRoute"] = v.FilesRoute;
  j["projectMount"] = v.ProjectMount;
  j["containerPort"] = v.ContainerPort;
  return j;
}

Status FromJson(const Json& j, Resources& out) {
  JsonFields f(j);
  f("memoryMb", out.MemoryMB)("diskMb", out.DiskMB)("gpu", out.GPU);
  return f.status();
}

Json ToJson(const Resources& v) {
  Json j = Json::object();
  j["memoryMb"] = v.MemoryMB;
  j["diskMb"] = v.DiskMB;
  j["gpu"] = v.GPU;
  return j;
}

Status FromJson(const Json& j, PlatformImage& out) {
  JsonFields f(j);
  f("platform", out.Platform)("image", out.Image)("digest", out.Digest)("downloadSizeBytes",
                                                                          out.DownloadSizeBytes)(
      "installSizeBytes", out.InstallSizeBytes)("testedLevel", out.TestedLevel)(
      "revocationStatus", out.RevocationStatus)("revocationReason", out.RevocationReason);
  return f.status();
}

Json ToJson(const PlatformImage& v) {
  Json j = Json::object();
  j["platform"] = v.Platform;
  j["image"] = v.Image;
  j["digest"] = v.Digest;
  j["downloadSizeBytes"] = v.DownloadSizeBytes;
  j["installSizeBytes"] = v.InstallSizeBytes;
  PutText(j, "testedLevel", v.TestedLevel);
  j["revocationStatus"] = v.RevocationStatus;
  PutText(j, "revocationReason", v.RevocationReason);
  return j;
}

Status FromJson(const Json& j, RuntimeSettingValues& out) {
  JsonFields f(j);
  f("name", out.Name)("section", out.Section)("key", out.Key)("values", out.Values);
  return f.status();
}

Json ToJson(const RuntimeSettingValues& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["section"] = v.Section;
  j["key"] = v.Key;
  j["values"] = ListOrNull(v.Values);
  return j;
}

Status FromJson(const Json& j, RuntimeProjectSettings& out) {
  JsonFields f(j);
  f("file", out.File)("sections", out.Sections)("values", out.Values);
  return f.status();
}

Json ToJson(const RuntimeProjectSettings& v) {
  Json j = Json::object();
  j["file"] = v.File;
  putList(j, "sections", v.Sections);
  putList(j, "values", v.Values);
  return j;
}

Status FromJson(const Json& j, RuntimeInstalledFiles& out) {
  JsonFields f(j);
  f("projectFolders", out.ProjectFolders)("projectFiles", out.ProjectFiles)("projectSettings",
                                                                            out.ProjectSettings);
  return f.status();
}

Json ToJson(const RuntimeInstalledFiles& v) {
  Json j = Json::object();
  putList(j, "projectFolders", v.ProjectFolders);
  putList(j, "projectFiles", v.ProjectFiles);
  if (v.ProjectSettings) j["projectSettings"] = ToJson(*v.ProjectSettings);
  return j;
}

Status FromJson(const Json& j, Capsule& out) {
  JsonFields f(j);
  f("id", out.ID)("appId", out.AppID)("displayName", out.DisplayName)("tavrelName", out.TavrelName)(
      "description", out.Description)("engine", out.Engine)("channel", out.Channel)("version", out.Version)(
      "image", out.Image)("digest", out.Digest)("architecture", out.Architecture)("fileTypes", out.FileTypes)(
      "createModes", out.CreateModes)("templates", out.Templates)("directLaunch", out.DirectLaunch)(
      "minimumRuntime", out.MinimumRuntime)("modelHints", out.ModelHints)("catalogId", out.CatalogID)(
      "catalogGeneratedAt", out.CatalogGeneratedAt)("releasedAt", out.ReleasedAt)(
      "downloadSizeBytes", out.DownloadSizeBytes)("installSizeBytes", out.InstallSizeBytes)(
      "revocationStatus", out.RevocationStatus)("revocationReason", out.RevocationReason)(
      "supersededBy", out.SupersededBy)("contract", out.Contract)("requires", out.Requires)(
      "offlineAvailable", out.OfflineAvailable)("platforms", out.Platforms)("testedLevel", out.TestedLevel)(
      "platformUnavailable", out.PlatformUnavailable)("opensRequestedDocument", out.OpensRequestedDocument)(
      "takesStartingFiles", out.TakesStartingFiles)("takesHostContract", out.TakesHostContract)(
      "showsOwnPreview", out.ShowsOwnPreview)("runtimeInstalled", out.RuntimeInstalled);
  return f.status();
}

Json ToJson(const Capsule& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["appId"] = v.AppID;
  j["displayName"] = v.DisplayName;
  j["tavrelName"] = v.TavrelName;
  j["description"] = v.Description;
  j["engine"] = v.Engine;
  j["channel"] = v.Channel;
  j["version"] = v.Version;
  j["image"] = v.Image;
  PutText(j, "digest", v.Digest);
  j["architecture"] = ListOrNull(v.Architecture);
  j["fileTypes"] = ListOrNull(v.FileTypes);
  j["createModes"] = ListOrNull(v.CreateModes);
  j["templates"] = ListOrNull(v.Templates);
  j["directLaunch"] = v.DirectLaunch;
  PutText(j, "minimumRuntime", v.MinimumRuntime);
  putList(j, "modelHints", v.ModelHints);
  PutText(j, "catalogId", v.CatalogID);
  PutText(j, "catalogGeneratedAt", v.CatalogGeneratedAt);
  PutText(j, "releasedAt", v.ReleasedAt);
  PutInt(j, "downloadSizeBytes", v.DownloadSizeBytes);
  PutInt(j, "installSizeBytes", v.InstallSizeBytes);
  PutText(j, "revocationStatus", v.RevocationStatus);
  PutText(j, "revocationReason", v.RevocationReason);
  PutText(j, "supersededBy", v.SupersededBy);
  j["contract"] = ToJson(v.Contract);
  j["requires"] = ToJson(v.Requires);
  j["offlineAvailable"] = v.OfflineAvailable;
  putList(j, "platforms", v.Platforms);
  PutText(j, "testedLevel", v.TestedLevel);
  PutText(j, "platformUnavailable", v.PlatformUnavailable);
  PutFlag(j, "opensRequestedDocument", v.OpensRequestedDocument);
  PutFlag(j, "takesStartingFiles", v.TakesStartingFiles);
  PutFlag(j, "takesHostContract", v.TakesHostContract);
  PutFlag(j, "showsOwnPreview", v.ShowsOwnPreview);
  if (v.RuntimeInstalled) j["runtimeInstalled"] = ToJson(*v.RuntimeInstalled);
  return j;
}

Status FromJson(const Json& j, Catalog& out) {
  JsonFields f(j);
  f("capsules", out.Capsules);
  return f.status();
}

Json ToJson(const Catalog& v) {
  Json j = Json::object();
  j["capsules"] = ListOrNull(v.Capsules);
  return j;
}

// ---- lookups and rewrites ----

const Error& ErrUnknownCapsule() {
  static const Error err("unknown capsule");
  return err;
}

Result<Capsule> Catalog::Require(std::string_view id) const {
  for (const auto& c : Capsules) {
    if (c.ID == id) return c;
  }
  return Error::WithCause(fmt::format("{}: {}", ErrUnknownCapsule().message(), id), ErrUnknownCapsule());
}

std::vector<Capsule> Catalog::RouteFile(std::string_view name) const {
  size_t sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = ToLowerASCII(base.substr(dot));
  std::vector<Capsule> out;
  for (const auto& c : Capsules) {
    if (std::any_of(c.FileTypes.begin(), c.FileTypes.end(),
                    [&](const std::string& t) { return EqualFold(t, ext); })) {
      out.push_back(c);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Capsule& a, const Capsule& b) { return a.ID < b.ID; });
  return out;
}

namespace {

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
  Catalog out = *this;
  for (auto& c : out.Capsules) {
    std::string image = TrimSpace(c.Image);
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
    auto it = files.find(c.AppID);
    if (it != files.end()) c.RuntimeInstalled = it->second;
  }
  return out;
}

// ---- the built-in catalog and catalog files ----

Catalog DefaultCatalog() { return builtin::FromDocument(builtin::Document()); }

Result<Catalog> Load(std::string_view path) {
  if (TrimSpace(path).empty()) return DefaultCatalog();
  TAVREL_ASSIGN_OR_RETURN(std::string data, ReadFile(std::string(path)));
  Catalog cat;
  TAVREL_TRY(DecodeJson(data, cat));
  TAVREL_TRY(cat.Validate());
  return cat;
}

}  // namespace tavrel::catalog
