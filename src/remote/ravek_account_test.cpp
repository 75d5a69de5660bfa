/*
 * Drives the service's account calls against a fake Worker that stands in for the code exchange
 * and the token endpoints, with credentials kept in a file of the test's own folder. The fixture
 * prepares a sign-in that succeeds; the tests then vary the stored session, the entry or the
 * browser's behaviour.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/url.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;

const std::string kRavek = "https://ravek.test";

class RavekAccountOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker = FakeWorker::Start().value();
    // A sign-in takes two answers: the exchange turns the browser's code into a custom token, and
    // the next endpoint turns that into the ID and refresh tokens.
    worker->On("POST", "/exchange")
        .Always(FakeWorker::CallableResult(200, Json{{"success", true}, {"customToken", "custom-1"}}));
    worker->On("POST", "/v1/accounts:signInWithCustomToken")
        .Always(Reply::Json(200, Json{{"idToken", FakeWorker::IDToken("u1", "a@example.com")},
                                      {"refreshToken", "rt-1"},
                                      {"expiresIn", "3600"}}));
    Options o;
    o.ravekClient = worker->ClientFor(kRavek);
    o.secureTokenURL = worker->URL() + "/v1/token";
    o.customTokenURL = worker->URL() + "/v1/accounts:signInWithCustomToken";
    o.credentials = platform::NewFileCredentialStore(env.dir() / "data/credentials.json");
    svc = New(std::move(o));
    in.entry = ravekaccount::SignInEntry{kRavek + "/signin", kRavek + "/exchange", "exchange-code"};
    in.origins = {kRavek + "/bootstrap", kRavek + "/billing"};
    in.project = {"key", "proj", ""};
  }

  // A browser that comes back with a code at once.
  static ravekaccount::PageOpener browser() {
    // Plays the browser's part: takes redirect_uri and state from the opened address and calls
    // back with the same state and a code. The callback is made inside the opener, before it
    // returns.
    return [](const std::string& address) -> Status {
      url::Values q = url::ParseQuery(url::Parse(address).value().rawQuery).value();
      std::string back = q["redirect_uri"].at(0) + "?code=c&state=" + q["state"].at(0);
      return HttpGet(Background(), back, std::chrono::seconds(5)).ok() ? OK() : Status(Error("no callback"));
    };
  }

  ServiceEnv env;
  std::unique_ptr<FakeWorker> worker;
  // Declared after env and worker, so the fixture lets go of the service before the server and the
  // folder it uses.
  std::shared_ptr<Service> svc;
  ravekaccount::RavekAccountSignIn in;
};

TEST_F(RavekAccountOpsTest, SignInStatusTokenAndSignOut) {
  EXPECT_FALSE(svc->RavekAccountStatus("proj").value().signedIn);
  // The fallback "?" tells a failed call from the empty token expected here.
  EXPECT_EQ(svc->RavekAccountIDToken(Background(), "proj", "key").value_or("?"), "") << "no account: no token";

  Result<ravekaccount::Status> st = svc->SignInRavekAccount(Background(), browser(), in);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->email, "a@example.com");
  EXPECT_TRUE(svc->RavekAccountStatus("proj").value().signedIn);
  EXPECT_EQ(svc->RavekAccountIDToken(Background(), "proj", "key").value_or(""),
            FakeWorker::IDToken("u1", "a@example.com"));

  ASSERT_TRUE(svc->SignOutRavekAccount("proj").ok());
  EXPECT_FALSE(svc->RavekAccountStatus("proj").value().signedIn);
  // The refresh token must be gone from the file itself, not just from the reported status.
  EXPECT_EQ(ReadFile(env.dir() / "data/credentials.json").value().find("rt-1"), std::string::npos);
}

TEST_F(RavekAccountOpsTest, EndedSessionGivesAnEmptyToken) {
  ASSERT_TRUE(svc->SignInRavekAccount(Background(), browser(), in).ok());
  worker->On("POST", "/v1/token").Always(Reply::Json(401, Json::object()));
  // A new process: the cache starts empty.
  Options o;
  // Same credentials file, so the account is found again. No customTokenURL is set, because this
  // service does not sign in.
  o.ravekClient = worker->ClientFor(kRavek);
  o.secureTokenURL = worker->URL() + "/v1/token";
  o.credentials = platform::NewFileCredentialStore(env.dir() / "data/credentials.json");
  auto next = New(std::move(o));
  Result<std::string> token = next->RavekAccountIDToken(Background(), "proj", "key");
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(*token, "");
  // The refused refresh also ends the stored session, so the status agrees with the empty token.
  EXPECT_FALSE(next->RavekAccountStatus("proj").value().signedIn);
}

TEST_F(RavekAccountOpsTest, UnavailableWithoutAnEntry) {
  ravekaccount::RavekAccountSignIn none = in;
  none.entry.reset();
  EXPECT_TRUE(Is(svc->SignInRavekAccount(Background(), browser(), none).error(), ravekaccount::ErrSignInUnavailable()));
  // An entry that is present but names nothing is refused like a missing one.
  none.entry = ravekaccount::SignInEntry{};
  EXPECT_TRUE(Is(svc->SignInRavekAccount(Background(), browser(), none).error(), ravekaccount::ErrSignInUnavailable()));
}

TEST_F(RavekAccountOpsTest, ASecondSignInEndsTheFirstAndCancelEndsTheSecond) {
  std::promise<void> firstOpened, secondOpened;
  // An opener that reports success but never calls back, so the sign-in stays waiting until
  // something cancels it.
  auto opened = [](std::promise<void>& p) {
    return [&p](const std::string&) -> Status {
      p.set_value();
      return OK();
    };
  };
  auto first = std::async(std::launch::async, [&] { return svc->SignInRavekAccount(Background(), opened(firstOpened), in); });
  // Without this wait the second call could get in first, and the wrong sign-in would be
  // cancelled.
  firstOpened.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return svc->SignInRavekAccount(Background(), opened(secondOpened), in); });
  // Returns because the second sign-in cancelled the first; nobody called
  // CancelRavekAccountSignIn() yet.
  Result<ravekaccount::Status> r1 = first.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().message(), "sign-in was not finished in the browser: context canceled");

  secondOpened.get_future().wait();
  svc->CancelRavekAccountSignIn();
  Result<ravekaccount::Status> r2 = second.get();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "sign-in was not finished in the browser: context canceled");
  svc->CancelRavekAccountSignIn();  // nothing running: nothing happens
}

}  // namespace
}  // namespace tavrel::service
