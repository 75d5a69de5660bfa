// The Brannoc account: the stored account session (one per Firebase
// project, in the credential store), the account manager with its ID-token
// cache, and the token refresh.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "platform/credential_store.h"
#include "ravekcallable/ravekcallable.h"

namespace tavrel::ravekaccount {

using HttpDoer = ravekcallable::HttpDoer;

const Error& ErrNoAccount();          // "no Brannoc account is signed in"
const Error& ErrSignInCancelled();    // "Brannoc account sign-in was cancelled"
const Error& ErrSignInUnavailable();  // "Brannoc account sign-in is not available yet"

// The service name of the credentials; it never changes, so that stored
// sessions are found again after an update.
inline constexpr std::string_view kCredentialService = "com.brannoc.tavrel.account";
// The public Firebase Authentication endpoints.
inline constexpr std::string_view kDefaultSecureTokenURL = "https://securetoken.googleapis.com/v1/token";
inline constexpr std::string_view kDefaultCustomTokenURL =
    "https://identitytoolkit.googleapis.com/v1/accounts:signInWithCustomToken";
// The most of a Firebase answer that is read.
inline constexpr int64_t kMaxAnswerBytes = 64 * 1024;
// The refresh has a limit of its own: its callers give none.
inline constexpr Duration kRefreshTimeout = std::chrono::seconds(30);

// The stored account session.
struct Session {
  std::string uid;
  std::string email;         // omitted when empty
  std::string refreshToken;  // never empty in a valid record
  std::string projectId;
  std::string tenantId;      // omitted when empty
};
Json ToJson(const Session& s);
tavrel::Status FromJson(const Json& j, Session& s);

// The account as the page sees it.
struct Status {
  bool signedIn = false;
  std::string email;  // omitted when empty
};
Json ToJson(const Status& s);

// Where account sessions are kept.
class Store {
 public:
  virtual ~Store() = default;
  virtual tavrel::Status Delete(const std::string& projectID) = 0;
  // ErrNoAccount when none is stored.
  virtual Result<Session> Load(const std::string& projectID) = 0;
  virtual tavrel::Status Save(const Session& s) = 0;
};

// The Store over the credential store: one credential per project, target
// "<kCredentialService>:<project id>", user name the project id, secret the
// session's JSON text.
class KeyringStore : public Store {
 public:
  explicit KeyringStore(std::shared_ptr<platform::CredentialStore> credentials);
  tavrel::Status Delete(const std::string& projectID) override;
  Result<Session> Load(const std::string& projectID) override;
  tavrel::Status Save(const Session& s) override;

 private:
  std::shared_ptr<platform::CredentialStore> credentials_;
};

// The account manager: one per process.
class Accounts {
 public:
  std::shared_ptr<ravekaccount::Store> Store;
  HttpDoer Client;             // empty: HttpDo
  std::string SecureTokenURL;  // empty: kDefaultSecureTokenURL
  Clock* Now = &RealClock();

  // {signedIn: false} when no account is stored; other store errors as
  // they are.
  Result<ravekaccount::Status> Status(const std::string& projectID);
  // A fresh Firebase ID token: the cached one while more than five minutes
  // are left, else refreshed with the stored refresh token.
  Result<std::string> IDToken(const Context& ctx, const std::string& projectID, const std::string& apiKey);
  // Forgets the cached token and deletes the stored session.
  tavrel::Status SignOut(const std::string& projectID);

  // Puts a token into the cache (after a sign-in).
  void cacheToken(const std::string& projectID, const std::string& idToken, Time expiry);

 private:
  struct cachedToken {
    std::string idToken;
    Time expiry;
  };
  std::mutex mu_;
  std::map<std::string, cachedToken> cache_;
};

// ---- Shared with the sign-in ----

// Sends `req` and reads at most kMaxAnswerBytes of the answer; decodes the
// JSON into `out` only when the status is 200. The status of every answer
// that arrived. Errors: the transport's, "read the answer: ...", "decode
// the answer: ...". Decode errors never quote the answer.
Result<int> readJSONAnswer(const Context& ctx, const HttpDoer& client, HttpRequest req, Json& out);

// The user id and e-mail from an ID token's claims (the signature is not
// checked: the token comes straight from Firebase).
struct idTokenClaims {
  std::string uid;
  std::string email;
};
Result<idTokenClaims> readIDTokenClaims(std::string_view idToken);

}  // namespace tavrel::ravekaccount
