/*
 * Exercises the stored account session, the refresh of ID tokens and the reading of token claims
 * against a fake HTTP worker, a fake clock and a credential file in a temporary directory. The
 * store tests write raw records under the target name and read them back through KeyringStore, or
 * the other way round, so both the record format and its error handling are pinned. The account
 * tests queue replies on the token route, call IDToken, then check the requests sent, the saves
 * counted and what is left in the store. Time moves only when a test advances the clock, which
 * makes the expiry boundaries exact.
 */
#include "ravekaccount/session.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "base/test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::ravekaccount {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
using fakeworker::Route;

// A store that counts saves, over the file form of the credential store.
class CountingStore : public Store {
 public:
  // Members are built in declaration order, so inner_ must stay declared above store_, which is
  // constructed from it.
  explicit CountingStore(const std::string& path)
      : inner_(platform::NewFileCredentialStore(path)), store_(inner_) {}
  tavrel::Status Delete(const std::string& p) override { return store_.Delete(p); }
  Result<Session> Load(const std::string& p) override { return store_.Load(p); }
  // The count goes up before the write is tried, so a failed save is counted too.
  tavrel::Status Save(const Session& s) override {
    ++saves;
    return store_.Save(s);
  }
  // Raw access below KeyringStore, used to look at a record directly or to overwrite it with text
  // that Save would not produce.
  platform::CredentialStore& credentials() { return *inner_; }
  std::atomic<int> saves{0};

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  KeyringStore store_;
};

// The name a record is kept under: a fixed prefix, a colon and the project ID, here "proj". The
// tests reach the raw record by this name, so it must match the one KeyringStore builds.
const std::string kTarget = "com.brannoc.tavrel.account:proj";

TEST(KeyringStore, RoundTripMissingAndUnreadable) {
  tavrel::testing::TempDir dir;
  auto creds = platform::NewFileCredentialStore(dir / "credentials.json");
  KeyringStore store(creds);
  // With no record, Load reports ErrNoAccount while Delete still succeeds, so deleting twice is
  // harmless.
  EXPECT_TRUE(Is(store.Load("proj").error(), ErrNoAccount()));
  EXPECT_TRUE(store.Delete("proj").ok());

  Session s{"u1", "a@example.com", "rt-1", "proj", ""};
  ASSERT_TRUE(store.Save(s).ok());
  // The record is compared as exact text, which fixes the key order and shows that an empty tenant
  // ID is left out rather than written as "".
  EXPECT_EQ(creds->Read(kTarget).value_or(""), R"({"uid":"u1","email":"a@example.com","refreshToken":"rt-1","projectId":"proj"})");
  Result<Session> back = store.Load("proj");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->refreshToken, "rt-1");
  EXPECT_EQ(back->email, "a@example.com");

  // Three ways a record can be unusable: text that is not JSON, an empty refresh token, and a
  // project ID that differs from the one it is stored under.
  for (const char* secret : {"not json", R"({"uid":"u","refreshToken":"","projectId":"proj"})",
                             R"({"uid":"u","refreshToken":"rt","projectId":"other"})"}) {
    ASSERT_TRUE(creds->Write(kTarget, "proj", secret).ok());
    Result<Session> bad = store.Load("proj");
    ASSERT_FALSE(bad.ok()) << secret;
    // The message names the project but repeats nothing of the stored text.
    EXPECT_EQ(bad.error().message(), "the stored Brannoc account for proj is unreadable");
    // A damaged record must stay distinct from a missing one, or callers would take it for signed
    // out.
    EXPECT_FALSE(Is(bad.error(), ErrNoAccount()));
  }

  ASSERT_TRUE(store.Delete("proj").ok());
  EXPECT_TRUE(Is(creds->Read(kTarget).error(), platform::ErrCredentialNotFound()));

  // The 3000-character e-mail makes a record the credential store refuses. The check with rfind at
  // position 0 is a "starts with" test, so the store's own reason after the prefix is left open.
  Session huge{"u1", std::string(3000, 'e'), "rt", "proj", ""};
  tavrel::Status tooBig = store.Save(huge);
  ASSERT_FALSE(tooBig.ok());
  EXPECT_EQ(tooBig.error().message().rfind("save the Brannoc account in the credential store: ", 0), 0u);
}

