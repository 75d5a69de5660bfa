/*
 * Drives a FakeWorker through the program's own HTTP client and checks both the replies and the
 * worker's request log. One test covers catalog replies under a base path, the other a route that
 * answers in sequence and a path with no script. Each test starts its own worker, so the log
 * counts begin at zero.
 */
#include "testing/fakeworker/fake_worker.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "releasecatalog/worker_endpoints.h"

namespace tavrel::fakeworker {
namespace {

namespace rc = tavrel::releasecatalog;

TEST(FakeWorker, CatalogRoutesUnderTheBasePathVouchForTheirBody) {
  auto worker = FakeWorker::Start("/base").value();
  const std::string body = R"({"catalogId":"cat-7","signature":{"keyId":"key-3"}})";
  worker->ServeCatalogV2(Reply::Empty(404));
  worker->ServeCatalogV1(FakeWorker::CatalogReply(body));

  // One base ends in a slash and the other does not; the logged paths below show that both join
  // with a single slash.
  Result<std::string> v2 = rc::WorkerEndpoint(worker->URL() + "/", rc::kCatalogV2Route);
  Result<std::string> v1 = rc::WorkerEndpoint(worker->URL(), rc::kCatalogRoute);
  ASSERT_TRUE(v2.ok() && v1.ok());

  HttpRequest req;
  req.url = *v2;
  req.headers.Set(std::string(rc::kGrantHeader), "grant-1");
  Result<HttpResponse> first = HttpDo(Background(), req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->status, 404);

  // Only the URL changes, so the grant header set above goes out again and is expected in log[1].
  req.url = *v1;
  Result<HttpResponse> second = HttpDo(Background(), req);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, body);
  // These headers must follow from the body: the digest from its exact bytes, the ids from
  // signature.keyId and catalogId.
  EXPECT_EQ(second->headers.Get(std::string(rc::kCatalogDigestHeader)), "sha256:" + Sha256Hex(body));
  EXPECT_EQ(second->headers.Get(std::string(rc::kCatalogKeyIDHeader)), "key-3");
  EXPECT_EQ(second->headers.Get(std::string(rc::kCatalogIDHeader)), "cat-7");

  std::vector<RecordedRequest> log = worker->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/base/catalog/v2");
  EXPECT_EQ(log[1].path, "/base/catalog");
  EXPECT_EQ(log[1].headers.Get(std::string(rc::kGrantHeader)), "grant-1");
}

TEST(FakeWorker, ScriptedSequenceAndUnscriptedRoutes) {
  auto worker = FakeWorker::Start().value();
  worker->On("GET", std::string(rc::kNoticesRoute)).Then(Reply::Empty(503)).Then(Reply::Text(200, "[]"));
  const std::string notices = worker->Origin() + std::string(rc::kNoticesRoute) + "?platform=windows-amd64";
  std::vector<int> statuses;
  // Three requests meet two scripted replies, so the last reply has to repeat: 503, 200, 200.
  for (int i = 0; i < 3; ++i) {
    Result<HttpResponse> r = HttpGet(Background(), notices, std::chrono::seconds(5));
    ASSERT_TRUE(r.ok()) << r.error().message();
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
  EXPECT_EQ(worker->RequestsTo("GET", "/notices")[0].QueryValue("platform"), "windows-amd64");

  Result<HttpResponse> missing = HttpGet(Background(), worker->Origin() + "/downloads/latest.json",
                                         std::chrono::seconds(5));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // Three notices requests plus the missing path make 4: unscripted requests are logged too.
  EXPECT_EQ(worker->Requests().size(), 4u);
}

}  // namespace
}  // namespace tavrel::fakeworker
