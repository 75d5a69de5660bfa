// The runtime-installed files list: per app, the folders, files and
// settings a capsule's runtime puts into the project it opens, so that the
// project mirror does not take them for the user's work. The Worker
// publishes the list beside the release catalog, whose release provenance
// pins it by size and SHA-256; a list is used only when it matches the pin.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/catalog.h"
#include "releasecatalog/document.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::releasecatalog {

inline constexpr std::string_view kRuntimeInstalledFilesKind = "assets-tv-runtime-installed-files";

// An accepted list.
struct RuntimeInstalledFiles {
  // App id to what that app's runtime installs.
  std::map<std::string, catalog::RuntimeInstalledFiles> Apps;
  // The list's bytes, which the cache stores.
  std::string Raw;
};

// The pin of a release provenance text: nothing when it is empty or names
// no runtimeInstalledFiles, an error when the pin is unusable.
Result<std::optional<RuntimeInstalledFilesPin>> runtimeInstalledFilesPin(std::string_view releaseProvenance);

// Checks `list` against `pin` (size, then SHA-256, before anything is
// parsed), reads it strictly and turns every app's entry into the catalog's
// record. One bad entry refuses the whole list.
Result<RuntimeInstalledFiles> ParseRuntimeInstalledFiles(std::string_view list, const RuntimeInstalledFilesPin& pin);

}  // namespace tavrel::releasecatalog
