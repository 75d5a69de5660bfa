// The built-in catalog, held twice: the embedded catalog document (the one
// used) and the same capsules built in code (used only when the document
// cannot be decoded or fails validation).
#pragma once

#include <string_view>

#include "catalog/catalog.h"

namespace tavrel::catalog::builtin {

// The embedded catalog document, generated at build time from
// builtin_catalog.json.
std::string_view Document();

// The code copy of the built-in catalog.
Catalog CodeCatalog();

// The template ids the built-in capsule `id` offers (empty for an id it does
// not know).
std::vector<std::string> DefaultTemplates(std::string_view id);

// The catalog decoded from `document` when it decodes and validates, else the
// code copy.
Catalog FromDocument(std::string_view document);

}  // namespace tavrel::catalog::builtin
