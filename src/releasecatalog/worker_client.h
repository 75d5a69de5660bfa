// The Worker's release catalog client and the acceptance gate that every
// catalog passes before anything else reads it.
//
// A catalog is accepted only when the Worker's answer vouches for its exact
// bytes: the content digest, signing key id and catalog id of the answer's
// headers must all agree with the body. The cache runs the same gate again on
// every stored copy, with the values recorded when the copy arrived.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "releasecatalog/document.h"
#include "releasecatalog/runtime_installed.h"

namespace tavrel::releasecatalog {

// The signed-in user's three credentials for the catalog routes, kept by
// the application service once remote access is configured. Never stored
// or logged here.
struct Credentials {
  std::string FirebaseIDToken;
  std::string BootstrapToken;
  std::string AccessGrant;
};

// An accepted release catalog. For a v1 catalog the Document part is the
// whole document and V2 is empty; for a v2 catalog the Document part holds
// only the root fields (schema, ids, time, signature, provenance, no
// capsules) and V2 holds everything. Catalog id, time, key id and
// provenance are read from the Document part for both versions.
struct VerifiedDocument : Document {
  std::optional<DocumentV2> V2;
  // "sha256:" and 64 lower-case hex digits of Raw.
  std::string ContentDigest;
  // The accepted bytes, exactly as received.
  std::string Raw;
};

// Sends one request and returns its answer.
using HttpDoer = std::function<Result<HttpResponse>(const Context&, const HttpRequest&)>;

class Client {
 public:
  // The HTTP client to use; when none is set, each request goes out on its
  // own with an overall limit of 30 seconds, proxies from the environment
  // and no redirects followed (a 3xx answer is the final answer).
  HttpDoer HTTP;

  // Asks "/catalog/v2" and, only after a 404 there, "/catalog". Nothing is
  // sent when a credential is blank.
  Result<VerifiedDocument> Fetch(const Context& ctx, std::string_view workerURL, std::string_view firebaseIDToken,
                                 std::string_view bootstrapToken, std::string_view accessGrant) const;

  // The runtime-installed files list pinned by an accepted catalog, checked
  // against the pin and read.
  Result<RuntimeInstalledFiles> FetchRuntimeInstalledFiles(const Context& ctx, std::string_view workerURL,
                                                           std::string_view firebaseIDToken,
                                                           std::string_view bootstrapToken,
                                                           std::string_view accessGrant,
                                                           const RuntimeInstalledFilesPin& pin) const;
};

// The acceptance check on a body and the three values that vouch for it
// (a Worker answer's headers, or what the cache recorded). Pure.
Result<VerifiedDocument> ParseWorkerVerified(std::string_view body, std::string_view contentDigest,
                                             std::string_view keyID, std::string_view catalogID);

// The v1 catalog route of a Worker URL; the cache names its folder by it.
Result<std::string> CatalogEndpoint(std::string_view workerURL);

}  // namespace tavrel::releasecatalog
