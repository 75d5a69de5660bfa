// The private Podman configuration of the managed runtime, all in
// <Config>/containers of the runtime home:
//   containers.conf  [engine] helper_binaries_dir = the client's helper folders
//   registries.conf  one mirror entry while registry access is set, else empty
//   auth.json        the gateway's credentials, or a copy of the file named
//                    by TAVREL_REGISTRY_AUTH_FILE; absent otherwise
// and the writer of files that only the user may read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/managed_home.h"
#include "runtime/results.h"

namespace tavrel::runtime {

inline constexpr std::string_view kRegistryAuthFileVariable = "TAVREL_REGISTRY_AUTH_FILE";

// A TOML basic string: in double quotes, with "\" and """ escaped, control
// characters as \b \t \n \f \r or \uXXXX, invalid UTF-8 as \uFFFD.
std::string tomlQuote(std::string_view text);

// The files' wanted contents.
std::string containersConfText(const std::vector<std::string>& helperDirs);
std::string registriesConfText(const std::optional<RegistryAccess>& access,
                               const std::vector<std::string>& loopbackRegistries = {});

// ---- Where the machine is the computer itself ----

// A TOML file as tables of "key = value" entries, kept as written, so that
// the system's files can be merged and Tavrel's keys set over them. Array
// tables ("[[...]]") are kept whole, in their order, behind the tables.
class tomlTables {
 public:
  // Adds the text's entries; a key already present takes the later value.
  void merge(std::string_view text);
  // Sets `key` of `table` ("" for the top) to `value`, TOML text as it
  // stands (a quoted string, a number, an array).
  void set(const std::string& table, const std::string& key, std::string value);
  // The value of `key` in `table` as written; empty when absent.
  std::string get(const std::string& table, const std::string& key) const;
  // Keeps only the tables `keep` says yes to; the top table stays.
  void keepTables(const std::function<bool(const std::string& table)>& keep);
  std::string text() const;

 private:
  struct entry {
    std::string key;
    std::string line;  // "key = value", continuation lines included
  };
  struct table {
    std::string name;
    std::vector<entry> entries;
  };
  table& tableNamed(const std::string& name);
  std::vector<table> tables_;
  std::vector<std::string> arrayTables_;
};

// The computer's own files read for the private configuration, lowest
// first; absent ones are skipped.
inline constexpr const char* kSystemContainersConfFiles[] = {"/usr/share/containers/containers.conf",
                                                             "/etc/containers/containers.conf"};
inline constexpr const char* kSystemStorageConfFiles[] = {"/usr/share/containers/storage.conf",
                                                          "/etc/containers/storage.conf"};

// What the runtime's own Podman keeps where, all under the runtime home.
struct computerEngineDirs {
  std::string graphRoot;   // <Data>/storage
  std::string runRoot;     // <Run>/storage
  std::string tmpDir;      // <Run>/libpod
  std::string volumePath;  // <Data>/volumes
  std::string networkDir;  // <Data>/networks
  std::string eventsLog;   // <Run>/events/events.log
};
computerEngineDirs computerEngineDirsOf(const ManagedRuntimeHome& home);

// containers.conf: the system's files with the runtime's own engine
// folders, its helper folders, a file events log and, without root, the
// cgroupfs manager (the private runtime folder has no user bus).
std::string computerContainersConfText(const std::vector<std::string>& systemTexts,
                                       const std::vector<std::string>& helperDirs,
                                       const computerEngineDirs& dirs, bool rootless);
// storage.conf: the system's driver and its options with the runtime's own
// graph and run roots.
std::string computerStorageConfText(const std::vector<std::string>& systemTexts, const computerEngineDirs& dirs);
// {"auths":{"<gateway host>":{"auth":"<base64 of user:password>"}}} and a
// line feed; the gateway host is the gateway prefix up to its first "/".
std::string registryAuthJSON(const RegistryAccess& access);

// The content of a TAVREL_REGISTRY_AUTH_FILE, checked: a file holding a
// JSON object with at least one member.
Result<std::string> readRegistryAuthFile(const std::string& path);

// Both paths made absolute (or, failing that, cleaned) and compared byte
// for byte.
bool sameFilePath(const std::string& a, const std::string& b);

// Writes the private file only when its bytes differ from `data`.
Status writePrivateFileIfChanged(const std::string& path, std::string_view data);
// Makes the file's folder (0700, with parents) and replaces the file whole
// with `data`, readable by the user alone. On failure the target is as it
// was and no temporary file stays behind.
Status writePrivateFileAtomic(const std::string& path, std::string_view data);

}  // namespace tavrel::runtime
