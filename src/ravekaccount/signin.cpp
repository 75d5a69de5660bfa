/*
 * Runs one browser sign-in from start to stored session. Run checks the addresses it was given,
 * starts a loopback HTTP server, opens the sign-in page and blocks until the callback delivers an
 * answer or the time is up. The server's handler and the waiting run share a callbackSlot, guarded
 * by its mutex and signalled through its condition variable. The code received is then exchanged
 * for a custom token, that token for a Firebase session, and the session is saved before its ID
 * token is cached. A failing step returns its error and skips the rest.
 */
#include "ravekaccount/signin.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/http_server.h"
#include "base/text.h"
#include "base/url.h"
#include "ravekaccount/signin_page.h"
#include "ravekcallable/ravekcallable.h"

namespace tavrel::ravekaccount {

// The chained calls report through one status, so a caller must check it before using the filled
// struct.
tavrel::Status FromJson(const Json& j, SignInEntry& e) {
  JsonFields f(j);
  f("pageUrl", e.pageUrl)("exchangeUrl", e.exchangeUrl)("exchangePath", e.exchangePath);
  return f.status();
}
tavrel::Status FromJson(const Json& j, SignInOrigins& o) {
  JsonFields f(j);
  f("kovaroBootstrapUrl", o.kovaroBootstrapUrl)("billingStatusUrl", o.billingStatusUrl);
  return f.status();
}
tavrel::Status FromJson(const Json& j, FirebaseProject& p) {
  JsonFields f(j);
  f("apiKey", p.apiKey)("projectId", p.projectId)("tenantId", p.tenantId);
  return f.status();
}
// The entry is optional in the target, while Run takes a plain SignInEntry, so a caller has to
// test for it first.
tavrel::Status FromJson(const Json& j, RavekAccountSignIn& s) {
  JsonFields f(j);
  f("entry", s.entry)("origins", s.origins)("project", s.project);
  return f.status();
}

// The digest is 32 bytes whatever the verifier's length, which gives 43 characters. The page sees
// just this value; the verifier itself is first sent in exchangeCode, where the two can be
// matched.
std::string codeChallenge(const std::string& verifier) {
  return Base64Encode(Sha256Sum(verifier), Base64::RawUrl);
}

Result<std::string> signInPageAddress(const std::string& pageURL, const std::string& redirect,
                                      const std::string& state, const std::string& verifier) {
  Result<url::Url> page = url::Parse(pageURL);
  if (!page) return Wrap(page.error(), "read the sign-in page URL");
  Result<url::Values> query = url::ParseQuery(page->rawQuery);
  if (!query) return Wrap(query.error(), "read the sign-in page URL");
  (*query)["redirect_uri"] = {redirect};
  (*query)["state"] = {state};
  (*query)["code_challenge"] = {codeChallenge(verifier)};
  (*query)["code_challenge_method"] = {"S256"};
  // Setting hasQuery as well covers a page URL that arrived without a query.
  page->rawQuery = url::EncodeQuery(*query);
  page->hasQuery = true;
  return page->String();
}

namespace {

// The one answer the callback hands to the waiting run.
struct callbackResult {
  std::string code;
  bool cancelled = false;
};

// Shared through a shared_ptr by Run, the server's handler and the wake-up callback, so it
// outlives whichever finishes first. The state is written before the server starts and not changed
// afterwards, which is why the handler reads it without the lock; port and result are written
// later and need it.
struct callbackSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::string state;
  int port = 0;  // the listener's; only requests addressed to it are answered
  std::optional<callbackResult> result;
};

// A missing parameter reads as empty and a repeated one gives its first value. An absent state
// therefore compares as "" against 43 random characters and is refused.
std::string firstValue(const url::Values& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty() ? "" : it->second.front();
}

// The header has to be set before HttpReply sends the response. With no-store the browser keeps no
// copy of a page whose address carries the code and the state.
void answerPage(HttpResponseWriter& w, const signInPage& page) {
  w.Header().Set("Cache-Control", "no-store");
  HttpReply(w, page.status, renderSignInPage(page.heading, page.message), "text/html; charset=utf-8");
}

// Checks in order the addressed host, the path, the state and then the content, so a request that
// fails an early check learns nothing of the later ones. Wrong or unfinished requests leave the
// slot empty and the run goes on waiting.
void serveCallback(const std::shared_ptr<callbackSlot>& slot, HttpServerRequest& req, HttpResponseWriter& w) {
  int port = 0;
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    port = slot->port;
  }
  // Only the address the browser was sent to; a page of another site that
  // reaches this port through a rebound name gets nothing.
  if (!AddressedToLoopbackServer(req, "127.0.0.1", port)) {
    HttpError(w, "Forbidden", 403);
    return;
  }
  if (req.path != "/callback") {
    HttpError(w, "404 page not found", 404);
    return;
  }
  // A query that cannot be parsed counts as empty and so ends at the wrong-state page.
  url::Values values = url::ParseQuery(req.query).value_or(url::Values{});
  if (!ConstantTimeEqual(firstValue(values, "state"), slot->state)) {
    answerPage(w, wrongStatePage());
    return;
  }
  // A denial counts even when a code came with it. Another error value without a code is neither a
  // code nor a denial and gets the unfinished page.
  callbackResult result{firstValue(values, "code"), firstValue(values, "error") == "access_denied"};
  if (result.code.empty() && !result.cancelled) {
    answerPage(w, unfinishedPage());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(slot->mu);
    // The first answer wins. A later valid callback, such as a reloaded tab, still gets a page but
    // cannot replace the code the run is using.
    if (!slot->result) {
      slot->result = std::move(result);
      slot->cv.notify_all();
    }
  }
  // Reading cancelled after the move is fine: moving the struct copies a bool and may empty just
  // the string.
  answerPage(w, result.cancelled ? cancelledPage() : signedInPage());
}

