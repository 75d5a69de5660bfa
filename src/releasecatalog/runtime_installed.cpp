/*
 * Finds the pin of a runtime-installed files list in a release provenance text, and turns the
 * list's bytes into catalog records once they match that pin. The list is decoded in two stages:
 * the document first, with each app's project settings left as raw JSON, then those settings key
 * by key. Each app's record is validated before it is added. The first failure ends the work with
 * an error, so a caller gets all apps of the list or none.
 */
#include "releasecatalog/runtime_installed.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/json_record.h"
#include "base/text.h"
#include "releasecatalog/strict_json.h"

namespace tavrel::releasecatalog {

namespace {

// One app's entry of the list.
struct runtimeInstalledApp {
  std::vector<std::string> ProjectFolders;
  std::vector<std::string> ProjectFiles;
  // Nothing when absent or null; an empty object still names a (bad) file.
  std::optional<std::map<std::string, Json>> ProjectSettings;

  Result<catalog::RuntimeInstalledFiles> tavrelFiles() const;
};

struct listDocument {
  std::string Kind;
  int64_t SchemaVersion = 0;
  // This and Sources are not used after decoding. They are fields because the strict reader
  // refuses a key it does not know.
  std::string ProductSourceCommit;
  std::map<std::string, std::string> Sources;
  std::map<std::string, runtimeInstalledApp> Apps;
};

// The values the runtime sets for one key of one section.
struct settingValues {
  std::string Section;
  std::string Key;
  std::vector<std::string> Values;
};

// The one key of the release provenance that Tavrel reads here.
struct provenance {
  // Read with the reader that is not strict, so a provenance may hold other keys, such as
  // "builder".
  std::optional<RuntimeInstalledFilesPin> RuntimeInstalledFiles;
};

TAVREL_JSON_STRICT_READER(runtimeInstalledApp,
    f("projectFolders", r.ProjectFolders)("projectFiles", r.ProjectFiles)
     ("projectSettings", r.ProjectSettings))

TAVREL_JSON_STRICT_READER(listDocument,
    f("kind", r.Kind)("schemaVersion", r.SchemaVersion)
     ("productSourceCommit", r.ProductSourceCommit)("sources", r.Sources)("apps", r.Apps))

TAVREL_JSON_STRICT_READER(settingValues, f("section", r.Section)("key", r.Key)("values", r.Values))

TAVREL_JSON_READER(provenance, f("runtimeInstalledFiles", r.RuntimeInstalledFiles))

// An ASCII letter or digit, 0 to 127 letters, digits, ".", "_" or "-", then
// ".json".
bool plainJSONFileName(std::string_view name) {
  constexpr std::string_view ext = ".json";
  // The length is tested first, so stem.front() below has a character to read: ".json" alone has 5
  // bytes and fails, "a.json" has 6 and passes. The longest name is 128 + 5 = 133 bytes.
  if (name.size() < 1 + ext.size() || name.size() > 128 + ext.size() || !HasSuffix(name, ext)) return false;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // Without the cast, a byte above 127 could become a negative char, for which isalnum is
  // undefined.
  if (!std::isalnum(static_cast<unsigned char>(stem.front()))) return false;
  // A slash is not among the allowed characters, so the name cannot point into another folder.
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

struct projectSettings {
  std::string File;
  std::vector<std::string> Sections;
  std::vector<catalog::RuntimeSettingValues> Values;
};

// "file" and "sections" are fixed keys; any other key is the name of one setting. So "plugins"
// with section "editor_plugins", key "enabled" and values "a", "b" becomes the record {"plugins",
// "editor_plugins", "enabled", {"a", "b"}}. An absent fixed key leaves its field empty for
// Validate to judge.
Result<projectSettings> decodeRuntimeProjectSettings(const std::map<std::string, Json>& object) {
  projectSettings out;
  for (const auto& [key, value] : object) {
    Status s;
    if (key == "file") {
      s = decodeStrictJson(value, out.File);
    } else if (key == "sections") {
      s = decodeStrictJson(value, out.Sections);
    } else {
      settingValues v;
      s = decodeStrictJson(value, v);
      if (s.ok()) out.Values.push_back(catalog::RuntimeSettingValues{key, v.Section, v.Key, v.Values});
    }
    if (!s.ok()) return Wrapf(s.error(), "projectSettings.{}", key);
  }
  std::stable_sort(out.Values.begin(), out.Values.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<catalog::RuntimeInstalledFiles> runtimeInstalledApp::tavrelFiles() const {
  catalog::RuntimeInstalledFiles files;
  for (const auto& folder : ProjectFolders) {
    // Takes off one slash only: "addons/" becomes "addons", while "addons//" becomes "addons/",
    // which Validate refuses.
    files.ProjectFolders.push_back(HasSuffix(folder, "/") ? folder.substr(0, folder.size() - 1) : folder);
  }
  files.ProjectFiles = ProjectFiles;
  // An empty object counts as present. It gives settings with an empty file name, and Validate
  // turns that into an error.
  if (ProjectSettings) {
    TAVREL_ASSIGN_OR_RETURN(projectSettings settings, decodeRuntimeProjectSettings(*ProjectSettings));
    files.ProjectSettings =
        catalog::RuntimeProjectSettings{settings.File, settings.Sections, std::move(settings.Values)};
  }
  TAVREL_TRY(files.Validate());
  return files;
}

}  // namespace

Status RuntimeInstalledFilesPin::validate() const {
  if (Kind != kRuntimeInstalledFilesKind) {
    return Errorf("runtimeInstalledFiles.kind must be {}", Quote(kRuntimeInstalledFilesKind));
  }
  if (!plainJSONFileName(Asset)) return Error("runtimeInstalledFiles.asset must be a plain JSON file name");
  // validDigest wants the prefixed form, so it is added here. A pin that already has the prefix
  // would have it twice and fail.
  if (!validDigest("sha256:" + Sha256)) return Error("runtimeInstalledFiles.sha256 must be a SHA-256 hex digest");
  if (SizeBytes < 1 || SizeBytes > kRuntimeInstalledFilesMaxBytes) {
    return Errorf("runtimeInstalledFiles.sizeBytes must be between 1 and {}", kRuntimeInstalledFilesMaxBytes);
  }
  return OK();
}

Result<std::optional<RuntimeInstalledFilesPin>> runtimeInstalledFilesPin(std::string_view releaseProvenance) {
  using Pin = std::optional<RuntimeInstalledFilesPin>;
  // Blank text is not JSON, so it has to be answered before decoding.
  if (TrimSpace(releaseProvenance).empty()) return Pin();
  provenance p;
  Status s = DecodeJson(releaseProvenance, p);
  if (!s.ok()) return Wrap(s.error(), "read releaseProvenance");
  if (!p.RuntimeInstalledFiles) return Pin();
  TAVREL_TRY(p.RuntimeInstalledFiles->validate());
  return p.RuntimeInstalledFiles;
}

Result<std::optional<RuntimeInstalledFilesPin>> Document::RuntimeInstalledFilesPin() const {
  return runtimeInstalledFilesPin(ReleaseProvenance);
}

Result<RuntimeInstalledFiles> ParseRuntimeInstalledFiles(std::string_view list, const RuntimeInstalledFilesPin& pin) {
  // The caller may pass a pin that did not come from runtimeInstalledFilesPin, so it is checked
  // again here.
  TAVREL_TRY(pin.validate());
  if (static_cast<int64_t>(list.size()) != pin.SizeBytes) {
    return Errorf("runtime-installed files list is {} bytes, the catalog pins {}", list.size(), pin.SizeBytes);
  }
  // validate() accepts upper-case hex, so the pin is lowered before the comparison.
  if (Sha256Hex(list) != ToLowerASCII(pin.Sha256)) {
    return Error("runtime-installed files list does not match the catalog's pin");
  }
  listDocument doc;
  Status s = decodeStrict(list, doc);
  if (!s.ok()) return Wrap(s.error(), "decode runtime-installed files list");
  if (doc.Kind != kRuntimeInstalledFilesKind || doc.SchemaVersion != 1) {
    return Errorf("runtime-installed files list must be {} schema {}", Quote(kRuntimeInstalledFilesKind), 1);
  }
  RuntimeInstalledFiles out;
  // The map goes in id order, so when several apps are bad the error names the first by id.
  for (const auto& [appID, app] : doc.Apps) {
    Result<catalog::RuntimeInstalledFiles> files = app.tavrelFiles();
    if (!files.ok()) return Wrapf(files.error(), "runtime-installed files of {}", appID);
    out.Apps.emplace(appID, std::move(files).value());
  }
  // `list` is a view of the caller's bytes, so the result needs a copy of its own.
  out.Raw = std::string(list);
  return out;
}

}  // namespace tavrel::releasecatalog
