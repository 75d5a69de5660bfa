// Release catalogs turned into the capsule catalog the rest of Tavrel uses.
//
// Each release capsule lands on the base capsule that packages the same app
// (same appId; of two, the later one), so that what a release does not carry
// (id, short name, description, resource needs, direct launch) keeps the
// base value; an app the base lacks gets fixed defaults. The result holds
// one capsule per release capsule in the release's order and must pass the
// catalog's own validation: one bad capsule fails the whole translation.
#pragma once

#include <vector>

#include "base/error.h"
#include "catalog/catalog.h"
#include "releasecatalog/document.h"
#include "releasecatalog/worker_client.h"

namespace tavrel::releasecatalog {

// The v2 translation when the document holds a v2 catalog, else the v1 one.
Result<std::vector<catalog::Capsule>> TavrelCatalog(const VerifiedDocument& doc,
                                                    const std::vector<catalog::Capsule>& base);
Result<std::vector<catalog::Capsule>> TavrelCatalog(const Document& doc, const std::vector<catalog::Capsule>& base);
Result<std::vector<catalog::Capsule>> TavrelCatalog(const DocumentV2& doc, const std::vector<catalog::Capsule>& base);

}  // namespace tavrel::releasecatalog
