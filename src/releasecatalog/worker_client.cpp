/*
 * Fetches release catalogs and the runtime-installed files list from a Worker over HTTP and turns
 * an answer into a checked document or an error. Requests go through get, which attaches the
 * credentials, bounds the body and reports a non-2xx status as an ordinary answer with nothing
 * read. For catalogs, fetchDocument passes a 2xx body and its vouching headers to
 * ParseWorkerVerified and keeps the status beside the outcome. Client::Fetch needs that status to
 * tell a 404 on the v2 route, which leads to the v1 route, from failures that end the call. No
 * state is kept between calls.
 */
#include "releasecatalog/worker_client.h"

#include <chrono>

#include "base/crypto.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"
#include "releasecatalog/strict_json.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::releasecatalog {

namespace {

// Applies only when Client::HTTP is empty; a supplied client receives the request without this
// timeout.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// What the catalog routes answered: the status and, for a 2xx answer, the
// headers and the body read through the limit.
struct answer {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// The path of a request address, for error texts ("/catalog/v2").
std::string requestPath(const std::string& address) {
  // An address that does not parse is returned whole, so the error text still names something.
  Result<url::Url> u = url::Parse(address);
  return u.ok() ? u->path : address;
}

// A non-2xx answer is a success here, with the status set and headers and body empty, so callers
// must check the status. Errors mean that the exchange failed or the body passed the limit.
Result<answer> get(const Client& client, const Context& ctx, const std::string& address, int64_t limit,
                   std::string_view firebaseIDToken, std::string_view bootstrapToken, std::string_view accessGrant) {
  const std::string path = requestPath(address);
  HttpRequest req;
  req.method = "GET";
  req.url = address;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "Bearer " + TrimSpace(firebaseIDToken));
  req.headers.Set(std::string(kBootstrapHeader), TrimSpace(bootstrapToken));
  req.headers.Set(std::string(kGrantHeader), TrimSpace(accessGrant));
  // A 3xx then comes back as a plain non-2xx status, and the credential headers go to this address
  // alone.
  req.follow_redirects = false;
  // One byte past the limit tells an overlong body from one of exactly the
  // limit.
  req.max_body_bytes = limit + 1;
  req.allow_truncated_body = true;
  // An error answer ends the exchange at its head: its body is never read.
  static const Error kErrorAnswer("error answer");
  // Kept outside the response because an exchange stopped by on_head yields an error and no
  // response to read the status from.
  int headStatus = 0;
  req.on_head = [&](const HttpResponse& head) -> Status {
    headStatus = head.status;
    if (head.status < 200 || head.status > 299) return kErrorAnswer;
    return OK();
  };

  // The on_head callback holds a reference to headStatus, so the request must not be used after
  // this function returns. The copy exists to set the timeout on a request that is otherwise the
  // same.
  Result<HttpResponse> res = [&]() -> Result<HttpResponse> {
    if (client.HTTP) return client.HTTP(ctx, req);
    HttpRequest own = req;
    own.timeout = kDefaultTimeout;
    return HttpDo(ctx, own);
  }();
  answer out;
  if (!res.ok()) {
    if (res.error().Is(kErrorAnswer)) {
      out.status = headStatus;
      return out;
    }
    // Once a success's head was in, what failed was reading its body.
    if (headStatus >= 200 && headStatus <= 299) return Wrapf(res.error(), "read {}", path);
    return Wrapf(res.error(), "fetch {}", path);
  }

  out.status = res->status;
  // Repeats the test made in on_head, since a supplied client may return a response without ever
  // calling it.
  if (res->status < 200 || res->status > 299) return out;
  // The size is compared as well as the flag, which covers a client that ignores max_body_bytes.
  // With a limit of 65536, a body of 65536 bytes passes and one of 65537 is refused.
  if (res->body_truncated || static_cast<int64_t>(res->body.size()) > limit) {
    return Errorf("{} exceeds {} bytes", path, limit);
  }
  out.headers = std::move(res->headers);
  out.body = std::move(res->body);
  return out;
}

// One catalog route: the accepted document, or the failure, and the status
// the route answered (0 when no answer came).
struct routeResult {
  // A placeholder failure; fetchDocument replaces it on every path.
  Result<VerifiedDocument> document = Error("no answer");
  int status = 0;
};

routeResult fetchDocument(const Client& client, const Context& ctx, const std::string& address,
                          std::string_view firebaseIDToken, std::string_view bootstrapToken,
                          std::string_view accessGrant) {
  routeResult out;
  Result<answer> a = get(client, ctx, address, kCatalogMaxBytes, firebaseIDToken, bootstrapToken, accessGrant);
  if (!a.ok()) {
    out.document = a.error();
    return out;
  }
  out.status = a->status;
  if (a->status < 200 || a->status > 299) {
    out.document = Errorf("remote release catalog {} returned HTTP {}", requestPath(address), a->status);
    return out;
  }
  out.document = ParseWorkerVerified(a->body, a->headers.Get(std::string(kCatalogDigestHeader)),
                                     a->headers.Get(std::string(kCatalogKeyIDHeader)),
                                     a->headers.Get(std::string(kCatalogIDHeader)));
  return out;
}

// The top-level schemaVersion alone; every other key is ignored.
struct schemaProbe {
  std::string SchemaVersion;
};

TAVREL_JSON_READER(schemaProbe, f("schemaVersion", r.SchemaVersion))

}  // namespace

