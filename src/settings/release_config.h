// The packaged release configuration, brannoc-tavrel-release.json: the
// Worker and Kovaro bootstrap addresses a release build ships with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::settings {

struct ReleaseAddresses {
  std::string WorkerURL;
  std::string KovaroBootstrapURL;
};

// The files to try, in order: `overrideFile` alone when it is not blank
// (trimmed); else, beside the executable at `executablePath` (none when it is
// empty), the macOS bundle's Resources/config first, then config/.
std::vector<std::string> ReleaseConfigCandidates(std::string_view overrideFile, std::string_view executablePath);

// The addresses of the first candidate that reads as a release configuration
// of the right schema and version; both empty when none does.
ReleaseAddresses ReadReleaseConfig(const std::vector<std::string>& candidates);

// The path of the running executable, or empty when it cannot be found.
std::string ExecutablePath();

}  // namespace tavrel::settings
