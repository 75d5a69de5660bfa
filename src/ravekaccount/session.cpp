#include "ravekaccount/session.h"

#include <cctype>

#include "base/crypto.h"
#include "base/json_omit.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrel::ravekaccount {

const Error& ErrNoAccount() {
  static const Error e("no Brannoc account is signed in");
  return e;
}
const Error& ErrSignInCancelled() {
  static const Error e("Brannoc account sign-in was cancelled");
  return e;
}
const Error& ErrSignInUnavailable() {
  static const Error e("Brannoc account sign-in is not available yet");
  return e;
}

TAVREL_JSON_WRITER(Session,
    f("uid", r.uid, JsonAlways)("email", r.email)("refreshToken", r.refreshToken, JsonAlways)
     ("projectId", r.projectId, JsonAlways)("tenantId", r.tenantId))

tavrel::Status FromJson(const Json& j, Session& s) {
  if (!j.is_object()) return Error("a session is a JSON object");
  JsonFields f(j);
  f("uid", s.uid)("email", s.email)("refreshToken", s.refreshToken)("projectId", s.projectId)("tenantId",
                                                                                             s.tenantId);
  return f.status();
}

TAVREL_JSON_WRITER(Status, f("signedIn", r.signedIn, JsonAlways)("email", r.email))

// ---- The credential store ----

namespace {

std::string credentialTarget(const std::string& projectID) {
  return platform::WindowsCredentialTarget(kCredentialService, projectID);
}

}  // namespace

KeyringStore::KeyringStore(std::shared_ptr<platform::CredentialStore> credentials)
    : credentials_(std::move(credentials)) {}

Result<Session> KeyringStore::Load(const std::string& projectID) {
  Result<std::string> secret = credentials_->Read(credentialTarget(projectID));
  if (!secret) {
    if (Is(secret.error(), platform::ErrCredentialNotFound())) return ErrNoAccount();
    return Wrap(secret.error(), "read the Brannoc account from the credential store");
  }
  Session s;
  if (!DecodeJson(*secret, s).ok() || s.refreshToken.empty() || s.projectId != projectID) {
    return Errorf("the stored Brannoc account for {} is unreadable", projectID);
  }
  return s;
}

tavrel::Status KeyringStore::Save(const Session& s) {
  std::string secret;
  try {
    secret = DumpJson(ToJson(s));
  } catch (const std::exception& e) {
    return Wrap(Error(e.what()), "encode the Brannoc account");
  }
  // Every form of the store keeps to the smallest limit, the Credential
  // Manager's, so that an account that signs in here also fits there.
  Result<platform::WindowsCredential> fits =
      platform::WindowsGenericCredential(credentialTarget(s.projectId), s.projectId, secret);
  if (!fits) return Wrap(fits.error(), "save the Brannoc account in the credential store");
  tavrel::Status w = credentials_->Write(credentialTarget(s.projectId), s.projectId, secret);
  if (!w.ok()) return Wrap(w.error(), "save the Brannoc account in the credential store");
  return OK();
}

tavrel::Status KeyringStore::Delete(const std::string& projectID) {
  tavrel::Status d = credentials_->Delete(credentialTarget(projectID));
  if (d.ok() || Is(d.error(), platform::ErrCredentialNotFound())) return OK();
  return Wrap(d.error(), "remove the Brannoc account from the credential store");
}

// ---- Answers and claims ----

Result<int> readJSONAnswer(const Context& ctx, const HttpDoer& client, HttpRequest req, Json& out) {
  req.max_body_bytes = kMaxAnswerBytes;
  req.allow_truncated_body = true;
  Result<HttpResponse> res = client ? client(ctx, req) : HttpDo(ctx, req);
  if (!res) return res.error();
  if (res->status == 200) {
    Result<Json> doc = ParseJson(res->body);
    if (!doc) return Wrap(Error("the answer is not valid JSON"), "decode the answer");
    if (!doc->is_object()) return Wrap(Error("the answer is not a JSON object"), "decode the answer");
    out = std::move(*doc);
  }
  return res->status;
}

