// The headless sign-in: the Worker's bootstrap, an anonymous Firebase
// identity federated through the bootstrap's provider, the Worker's access
// status, and the credentials handed to the service's remote access.
#include <cstdlib>

#include "base/http_client.h"
#include "base/text.h"
#include "base/url.h"
#include "headless/harness.h"
#include "remote/remote_access.h"

namespace tavrel::headless {

using namespace std::chrono_literals;

namespace {

constexpr const char* kPublicFirebaseAuth = "https://identitytoolkit.googleapis.com";
constexpr int64_t kAnswerLimit = 512 << 10;

// Ends the read of an answer at its limit.
const Error& ErrAnswerRead() {
  static const Error err("the answer was read to its limit");
  return err;
}
constexpr int64_t kRefusalLimit = 64 << 10;

std::string text(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}
const Json& member(const Json& obj, std::string_view key) {
  static const Json null;
  const Json* v = obj.is_object() ? FindMember(obj, key) : nullptr;
  return v != nullptr ? *v : null;
}
// A value passed on raw that says nothing: absent, null, "", [] or {}.
bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// The Worker address with its trailing slashes removed and `route` added;
// query and fragment dropped.
std::string workerRoute(url::Url u, const std::string& route) {
  std::string p = u.path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  u.path = p + route;
  u.rawPath.clear();
  u.rawQuery.clear();
  u.hasQuery = false;
  u.fragment.clear();
  u.hasFragment = false;
  return u.String();
}

Result<std::string> firebaseRoute(const std::string& base, const std::string& route, const std::string& key,
                                  const char* invalid) {
  auto u = url::Parse(base + route);
  if (!u || u->scheme.empty() || u->hostname.empty()) return Error(invalid);
  auto q = u->Query();
  q["key"] = {key};
  u->rawQuery = url::EncodeQuery(q);
  u->hasQuery = true;
  return u->String();
}

}  // namespace

std::pair<int, Error> postHeadlessJSON(const Context& ctx, const std::string& address, const Json& body,
                                       const std::map<std::string, std::string>& headers, Json& answer) {
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  try {
    req.body = DumpJson(body);
  } catch (const std::exception& e) {
    return {0, Error(e.what())};
  }
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req.headers.Set(k, v);
  req.timeout = 30s;
  req.follow_redirects = false;
  // An answer is read up to its limit: 512 KiB of a success, 64 KiB of a
  // refusal (discarded). Reading stops there.
  int status = 0;
  std::string got;
  bool cut = false;
  req.on_head = [&status](const HttpResponse& head) {
    status = head.status;
    return OK();
  };
  req.body_sink = [&](std::string_view chunk) -> Status {
    const size_t limit = static_cast<size_t>(status >= 200 && status <= 299 ? kAnswerLimit : kRefusalLimit);
    const size_t room = limit - std::min(limit, got.size());
    got.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      cut = true;
      return ErrAnswerRead();
    }
    return OK();
  };
  auto res = HttpDo(ctx, req);
  if (!res && !(cut && status != 0)) return {0, res.error()};
  if (status < 200 || status > 299) return {status, Errorf("remote service returned HTTP {}", status)};
  auto decoded = ParseJson(got);
  if (cut || !decoded) return {status, Error("remote service returned invalid JSON")};
  answer = std::move(*decoded);
  return {status, Error()};
}

