// The settings store: the user's choices in one JSON file, settings.json, in
// Tavrel's per-user data folder (the folder of DefaultPath()).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavrel::settings {

struct Settings {
  std::string Appearance;  // "brannoc-dark", "brannoc-light" or "system"
  std::string Provider;    // which capsule runner to use
  std::string AgentProvider;
  std::string AgentModel;
  std::string AgentBaseURL;
  std::string AgentAPIKeyFile;  // a path; the key itself is never stored here
  std::string TavrelWorkerURL;
  std::string KovaroBootstrapURL;
  std::string TurnConfigFile;
  std::string ProjectRoot;
  std::string RuntimeBinaryPath;
  std::string CapsuleRegistry;
  std::string CatalogFile;
  int64_t RuntimeMemoryMB = 0;
  int64_t RuntimeDiskGB = 0;
  bool UsageReportsOff = false;
  bool WelcomeDone = false;
  bool operator==(const Settings&) const = default;
};

// The defaults, from the environment, the packaged release configuration
// and the built-in values. Reads them anew on every call.
Settings Default();

// TAVREL_SETTINGS_PATH when set; else "brannoc-tavrel/settings.json" in the
// per-user configuration folder, or in the temporary folder when there is
// none.
std::string DefaultPath();

// The value, trimmed, is "brannoc-dark", "brannoc-light" or "system".
bool ValidAppearance(std::string_view appearance);

// "these settings were saved by a newer Brannoc Tavrel; install the newest
// Tavrel to change them"
const Error& ErrNewerSettings();

// The settings file at one path. Holds no settings and no open file; every
// Load reads the file again.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // The folder of the settings file.
  std::string Dir() const;

  // The saved settings over the defaults, repaired. Never fails: a missing
  // file gives the defaults, a bad one the defaults and one log line.
  Settings Load() const;

  // Writes the settings, values equal to their defaults left blank. Refuses
  // (ErrNewerSettings) a file written by a newer Tavrel.
  Status Save(const Settings& s) const;

 private:
  std::string path_;
};

Status FromJson(const Json& j, Settings& out);
Json ToJson(const Settings& s);

}  // namespace tavrel::settings
