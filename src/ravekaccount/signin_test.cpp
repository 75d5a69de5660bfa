/*
 * Drives whole sign-ins without a real browser. A Browser object plays the user: the page opener
 * hands it the sign-in address, and its script sends real HTTP requests to the loopback callback.
 * The fake worker stands in for both the code exchange and Firebase, and a fake clock controls
 * token expiry. The fixture sets up replies that succeed, and the tests change one part and check
 * the error, the requests made and whether a record was stored. The last tests cover the page
 * address and the HTML on their own.
 */
#include "ravekaccount/signin.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/url.h"
#include "ravekaccount/signin_page.h"
#include "testing/fakeworker/fake_worker.h"
#include "testing/secretservice/secret_service_session.h"

namespace tavrel::ravekaccount {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
using secretservice::SuiteSession;

// The worker's client is set up for this origin, so the code under test can use HTTPS addresses
// that pass its origin checks while the requests arrive at the worker.
const std::string kRavek = "https://ravek.test";

// What a browser does with the sign-in page: the query it was given, and
// the callback it is sent back to.
struct Browser {
  url::Values page;  // the sign-in page's query
  struct Visit {
    int status = 0;
    std::string body;
    std::string cacheControl;
    std::string contentType;
  };
  // In the order made, so tests can pair each answer with its request.
  std::vector<Visit> visits;

  // Sends the query to the redirect address the page was given. A request that fails outright is
  // recorded with status 0, which no real answer has.
  Visit visit(const std::string& query) {
    std::string address = page["redirect_uri"].at(0) + "?" + query;
    Result<HttpResponse> r = HttpGet(Background(), address, std::chrono::seconds(10));
    Visit v;
    if (r) v = {r->status, r->body, r->headers.Get("Cache-Control"), r->headers.Get("Content-Type")};
    visits.push_back(v);
    return v;
  }
  std::string state() { return page["state"].at(0); }
};

// A browser that does `script` once the page is opened.
PageOpener scripted(Browser& b, std::function<void(Browser&)> script) {
  return [&b, script](const std::string& address) -> tavrel::Status {
    Result<url::Url> u = url::Parse(address);
    if (!u) return u.error();
    b.page = url::ParseQuery(u->rawQuery).value();
    script(b);
    return OK();
  };
}

// The shortest successful script: one callback with the right state and a code.
PageOpener signsIn(Browser& b, const std::string& code = "code-1") {
  return scripted(b, [code](Browser& br) { br.visit("state=" + br.state() + "&code=" + code); });
}

class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrel::Status started = SuiteSession::Start();
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  static void TearDownTestSuite() { SuiteSession::Stop(); }

  // Ends with a fixture in which a sign-in succeeds. The record is deleted first because a real
  // Secret Service can hold one from an earlier test, unlike the fresh temporary file.
  void SetUp() override {
    worker = FakeWorker::Start().value();
    // The real Secret Service when it is here, else the private file.
    credentials = SuiteSession::Running() ? platform::NewSecretServiceStore()
                                      : platform::NewFileCredentialStore(tmp / "credentials.json");
    (void)credentials->Delete("com.brannoc.tavrel.account:proj");
    accounts = newAccounts();
    // The page address already has a lang and a state, so the tests can tell that the first is
    // kept and the second replaced.
    entry = {kRavek + "/signin?lang=en&state=old", kRavek + "/exchange", "exchange-sign-in-code"};
    origins = {kRavek + "/bootstrap", kRavek + "/billing"};
    project = {"api-key", "proj", ""};
    // Default replies for the exchange and for Firebase; a test that needs others sets them on the
    // same routes.
    exchange().Always(FakeWorker::CallableResult(200, Json{{"success", true}, {"customToken", "custom-1"}}));
    firebase().Always(Reply::Json(
        200, Json{{"idToken", FakeWorker::IDToken("u1", "a@example.com")}, {"refreshToken", "rt-1"},
                  {"expiresIn", "3600"}}));
  }