Result<idTokenClaims> readIDTokenClaims(std::string_view idToken) {
  std::vector<std::string> parts = Split(idToken, ".");
  if (parts.size() != 3) return Error("the ID token is not a JWT");
  Result<std::string> claimsText = Base64Decode(parts[1], Base64::RawUrl);
  if (!claimsText) return Wrap(claimsText.error(), "decode the ID token");
  Result<Json> claims = ParseJson(*claimsText);
  if (!claims || !claims->is_object()) {
    return Wrap(Error("the claims are not a JSON object"), "decode the ID token claims");
  }
  std::string userID, sub, email;
  JsonFields f(*claims);
  f("user_id", userID)("sub", sub)("email", email);
  if (!f.status().ok()) return Wrap(f.status().error(), "decode the ID token claims");
  idTokenClaims out;
  out.uid = !userID.empty() ? userID : sub;
  out.email = email;
  if (out.uid.empty()) return Error("the ID token names no user");
  return out;
}

// ---- The account manager ----

Result<ravekaccount::Status> Accounts::Status(const std::string& projectID) {
  Result<Session> s = Store->Load(projectID);
  if (!s) {
    if (Is(s.error(), ErrNoAccount())) return ravekaccount::Status{};
    return s.error();
  }
  return ravekaccount::Status{true, s->email};
}

void Accounts::cacheToken(const std::string& projectID, const std::string& idToken, Time expiry) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_[projectID] = cachedToken{idToken, expiry};
}

tavrel::Status Accounts::SignOut(const std::string& projectID) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cache_.erase(projectID);
  }
  return Store->Delete(projectID);
}

namespace {

// A whole positive number of seconds, as text or as a JSON number.
bool positiveSeconds(const Json* v, int64_t& out) {
  if (v == nullptr) return false;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return out > 0;
  }
  if (!v->is_string()) return false;
  const std::string text = v->get<std::string>();
  if (text.empty() || text.size() > 12) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  out = std::stoll(text);
  return out > 0;
}

std::string textMember(const Json& obj, std::string_view key) {
  const Json* v = obj.is_object() ? FindMember(obj, key) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

Result<std::string> Accounts::IDToken(const Context& ctx, const std::string& projectID, const std::string& apiKey) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(projectID);
    if (it != cache_.end() && it->second.expiry.Sub(Now->Now()) > std::chrono::minutes(5)) {
      return it->second.idToken;
    }
  }
  TAVREL_ASSIGN_OR_RETURN(Session session, Store->Load(projectID));

  std::string address = SecureTokenURL.empty() ? std::string(kDefaultSecureTokenURL) : SecureTokenURL;
  address += "?key=" + url::QueryEscape(apiKey);
  if (auto parsed = url::Parse(address); !parsed) {
    return Wrap(Error("the secure-token address is not a valid URL"), "build the Brannoc account refresh");
  }
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::EncodeQuery({{"grant_type", {"refresh_token"}}, {"refresh_token", {session.refreshToken}}});
  auto [refreshCtx, cancel] = WithTimeout(ctx, kRefreshTimeout);
  ScopedCancel done(cancel);
  Json answer;
  Result<int> status = readJSONAnswer(refreshCtx, Client, std::move(req), answer);
  if (!status) return Wrap(status.error(), "refresh the Brannoc account");

  if (*status == 400 || *status == 401 || *status == 403) {
    tavrel::Status out = SignOut(projectID);
    std::string ended = fmt::format("the Brannoc account session ended (HTTP {})", *status);
    if (out.ok()) return Wrap(ErrNoAccount(), ended + "; sign in again");
    return Join({Error(ended), out.error()});
  }
  std::string idToken = textMember(answer, "id_token");
  if (*status != 200 || idToken.empty()) return Errorf("refresh the Brannoc account: HTTP {}", *status);
  int64_t seconds = 0;
  const Json* expires = FindMember(answer, "expires_in");
  if (!positiveSeconds(expires, seconds)) {
    std::string shown = expires == nullptr ? "" : (expires->is_string() ? expires->get<std::string>() : DumpJson(*expires));
    return Errorf("refresh the Brannoc account: invalid expiry {}", Quote(shown));
  }
  Time expiry = Now->Now().Add(std::chrono::seconds(seconds));

  std::string refreshToken = textMember(answer, "refresh_token");
  if (!refreshToken.empty() && refreshToken != session.refreshToken) {
    session.refreshToken = refreshToken;
    TAVREL_TRY(Store->Save(session));
  }
  cacheToken(projectID, idToken, expiry);
  return idToken;
}

}  // namespace tavrel::ravekaccount