// Wires an Accounts to the counting store, the worker's token route and the fake clock. Members
// are destroyed in reverse order, so accounts goes before the clock it points to, and dir goes
// last.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = FakeWorker::Start().value();
    store = std::make_shared<CountingStore>(dir / "credentials.json");
    accounts.Store = store;
    accounts.SecureTokenURL = worker->URL() + "/v1/token";
    accounts.Now = &clock;
  }
  // Signs in by writing a session directly, then resets the counter so a test sees just the saves
  // made by the code under test.
  void storeSession(const std::string& refreshToken = "rt-1") {
    ASSERT_TRUE(store->Save(Session{"u1", "a@example.com", refreshToken, "proj", ""}).ok());
    store->saves = 0;
  }
  Route& refresh() { return worker->On("POST", "/v1/token"); }
  // A token answer in the refresh format, whose field names use underscores. The lifetime is sent
  // as text by default, as in "3600".
  static Reply refreshed(const std::string& idToken, const std::string& refreshToken, Json expires = "3600") {
    return Reply::Json(200, Json{{"id_token", idToken}, {"refresh_token", refreshToken}, {"expires_in", expires}});
  }

  tavrel::testing::TempDir dir;
  std::unique_ptr<FakeWorker> worker;
  std::shared_ptr<CountingStore> store;
  FakeClock clock;
  Accounts accounts;
};

// Both tokens live 600 seconds. After 299 seconds 301 are left and the cached token is served; one
// second later exactly 300 are left and a refresh happens, so the five-minute margin includes its
// boundary.
TEST_F(AccountsTest, RefreshesOnceThenServesTheCacheUntilFiveMinutesAreLeft) {
  storeSession();
  refresh().Then(refreshed("id-1", "rt-1", "600")).Then(refreshed("id-2", "rt-1", "600"));

  EXPECT_EQ(accounts.IDToken(Background(), "proj", "key/1").value_or("?"), "id-1");
  auto reqs = worker->RequestsTo("POST", "/v1/token");
  ASSERT_EQ(reqs.size(), 1u);
  // The slash in the key shows that it is escaped before it goes into the query.
  EXPECT_EQ(reqs[0].query, "key=key%2F1");
  EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=rt-1");
  EXPECT_EQ(store->saves, 0) << "the same refresh token is not written again";

  clock.Advance(std::chrono::minutes(5) - std::chrono::seconds(1));  // 5 min 1 s left
  EXPECT_EQ(accounts.IDToken(Background(), "proj", "key/1").value_or("?"), "id-1");
  EXPECT_EQ(refresh().Calls(), 1);
  clock.Advance(std::chrono::seconds(1));  // exactly 5 min left
  EXPECT_EQ(accounts.IDToken(Background(), "proj", "key/1").value_or("?"), "id-2");
  EXPECT_EQ(refresh().Calls(), 2);
}

// The answer carries rt-2 while rt-1 is stored, so the session must be saved exactly once with the
// new token. Without that, the next start would refresh with the old one.
TEST_F(AccountsTest, ANewRefreshTokenIsStored) {
  storeSession();
  refresh().Always(refreshed("id-1", "rt-2"));
  ASSERT_TRUE(accounts.IDToken(Background(), "proj", "k").ok());
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->Load("proj").value().refreshToken, "rt-2");
}

// A 401 ends the session: the record is deleted and the error still matches ErrNoAccount, so
// callers can treat it like any signed-out state while the text tells why.
TEST_F(AccountsTest, RefusedRefreshSignsOut) {
  storeSession();
  refresh().Always(Reply::Json(401, Json{{"error", {{"message", "TOKEN_EXPIRED"}}}}));
  Result<std::string> token = accounts.IDToken(Background(), "proj", "k");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(Is(token.error(), ErrNoAccount()));
  EXPECT_EQ(token.error().message(),
            "the Brannoc account session ended (HTTP 401); sign in again: no Brannoc account is signed in");
  EXPECT_TRUE(Is(store->credentials().Read(kTarget).error(), platform::ErrCredentialNotFound()));
  EXPECT_FALSE(accounts.Status("proj").value().signedIn);
}

