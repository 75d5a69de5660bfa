/*
 * Pins down the addresses built from a Worker URL and the exact error texts for refused ones. Each
 * table row is passed straight to the function under test, with no server involved. Together the
 * tests show the split between routes that keep the configured path and routes that start from the
 * bare origin.
 */
#include "releasecatalog/worker_endpoints.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::releasecatalog {
namespace {

TEST(WorkerEndpoints, CatalogAddressesKeepTheWorkerPath) {
  struct Case {
    std::string worker;
    std::string want;
  };
  // The rows run from no path and a bare "/" to repeated slashes inside blanks and an escaped
  // path, where "%20" must come out neither decoded nor escaped twice.
  const Case cases[] = {
      {"https://worker.example.test", "https://worker.example.test/catalog/v2"},
      {"https://worker.example.test/", "https://worker.example.test/catalog/v2"},
      {"  https://worker.example.test:8443/base///  ", "https://worker.example.test:8443/base/catalog/v2"},
      {"http://127.0.0.1:9000/a/b", "http://127.0.0.1:9000/a/b/catalog/v2"},
      {"http://127.0.0.1:9000/a%20b/", "http://127.0.0.1:9000/a%20b/catalog/v2"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = WorkerEndpoint(c.worker, kCatalogV2Route);
    ASSERT_TRUE(got.ok()) << c.worker << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.worker;
  }
}

TEST(WorkerEndpoints, RefusedWorkerURLs) {
  const std::string invalid = "Tavrel Worker URL is invalid";
  const std::string extras = "Tavrel Worker URL must not include credentials, query, or fragment";
  const std::pair<std::string, std::string> cases[] = {
      {"", invalid},
      {"worker.example.test/catalog", invalid},
      {"https:///path", invalid},
      {"https://user:pw@worker.example.test", extras},
      {"https://user@worker.example.test", extras},
      {"https://@worker.example.test", extras},
      {"https://worker.example.test/?x=1", extras},
      {"https://worker.example.test/?", extras},
      {"https://worker.example.test/#top", extras},
  };
  for (const auto& [worker, want] : cases) {
    Result<std::string> got = WorkerEndpoint(worker, kCatalogRoute);
    // gtest evaluates the streamed text only when the check fails, so *got is read only when there
    // is a value.
    ASSERT_FALSE(got.ok()) << worker << " gave " << *got;
    EXPECT_EQ(got.error().message(), want) << worker;
  }
}

TEST(WorkerEndpoints, OriginRoutesUseSchemeAndHostOnly) {
  // The user and query that WorkerEndpoint refuses are accepted and dropped here, while port 8443
  // stays.
  Result<url::Url> origin = WorkerOrigin(" https://user@worker.example.test:8443/base/?q=1 ");
  ASSERT_TRUE(origin.ok()) << origin.error().message();
  EXPECT_EQ(OriginEndpoint(*origin, kLatestReleaseRoute), "https://worker.example.test:8443/downloads/latest.json");
  EXPECT_EQ(OriginEndpoint(*origin, kNoticesRoute), "https://worker.example.test:8443/notices");

  for (const std::string bad : {"ftp://worker.example.test", "worker.example.test", "https://", ""}) {
    Result<url::Url> r = WorkerOrigin(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "the Tavrel Worker URL \"" + bad + "\" is not an HTTP(S) origin");
  }
}

TEST(WorkerEndpoints, EventsAddressKeepsThePath) {
  EXPECT_EQ(EventsEndpoint(" https://worker.example.test/base/// "), "https://worker.example.test/base/events");
  EXPECT_EQ(EventsEndpoint("https://worker.example.test"), "https://worker.example.test/events");
  EXPECT_EQ(EventsEndpoint("  "), "");
}

}  // namespace
}  // namespace tavrel::releasecatalog
