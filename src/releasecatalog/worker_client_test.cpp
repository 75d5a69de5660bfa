/*
 * Tests the catalog acceptance check directly on byte strings, then the client over HTTP. Most
 * HTTP tests set replies on a FakeWorker, fetch, and compare both the resulting document or error
 * text and the log of requests that arrived. RawRoute replaces the fake where a body has to stall
 * or break off, and one test passes in its own HTTP function instead of a server. Expected error
 * texts are spelled out in full in many places, so rewording a message in the client means
 * changing it here too.
 */
#include "releasecatalog/worker_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/crypto.h"
#include "base/http_server.h"
#include "base/text.h"
#include "releasecatalog/release_docs_test.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::releasecatalog {
namespace {

using fakeworker::FakeWorker;
using fakeworker::Reply;
namespace docs = testdocs;

// Each of the three values contains the word "secret", which lets fetchError find a leaked
// credential with a single search.
const char kToken[] = "firebase-secret-token";
const char kBootstrap[] = "bootstrap-secret";
const char kGrant[] = "grant-secret";

// Gives the digest in the form ParseWorkerVerified computes, so a body can be paired with a
// matching header value.
std::string sha(std::string_view body) { return "sha256:" + Sha256Hex(body); }

// Returns an empty string for an accepted body, so comparing with "" asserts success.
std::string parseError(std::string_view body, std::string_view digest, std::string_view keyID,
                       std::string_view catalogID) {
  Result<VerifiedDocument> r = ParseWorkerVerified(body, digest, keyID, catalogID);
  return r.ok() ? "" : r.error().message();
}

TEST(WorkerVerified, AcceptsBothVersionsWithWhatVouchesForThem) {
  // Indented output on purpose differs from the compact dump used elsewhere; Raw and the digest
  // must follow these exact bytes, not a re-serialised form.
  const std::string v1 = DumpJson(docs::v1Doc(), 2);
  // Upper-case hex and white space around the digest header still agree.
  Result<VerifiedDocument> one =
      ParseWorkerVerified(v1, "  " + ToUpperASCII(sha(v1)) + " ", " worker-key-7 ", "cat-2026-04-02");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_FALSE(one->V2.has_value());
  EXPECT_EQ(one->ContentDigest, sha(v1));
  EXPECT_EQ(one->Raw, v1);
  ASSERT_EQ(one->Capsules.size(), 1u);
  EXPECT_EQ(one->Capsules[0].ID, "image-release");

  const std::string v2 = DumpJson(docs::v2Doc());
  Result<VerifiedDocument> two = ParseWorkerVerified(v2, sha(v2), "worker-key-7", "cat-2026-04-02");
  ASSERT_TRUE(two.ok()) << two.error().message();
  ASSERT_TRUE(two->V2.has_value());
  EXPECT_EQ(two->V2->Capsules.size(), 1u);
  // The Document part carries the root fields only.
  EXPECT_TRUE(two->Capsules.empty());
  EXPECT_EQ(two->SchemaVersion, kSchemaV2);
  EXPECT_EQ(two->CatalogID, "cat-2026-04-02");
  EXPECT_EQ(two->GeneratedAt, "2026-04-02T09:00:00Z");
  EXPECT_EQ(two->Signature.KeyID, "worker-key-7");
  EXPECT_EQ(two->Raw, v2);
}

// Each case is built to fail at one check, and several would fail a later one too, so the expected
// text also fixes the order of the checks.
TEST(WorkerVerified, RefusalsInOrder) {
  const std::string good = DumpJson(docs::v1Doc());
  Json unknown = docs::v1Doc();
  unknown["schemaVersion"] = "assets-tv-release-capsule-catalog-v9";
  Json unknownWithV2Key = unknown;
  // With this key present, strict v1 decoding fails before Validate looks at the version, so the
  // error names the field instead of schemaVersion.
  unknownWithV2Key["revokedManifests"] = Json::array();
  std::string changed = good;
  // Same length and only one letter's case changed, so the size check cannot notice it and the
  // digest has to. The document must contain "stable", because the result of find is used as an
  // index unchecked.
  changed[changed.find("stable")] = 'S';

  struct Case {
    const char* name;
    std::string body;
    std::string digest;  // empty: the body's own
    std::string keyID = "worker-key-7";
    std::string catalogID = "cat-2026-04-02";
    std::string want;
  };
  // A {} makes the string empty rather than giving it the member's default. It therefore suits
  // only cases refused before that value is compared, and the catalog id case has to spell out its
  // key id to get past the key check.
  const Case cases[] = {
      {"empty", "", "", {}, {}, "release catalog is empty"},
      {"over 8 MiB", std::string(8388609, ' '), "", {}, {}, "release catalog exceeds 8388608 bytes"},
      // The digest is checked before any JSON is read.
      {"digest of other bytes",
       "not json",
       sha("other"),
       {},
       {},
       "release catalog content digest does not match the authenticated Worker response"},
      {"no digest header",
       good,
       " ",
       {},
       {},
       "release catalog content digest does not match the authenticated Worker response"},
      {"one byte changed since it was recorded",
       changed,
       sha(good),
       {},
       {},
       "release catalog content digest does not match the authenticated Worker response"},
      {"not JSON", "{\"schemaVersion\":", "", {}, {}, ""},
      {"unknown schema read as v1",
       DumpJson(unknown),
       "",
       {},
       {},
       "schemaVersion must be \"assets-tv-release-capsule-catalog-v1\""},
      {"unknown schema with a v2-only key",
       DumpJson(unknownWithV2Key),
       "",
       {},
       {},
       "decode release catalog: json: unknown field \"revokedManifests\""},
      {"key id differs in letter case",
       good,
       "",
       "Worker-Key-7",
       {},
       "release catalog key id does not match the authenticated Worker response"},
      {"no key id header", good, "", "", {}, "release catalog key id does not match the authenticated Worker response"},
      {"other catalog id", good, "", "worker-key-7", "cat-other",
       "release catalog id does not match the authenticated Worker response"},
  };
  for (const Case& c : cases) {
    // An empty digest is replaced by the body's own, which is why the case without a digest header
    // passes a single space instead.
    std::string got = parseError(c.body, c.digest.empty() ? sha(c.body) : c.digest, c.keyID, c.catalogID);
    // An empty want leaves the JSON parser's wording open and checks only the prefix that the
    // decoder puts in front.
    if (c.want.empty()) {
      EXPECT_TRUE(HasPrefix(got, "decode release catalog: ")) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(WorkerVerified, BodyOfExactlyTheLimitPasses) {
  std::string body = DumpJson(docs::v2Doc());
  // Trailing newlines are legal JSON white space, so the body grows to exactly 8388608 bytes and
  // still decodes.
  body.append(8388608 - body.size(), '\n');
  EXPECT_EQ(parseError(body, sha(body), "worker-key-7", "cat-2026-04-02"), "");

  // The same body over HTTP shows that reading up to one byte past the limit does not turn a body
  // of exactly the limit into an overlong one.
  auto worker = FakeWorker::Start().value();
  worker->ServeCatalogV2(FakeWorker::CatalogReply(body));
  Result<VerifiedDocument> doc = Client{}.Fetch(Background(), worker->URL(), kToken, kBootstrap, kGrant);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Raw.size(), 8388608u);
}

class WorkerClient : public ::testing::Test {
 protected:
  // Each test gets its own server, so replies and request logs do not carry over between tests.
  void SetUp() override { worker = FakeWorker::Start().value(); }

  // Puts a space before one token and a tab after another, so every fetch through here also
  // depends on the client trimming them. An empty URL means the fixture's own worker.
  Result<VerifiedDocument> fetch(const std::string& workerURL = "") {
    return Client{}.Fetch(Background(), workerURL.empty() ? worker->URL() : workerURL, std::string(" ") + kToken,
                          kBootstrap + std::string("\t"), kGrant);
  }
  // Returns the error text, or an empty string on success, and on the way checks that no
  // credential appears in the text.
  std::string fetchError(const std::string& workerURL = "") {
    Result<VerifiedDocument> r = fetch(workerURL);
    if (r.ok()) return "";
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    return r.error().message();
  }

  std::unique_ptr<FakeWorker> worker;
};

TEST_F(WorkerClient, FetchesTheV2RouteWithTheCredentials) {
  const std::string body = DumpJson(docs::v2Doc());
  worker->ServeCatalogV2(FakeWorker::CatalogReply(body));
  Result<VerifiedDocument> doc = fetch();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_TRUE(doc->V2.has_value());
  EXPECT_EQ(doc->Raw, body);

  auto log = worker->Requests();
  // One request in total: a v2 answer that is accepted must not be followed by a question to the
  // v1 route.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/catalog/v2");
  EXPECT_EQ(log[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(log[0].headers.Get("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(log[0].headers.Get("X-Tavrel-Bootstrap"), kBootstrap);
  EXPECT_EQ(log[0].headers.Get("X-Tavrel-Grant"), kGrant);
}

// The extra slashes after the base path must not show up in the requested paths, and the fallback
// request must carry the credentials again.
TEST(WorkerClientBasePath, FallsBackToV1UnderTheBasePath) {
  auto worker = FakeWorker::Start("/base").value();
  worker->ServeCatalogV2(Reply::Empty(404));
  worker->ServeCatalogV1(FakeWorker::CatalogReply(DumpJson(docs::v1Doc())));
  Result<VerifiedDocument> doc = Client{}.Fetch(Background(), worker->URL() + "//", kToken, kBootstrap, kGrant);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_FALSE(doc->V2.has_value());
  auto log = worker->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/base/catalog/v2");
  EXPECT_EQ(log[1].path, "/base/catalog");
  EXPECT_EQ(log[1].headers.Get("X-Tavrel-Grant"), kGrant);
}

TEST_F(WorkerClient, RouteAnswersThatAreRefused) {
  const std::string v1 = DumpJson(docs::v1Doc());
  const std::string v2 = DumpJson(docs::v2Doc());
  std::string oversize = v2;
  // One byte over the limit of 8388608; the padding is white space, so only the size is wrong with
  // this body.
  oversize.append(8388609 - oversize.size(), ' ');
  struct Case {
    const char* name;
    Reply v2Route;
    std::optional<Reply> v1Route;  // nothing: must not be asked
    std::string want;
  };
  // The redirect case points at /catalog, the v1 route, so following it would show up as a request
  // there.
  const Case cases[] = {
      {"v1 route gives a v2 catalog", Reply::Empty(404), FakeWorker::CatalogReply(v2),
       "remote release catalog v1 route returned a v2 catalog"},
      {"v2 route gives a v1 catalog", FakeWorker::CatalogReply(v1), std::nullopt,
       "remote release catalog v2 route returned a v1 catalog"},
      {"both routes 404", Reply::Empty(404), Reply::Empty(404), "remote release catalog /catalog returned HTTP 404"},
      {"a redirect is not followed", Reply::Empty(302).Header("Location", "/catalog"), std::nullopt,
       "remote release catalog /catalog/v2 returned HTTP 302"},
      {"a server error is no fallback", Reply::Text(500, "down"), std::nullopt,
       "remote release catalog /catalog/v2 returned HTTP 500"},
      {"overlong v2 answer", FakeWorker::CatalogReply(oversize), std::nullopt, "/catalog/v2 exceeds 8388608 bytes"},
      {"overlong v1 answer after the fallback", Reply::Empty(404), FakeWorker::CatalogReply(oversize),
       "/catalog exceeds 8388608 bytes"},
      {"headers that do not vouch for the body", FakeWorker::CatalogReply(v2).Header("X-Tavrel-Catalog-Id", "cat-x"),
       std::nullopt, "release catalog id does not match the authenticated Worker response"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, because the count at the end of the loop covers the whole log.
    worker->ClearLog();
    worker->ServeCatalogV2(c.v2Route);
    // Where the v1 route must stay unasked it still gets a reply, so a mistaken request is logged
    // and fails the count below.
    worker->ServeCatalogV1(c.v1Route.value_or(Reply::Empty(500)));
    EXPECT_EQ(fetchError(), c.want) << c.name;
    EXPECT_EQ(worker->RequestsTo("GET", "/catalog").size(), c.v1Route ? 1u : 0u) << c.name;
  }
}

TEST_F(WorkerClient, NothingIsSentWithoutCredentialsOrWithABadWorkerURL) {
  Result<VerifiedDocument> r = Client{}.Fetch(Background(), worker->URL(), "   ", kBootstrap, kGrant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote catalog credentials are incomplete");
  r = Client{}.Fetch(Background(), worker->URL(), kToken, kBootstrap, "");
  EXPECT_EQ(r.error().message(), "remote catalog credentials are incomplete");

  // The bad addresses reuse the live worker's port, so a request sent in spite of them would reach
  // the server and be logged.
  const std::string port = worker->URL().substr(worker->URL().rfind(':') + 1);
  EXPECT_EQ(fetchError(worker->URL() + "?x=1"), "Tavrel Worker URL must not include credentials, query, or fragment");
  EXPECT_EQ(fetchError("http://user:pw@127.0.0.1:" + port),
            "Tavrel Worker URL must not include credentials, query, or fragment");
  EXPECT_EQ(fetchError("127.0.0.1:" + port + "/x"), "Tavrel Worker URL is invalid");
  // Covers all the calls above, both those with blank credentials and those with a refused
  // address.
  EXPECT_TRUE(worker->Requests().empty());
}

TEST_F(WorkerClient, TransportFailuresNameThePath) {
  // The reply is held back for 5 seconds while the context ends after 200 milliseconds, so the
  // deadline passes before any head arrives. That is why the error starts with "fetch" and not
  // "read".
  worker->ServeCatalogV2(FakeWorker::CatalogReply(DumpJson(docs::v2Doc())).After(std::chrono::seconds(5)));
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  Result<VerifiedDocument> r = Client{}.Fetch(ctx, worker->URL(), kToken, kBootstrap, kGrant);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().message(), "fetch /catalog/v2: ")) << r.error().message();
  // The added path must not hide the cause: callers can still recognise the deadline through the
  // wrapped error.
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

// A catalog route written by hand: the head and the first bytes of a body
// that promises far more, then nothing until the test ends (or, with
// `hangUp`, the connection closes).
class RawRoute {
 public:
  // Takes over the connection and writes the bytes itself, since it has to promise 8388608 bytes
  // and send 4096. The promised length is exactly the catalog limit, so the length alone is no
  // reason to refuse the answer. The head passed in must end with a line break, as the
  // Content-Length line is appended to it.
  RawRoute(std::string head, bool hangUp) {
    server_ = HttpServer::Start([this, head, hangUp](HttpServerRequest&, HttpResponseWriter& w) {
                auto conn = w.Hijack();
                if (!conn.ok()) return;
                (void)(*conn)->Write(head + "Content-Length: 8388608\r\n\r\n" + std::string(4096, 'x'));
                if (hangUp) return;
                std::unique_lock<std::mutex> lock(mu_);
                // Keeps the connection open without sending more. The predicate also covers a
                // destructor that sets done_ before the wait begins, when the notification would
                // otherwise be missed.
                cv_.wait(lock, [this] { return done_; });
              }).value();
  }
  // The waiting handler is released first and the server stopped after that; in the other order
  // the handler would still be blocked on cv_ while its server goes down.
  ~RawRoute() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    server_.reset();
  }
  std::string URL() const { return server_->URL(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so that it is destroyed before the mutex and condition variable its handler
  // uses.
  std::unique_ptr<HttpServer> server_;
};

// An error answer is closed at its head, whatever its body would be; a
// success whose body breaks off is a read failure naming the path.
TEST(WorkerClientAnswers, ErrorBodiesAreNotReadAndBrokenBodiesAreReadFailures) {
  // Were the error page read, the call would wait for the rest of it.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
  // The connection stays open with most of the body outstanding, so a prompt HTTP 500 error shows
  // that the client stopped at the head. Reading on would end in the deadline's error instead.
  RawRoute notFound("HTTP/1.1 500 Internal Server Error\r\n", false);
  Result<VerifiedDocument> r = Client{}.Fetch(ctx, notFound.URL(), kToken, kBootstrap, kGrant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote release catalog /catalog/v2 returned HTTP 500");

  // Here the 200 head arrives and the connection then closes early. The client has already
  // recorded a success status, so the failure is reported as "read" rather than "fetch".
  RawRoute broken("HTTP/1.1 200 OK\r\n", true);
  r = Client{}.Fetch(ctx, broken.URL(), kToken, kBootstrap, kGrant);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(HasPrefix(r.error().message(), "read /catalog/v2: ")) << r.error().message();
}

TEST(WorkerClientHTTP, AGivenHTTPClientCarriesTheRequests) {
  const std::string body = DumpJson(docs::v2Doc());
  std::vector<HttpRequest> seen;
  Client client;
  // Returns a complete response without calling on_head, so the client has to take status, headers
  // and body from the response itself. The captured requests are copies, but their callbacks refer
  // to locals of a finished call and must not be run.
  client.HTTP = [&](const Context&, const HttpRequest& req) -> Result<HttpResponse> {
    seen.push_back(req);
    HttpResponse res;
    res.status = 200;
    res.body = body;
    res.headers.Set("X-Tavrel-Catalog-Digest", sha(body));
    res.headers.Set("X-Tavrel-Catalog-Key-Id", "worker-key-7");
    res.headers.Set("X-Tavrel-Catalog-Id", "cat-2026-04-02");
    return res;
  };
  Result<VerifiedDocument> doc =
      client.Fetch(Background(), "https://worker.example.test/api/", kToken, kBootstrap, kGrant);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_EQ(seen.size(), 1u);
  // The slash at the end of the base address does not produce a double slash in front of the
  // route.
  EXPECT_EQ(seen[0].url, "https://worker.example.test/api/catalog/v2");
  EXPECT_FALSE(seen[0].follow_redirects);
}

// Goes through the accepted list first, then a wrong hash, a redirect and an overlong body, each
// with its own error text.
TEST_F(WorkerClient, RuntimeInstalledFilesListIsCheckedAgainstItsPin) {
  const std::string list = DumpJson(Json{{"kind", std::string(kRuntimeInstalledFilesKind)},
                                         {"schemaVersion", 1},
                                         {"apps", {{"gimp", {{"projectFiles", {".gimp-session"}}}}}}});
  // Hash and size are computed from the very bytes served below, so any change to the list's text
  // stays in step with its pin.
  const RuntimeInstalledFilesPin pin{"runtime-installed-files.json", std::string(kRuntimeInstalledFilesKind),
                                     Sha256Hex(list), static_cast<int64_t>(list.size())};
  auto fetchList = [&](const RuntimeInstalledFilesPin& p) {
    return Client{}.FetchRuntimeInstalledFiles(Background(), worker->URL(), kToken, kBootstrap, kGrant, p);
  };

  // A plain reply without the catalog headers is enough, because the pin alone vouches for this
  // list.
  worker->ServeRuntimeInstalledFiles(Reply::Text(200, list));
  Result<RuntimeInstalledFiles> got = fetchList(pin);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Raw, list);
  EXPECT_EQ(got->Apps.at("gimp").ProjectFiles, std::vector<std::string>{".gimp-session"});
  auto log = worker->RequestsTo("GET", "/catalog/runtime-installed-files");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.Get("X-Tavrel-Bootstrap"), kBootstrap);

  RuntimeInstalledFilesPin other = pin;
  // Name, kind and size still fit, so the refusal has to come from the hash comparison.
  other.Sha256 = std::string(64, '0');
  EXPECT_EQ(fetchList(other).error().message(), "runtime-installed files list does not match the catalog's pin");

  worker->ServeRuntimeInstalledFiles(Reply::Empty(307).Header("Location", "/elsewhere"));
  EXPECT_EQ(fetchList(pin).error().message(), "remote runtime-installed files list returned HTTP 307");
  // One byte over this route's own limit of 65536. The error is about size and not about the pin,
  // because the length is checked before the body reaches the pin check.
  worker->ServeRuntimeInstalledFiles(Reply::Text(200, std::string(65537, ' ')));
  EXPECT_EQ(fetchList(pin).error().message(), "/catalog/runtime-installed-files exceeds 65536 bytes");
}

}  // namespace
}  // namespace tavrel::releasecatalog