// 32 random bytes become 43 characters of unpadded base64url, which can stand in a query without
// escaping. Run calls it separately for the state and the verifier, so knowing the state, which
// the page sees, tells nothing of the verifier.
std::string randomText() {
  std::string bytes(32, '\0');
  RandomBytes(bytes.data(), bytes.size());
  return Base64Encode(bytes, Base64::RawUrl);
}

Error originError(const char* label, const std::string& reference, const std::string& address) {
  return Errorf("the {} URL from Ravek's bootstrap must be HTTPS on {}'s origin: {}", label, reference,
                Quote(address));
}

// The code for a custom token, through Ravek.
Result<std::string> exchangeCode(const Context& ctx, const HttpDoer& client, const SignInEntry& entry,
                                 const std::string& code, const std::string& verifier,
                                 const std::string& redirect) {
  Json body = Json::object();
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["redirect_uri"] = redirect;
  Result<ravekcallable::Answer> answer =
      ravekcallable::Do(ctx, client, entry.exchangeUrl, entry.exchangePath, "", body);
  if (!answer) return Wrap(answer.error(), "exchange the sign-in code");
  // Success needs all of this: an object with success set to true and a customToken that is a
  // non-empty string. Anything less falls through to the error handling below, so an HTTP 200 with
  // success false ends as "failed (HTTP 200)".
  if (answer->Succeeded()) {
    Result<Json> result = ParseJson(answer->Body);
    if (result && result->is_object()) {
      const Json* success = FindMember(*result, "success");
      const Json* token = FindMember(*result, "customToken");
      if (success != nullptr && success->is_boolean() && success->get<bool>() && token != nullptr &&
          token->is_string() && !token->get<std::string>().empty()) {
        return token->get<std::string>();
      }
    }
  }
  // A refused code is recognised before the rate limit and the general failure, since it is the
  // most specific reason.
  Result<Json> details = ParseJson(answer->ErrorBody);
  if (details && details->is_object()) {
    const Json* err = FindMember(*details, "error");
    if (err != nullptr && err->is_string() && err->get<std::string>() == "invalid_grant") {
      return Error("Ravek refused the sign-in code (it may have expired); start sign-in again");
    }
  }
  if (answer->HTTPStatus == 429 || answer->ErrorStatus == "RESOURCE_EXHAUSTED") {
    return Error("too many sign-in attempts; wait a minute and start sign-in again");
  }
  return Errorf("Ravek's sign-in exchange failed ({})", answer->Describe());
}