  // Each call gives an empty token cache over the same credentials, which is how the tests imitate
  // a restart.
  std::unique_ptr<Accounts> newAccounts() {
    auto a = std::make_unique<Accounts>();
    a->Store = std::make_shared<KeyringStore>(credentials);
    a->Client = worker->ClientFor(kRavek);
    a->SecureTokenURL = worker->URL() + "/v1/token";
    a->Now = &clock;
    return a;
  }
  // Borrows the fixture's accounts, so the SignIn must not be used after accounts is replaced.
  SignIn signIn(PageOpener opener) {
    SignIn s;
    s.accounts = accounts.get();
    s.open = std::move(opener);
    s.CustomTokenURL = worker->URL() + "/v1/accounts:signInWithCustomToken";
    return s;
  }
  Result<Status> run(PageOpener opener, const Context& ctx = Background()) {
    return signIn(std::move(opener)).Run(ctx, entry, origins, project);
  }
  fakeworker::Route& exchange() { return worker->On("POST", "/exchange"); }
  fakeworker::Route& firebase() { return worker->On("POST", "/v1/accounts:signInWithCustomToken"); }
  // Reads the raw record and not the account status, so a damaged record would count as stored
  // too.
  bool stored() { return credentials->Read("com.brannoc.tavrel.account:proj").ok(); }

  // Declared first and so destroyed last, after the credential store that may keep its file there.
  tavrel::testing::TempDir tmp;
  std::unique_ptr<FakeWorker> worker;
  std::shared_ptr<platform::CredentialStore> credentials;
  FakeClock clock;
  std::unique_ptr<Accounts> accounts;
  SignInEntry entry;
  SignInOrigins origins;
  FirebaseProject project;
};

TEST_F(SignInTest, BrowserSignInSurvivesRestartRefreshesAndSignsOut) {
  Browser b;
  Result<Status> st = run(signsIn(b));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_TRUE(st->signedIn);
  EXPECT_EQ(st->email, "a@example.com");

  // The page got a fresh state and the PKCE challenge of the verifier sent
  // with the exchange.
  EXPECT_NE(b.state(), "old");
  // 32 random bytes in unpadded base64url.
  EXPECT_EQ(b.state().size(), 43u);
  EXPECT_EQ(b.page["lang"].at(0), "en");
  EXPECT_EQ(b.page["code_challenge_method"].at(0), "S256");
  ASSERT_EQ(b.visits.size(), 1u);
  EXPECT_EQ(b.visits[0].status, 200);
  EXPECT_NE(b.visits[0].body.find(EscapeMarkup(signedInPage().heading)), std::string::npos);
  EXPECT_EQ(b.visits[0].cacheControl, "no-store");
  EXPECT_EQ(b.visits[0].contentType, "text/html; charset=utf-8");

  auto ex = worker->RequestsTo("POST", "/exchange");
  ASSERT_EQ(ex.size(), 1u);
  // The callable protocol wraps the payload in "data", with the target path and the request to
  // make inside it.
  Json sent = ex[0].BodyJson()["data"];
  EXPECT_EQ(sent["path"], "exchange-sign-in-code");
  EXPECT_EQ(sent["request"]["headers"], Json::object());
  EXPECT_EQ(sent["request"]["body"]["code"], "code-1");
  EXPECT_EQ(sent["request"]["body"]["redirect_uri"], b.page["redirect_uri"].at(0));
  // Recomputes the challenge from the verifier in the exchange and compares it with the one the
  // page received earlier, as the far side would.
  EXPECT_EQ(codeChallenge(sent["request"]["body"]["code_verifier"].get<std::string>()),
            b.page["code_challenge"].at(0));
  auto fb = worker->RequestsTo("POST", "/v1/accounts:signInWithCustomToken");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].query, "key=api-key");
  // The exact body shows that no tenantId is sent when the project has none.
  EXPECT_EQ(fb[0].body, R"({"token":"custom-1","returnSecureToken":true})");

  // The new token is cached: no refresh yet.
  EXPECT_EQ(accounts->IDToken(Background(), "proj", "api-key").value_or(""), FakeWorker::IDToken("u1", "a@example.com"));
  EXPECT_EQ(worker->RequestsTo("POST", "/v1/token").size(), 0u);

  // A restart: a new manager over the same credential store.
  accounts = newAccounts();
  EXPECT_TRUE(accounts->Status("proj").value().signedIn);
  // The restarted manager has no cached token, so its first call must refresh with the stored
  // token. The two replies are used in turn, which tells the first refresh from the second.
  worker->On("POST", "/v1/token")
      .Then(Reply::Json(200, Json{{"id_token", "id-2"}, {"refresh_token", "rt-1"}, {"expires_in", "3600"}}))
      .Then(Reply::Json(200, Json{{"id_token", "id-3"}, {"refresh_token", "rt-1"}, {"expires_in", "3600"}}));
  EXPECT_EQ(accounts->IDToken(Background(), "proj", "api-key").value_or(""), "id-2");
  auto refreshes = worker->RequestsTo("POST", "/v1/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=rt-1");

  // Expired: refreshed again.
  clock.Advance(std::chrono::hours(1));
  EXPECT_EQ(accounts->IDToken(Background(), "proj", "api-key").value_or(""), "id-3");

  // Signing out has to remove the record itself, not just the state in memory.
  ASSERT_TRUE(accounts->SignOut("proj").ok());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(accounts->Status("proj").value().signedIn);
}

