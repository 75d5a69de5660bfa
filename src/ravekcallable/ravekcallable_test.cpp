/*
 * Runs Do against a local fake worker and checks both sides of the exchange: the request the
 * worker recorded and the Answer built from its reply. One group of tests fixes the line between
 * an answer, which is never an error however bad it is, and a call that fails, whose message must
 * name the path. The origin, path and envelope checks need no worker and compare inputs with fixed
 * results.
 */
#include "ravekcallable/ravekcallable.h"

#include <gtest/gtest.h>

#include "testing/fakeworker/fake_worker.h"

namespace tavrel::ravekcallable {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;

TEST(RavekCallable, DoSendsTheEnvelopeAndReadsTheResult) {
  auto worker = FakeWorker::Start().value();
  worker->On("POST", "/call").Always(FakeWorker::CallableResult(200, Json{{"customToken", "ct"}}));

  // The null client makes Do fall back to HttpDo, so a real HTTP request reaches the worker.
  Result<Answer> a = Do(Background(), nullptr, worker->URL() + "/call", "exchange-code", "id-token",
                        Json{{"code", "c1"}});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->HTTPStatus, 200);
  EXPECT_EQ(a->StatusCode, 200);
  // Body holds JSON text and not a parsed value, so the comparison is with the exact compact form.
  EXPECT_EQ(a->Body, R"({"customToken":"ct"})");
  EXPECT_TRUE(a->Succeeded());
  EXPECT_EQ(a->Describe(), "HTTP 200");

  auto reqs = worker->RequestsTo("POST", "/call");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  // Compared byte for byte, which also fixes the key order: "path" before "request" and "body"
  // before "headers".
  EXPECT_EQ(reqs[0].body,
            R"({"data":{"path":"exchange-code","request":{"body":{"code":"c1"},"headers":{"authorization":"id-token"}}}})");
}

// The "headers" member stays as {} when there is no token; only the "authorization" key inside it
// goes away.
TEST(RavekCallable, EnvelopeWithoutAuthorisationKeepsEmptyHeaders) {
  EXPECT_EQ(DumpJson(Envelope("close", "", Json{{"leaseToken", "t"}})),
            R"({"data":{"path":"close","request":{"body":{"leaseToken":"t"},"headers":{}}}})");
}

TEST(RavekCallable, AnswersThatFailTheSuccessRuleAreNoError) {
  auto worker = FakeWorker::Start().value();
  struct Case {
    const char* name;
    Reply reply;
    int http;
    int64_t statusCode;
    std::string errorStatus;
    std::string errorBody;
    std::string describe;
  };
  // Each row fails Succeeded for a different reason. The HTML page does not parse, so only the
  // HTTP status survives; the empty error object gets the fallback "UNKNOWN"; and the 403 sits
  // inside a result delivered with HTTP 200, so Describe shows no sign of it.
  std::vector<Case> cases = {
      {"html 502", Reply::Text(502, "<html>bad gateway</html>"), 502, 0, "", "", "HTTP 502"},
      {"error with status", FakeWorker::CallableError(429, "RESOURCE_EXHAUSTED", Json{{"error", "slow"}}), 429, 0,
       "RESOURCE_EXHAUSTED", R"({"error":"slow"})", "HTTP 429 RESOURCE_EXHAUSTED"},
      {"empty error object", Reply::Json(500, Json{{"error", Json::object()}}), 500, 0, "UNKNOWN", "",
       "HTTP 500 UNKNOWN"},
      {"result status 403", FakeWorker::CallableResult(403, Json{{"success", false}}), 200, 403, "", "",
       "HTTP 200"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker->On("POST", "/f").Always(c.reply);
    Result<Answer> a = Do(Background(), nullptr, worker->URL() + "/f", "p", "", Json::object());
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->HTTPStatus, c.http);
    EXPECT_EQ(a->StatusCode, c.statusCode);
    EXPECT_EQ(a->ErrorStatus, c.errorStatus);
    EXPECT_EQ(a->ErrorBody, c.errorBody);
    EXPECT_EQ(a->Describe(), c.describe);
    EXPECT_FALSE(a->Succeeded());
  }
}

TEST(RavekCallable, OversizedAnswerIsCutAndLeavesOnlyTheStatus) {
  auto worker = FakeWorker::Start().value();
  // The padding alone is 10 bytes over the limit, so the cut falls inside this string. The JSON is
  // left unclosed and does not parse, which is why StatusCode stays 0 although the worker sent
  // 200.
  std::string big(kMaxAnswerBytes + 10, 'x');
  worker->On("POST", "/f").Always(FakeWorker::CallableResult(200, Json{{"pad", big}}));
  Result<Answer> a = Do(Background(), nullptr, worker->URL() + "/f", "p", "", Json::object());
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->HTTPStatus, 200);
  EXPECT_EQ(a->StatusCode, 0);
}

TEST(RavekCallable, TransportFailureNamesThePath) {
  auto worker = FakeWorker::Start().value();
  // The address is copied before the reset, because the worker that supplies it is gone
  // afterwards.
  std::string url = worker->URL() + "/f";
  worker.reset();
  Result<Answer> a = Do(Background(), nullptr, url, "billing-status", "", Json::object());
  ASSERT_FALSE(a.ok());
  // rfind with position 0 is a prefix test; the text after the prefix comes from the transport and
  // is left open.
  EXPECT_EQ(a.error().message().rfind("call Ravek's billing-status: ", 0), 0u) << a.error().message();

  // This address fails to parse before anything is sent, hence the "build" prefix where the
  // transport failure has "call".
  Result<Answer> bad = Do(Background(), nullptr, "::not a url", "billing-status", "", Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("build Ravek's billing-status call: ", 0), 0u) << bad.error().message();
}

TEST(RavekCallable, OnOrigin) {
  const std::string ref = "https://ravek.example:8443/bootstrap";
  struct Case {
    const char* address;
    const char* reference;
    bool want;
  };
  std::vector<Case> cases = {
      {"https://ravek.example:8443/signin?x=1", ref.c_str(), true},
      {"HTTPS://ravek.example:8443/other#f", ref.c_str(), true},
      {"https://user@ravek.example:8443/signin", ref.c_str(), false},
      {"https://@ravek.example:8443/signin", ref.c_str(), false},
      {"https:///nohost", ref.c_str(), false},
      {"http://ravek.example:8443/signin", "http://ravek.example:8443/", false},
      {"https://ravek.example/signin", ref.c_str(), false},
      {"https://RAVEK.example:8443/signin", ref.c_str(), false},
      {"https://ravek.example:8443/x", "http://ravek.example:8443/", false},
      {"https://ravek.example:8443/x", "::bad", false},
      {"::bad", ref.c_str(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnOrigin(c.address, c.reference), c.want) << c.address << " vs " << c.reference;
  }
}

TEST(RavekCallable, PathPatternTable) {
  // A group may start with or consist of digits, but an empty group is refused, which rules out
  // "-a", "a-" and "a--b".
  for (const char* good : {"a", "exchange-code", "open2-session-tools", "0"}) EXPECT_TRUE(PathPattern(good)) << good;
  for (const char* bad : {"", "-a", "a-", "a--b", "Open", "a_b", "a b", "a/b"}) EXPECT_FALSE(PathPattern(bad)) << bad;
}

}  // namespace
}  // namespace tavrel::ravekcallable