Status prepareHeadlessTavrelRemoteAccess(const Context& ctx, service::Service& svc, const std::string& version,
                                         Json& evidence) {
  const settings::Settings s = svc.Settings();
  evidence = {{"ok", false},        {"bootstrapStatus", 0},         {"firebaseAuthStatus", 0},
              {"statusStatus", 0},  {"registryAccessPresent", false}, {"turnAccessPresent", false}};
  auto worker = url::Parse(TrimSpace(s.TavrelWorkerURL));
  if (!worker || worker->scheme.empty() || worker->hostname.empty()) {
    return Error("headless remote access requires a configured Tavrel Worker URL");
  }
  const std::string kovaro = TrimSpace(s.KovaroBootstrapURL);
  if (kovaro.empty()) return Error("headless remote access requires a configured Kovaro bootstrap URL");
  evidence["workerOrigin"] = worker->scheme + "://" + worker->Host();
  // Tokens go to the Worker only over https, or to a Worker on this computer.
  TAVREL_TRY(service::checkWorkerTransport(TrimSpace(s.TavrelWorkerURL)));

  Json boot;
  auto [bootStatus, bootErr] = postHeadlessJSON(
      ctx, workerRoute(*worker, "/bootstrap"),
      Json{{"kovaroBootstrapUrl", kovaro}, {"tavrelVersion", version}, {"tavrelCommit", "packaged-e2e"}}, {}, boot);
  evidence["bootstrapStatus"] = bootStatus;
  if (bootErr) return Wrap(bootErr, "headless Tavrel bootstrap");
  const Json& firebase = member(boot, "firebaseConfig");
  const Json& federation = member(firebase, "federation");
  const Json& bootstrap = member(boot, "bootstrap");
  const std::string bootstrapToken = text(boot, "bootstrapToken");
  if (text(firebase, "apiKey").empty() || emptyValue(bootstrap) || bootstrapToken.empty()) {
    return Error("headless Tavrel bootstrap response is incomplete");
  }
  if (text(federation, "apiKey").empty() || !HasPrefix(text(federation, "providerId"), "oidc.")) {
    return Error("headless Tavrel bootstrap response has incomplete Firebase federation configuration");
  }

  std::string base;
  if (const char* env = std::getenv("TAVREL_FIREBASE_AUTH_BASE_URL")) base = TrimSpace(env);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kPublicFirebaseAuth;
  // The ID tokens travel only over https, or to a service on this computer.
  if (Status st = service::checkWorkerTransport(base); !st) return Error("headless Firebase auth URL is invalid");

  TAVREL_ASSIGN_OR_RETURN(std::string signUp, firebaseRoute(base, "/v1/accounts:signUp", text(firebase, "apiKey"),
                                                            "headless Firebase auth URL is invalid"));
  Json signUpBody = {{"returnSecureToken", true}};
  if (!text(firebase, "tenantId").empty()) signUpBody["tenantId"] = text(firebase, "tenantId");
  Json anon;
  auto [authStatus, authErr] = postHeadlessJSON(ctx, signUp, signUpBody, {}, anon);
  evidence["firebaseAuthStatus"] = authStatus;
  if (authErr) return Wrap(authErr, "headless Firebase anonymous sign-in");
  const std::string idToken = text(anon, "idToken");
  if (idToken.empty()) return Error("headless Firebase anonymous sign-in did not return an ID token");

  TAVREL_ASSIGN_OR_RETURN(std::string idp,
                          firebaseRoute(base, "/v1/accounts:signInWithIdp", text(federation, "apiKey"),
                                        "headless Firebase federation URL is invalid"));
  Json idpBody = {{"requestUri", "http://localhost"},
                  {"postBody", "id_token=" + url::QueryEscape(idToken) +
                                   "&providerId=" + url::QueryEscape(text(federation, "providerId"))},
                  {"returnSecureToken", true}};
  if (!text(federation, "tenantId").empty()) idpBody["tenantId"] = text(federation, "tenantId");
  Json federated;
  auto [fedStatus, fedErr] = postHeadlessJSON(ctx, idp, idpBody, {}, federated);
  evidence["firebaseFederationStatus"] = fedStatus;
  if (fedErr) return Wrap(fedErr, "headless Firebase identity federation");
  const Json& confirm = member(federated, "needConfirmation");
  if (confirm == true || text(federated, "localId").empty() || text(federated, "idToken").empty()) {
    return Error("headless Firebase identity federation did not complete sign-in");
  }

  Json status;
  auto [statusStatus, statusErr] =
      postHeadlessJSON(ctx, workerRoute(*worker, "/status"), Json{{"bootstrap", bootstrap}},
                       {{"Authorization", "Bearer " + idToken}, {"X-Tavrel-Bootstrap", bootstrapToken}}, status);
  evidence["statusStatus"] = statusStatus;
  if (statusErr) return Wrap(statusErr, "headless Tavrel status");
  const Json& registry = member(status, "registry");
  const Json& rtc = member(status, "rtc");
  if (text(status, "accessGrant").empty() || text(registry, "sourcePrefix").empty() ||
      text(registry, "password").empty()) {
    return Error("headless Tavrel status response is missing access credentials");
  }
  const Json& ice = member(rtc, "iceServers");
  if (emptyValue(ice) || text(rtc, "expiresAt").empty()) {
    return Error("headless Tavrel status response is missing TURN access");
  }
  service::TavrelRemoteAccess access;
  access.FirebaseIDToken = idToken;
  access.BootstrapToken = bootstrapToken;
  access.AccessGrant = text(status, "accessGrant");
  access.Registry = runtime::RegistryAccess{.SourcePrefix = text(registry, "sourcePrefix"),
                                            .GatewayPrefix = text(registry, "gatewayPrefix"),
                                            .Username = text(registry, "username"),
                                            .Password = text(registry, "password"),
                                            .ExpiresAt = text(registry, "expiresAt")};
  try {
    access.TurnConfig = DumpJson(Json{{"iceServers", ice}});
  } catch (const std::exception& e) {
    return Wrap(Error(e.what()), "encode headless TURN access");
  }
  access.TurnExpiresAt = text(rtc, "expiresAt");
  evidence["registryAccessPresent"] = true;
  evidence["registrySourcePrefix"] = access.Registry->SourcePrefix;
  evidence["turnAccessPresent"] = true;

  auto configured = svc.ConfigureTavrelRemoteAccess(ctx, access);
  if (!configured) return Wrap(configured.error(), "configure headless Tavrel remote access");
  evidence["bridgeReady"] = configured->Ready;
  evidence["ok"] = configured->Ready;
  if (!configured->Ready) return Error("headless Tavrel remote bridge is not ready");
  return OK();
}

}  // namespace tavrel::headless