TEST_F(SignInTest, CallbacksThatDoNotFinishAreRefusedAndTheRunKeepsWaiting) {
  Browser b;
  Result<Status> st = run(scripted(b, [](Browser& br) {
    // In turn a wrong state, no state, and the right state without a code. None of them may end
    // the run, or a stray request could break a sign-in in progress.
    br.visit("state=forged&code=evil");
    br.visit("code=evil");
    br.visit("state=" + br.state());
    br.visit("state=" + br.state() + "&code=code-1");
    br.visit("state=" + br.state() + "&code=code-2");  // a second answer changes nothing
  }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(b.visits.size(), 5u);
  EXPECT_EQ(b.visits[0].status, 400);
  EXPECT_NE(b.visits[0].body.find(EscapeMarkup(wrongStatePage().heading)), std::string::npos);
  EXPECT_EQ(b.visits[1].status, 400);
  EXPECT_EQ(b.visits[2].status, 400);
  EXPECT_NE(b.visits[2].body.find(EscapeMarkup(unfinishedPage().heading)), std::string::npos);
  EXPECT_EQ(b.visits[3].status, 200);
  // The late callback sees an ordinary page, though its code is dropped: the one exchange below
  // carries code-1.
  EXPECT_EQ(b.visits[4].status, 200);
  auto ex = worker->RequestsTo("POST", "/exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].BodyJson()["data"]["request"]["body"]["code"], "code-1");
}

TEST_F(SignInTest, OtherPathsAndForeignHostsGetNothing) {
  Browser b;
  int otherPath = 0, foreignHost = 0;
  Result<Status> st = run(scripted(b, [&](Browser& br) {
    std::string redirect = br.page["redirect_uri"].at(0);
    // Cuts "/callback" off the redirect address to reach another path on the same listener.
    std::string base = redirect.substr(0, redirect.size() - std::string("/callback").size());
    otherPath = HttpGet(Background(), base + "/other?state=" + br.state() + "&code=c", std::chrono::seconds(5))
                    .value().status;
    HttpRequest rebound;
    rebound.url = redirect + "?state=" + br.state() + "&code=c";
    // The connection goes to the right port with the right state, and just the Host header
    // differs. The 403 therefore comes from the host check alone.
    rebound.headers.Set("Host", "attacker.example");
    foreignHost = HttpDo(Background(), rebound).value().status;
    // A valid callback is still needed at the end, or the run would wait out its ten minutes. That
    // it succeeds shows that the two requests before it left no answer behind.
    br.visit("state=" + br.state() + "&code=code-1");
  }));
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(otherPath, 404);
  EXPECT_EQ(foreignHost, 403);
}

TEST_F(SignInTest, DenialCancels) {
  Browser b;
  // The callback carries both a code and the denial. The denial must win, so the exchange is not
  // called.
  Result<Status> st = run(scripted(b, [](Browser& br) { br.visit("state=" + br.state() + "&code=c&error=access_denied"); }));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), ErrSignInCancelled()));
  EXPECT_NE(b.visits.at(0).body.find(EscapeMarkup(cancelledPage().heading)), std::string::npos);
  EXPECT_EQ(exchange().Calls(), 0);
  EXPECT_FALSE(stored());
}

TEST_F(SignInTest, BrowserThatNeverComesBack) {
  Browser b;
  // The caller's 200 milliseconds are shorter than the run's own limit and end the wait, which
  // keeps the test quick.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  Result<Status> st = run(scripted(b, [](Browser&) {}), ctx);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "sign-in was not finished in the browser: context deadline exceeded");
  // The callback listener is gone.
  EXPECT_FALSE(HttpGet(Background(), b.page["redirect_uri"].at(0), std::chrono::seconds(2)).ok());

  // An opener that fails ends the run at once with its own reason, without waiting for a callback.
  Result<Status> notOpened = run([](const std::string&) -> tavrel::Status { return Error("no browser"); });
  ASSERT_FALSE(notOpened.ok());
  EXPECT_EQ(notOpened.error().message(), "open the sign-in page: no browser");
}