// Failures that do not end the session. Two replies contain token text, "rt-1" and "secret-id",
// and the exact messages show that none of it reaches the error. No case yields a usable token, so
// nothing is cached and each pass has to ask the worker again.
TEST_F(AccountsTest, RefreshFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {"server error", Reply::Text(500, "oops rt-1"), "refresh the Brannoc account: HTTP 500"},
      {"no id token", Reply::Json(200, Json{{"expires_in", "3600"}}), "refresh the Brannoc account: HTTP 200"},
      {"zero expiry", refreshed("id", "rt-1", "0"), "refresh the Brannoc account: invalid expiry \"0\""},
      {"text expiry", refreshed("id", "rt-1", "soon"), "refresh the Brannoc account: invalid expiry \"soon\""},
      {"not json", Reply::Text(200, "{\"id_token\": \"secret-id"),
       "refresh the Brannoc account: decode the answer: the answer is not valid JSON"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeSession();
    refresh().Always(c.reply);
    Result<std::string> token = accounts.IDToken(Background(), "proj", "k");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message(), c.want);
    EXPECT_TRUE(store->Load("proj").ok()) << "still signed in";
  }
}

TEST_F(AccountsTest, NoAccountAndSignOut) {
  EXPECT_TRUE(Is(accounts.IDToken(Background(), "proj", "k").error(), ErrNoAccount()));
  // Without a stored session there is nothing to refresh with, so no request goes out.
  EXPECT_EQ(refresh().Calls(), 0);
  EXPECT_FALSE(accounts.Status("proj").value().signedIn);

  storeSession();
  Result<Status> st = accounts.Status("proj");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->signedIn);
  EXPECT_EQ(st->email, "a@example.com");
  EXPECT_EQ(DumpJson(ToJson(*st)), R"({"signedIn":true,"email":"a@example.com"})");

  // Plants a token valid for another hour. SignOut has to drop it along with the record, or the
  // next IDToken call would still return "cached".
  accounts.cacheToken("proj", "cached", clock.Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(accounts.SignOut("proj").ok());
  EXPECT_TRUE(Is(accounts.IDToken(Background(), "proj", "k").error(), ErrNoAccount()));

  ASSERT_TRUE(store->credentials().Write(kTarget, "proj", "garbage").ok());
  EXPECT_FALSE(accounts.Status("proj").ok()) << "an unreadable record is an error, not signed out";
}

TEST(IDTokenClaims, Table) {
  // Builds a three-part token with the claims in the middle. The outer parts are plain letters, so
  // the table concerns the claims part alone.
  auto enc = [](const std::string& claims) {
    return "h." + Base64Encode(claims, Base64::RawUrl) + ".s";
  };
  struct Case {
    std::string token;
    std::string uid;
    std::string error;
  };
  // user_id wins over sub, and sub is the fallback. Tokens with two or four parts are turned down
  // before decoding, then come bad base64, and JSON that is an array instead of an object.
  std::vector<Case> cases = {
      {enc(R"({"user_id":"u1","sub":"s1","email":"e"})"), "u1", ""},
      {enc(R"({"sub":"s1"})"), "s1", ""},
      {enc(R"({"email":"e"})"), "", "the ID token names no user"},
      {"a.b", "", "the ID token is not a JWT"},
      {"a.b.c.d", "", "the ID token is not a JWT"},
      {"h.***.s", "", "decode the ID token: invalid base64 text"},
      {enc("[1]"), "", "decode the ID token claims: the claims are not a JSON object"},
  };
  for (const auto& c : cases) {
    Result<idTokenClaims> r = readIDTokenClaims(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->uid, c.uid);
    } else {
      ASSERT_FALSE(r.ok()) << c.token;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrel::ravekaccount
