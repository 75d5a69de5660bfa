/*
 * Resolves settings in layers: built-in values, the release configuration's addresses, environment
 * variables, then the saved file. Load decodes the file over the defaults and refills blank
 * fields; Save does the reverse and blanks fields that equal their default, so a later change of
 * the default still reaches them. Both work out the defaults anew, so equality is judged by the
 * environment at that moment.
 */
#include "settings/settings.h"

#include <errno.h>
#include <stdlib.h>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "recordfile/recordfile.h"
#include "settings/release_config.h"

namespace tavrel::settings {

namespace {

// An environment variable counts only when set to a non-empty value, which
// is taken unchanged.
std::string env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

std::string envOr(const char* name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

// The per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config; empty when neither can be found.
std::string userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && path::IsAbs(xdg)) return xdg;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return path::Join(home, ".config");
}

std::string tempDir() { return envOr("TMPDIR", "/tmp"); }

// The text fields that take their default when blank, and that are saved
// blank when they equal it.
constexpr std::string Settings::*kDefaulted[] = {
    &Settings::Provider,        &Settings::AgentProvider,      &Settings::AgentModel,
    &Settings::AgentBaseURL,    &Settings::TavrelWorkerURL,    &Settings::KovaroBootstrapURL,
    &Settings::CatalogFile,
};

}  // namespace

Settings Default() {
  const ReleaseAddresses release =
      ReadReleaseConfig(ReleaseConfigCandidates(env("TAVREL_RELEASE_CONFIG_FILE"), ExecutablePath()));
  Settings s;
  s.Appearance = "brannoc-dark";
  // A development run may name another runner for settings that leave it
  // blank.
  s.Provider = envOr("TAVREL_PROVIDER", "managed");
  s.AgentProvider = envOr("TAVREL_AGENT_PROVIDER", "openai-compatible");
  s.AgentModel = envOr("TAVREL_AGENT_MODEL", "tavrel-default");
  s.AgentBaseURL = env("TAVREL_AGENT_BASE_URL");
  s.TavrelWorkerURL = envOr("TAVREL_WORKER_URL", release.WorkerURL);
  s.KovaroBootstrapURL = envOr("TAVREL_KOVARO_BOOTSTRAP_URL", release.KovaroBootstrapURL);
  s.CatalogFile = env("TAVREL_CATALOG_FILE");
  return s;
}

std::string DefaultPath() {
  std::string p = env("TAVREL_SETTINGS_PATH");
  if (!p.empty()) return p;
  std::string dir = userConfigDir();
  if (dir.empty()) dir = tempDir();
  return path::Join(dir, "brannoc-tavrel", "settings.json");
}

bool ValidAppearance(std::string_view appearance) {
  const std::string a = TrimSpace(appearance);
  return a == "brannoc-dark" || a == "brannoc-light" || a == "system";
}

const Error& ErrNewerSettings() {
  static const Error err(
      "these settings were saved by a newer Brannoc Tavrel; install the newest Tavrel to change them");
  return err;
}

std::string Store::Dir() const { return path::Dir(path_); }

Settings Store::Load() const {
  const Settings defaults = Default();
  auto data = recordfile::Read(path_);
  if (!data.ok()) {
    // A missing file is normal before the first save, so it isn't logged; other read errors are.
    if (!IsErrno(data.error(), ENOENT)) {
      Logf("settings: {} could not be read, so Tavrel uses its defaults: {}", path_, data.error().message());
    }
    return defaults;
  }
  // Decoding starts from the defaults, so a key the file lacks keeps its default. If decoding
  // fails, s may be partly filled, which is why the untouched defaults are returned instead.
  Settings s = defaults;
  Status decoded = DecodeJson(*data, s);
  if (!decoded.ok()) {
    Logf("settings: {} is not valid settings JSON, so Tavrel uses its defaults: {}", path_,
         decoded.error().message());
    return defaults;
  }
  // Appearance is repaired apart from kDefaulted because an unknown word falls back too, not just
  // a blank. A valid value keeps its spaces: " system " stays as it is.
  if (!ValidAppearance(s.Appearance)) s.Appearance = defaults.Appearance;
  for (auto field : kDefaulted) {
    if (TrimSpace(s.*field).empty()) s.*field = defaults.*field;
  }
  return s;
}

Status Store::Save(const Settings& settings) const {
  // Checked before anything is made or written, so a refusal leaves the disk as it was. Load has
  // no such check: a newer file can be read but not replaced.
  if (recordfile::SchemaVersion(path_) > 1) return ErrNewerSettings();
  TAVREL_TRY(MakeDirs(Dir(), 0700));
  const Settings defaults = Default();
  Settings out = settings;
  // Both sides are trimmed, so "  env-model " is saved blank when the default is "env-model".
  if (TrimSpace(out.Appearance) == TrimSpace(defaults.Appearance)) out.Appearance.clear();
  for (auto field : kDefaulted) {
    if (TrimSpace(out.*field) == TrimSpace(defaults.*field)) (out.*field).clear();
  }
  Json doc = Json::object();
  // The version isn't a field of Settings, so it is added by hand, and first, to stand at the top
  // of the file.
  doc["schemaVersion"] = 1;
  const Json fields = ToJson(out);
  for (auto it = fields.begin(); it != fields.end(); ++it) doc[it.key()] = it.value();
  return recordfile::Write(path_, DumpJson(doc, 2) + "\n", 0600);
}

// Names each saved field once for both reading and writing; a new field has to be added here to be
// kept. Keys after JsonAlways are written even when blank, those after JsonOmitEmpty only when not
// zero or false.
TAVREL_JSON_RECORD(Settings,
    f(JsonAlways)("appearance", r.Appearance)("provider", r.Provider)
     ("agentProvider", r.AgentProvider)("agentModel", r.AgentModel)("agentBaseUrl", r.AgentBaseURL)
     ("agentApiKeyFile", r.AgentAPIKeyFile)("tavrelWorkerUrl", r.TavrelWorkerURL)
     ("kovaroBootstrapUrl", r.KovaroBootstrapURL)("turnConfigFile", r.TurnConfigFile)
     ("projectRoot", r.ProjectRoot)("runtimeBinaryPath", r.RuntimeBinaryPath)
     ("capsuleRegistry", r.CapsuleRegistry)("catalogFile", r.CatalogFile)
     (JsonOmitEmpty)("runtimeMemoryMb", r.RuntimeMemoryMB)("runtimeDiskGb", r.RuntimeDiskGB)
     ("usageReportsOff", r.UsageReportsOff)("welcomeDone", r.WelcomeDone))

}  // namespace tavrel::settings