TEST_F(SignInTest, EntryChecks) {
  struct Case {
    SignInEntry entry;
    std::string want;
  };
  // Each entry has one fault: plain HTTP on the right host, HTTPS on another host, and a path with
  // capitals and an underscore.
  std::vector<Case> cases = {
      {{"http://ravek.test/signin", kRavek + "/exchange", "p"},
       "the sign-in page URL from Ravek's bootstrap must be HTTPS on https://ravek.test/bootstrap's origin: "
       "\"http://ravek.test/signin\""},
      {{kRavek + "/signin", "https://elsewhere.test/exchange", "p"},
       "the sign-in exchange URL from Ravek's bootstrap must be HTTPS on https://ravek.test/billing's origin: "
       "\"https://elsewhere.test/exchange\""},
      {{kRavek + "/signin", kRavek + "/exchange", "Bad_Path"},
       "the sign-in exchange path from Ravek's bootstrap is invalid: \"Bad_Path\""},
  };
  for (const auto& c : cases) {
    bool opened = false;
    // The flag stays false because the entry is checked before the page is opened.
    Result<Status> st = signIn([&](const std::string&) -> tavrel::Status {
                          opened = true;
                          return OK();
                        }).Run(Background(), c.entry, origins, project);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(opened);
  }
}

TEST_F(SignInTest, ExchangeAndFirebaseFailuresStoreNothing) {
  struct Case {
    const char* name;
    Reply exchange;
    Reply firebase;
    std::string want;
  };
  // Paired with the failing exchanges below, so that their error cannot come from the Firebase
  // step.
  Reply okFirebase = Reply::Json(200, Json{{"idToken", FakeWorker::IDToken("u1", "")}, {"refreshToken", "rt-1"}});
  // The rate limit is recognised both by HTTP status 429 and by the RESOURCE_EXHAUSTED status
  // under a 500. The refused Firebase reply contains the custom token, and the expected message
  // shows that it is not repeated.
  std::vector<Case> cases = {
      {"expired code", FakeWorker::CallableError(400, "INVALID_ARGUMENT", Json{{"error", "invalid_grant"}}),
       okFirebase, "Ravek refused the sign-in code (it may have expired); start sign-in again"},
      {"rate limited", Reply::Text(429, "slow down"), okFirebase,
       "too many sign-in attempts; wait a minute and start sign-in again"},
      {"quota", FakeWorker::CallableError(500, "RESOURCE_EXHAUSTED", Json::object()), okFirebase,
       "too many sign-in attempts; wait a minute and start sign-in again"},
      {"not a success", FakeWorker::CallableResult(200, Json{{"success", false}, {"customToken", "x"}}), okFirebase,
       "Ravek's sign-in exchange failed (HTTP 200)"},
      {"firebase refuses",
       FakeWorker::CallableResult(200, Json{{"success", true}, {"customToken", "custom-1"}}),
       Reply::Json(400, Json{{"error", "custom-1 rejected"}}), "sign in to Firebase: HTTP 400"},
      {"firebase without refresh token",
       FakeWorker::CallableResult(200, Json{{"success", true}, {"customToken", "custom-1"}}),
       Reply::Json(200, Json{{"idToken", FakeWorker::IDToken("u1", "")}}), "sign in to Firebase: HTTP 200"},
      {"token names nobody",
       FakeWorker::CallableResult(200, Json{{"success", true}, {"customToken", "custom-1"}}),
       Reply::Json(200, Json{{"idToken", "a.e30.c"}, {"refreshToken", "rt"}}), "the ID token names no user"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange().Always(c.exchange);
    firebase().Always(c.firebase);
    Browser b;
    Result<Status> st = run(signsIn(b));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
    // Holds for the last case as well, where Firebase answered 200 with both tokens and the
    // failure came from reading the claims.
    EXPECT_FALSE(stored());
  }
}

TEST_F(SignInTest, SignInExpiryAndTenant) {
  // An expiresIn that is no positive duration gives an hour.
  for (const char* expires : {"0", "soon"}) {
    SCOPED_TRACE(expires);
    // A new manager for each pass, or the token cached in the pass before would be served.
    accounts = newAccounts();
    project.tenantId = "tenant-1";
    firebase().Always(Reply::Json(
        200, Json{{"idToken", FakeWorker::IDToken("u1", "")}, {"refreshToken", "rt-1"}, {"expiresIn", expires}}));
    Browser b;
    ASSERT_TRUE(run(signsIn(b)).ok());
    // The worker keeps the requests of both passes, so the last one belongs to this pass.
    EXPECT_EQ(worker->RequestsTo("POST", "/v1/accounts:signInWithCustomToken").back().BodyJson()["tenantId"],
              "tenant-1");
    // This refresh answer has no refresh_token, so the stored session has to survive without a new
    // one.
    worker->On("POST", "/v1/token").Always(Reply::Json(200, Json{{"id_token", "fresh"}, {"expires_in", "3600"}}));
    // With the one-hour fallback, 54 minutes leave 6 and the cached token is still served; one
    // more minute leaves 5, which is the refresh margin. Had "0" been taken literally, the first
    // call would already have refreshed.
    clock.Advance(std::chrono::minutes(54));
    EXPECT_NE(accounts->IDToken(Background(), "proj", "k").value_or(""), "fresh");
    clock.Advance(std::chrono::minutes(1));
    EXPECT_EQ(accounts->IDToken(Background(), "proj", "k").value_or(""), "fresh");
    // Loaded after the refresh, so the tenant ID has lasted through sign-in and refresh.
    Result<Session> s = accounts->Store->Load("proj");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->tenantId, "tenant-1");
  }
}

