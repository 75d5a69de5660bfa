// One sign-in through the system browser: Ravek's sign-in page with a
// one-time state and a PKCE challenge, the authorisation code received on a
// loopback callback, its exchange for a Firebase custom token, and the
// Firebase sign-in with that token.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ravekaccount/session.h"

namespace tavrel::ravekaccount {

// Where sign-in starts (from the bootstrap's sign-in block).
struct SignInEntry {
  std::string pageUrl;
  std::string exchangeUrl;
  std::string exchangePath;
};
// What the entry must sit on.
struct SignInOrigins {
  std::string kovaroBootstrapUrl;
  std::string billingStatusUrl;
};
struct FirebaseProject {
  std::string apiKey;
  std::string projectId;
  std::string tenantId;
};
// What the page passes to start a sign-in.
struct RavekAccountSignIn {
  std::optional<SignInEntry> entry;
  SignInOrigins origins;
  FirebaseProject project;
};
tavrel::Status FromJson(const Json& j, SignInEntry& e);
tavrel::Status FromJson(const Json& j, SignInOrigins& o);
tavrel::Status FromJson(const Json& j, FirebaseProject& p);
tavrel::Status FromJson(const Json& j, RavekAccountSignIn& s);

// Opens the full sign-in page address (in the system browser).
using PageOpener = std::function<tavrel::Status(const std::string& address)>;

// How long the browser has to finish.
inline constexpr Duration kSignInWait = std::chrono::minutes(10);

class SignIn {
 public:
  Accounts* accounts = nullptr;
  PageOpener open;
  std::string CustomTokenURL;  // empty: kDefaultCustomTokenURL

  // Signed in with the e-mail, or the failing step's error. Nothing is
  // stored unless every step succeeds.
  Result<ravekaccount::Status> Run(const Context& ctx, const SignInEntry& entry, const SignInOrigins& origins,
                                   const FirebaseProject& project);
};

// The page address with redirect_uri, state, code_challenge and
// code_challenge_method set (replacing any of those names), the query
// re-encoded with its keys in ascending order.
Result<std::string> signInPageAddress(const std::string& pageURL, const std::string& redirect,
                                      const std::string& state, const std::string& verifier);

// The PKCE challenge: unpadded base64url of the SHA-256 of the verifier.
std::string codeChallenge(const std::string& verifier);

}  // namespace tavrel::ravekaccount