Result<std::string> CatalogEndpoint(std::string_view workerURL) { return WorkerEndpoint(workerURL, kCatalogRoute); }

// Checks run from cheapest to deepest: size, digest, strict JSON, schema and validation, then key
// id and catalog id. The two ids come last because they are compared with fields of the decoded
// document.
Result<VerifiedDocument> ParseWorkerVerified(std::string_view body, std::string_view contentDigest,
                                             std::string_view keyID, std::string_view catalogID) {
  if (body.empty()) return Error("release catalog is empty");
  if (static_cast<int64_t>(body.size()) > kCatalogMaxBytes) {
    return Errorf("release catalog exceeds {} bytes", kCatalogMaxBytes);
  }
  // The digest vouches for the bytes before any JSON is read.
  const std::string digest = "sha256:" + Sha256Hex(body);
  // Letter case is ignored because hex may arrive in upper case. A blank value cannot match, since
  // the computed digest starts with "sha256:".
  if (!EqualFold(TrimSpace(contentDigest), digest)) {
    return Error("release catalog content digest does not match the authenticated Worker response");
  }

  TAVREL_ASSIGN_OR_RETURN(Json parsed, parseStrict(body));
  schemaProbe probe;
  // A body that is not an object leaves the version empty and so takes the v1 branch below.
  if (parsed.is_object()) {
    Status s = DecodeValue(parsed, probe, "");
    if (!s.ok()) return Wrap(s.error(), kDecodePrefix);
  }

  VerifiedDocument out;
  // Every version other than v2, unknown ones included, is decoded as v1, so the v1 decoder and
  // Validate are what refuse it.
  if (probe.SchemaVersion == kSchemaV2) {
    DocumentV2 v2;
    TAVREL_TRY(decodeStrictJson(parsed, v2));
    TAVREL_TRY(v2.Validate());
    out.SchemaVersion = v2.SchemaVersion;
    out.CatalogID = v2.CatalogID;
    out.GeneratedAt = v2.GeneratedAt;
    out.Signature = v2.Signature;
    out.ReleaseProvenance = v2.ReleaseProvenance;
    // Moved last, after the root fields have been copied from it. A filled V2 is also how Fetch
    // recognises the version.
    out.V2 = std::move(v2);
  } else {
    Document& v1 = out;
    TAVREL_TRY(decodeStrictJson(parsed, v1));
    TAVREL_TRY(v1.Validate());
  }

  // Unlike the digest, both ids must match in letter case; only the white space around the
  // header's value is ignored.
  if (TrimSpace(keyID) != out.Signature.KeyID) {
    return Error("release catalog key id does not match the authenticated Worker response");
  }
  if (TrimSpace(catalogID) != out.CatalogID) {
    return Error("release catalog id does not match the authenticated Worker response");
  }
  // The computed digest is stored, not the header's text, so its spelling is the same however the
  // header was written.
  out.ContentDigest = digest;
  out.Raw = std::string(body);
  return out;
}

Result<VerifiedDocument> Client::Fetch(const Context& ctx, std::string_view workerURL, std::string_view firebaseIDToken,
                                       std::string_view bootstrapToken, std::string_view accessGrant) const {
  if (TrimSpace(firebaseIDToken).empty() || TrimSpace(bootstrapToken).empty() || TrimSpace(accessGrant).empty()) {
    return Error("remote catalog credentials are incomplete");
  }
  TAVREL_ASSIGN_OR_RETURN(std::string v2Address, WorkerEndpoint(workerURL, kCatalogV2Route));
  routeResult v2 = fetchDocument(*this, ctx, v2Address, firebaseIDToken, bootstrapToken, accessGrant);
  // Only an answered 404 leads to the v1 route. A transport failure leaves the status at 0 and is
  // returned as an error, as is a 500.
  if (v2.status == 404) {
    TAVREL_ASSIGN_OR_RETURN(std::string v1Address, WorkerEndpoint(workerURL, kCatalogRoute));
    routeResult v1 = fetchDocument(*this, ctx, v1Address, firebaseIDToken, bootstrapToken, accessGrant);
    if (!v1.document.ok()) return v1.document.error();
    if (v1.document->V2) return Error("remote release catalog v1 route returned a v2 catalog");
    return std::move(v1.document).value();
  }
  if (!v2.document.ok()) return v2.document.error();
  if (!v2.document->V2) return Error("remote release catalog v2 route returned a v1 catalog");
  return std::move(v2.document).value();
}

// No vouching headers are read here: the body is judged against the pin, so the pin must come from
// a catalog that was already accepted.
Result<RuntimeInstalledFiles> Client::FetchRuntimeInstalledFiles(const Context& ctx, std::string_view workerURL,
                                                                 std::string_view firebaseIDToken,
                                                                 std::string_view bootstrapToken,
                                                                 std::string_view accessGrant,
                                                                 const RuntimeInstalledFilesPin& pin) const {
  TAVREL_ASSIGN_OR_RETURN(std::string address, WorkerEndpoint(workerURL, kRuntimeInstalledFilesRoute));
  TAVREL_ASSIGN_OR_RETURN(
      answer a, get(*this, ctx, address, kRuntimeInstalledFilesMaxBytes, firebaseIDToken, bootstrapToken, accessGrant));
  if (a.status < 200 || a.status > 299) {
    return Errorf("remote runtime-installed files list returned HTTP {}", a.status);
  }
  return ParseRuntimeInstalledFiles(a.body, pin);
}

}  // namespace tavrel::releasecatalog