struct firebaseSignIn {
  Session session;
  std::string idToken;
  Time expiry;
};

// The expiry of a custom-token sign-in: `expiresIn` seconds when that reads
// as a positive duration, else an hour.
Duration signInLifetime(const Json& answer) {
  // The value must be text and be consumed whole: "3600" gives 3600 seconds, while "0", "soon" and
  // "60s" give an hour, as does a bare JSON number. NaN and infinity fail the range comparisons.
  const Json* v = FindMember(answer, "expiresIn");
  if (v != nullptr && v->is_string()) {
    const std::string text = v->get<std::string>();
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && seconds > 0 && seconds < 1e9) {
      return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
  }
  return std::chrono::hours(1);
}

Result<firebaseSignIn> signInWithCustomToken(const Context& ctx, const Accounts& accounts,
                                             const std::string& address, const FirebaseProject& project,
                                             const std::string& customToken) {
  Json body = Json::object();
  body["token"] = customToken;
  body["returnSecureToken"] = true;
  // An empty tenant ID is left out of the request rather than sent as an empty string.
  if (!project.tenantId.empty()) body["tenantId"] = project.tenantId;
  HttpRequest req;
  req.method = "POST";
  req.url = address + "?key=" + url::QueryEscape(project.apiKey);
  // The error is a fixed text instead of the parser's, so the address with its API key does not
  // appear in it.
  if (auto parsed = url::Parse(req.url); !parsed) {
    return Wrap(Error("the sign-in address is not a valid URL"), "build the Firebase sign-in");
  }
  req.headers.Set("Content-Type", "application/json");
  req.body = DumpJson(body);
  Json answer;
  Result<int> status = readJSONAnswer(ctx, accounts.Client, std::move(req), answer);
  if (!status) return Wrap(status.error(), "sign in to Firebase");
  std::string idToken, refreshToken;
  if (*status == 200) {
    JsonFields f(answer);
    f("idToken", idToken)("refreshToken", refreshToken);
  }
  // Missing tokens stay empty and are caught here, so a 200 without a refresh token also fails.
  // The message gives the status alone and none of the answer's body.
  if (*status != 200 || idToken.empty() || refreshToken.empty()) {
    return Errorf("sign in to Firebase: HTTP {}", *status);
  }
  TAVREL_ASSIGN_OR_RETURN(idTokenClaims claims, readIDTokenClaims(idToken));
  firebaseSignIn out;
  out.idToken = idToken;
  // The expiry counts from the moment the answer has been read, on the clock of the Accounts, so
  // tests can steer it.
  out.expiry = accounts.Now->Now().Add(signInLifetime(answer));
  out.session = Session{claims.uid, claims.email, refreshToken, project.projectId, project.tenantId};
  return out;
}

}  // namespace

