// The page's files, embedded into the program at build time and served from
// memory by both hosts (the window's scheme and the browser bridge).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::app {

struct PageAsset {
  std::string_view contentType;
  std::string_view body;
};

// The Content-Security-Policy both hosts serve the page's files with: the
// page runs only its own scripts (no inline script, no eval), and reaches
// out only to its own host, the Worker it was loaded with (`workerURL`,
// the settings' Worker address; its origin alone, nothing when it is not
// an http or https address) and the sign-in service's two fixed addresses.
// It frames its own documents and the apps' pages, which are served on
// this computer's loopback address at `appPorts` and nowhere else.
std::string PageContentSecurityPolicy(std::string_view workerURL, const std::vector<int>& appPorts);
// The policy of this run's page: the apps' pages at the run's page ports.
std::string RunPagePolicy(std::string_view workerURL);

// The file at `path` ("/" is the page itself, "/index.html"); nothing when
// there is no such file.
std::optional<PageAsset> FindPageAsset(std::string_view path);

}  // namespace tavrel::app
