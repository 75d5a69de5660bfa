// A capsule's image reference and the platform it runs on.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "catalog/catalog.h"

namespace tavrel::images {

inline constexpr std::string_view kDefaultRunPlatform = "linux/amd64";

// The trimmed image with "@" and the trimmed digest when the image names
// no digest of its own and the capsule has one; else the trimmed image.
std::string capsuleImageRef(const catalog::Capsule& capsule);
// {"image": catalogued image} and, when the reference differs and is not
// empty, "imageRef".
std::map<std::string, std::string> capsuleCommandDiagnostics(const catalog::Capsule& capsule);
// The first non-blank Architecture entry, trimmed; "linux/amd64" without.
std::string capsuleRunPlatform(const catalog::Capsule& capsule);

}  // namespace tavrel::images
