// The private Podman configuration of the managed runtime, all in
// <Config>/containers of the runtime home:
//   containers.conf  [engine] helper_binaries_dir = the client's helper folders
//   registries.conf  one mirror entry while registry access is set, else empty
//   auth.json        the gateway's credentials, or a copy of the file named
//                    by TAVREL_REGISTRY_AUTH_FILE; absent otherwise
// and the writer of files that only the user may read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/results.h"

namespace tavrel::runtime {

inline constexpr std::string_view kRegistryAuthFileVariable = "TAVREL_REGISTRY_AUTH_FILE";

// A TOML basic string: in double quotes, with "\" and """ escaped, control
// characters as \b \t \n \f \r or \uXXXX, invalid UTF-8 as \uFFFD.
std::string tomlQuote(std::string_view text);

// The files' wanted contents.
std::string containersConfText(const std::vector<std::string>& helperDirs);
std::string registriesConfText(const std::optional<RegistryAccess>& access);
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
