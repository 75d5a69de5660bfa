/*
 * Builds a scriptable Worker on top of a FakeCapsule, which does the serving, scripting and
 * logging. Start creates the server and keeps the base path; the Serve methods prefix that path to
 * the catalog routes, while On takes paths as given. The static helpers only build replies and
 * tokens and need no running server. ClientFor redirects requests for an HTTPS origin to the local
 * one.
 */
#include "testing/fakeworker/fake_worker.h"

#include "base/crypto.h"
#include "base/json.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::fakeworker {

namespace rc = tavrel::releasecatalog;

Result<std::unique_ptr<FakeWorker>> FakeWorker::Start(std::string basePath) {
  TAVREL_ASSIGN_OR_RETURN(auto server, fakecapsule::FakeCapsule::Start());
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<FakeWorker> w(new FakeWorker());
  w->server_ = std::move(server);
  w->basePath_ = std::move(basePath);
  return w;
}

std::string FakeWorker::URL() const { return server_->URL() + basePath_; }
std::string FakeWorker::Origin() const { return server_->URL(); }

Route& FakeWorker::On(const std::string& method, const std::string& path) { return server_->On(method, path); }

Reply FakeWorker::CatalogReply(std::string body) {
  std::string keyID;
  std::string catalogID;
  // A body that does not parse is still served with a matching digest and empty ids, so tests can
  // send broken catalogs.
  Result<Json> doc = ParseJson(body);
  if (doc.ok() && doc->is_object()) {
    if (const Json* id = FindMember(*doc, "catalogId"); id != nullptr && id->is_string()) {
      catalogID = id->get<std::string>();
    }
    const Json* sig = FindMember(*doc, "signature");
    if (const Json* key = sig != nullptr ? FindMember(*sig, "keyId") : nullptr; key != nullptr && key->is_string()) {
      keyID = key->get<std::string>();
    }
  }
  Reply r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  // The digest covers the exact bytes sent, not a re-serialised document, and must be taken before
  // the body is moved into the reply below.
  r.headers.Set(std::string(rc::kCatalogDigestHeader), "sha256:" + Sha256Hex(body));
  r.headers.Set(std::string(rc::kCatalogKeyIDHeader), keyID);
  r.headers.Set(std::string(rc::kCatalogIDHeader), catalogID);
  r.body = std::move(body);
  return r;
}

Route& FakeWorker::ServeCatalogV2(Reply r) {
  // Always restarts the script, so a second call replaces the earlier answer; the returned route
  // can be extended with Then.
  return On("GET", basePath_ + std::string(rc::kCatalogV2Route)).Always(std::move(r));
}

Route& FakeWorker::ServeCatalogV1(Reply r) {
  return On("GET", basePath_ + std::string(rc::kCatalogRoute)).Always(std::move(r));
}

Route& FakeWorker::ServeRuntimeInstalledFiles(Reply r) {
  return On("GET", basePath_ + std::string(rc::kRuntimeInstalledFilesRoute)).Always(std::move(r));
}

Reply FakeWorker::CallableResult(int statusCode, const Json& body) {
  // The given status travels inside the envelope: CallableResult(404, body) is still an HTTP 200.
  return Reply::Json(200, Json{{"result", Json{{"statusCode", statusCode}, {"body", body}}}});
}

Reply FakeWorker::CallableError(int httpStatus, const std::string& status, const Json& body) {
  return Reply::Json(httpStatus, Json{{"error", Json{{"status", status}, {"details", Json{{"body", body}}}}}});
}

std::string FakeWorker::IDToken(const std::string& uid, const std::string& email) {
  Json claims = Json::object();
  claims["user_id"] = uid;
  claims["sub"] = uid;
  // An empty email leaves the claim out altogether instead of sending an empty string.
  if (!email.empty()) claims["email"] = email;
  // The third segment is just the encoded word "signature", so the token can be decoded but would
  // fail RS256 verification.
  return Base64Encode(R"({"alg":"RS256","typ":"JWT"})", Base64::RawUrl) + "." +
         Base64Encode(DumpJson(claims), Base64::RawUrl) + "." + Base64Encode("signature", Base64::RawUrl);
}

std::function<Result<HttpResponse>(const Context&, const HttpRequest&)> FakeWorker::ClientFor(
    const std::string& httpsOrigin) const {
  // Copied into the lambda so that the client does not refer to this object; calls still need the
  // server running.
  std::string origin = Origin();
  return [httpsOrigin, origin](const Context& ctx, const HttpRequest& req) -> Result<HttpResponse> {
    HttpRequest routed = req;
    if (routed.url.rfind(httpsOrigin, 0) == 0) routed.url = origin + routed.url.substr(httpsOrigin.size());
    return HttpDo(ctx, routed);
  };
}

std::vector<RecordedRequest> FakeWorker::Requests() const { return server_->Requests(); }

std::vector<RecordedRequest> FakeWorker::RequestsTo(const std::string& method, const std::string& path) const {
  return server_->RequestsTo(method, path);
}

void FakeWorker::ClearLog() { server_->ClearLog(); }

}  // namespace tavrel::fakeworker
