// The page's files, embedded into the program at build time and served from
// memory by both hosts (the window's scheme and the browser bridge).
#pragma once

#include <optional>
#include <string_view>

namespace tavrel::app {

struct PageAsset {
  std::string_view contentType;
  std::string_view body;
};

// The file at `path` ("/" is the page itself, "/index.html"); nothing when
// there is no such file.
std::optional<PageAsset> FindPageAsset(std::string_view path);

}  // namespace tavrel::app
