// A fake Worker for tests: the maker's server on 127.0.0.1 with each route
// scriptable (status sequence, delay, headers, body) and every request
// logged, on the same scripted server as the fake capsule.
//
//   auto worker = fakeworker::FakeWorker::Start().value();
//   worker->ServeCatalog(fakeworker::FakeWorker::CatalogReply(body));
//   ... worker->URL() is the Worker URL ...
//   EXPECT_EQ(worker->RequestsTo("GET", "/catalog/v2")[0].headers.Get("X-Tavrel-Grant"), "grant");
//
// A Worker URL with a base path is served by naming the routes with it:
// FakeWorker::Start("/base") answers "/base/catalog/v2" and so on, while the
// origin-only routes (release manifest, installers, notices) stay at the root.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"
#include "testing/fakecapsule/fake_capsule.h"

namespace tavrel::fakeworker {

using fakecapsule::RecordedRequest;
using fakecapsule::Reply;
using fakecapsule::Route;

class FakeWorker {
 public:
  // `basePath` ("" or "/base") is the path of the Worker URL.
  static Result<std::unique_ptr<FakeWorker>> Start(std::string basePath = "");

  // "http://127.0.0.1:<port>" followed by the base path.
  std::string URL() const;
  // "http://127.0.0.1:<port>".
  std::string Origin() const;
  const std::string& BasePath() const { return basePath_; }

  // The route for exactly this method and path (no base path added).
  Route& On(const std::string& method, const std::string& path);

  // A 200 catalog answer whose digest, key-id and catalog-id headers vouch
  // for `body` (the ids are read from the body's signature.keyId and
  // catalogId; a body that is not JSON gets empty ids). Override a header
  // with Reply::Header to test refusals.
  static Reply CatalogReply(std::string body);

  // Scripts the catalog routes under the base path ("/catalog/v2",
  // "/catalog", "/catalog/runtime-installed-files") to always give `r`.
  Route& ServeCatalogV2(Reply r);
  Route& ServeCatalogV1(Reply r);
  Route& ServeRuntimeInstalledFiles(Reply r);

  // Ravek's callable answers: {"result": {"statusCode", "body"}} with HTTP
  // 200, and {"error": {"status", "details": {"body"}}} with `httpStatus`.
  static Reply CallableResult(int statusCode, const tavrel::Json& body);
  static Reply CallableError(int httpStatus, const std::string& status, const tavrel::Json& body);

  // An unsigned Firebase ID token (header.claims.signature) naming the user.
  static std::string IDToken(const std::string& uid, const std::string& email);

  // An HTTP client that sends requests for `httpsOrigin` ("https://ravek.test")
  // to this server instead, so that addresses which must be HTTPS reach it.
  std::function<Result<HttpResponse>(const Context&, const HttpRequest&)> ClientFor(
      const std::string& httpsOrigin) const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& path) const;
  void ClearLog();

 private:
  FakeWorker() = default;
  std::unique_ptr<fakecapsule::FakeCapsule> server_;
  std::string basePath_;
};

}  // namespace tavrel::fakeworker