// a and z are kept, the old state and redirect_uri are replaced instead of doubled, and the keys
// come out in ascending order.
TEST(SignInPage, AddressKeepsOtherParametersAndSortsTheQuery) {
  Result<std::string> a =
      signInPageAddress("https://ravek.test/signin?z=1&state=old&a=2&redirect_uri=x", "http://127.0.0.1:5/callback",
                        "STATE", "verifier");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "https://ravek.test/signin?a=2&code_challenge=" + codeChallenge("verifier") +
                    "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&state=STATE&z=1");
  EXPECT_EQ(codeChallenge("verifier").size(), 43u);
  EXPECT_FALSE(signInPageAddress("::", "r", "s", "v").ok());
}

// The heading and message hold the five characters with a meaning in markup. The logo's own tags
// must come through untouched, which the test below checks.
TEST(SignInPage, EscapesAndDeclaresBothSchemes) {
  std::string html = renderSignInPage("<b>&", "it's \"x\"");
  EXPECT_NE(html.find("<h1>&lt;b&gt;&amp;</h1>"), std::string::npos);
  EXPECT_NE(html.find("<p>it&apos;s &quot;x&quot;</p>"), std::string::npos);
  EXPECT_NE(html.find("<title>Brannoc Tavrel</title>"), std::string::npos);
  EXPECT_NE(html.find("content=\"light dark\""), std::string::npos);
  EXPECT_NE(html.find("prefers-color-scheme: dark"), std::string::npos);
  EXPECT_NE(html.find("href=\"data:image/svg+xml;base64,"), std::string::npos);
}

// The page carries the front end's own logo and Geist font inside it, so
// it looks like Tavrel with nothing to fetch.
TEST(SignInPage, CarriesTheFrontEndsLogoAndGeistFont) {
  // The front end's files are read from the source tree, so this variable must be set and the
  // front end's packages installed.
  const char* source = std::getenv("TAVREL_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string frontend = std::string(source) + "/frontend";
  auto logo = ReadFile(frontend + "/public/logo.svg");
  auto font = ReadFile(frontend + "/node_modules/@fontsource-variable/geist/files/geist-latin-wght-normal.woff2");
  ASSERT_TRUE(logo && font);
  // Every WOFF2 file starts with this signature, so a wrong or empty file is noticed before the
  // comparison.
  ASSERT_EQ(font->substr(0, 4), "wOF2");

  const std::string html = renderSignInPage(signedInPage().heading, signedInPage().message);
  EXPECT_NE(html.find("<main>\n" + *logo), std::string::npos);
  EXPECT_NE(html.find("<link rel=\"icon\" href=\"data:image/svg+xml;base64," + Base64Encode(*logo) + "\">"),
            std::string::npos);

  const std::string marker = "url(data:font/woff2;base64,";
  const size_t at = html.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Base64 has no closing parenthesis, so the first one after the marker ends the data.
  const size_t end = html.find(')', at);
  ASSERT_NE(end, std::string::npos);
  auto embedded = Base64Decode(std::string_view(html).substr(at + marker.size(), end - at - marker.size()));
  ASSERT_TRUE(embedded);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole font.
  EXPECT_TRUE(*embedded == *font) << "the page's font is not the front end's Geist file";
  // Searches backwards from the font data for the rule that holds it; the closing brace is then
  // looked for after the data.
  const size_t face = html.rfind("@font-face {", at);
  ASSERT_NE(face, std::string::npos);
  const std::string rule = html.substr(face, html.find('}', end) - face);
  EXPECT_NE(rule.find("font-family: \"Geist\""), std::string::npos) << rule.substr(0, 200);
  EXPECT_NE(rule.find("font-weight: 100 900"), std::string::npos);
  EXPECT_NE(html.find(") format(\"woff2\")", end), std::string::npos);
  EXPECT_NE(html.find("font-family: \"Geist\", system-ui"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::ravekaccount