// Needs accounts to be set, with its Store and Now, because they are used without a check. It
// blocks the calling thread until the sign-in ends.
Result<ravekaccount::Status> SignIn::Run(const Context& ctx, const SignInEntry& entry, const SignInOrigins& origins,
                                         const FirebaseProject& project) {
  // These checks come before the server starts and the browser opens, so a bad entry has no side
  // effects. The page and the exchange are each held to their own reference origin.
  if (!ravekcallable::OnOrigin(entry.pageUrl, origins.kovaroBootstrapUrl)) {
    return originError("sign-in page", origins.kovaroBootstrapUrl, entry.pageUrl);
  }
  if (!ravekcallable::OnOrigin(entry.exchangeUrl, origins.billingStatusUrl)) {
    return originError("sign-in exchange", origins.billingStatusUrl, entry.exchangeUrl);
  }
  if (!ravekcallable::PathPattern(entry.exchangePath)) {
    return Errorf("the sign-in exchange path from Ravek's bootstrap is invalid: {}", Quote(entry.exchangePath));
  }

  auto slot = std::make_shared<callbackSlot>();
  slot->state = randomText();
  const std::string verifier = randomText();

  HttpServerOptions options;
  // Port 0 lets the system pick a free port, so the real one is known only after Start returns.
  options.address = "127.0.0.1:0";
  options.read_header_timeout = std::chrono::seconds(10);
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start([slot](HttpServerRequest& req, HttpResponseWriter& w) { serveCallback(slot, req, w); },
                        options);
  if (!server) return Wrap(server.error(), "listen for the sign-in callback");
  // Stops the server on each return path below. It is declared after the server and so destroyed
  // before it, and its one second of grace hangs on Background(), so a ctx that has already ended
  // does not cut off the page still being sent.
  struct shutdownOnExit {
    HttpServer* server;
    ~shutdownOnExit() {
      auto [graceCtx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
      (void)server->Shutdown(graceCtx);
      cancel();
    }
  } shutdown{server->get()};
  {
    // The handler may already be running on another thread, hence the lock. Until this write it
    // sees port 0.
    std::lock_guard<std::mutex> lock(slot->mu);
    slot->port = (*server)->Port();
  }
  // The same string goes to the page and to the exchange, which lets the far side compare the two.
  const std::string redirect = "http://" + (*server)->Address() + "/callback";

  TAVREL_ASSIGN_OR_RETURN(std::string page, signInPageAddress(entry.pageUrl, redirect, slot->state, verifier));
  if (tavrel::Status opened = open ? open(page) : tavrel::Status(Error("no page opener")); !opened.ok()) {
    return Wrap(opened.error(), "open the sign-in page");
  }

  // This deadline also covers the exchange and the Firebase request further down, and an earlier
  // end of ctx ends it too.
  auto [waitCtx, cancelWait] = WithTimeout(ctx, kSignInWait);
  ScopedCancel endWait(cancelWait);
  std::optional<callbackResult> result;
  {
    // Wakes the wait when the context ends. Taking the mutex before notifying keeps the signal
    // from falling between the predicate's check and the moment the thread sleeps, where it would
    // be lost.
    auto stopWake = waitCtx.AfterFunc([slot] {
      std::lock_guard<std::mutex> lock(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mu);
    // The predicate is checked before sleeping, so a callback that arrived while the page was
    // being opened is not missed. The init-capture is there because a structured binding cannot be
    // captured by a plain default in C++17.
    slot->cv.wait(lock, [&, &waitCtx = waitCtx] { return slot->result.has_value() || waitCtx.Done(); });
    result = slot->result;
    // Released before stopWake, since the wake-up callback itself needs this mutex.
    lock.unlock();
    stopWake();
  }
  // An answer that arrived counts even if the deadline passed at the same moment.
  if (!result) return Wrap(waitCtx.Err(), "sign-in was not finished in the browser");
  if (result->cancelled) return ErrSignInCancelled();

  TAVREL_ASSIGN_OR_RETURN(std::string customToken,
                          exchangeCode(waitCtx, accounts->Client, entry, result->code, verifier, redirect));
  std::string address = CustomTokenURL.empty() ? std::string(kDefaultCustomTokenURL) : CustomTokenURL;
  TAVREL_ASSIGN_OR_RETURN(firebaseSignIn signedIn,
                          signInWithCustomToken(waitCtx, *accounts, address, project, customToken));
  // Saving comes first: if it fails, no token is cached for an account that is not stored.
  TAVREL_TRY(accounts->Store->Save(signedIn.session));
  accounts->cacheToken(project.projectId, signedIn.idToken, signedIn.expiry);
  return ravekaccount::Status{true, signedIn.session.email};
}

}  // namespace tavrel::ravekaccount
