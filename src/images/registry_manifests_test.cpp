/*
 * Tests the registry reading at three levels: the text rules alone, the request exchange against a
 * scripted HTTP server on loopback, and the same calls against a docker-registry child process
 * holding images pushed to it. FakeRegistry records the requests it gets, so a test can check what
 * was sent besides what came back. TestRegistry writes a configuration, starts the program and
 * waits until it answers. Where the result depends on the TLS setting, the test fixes that
 * variable with ScopedEnv, because a value from the surrounding environment would change the
 * scheme used.
 */
#include "images/registry_manifests.h"

#include <crypt.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/net_conn.h"
#include "base/path.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/url.h"
#include "images/image_status_test_support.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"

namespace tavrel::images {
namespace testing {
using namespace tavrel::runtime::testing;
}  // namespace testing
namespace {

using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;

// Read anew on every call of shouldDisableTLSVerifyForPull, so a test can change it between two
// readings.
constexpr const char* kTLSVar = "TAVREL_CAPSULE_PULL_TLS_VERIFY";
constexpr const char* kRegistryProgram = "/usr/bin/docker-registry";

// With a digest the image is read by that digest, even when the tag in the image names nothing.
catalog::Capsule capsuleWith(std::string image, std::string digest = "") {
  catalog::Capsule c;
  c.ID = "gimp";
  c.Image = std::move(image);
  c.Digest = std::move(digest);
  return c;
}

// Layers are a list of pairs and not a map, so that a test can repeat a digest. The default config
// digest is well formed but belongs to no blob, which is enough for a scripted registry; pushImage
// passes a real one.
std::string manifestOf(const std::vector<std::pair<std::string, int64_t>>& layers,
                       const std::string& configDigest = "sha256:" + std::string(64, 'c'), int64_t configSize = 2) {
  Json j = Json::object();
  j["schemaVersion"] = 2;
  j["mediaType"] = "application/vnd.oci.image.manifest.v1+json";
  j["config"] = {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                 {"digest", configDigest},
                 {"size", configSize}};
  // Made an array up front, so that an empty list is still written as an array.
  j["layers"] = Json::array();
  for (const auto& [digest, size] : layers) {
    j["layers"].push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
                           {"digest", digest},
                           {"size", size}});
  }
  return DumpJson(j);
}

RegistryAccess accessOf(std::string source, std::string gateway) {
  RegistryAccess a;
  a.SourcePrefix = std::move(source);
  a.GatewayPrefix = std::move(gateway);
  return a;
}

// ---- The registry rules ----

TEST(RegistryRules, ImageRegistryHost) {
  // Besides ports, letter case and IPv6 brackets, the rows cover first parts that are no host:
  // none at all, an empty one, and "brannoc", which has neither dot nor colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ghcr.io/brannoc/tv-gimp:v1", "ghcr.io"},
      {"  Registry.Example.COM:5000/a/b@sha256:x ", "registry.example.com"},
      {"localhost:5000/tv-gimp:v1", "localhost"},
      {"localhost/tv-gimp:v1", "localhost"},
      {"[::1]:5000/tv-gimp:v1", "::1"},
      {"[fe80::1]/x:v1", "fe80::1"},
      {"127.0.0.1:5000/tv-gimp:v1", "127.0.0.1"},
      {"tv-gimp:v1", ""},
      {"brannoc/tv-gimp:v1", ""},
      {"/tv-gimp:v1", ""},
      {"", ""},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(imageRegistryHost(image), want) << image;
}

TEST(RegistryRules, TLSVerificationForPulls) {
  struct Case {
    // nullopt leaves the variable unset; that and an unrecognised value both end at the host rule.
    std::optional<std::string> setting;
    std::string image;
    bool off;
  };
  // The unset rows test the host rule alone. Each row with a recognised setting pairs it with a
  // host for which that rule would say the opposite, so it passes only if the setting wins.
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:5000/tavrel/tv-gimp:v1", true},
      {std::nullopt, "localhost:5000/tv-gimp:v1", true},
      {std::nullopt, "[::1]:5000/tv-gimp:v1", true},
      {std::nullopt, "host.containers.internal:5000/tv-gimp:v1", true},
      {std::nullopt, "ghcr.io/brannoc/tv-gimp:v1", false},
      {std::nullopt, "tv-gimp:v1", false},
      // Names that only look like loopback addresses keep TLS.
      {std::nullopt, "127.attacker.example:5000/tavrel/tv-gimp:v1", false},
      {std::nullopt, "127.0.0.1.attacker.example/tv-gimp:v1", false},
      {std::nullopt, "localhost.attacker.example/tv-gimp:v1", false},
      {std::nullopt, "127.255.0.9:5000/tv-gimp:v1", true},
      {" YES ", "127.0.0.1:5000/tavrel/tv-gimp:v1", false},
      {"true", "localhost/tv-gimp:v1", false},
      {"1", "127.0.0.1:5000/x:v1", false},
      {"0", "ghcr.io/brannoc/tv-gimp:v1", true},
      {" No", "ghcr.io/brannoc/tv-gimp:v1", true},
      {"FALSE", "ghcr.io/brannoc/tv-gimp:v1", true},
      // Not a recognised value: the host rule decides.
      {"off", "127.0.0.1:5000/tavrel/tv-gimp:v1", true},
      {"off", "ghcr.io/brannoc/tv-gimp:v1", false},
  };
  for (const Case& c : cases) {
    // Lives for one turn of the loop, so each case sees its own setting.
    ScopedEnv env(kTLSVar, c.setting);
    EXPECT_EQ(shouldDisableTLSVerifyForPull(c.image), c.off) << c.setting.value_or("<unset>") << " " << c.image;
  }
}

TEST(RegistryRules, RewriteToGateway) {
  const RegistryAccess access = accessOf("registry.brannoc.test/apps", "gateway.brannoc.test/mirror/apps");
  // The first three rows take each separator allowed after the prefix. "appsuite" begins with the
  // prefix's text but goes on with a letter, and the bare prefix has nothing after it, so both
  // come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"registry.brannoc.test/apps/tv-gimp:v1", "gateway.brannoc.test/mirror/apps/tv-gimp:v1"},
      {"registry.brannoc.test/apps:v1", "gateway.brannoc.test/mirror/apps:v1"},
      {"registry.brannoc.test/apps@sha256:ab", "gateway.brannoc.test/mirror/apps@sha256:ab"},
      {"registry.brannoc.test/appsuite/tv-gimp:v1", "registry.brannoc.test/appsuite/tv-gimp:v1"},
      {"registry.brannoc.test/apps", "registry.brannoc.test/apps"},
      {"other.test/apps/tv-gimp:v1", "other.test/apps/tv-gimp:v1"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(rewriteToGateway(ref, access), want) << ref;
  EXPECT_EQ(rewriteToGateway("registry.brannoc.test/apps/x:v1", std::nullopt), "registry.brannoc.test/apps/x:v1");
}

TEST(RegistryRules, ParseRegistryImage) {
  // The port's colon lies before the first slash, and the tag's is looked for only after it, so
  // the two are not confused.
  Result<registryImage> tagged = parseRegistryImage("127.0.0.1:5000/tavrel/tv-gimp:v1", true);
  ASSERT_TRUE(tagged.ok()) << tagged.error().message();
  EXPECT_EQ(tagged->registry, "127.0.0.1:5000");
  EXPECT_EQ(tagged->repository, "tavrel/tv-gimp");
  EXPECT_EQ(tagged->reference, "v1");
  EXPECT_TRUE(tagged->plainHTTP);
  // A digest wins over a tag.
  Result<registryImage> pinned = parseRegistryImage("ghcr.io/a/b:v2@sha256:abc", false);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->repository, "a/b");
  EXPECT_EQ(pinned->reference, "sha256:abc");
  EXPECT_FALSE(pinned->plainHTTP);

  // "ghcr.io/:v1" has a tag but an empty repository, and gets the same message as an image without
  // any version.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"tv-gimp:v1", R"(the image "tv-gimp:v1" names no registry)"},
      {"brannoc/tv-gimp:v1", R"(the image "brannoc/tv-gimp:v1" names no registry)"},
      {"ghcr.io/brannoc/tv-gimp", R"(the image "ghcr.io/brannoc/tv-gimp" names no version)"},
      {"ghcr.io/:v1", R"(the image "ghcr.io/:v1" names no version)"},
  };
  for (const auto& [ref, want] : failures) {
    Result<registryImage> got = parseRegistryImage(ref, false);
    ASSERT_FALSE(got.ok()) << ref;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(RegistryRules, ImageWithoutRegistryHasNoManifest) {
  ScopedEnv env(kTLSVar, std::nullopt);
  EXPECT_FALSE(shouldDisableTLSVerifyForPull("tv-gimp:v1"));
  Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {}, capsuleWith("tv-gimp:v1"));
  ASSERT_FALSE(got.ok());
  // The reference fails to parse before a request is made, so the message lacks the "read the
  // image's manifest" beginning that later failures get.
  EXPECT_EQ(got.error().message(), R"(the image "tv-gimp:v1" names no registry)");
}

// ---- A scripted registry and token service on loopback ----

struct SeenRequest {
  // authorization is empty for a request that carried none, which is how the tests recognise an
  // anonymous one.
  std::string path;
  std::string query;
  std::string authorization;
  std::string accept;
};

// A loopback server that answers as the test's script says. The script runs while the test waits
// for its reading, so it may use the test's locals by reference, as long as the test changes them
// only between readings.
class FakeRegistry {
 public:
  using Script = std::function<void(const SeenRequest&, HttpResponseWriter&)>;

  explicit FakeRegistry(Script script) : script_(std::move(script)) {
    auto started = HttpServer::Start([this](HttpServerRequest& req, HttpResponseWriter& w) {
      SeenRequest seen{req.path, req.query, req.headers.Get("Authorization"), req.headers.Get("Accept")};
      {
        // Recorded before the script runs, so refused requests are listed too, and the lock is let
        // go first, so a script never runs with it held.
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      script_(seen, w);
    });
    EXPECT_TRUE(started.ok());
    server_ = std::move(*started);
  }

  // Includes the port: the form in which an image names this registry and under which its
  // credentials must be filed.
  std::string host() const { return server_->Address(); }
  std::string url() const { return server_->URL(); }
  // Hands out a copy, as the handler may add to the list while the caller goes through it.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  // Declared last and so destroyed first, ahead of the script, the mutex and the list that its
  // handler uses.
  std::unique_ptr<HttpServer> server_;
};

void challenge(HttpResponseWriter& w, const std::string& value) {
  // Set before HttpReply, which sends the head along with the body.
  w.Header().Set("WWW-Authenticate", value);
  HttpReply(w, 401, "{\"errors\":[{\"code\":\"UNAUTHORIZED\"}]}\n", "application/json");
}

// Well-formed digests of no real content; the scripted registry does not compare them with
// anything.
const std::string kLayerA = "sha256:" + std::string(64, 'a');
const std::string kLayerB = "sha256:" + std::string(64, 'b');

TEST(RegistryManifests, BearerChallengeSignsInWithOneTokenRequest) {
  const std::string basic = "Basic " + Base64Encode("robot:s3cret");
  // Filled in after the server has started, since its address is known only then; the script reads
  // it by reference when a request arrives.
  std::string realm;
  FakeRegistry fake([&](const SeenRequest& r, HttpResponseWriter& w) {
    if (r.path == "/token") {
      // Lets the exchange succeed only if the user's name and password reach the token service.
      if (r.authorization != basic) return HttpReply(w, 401, "no");
      // Uses the second of the two accepted names, so the fallback from an empty token is covered.
      return HttpReply(w, 200, R"({"access_token":"tok-1","expires_in":300})", "application/json");
    }
    if (r.authorization != "Bearer tok-1") {
      return challenge(w, fmt::format(R"(Bearer realm="{}",service="fake registry",scope="repository:tavrel/app:pull")",
                                      realm));
    }
    HttpReply(w, 200, manifestOf({{kLayerA, 1000}, {kLayerB, 20}, {kLayerA, 1200}}), "application/json");
  });
  // The realm brings its own query: account has to survive, while the old scope must give way to
  // the challenge's.
  realm = fake.url() + "/token?account=robot&scope=old";

  ScopedEnv env(kTLSVar, std::nullopt);
  // The second entry must not be used; only the one filed under this registry's host and port
  // applies.
  const registryCredentialMap creds = {{fake.host(), {"robot", "s3cret"}}, {"other.test", {"x", "y"}}};
  Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, creds,
                                               capsuleWith(fake.host() + "/tavrel/app:v1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // A later layer with the same digest replaces the earlier.
  EXPECT_EQ(*got, (layerSizeMap{{kLayerA, 1200}, {kLayerB, 20}}));

  std::vector<SeenRequest> seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v2/tavrel/app/manifests/v1");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[0].accept,
            "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json, "
            "application/json");
  EXPECT_EQ(seen[1].path, "/token");
  // Keys come out sorted. ":" and "/" in the scope are escaped as %3A and %2F, and the space in
  // the service becomes "+".
  EXPECT_EQ(seen[1].query, "account=robot&scope=repository%3Atavrel%2Fapp%3Apull&service=fake+registry");
  EXPECT_EQ(seen[1].authorization, basic);
  EXPECT_EQ(seen[2].authorization, "Bearer tok-1");
}

TEST(RegistryManifests, RegistryAnswerFailures) {
  ScopedEnv env(kTLSVar, std::nullopt);
  std::string realm;
  // Read by the script at each token request, so the cases below change the token service's
  // behaviour without starting a new server.
  std::string tokenBody = "{}";
  int tokenStatus = 200;
  FakeRegistry fake([&](const SeenRequest& r, HttpResponseWriter& w) {
    if (r.path == "/token") {
      // The 401 needs a challenge header: without one, readRegistryAnswer would fail on the
      // missing header before the refusal is noticed.
      if (tokenStatus == 401) return challenge(w, R"(Basic realm="tokens")");
      return HttpReply(w, tokenStatus, tokenBody);
    }
    // The first part of the repository picks the failure. This one challenges every request, with
    // a token or without, and spells the scheme in lower case to cover the comparison that ignores
    // case.
    if (r.path.starts_with("/v2/bearer/")) return challenge(w, fmt::format(R"(bearer realm="{}")", realm));
    if (r.path.starts_with("/v2/basic/")) return challenge(w, R"(Basic realm="fake")");
    // A 401 without a WWW-Authenticate header.
    if (r.path.starts_with("/v2/silent/")) return HttpReply(w, 401, "");
    if (r.path.starts_with("/v2/broken/")) return HttpReply(w, 500, "boom");
    // An image index: valid JSON with status 200, but no layers.
    if (r.path.starts_with("/v2/index/")) {
      return HttpReply(w, 200, R"({"schemaVersion":2,"manifests":[{"digest":"sha256:1","size":3}]})");
    }
    if (r.path.starts_with("/v2/garbled/")) return HttpReply(w, 200, R"({"layers":[{"size":"big"}]})");
    HttpReply(w, 404, "");
  });
  realm = fake.url() + "/token";
  const std::string host = fake.host();
  // Gives "ok" or the error's text, so each case is one comparison; "bearer" is read as the
  // repository "bearer/app".
  auto read = [&](const std::string& repo) {
    Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {{host, {"robot", "pw"}}},
                                                 capsuleWith(host + "/" + repo + "/app:v1"));
    return got.ok() ? std::string("ok") : got.error().message();
  };
  // Plain HTTP, because the setting is unset and the host is loopback.
  const std::string manifest = "http://" + host + "/v2/";

  // The token body is still "{}" here, which decodes without error and leaves both token names
  // empty.
  EXPECT_EQ(read("bearer"), "read the image's manifest: sign in to " + host + ": its token service sent no token");
  tokenStatus = 401;
  EXPECT_EQ(read("bearer"),
            "read the image's manifest: sign in to " + host + ": its token service refused the credentials");
  tokenStatus = 200;
  tokenBody = "not json";
  // Only the beginning is compared, as the rest is the JSON decoder's own wording.
  EXPECT_TRUE(read("bearer").starts_with("read the image's manifest: sign in to " + host + ": read its token: "));
  tokenBody = R"({"token":"tok-2"})";
  // The registry asks again even with the token.
  EXPECT_EQ(read("bearer"), "read the image's manifest: " + host + " refused the pull's credentials");
  EXPECT_EQ(read("basic"), "read the image's manifest: " + host + " refused the pull's credentials");
  EXPECT_EQ(read("silent"),
            "read the image's manifest: " + manifest + "silent/app/manifests/v1 asks for credentials without saying how");
  EXPECT_EQ(read("broken"), "read the image's manifest: " + manifest + "broken/app/manifests/v1 answered with status 500");
  // Without the usual beginning, since reading and decoding both worked and only the list is
  // empty.
  EXPECT_EQ(read("index"), "the image's manifest lists no layers");
  EXPECT_TRUE(read("garbled").starts_with("read the image's manifest: ")) << read("garbled");

  std::vector<SeenRequest> seen = fake.seen();
  ASSERT_FALSE(seen.empty());
  // The second try of the basic challenge carried the registry's credentials.
  bool sawBasic = false;
  // The message alone does not prove it: a second request without credentials would end with the
  // same words.
  for (const SeenRequest& r : seen) {
    if (r.path.starts_with("/v2/basic/") && r.authorization == "Basic " + Base64Encode("robot:pw")) sawBasic = true;
  }
  EXPECT_TRUE(sawBasic);
}

TEST(RegistryManifests, RedirectsAreFollowedWithoutTheCredentials) {
  // Answers anyone and only records what it was sent. Declared before front, whose script uses its
  // address, so it also outlives front.
  FakeRegistry storage([](const SeenRequest&, HttpResponseWriter& w) {
    HttpReply(w, 200, manifestOf({{kLayerA, 7}}), "application/json");
  });
  FakeRegistry front([&](const SeenRequest& r, HttpResponseWriter& w) {
    // Redirects only a request that carries credentials, so reaching storage shows that they were
    // sent to front.
    if (r.authorization.empty()) return challenge(w, R"(Basic realm="front")");
    w.Header().Set("Location", storage.url() + "/blobs/manifest");
    HttpReply(w, 307, "");
  });
  ScopedEnv env(kTLSVar, std::nullopt);
  Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {{front.host(), {"robot", "pw"}}},
                                               capsuleWith(front.host() + "/tavrel/app:v1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (layerSizeMap{{kLayerA, 7}}));
  std::vector<SeenRequest> seen = storage.seen();
  ASSERT_EQ(seen.size(), 1u);
  // The header that front received did not follow the redirect.
  EXPECT_EQ(seen[0].authorization, "");
}

TEST(RegistryManifests, TokenServiceAddressRules) {
  struct Case {
    std::string challenge;
    bool plainHTTP;
    std::string want;  // the error's beginning; empty: a token
  };
  FakeRegistry fake([](const SeenRequest&, HttpResponseWriter& w) { HttpReply(w, 200, R"({"token":"t"})"); });
  // Used with both values of plainHTTP, so in the first two cases only that flag decides.
  const std::string httpRealm = fake.url() + "/token";
  // The third realm has the right scheme but no host. The last challenge has no realm at all, so
  // it fails earlier, when the address is parsed, and with another message.
  const std::vector<Case> cases = {
      {"Bearer realm=\"" + httpRealm + "\"", true, ""},
      {"Bearer realm=\"" + httpRealm + "\"", false,
       "its token service's address is not usable: \"" + httpRealm + "\""},
      {R"(Bearer realm="https:///token")", false, R"(its token service's address is not usable: "https:///token")"},
      {R"(Bearer service="x")", true, "read its token service's address: "},
  };
  for (const Case& c : cases) {
    // The empty editor means that the token request carries no credentials.
    Result<std::string> got = readRegistryToken(Background(), c.challenge, c.plainHTTP, {});
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.challenge << ": " << got.error().message();
      EXPECT_EQ(*got, "t");
    } else {
      ASSERT_FALSE(got.ok()) << c.challenge;
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
  // A refused address is never asked.
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST(RegistryManifests, AnswerThatBreaksOff) {
  FakeRegistry fake([](const SeenRequest&, HttpResponseWriter& w) {
    // The connection is taken over to send what a regular reply would not: a head that promises
    // 100 bytes, 10 bytes of body, then the close. As the head has arrived, the error must name
    // the answer and not the request.
    Result<std::shared_ptr<NetConn>> conn = w.Hijack();
    ASSERT_TRUE(conn.ok());
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"layers\":");
    (*conn)->Close();
  });
  const std::string address = fake.url() + "/v2/a/manifests/v1";
  Result<registryAnswer> got = readRegistryAnswer(Background(), {}, address);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().message().starts_with("read the answer of " + address + ": ")) << got.error().message();
}

TEST(RegistryManifests, LongAnswerIsCutAtTheLimit) {
  // 5 << 20 = 5242880 bytes against a limit of 4194304. The body need not be JSON, since
  // readRegistryAnswer does not decode it.
  FakeRegistry fake([](const SeenRequest&, HttpResponseWriter& w) { HttpReply(w, 200, std::string(5 << 20, 'x')); });
  Result<registryAnswer> got = readRegistryAnswer(Background(), {}, fake.url() + "/v2/a/manifests/v1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body.size(), 4u << 20);
  EXPECT_EQ(got->challenge, "");
}

// ---- Debian's docker-registry on loopback ----

std::string bcryptHash(const std::string& password) {
  // Filled with zero bytes, so the salt written into it ends properly when read through c_str().
  std::string salt(CRYPT_GENSALT_OUTPUT_SIZE, '\0');
  // The cost 5 means 2^5 = 32 rounds, which keeps the hashing short. Given no random bytes, the
  // library fetches its own.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt.data(), static_cast<int>(salt.size())), nullptr);
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt.c_str(), &data);
  EXPECT_NE(hash, nullptr);
  // The hash lies inside data, so it has to be copied into a string before data goes away.
  return hash != nullptr ? hash : "";
}

// A registry run by the test as a child, with its storage and configuration
// in a temporary folder; with a user, it asks for basic authentication.
class TestRegistry {
 public:
  // Returns once the registry answers, or after a recorded failure. A user both turns on the
  // registry's authentication and signs the pushes made through this class.
  explicit TestRegistry(std::optional<registryCredentials> user = std::nullopt) : user_(std::move(user)) {
    // Port 0 lets the system choose a free one. The number is needed for the configuration, and
    // the listener is closed so that the child can bind the port itself.
    Result<std::unique_ptr<TcpListener>> l = TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    host_ = "127.0.0.1:" + std::to_string((*l)->Port());
    (*l)->Close();
    std::string config = fmt::format(
        "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {}\n"
        "http:\n  addr: {}\n",
        dir_ / "data", host_);
    if (user_) {
      // One "name:hash" line, the form of an htpasswd file; the registry accepts bcrypt hashes
      // there.
      EXPECT_TRUE(WriteFileAtomic(dir_ / "htpasswd", user_->username + ":" + bcryptHash(user_->password) + "\n", 0600)
                      .ok());
      config += fmt::format("auth:\n  htpasswd:\n    realm: tavrel-test\n    path: {}\n", dir_ / "htpasswd");
    }
    EXPECT_TRUE(WriteFileAtomic(dir_ / "config.yml", config, 0600).ok());
    Command cmd;
    cmd.program = kRegistryProgram;
    cmd.args = {"serve", dir_ / "config.yml"};
    // The child's output goes to a file that log() reads back for failure messages.
    Result<tavrel::Process> started = StartProcess(Background(), cmd, dir_ / "registry.log");
    EXPECT_TRUE(started.ok()) << started.error().message();
    // running_ stays false, so the destructor does not try to stop a process that never started.
    if (!started.ok()) return;
    process_ = *started;
    // Set before the wait, so a registry that starts but does not answer is still stopped.
    running_ = true;
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(15));
    ScopedCancel guard(cancel);
    for (;;) {
      Result<HttpResponse> got = HttpGet(ctx, url() + "/v2/", std::chrono::seconds(1));
      // 401 also means ready: with a user configured, the registry refuses this unsigned request.
      if (got.ok() && (got->status == 200 || got->status == 401)) return;
      EXPECT_FALSE(process_.Ended()) << "docker-registry ended: " << log();
      // Serves as the pause between two tries and turns the end of the 15 seconds into a failure
      // that shows the log.
      EXPECT_FALSE(ctx.Wait(std::chrono::milliseconds(50))) << "docker-registry does not answer: " << log();
      if (process_.Ended() || ctx.Done()) return;
    }
  }
  ~TestRegistry() {
    if (running_) {
      EXPECT_TRUE(process_.Stop(Background()).ok());
    }
  }
  // A copy would stop the same process a second time.
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  const std::string& host() const { return host_; }
  std::string url() const { return "http://" + host_; }
  std::string log() const {
    Result<std::string> l = ReadFile(dir_ / "registry.log");
    // An unreadable log gives no text instead of an error, since it is used only in messages.
    return l.ok() ? *l : "";
  }

  // Uploads a blob to the repository through the distribution API; its digest.
  std::string pushBlob(const std::string& repo, const std::string& bytes) {
    // Computed here from the bytes; the registry checks the upload against it.
    const std::string digest = "sha256:" + Sha256Hex(bytes);
    // An upload takes two requests: this POST opens it and is answered with 202 and a Location, to
    // which the PUT then sends the bytes.
    HttpRequest start = request("POST", url() + "/v2/" + repo + "/blobs/uploads/");
    Result<HttpResponse> started = HttpDo(Background(), start);
    EXPECT_TRUE(started.ok() && started->status == 202) << (started.ok() ? started->body : started.error().message());
    // There is no answer to take a Location from. The failure is already recorded, and the digest
    // does not depend on the upload.
    if (!started.ok()) return digest;
    // The registry may send a relative Location, so it is resolved against the server's root.
    Result<std::string> location = url::Resolve(url() + "/", started->headers.Get("Location"));
    EXPECT_TRUE(location.ok());
    // The Location may already carry a query of its own, which has to be kept, so the digest is
    // then joined on with "&".
    const std::string sep = location->find('?') == std::string::npos ? "?" : "&";
    HttpRequest put = request("PUT", *location + sep + "digest=" + url::QueryEscape(digest));
    put.headers.Set("Content-Type", "application/octet-stream");
    put.body = bytes;
    Result<HttpResponse> done = HttpDo(Background(), put);
    EXPECT_TRUE(done.ok() && done->status == 201) << (done.ok() ? done->body : done.error().message());
    return digest;
  }

  // Pushes an image of the layers under `repo:tag`; the manifest's digest.
  std::string pushImage(const std::string& repo, const std::string& tag, const std::vector<std::string>& layers) {
    const std::string configBytes = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}})";
    const std::string config = pushBlob(repo, configBytes);
    std::vector<std::pair<std::string, int64_t>> listed;
    // Blobs go up before the manifest, because the registry refuses a manifest that names blobs it
    // does not hold.
    for (const std::string& layer : layers) listed.emplace_back(pushBlob(repo, layer), layer.size());
    const std::string manifest = manifestOf(listed, config, static_cast<int64_t>(configBytes.size()));
    HttpRequest put = request("PUT", url() + "/v2/" + repo + "/manifests/" + tag);
    put.headers.Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    put.body = manifest;
    Result<HttpResponse> done = HttpDo(Background(), put);
    EXPECT_TRUE(done.ok() && done->status == 201) << (done.ok() ? done->body : done.error().message());
    // A manifest's digest is that of its exact bytes, so it is taken from the text that was sent
    // and not from a new dump.
    return "sha256:" + Sha256Hex(manifest);
  }

 private:
  HttpRequest request(std::string method, std::string address) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(address);
    // The pushes run on a context without a limit, so this one keeps a stuck registry from holding
    // up the test.
    req.timeout = std::chrono::seconds(10);
    if (user_) req.headers.Set("Authorization", "Basic " + Base64Encode(user_->username + ":" + user_->password));
    return req;
  }

  // The first member, so it is there before the configuration is written and is removed last,
  // after the destructor's body has stopped the process.
  TempDir dir_;
  std::optional<registryCredentials> user_;
  std::string host_;
  tavrel::Process process_;
  bool running_ = false;
};

// GTEST_SKIP returns from the function it stands in, so use this in the test's own body and ahead
// of any TestRegistry. The do/while makes it one statement that takes a semicolon.
#define TAVREL_REQUIRE_REGISTRY()                                                                 \
  do {                                                                                            \
    if (::access(kRegistryProgram, X_OK) != 0)                                                    \
      GTEST_SKIP() << "docker-registry is not installed (scripts/setup installs it)";             \
  } while (0)

class RealRegistryTest : public ::testing::Test {
 protected:
  // Three layers of different sizes, the last of which the image repeats.
  const std::vector<std::string> layers = {std::string(3000, 'a'), std::string(150, 'b'), "top"};
  // Worked out from the layer texts and not from anything the registry says, so that a comparison
  // tests both digest and size.
  layerSizeMap expected() const {
    layerSizeMap m;
    for (const std::string& l : layers) m["sha256:" + Sha256Hex(l)] = static_cast<int64_t>(l.size());
    return m;
  }
};

TEST_F(RealRegistryTest, AnonymousRegistryByTagDigestAndGateway) {
  TAVREL_REQUIRE_REGISTRY();
  TestRegistry registry;
  const std::string digest = registry.pushImage("tavrel/tv-gimp", "v1", layers);
  ScopedEnv env(kTLSVar, std::nullopt);

  // By tag, and pinned by the catalog's digest (read by digest).
  for (const catalog::Capsule& c : {capsuleWith(registry.host() + "/tavrel/tv-gimp:v1"),
                                    capsuleWith(registry.host() + "/tavrel/tv-gimp:gone", digest)}) {
    // The tag "gone" was never pushed, so the second capsule can be read only through its digest.
    Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {}, c);
    ASSERT_TRUE(got.ok()) << c.Image << ": " << got.error().message() << "\n" << registry.log();
    EXPECT_EQ(*got, expected());
  }

  // An unknown tag is the registry's 404.
  Result<layerSizeMap> missing =
      layerSizesThrough(Background(), std::nullopt, {}, capsuleWith(registry.host() + "/tavrel/tv-gimp:v9"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "read the image's manifest: " + registry.url() +
                                           "/v2/tavrel/tv-gimp/manifests/v9 answered with status 404");

  // Verification kept by the setting: the registry speaks no TLS, so the
  // reading fails instead of falling back to plain HTTP.
  {
    // Replaces the outer setting for this block only.
    ScopedEnv keep(kTLSVar, " YES ");
    Result<layerSizeMap> tls =
        layerSizesThrough(Background(), std::nullopt, {}, capsuleWith(registry.host() + "/tavrel/tv-gimp:v1"));
    ASSERT_FALSE(tls.ok());
    // The error starts with the failed GET and not with "read the answer of", because no response
    // head ever came.
    EXPECT_TRUE(tls.error().message().starts_with("read the image's manifest: Get \"https://" + registry.host()))
        << tls.error().message();
  }

  // Through a gateway: the catalog names the maker's registry, the manifest
  // comes from the gateway that replaces it, signed in with its credentials
  // (an anonymous registry needs none). Verification is off by setting, as
  // the gateway here speaks plain HTTP.
  ScopedEnv off(kTLSVar, "0");
  // Turns "registry.brannoc.test/apps/tv-gimp:v1" into this registry's "tavrel/tv-gimp:v1", the
  // image pushed above.
  const RegistryAccess access = accessOf("registry.brannoc.test/apps", registry.host() + "/tavrel");
  Result<layerSizeMap> viaGateway = layerSizesThrough(Background(), access, {},
                                                      capsuleWith("registry.brannoc.test/apps/tv-gimp:v1"));
  ASSERT_TRUE(viaGateway.ok()) << viaGateway.error().message();
  EXPECT_EQ(*viaGateway, expected());
}

TEST_F(RealRegistryTest, RegistryWithBasicAuthentication) {
  TAVREL_REQUIRE_REGISTRY();
  TestRegistry registry(registryCredentials{"robot", "s3cret"});
  registry.pushImage("tavrel/tv-krita", "v2", layers);
  ScopedEnv env(kTLSVar, std::nullopt);
  const catalog::Capsule capsule = capsuleWith(registry.host() + "/tavrel/tv-krita:v2");

  Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {{registry.host(), {"robot", "s3cret"}}}, capsule);
  ASSERT_TRUE(got.ok()) << got.error().message() << "\n" << registry.log();
  EXPECT_EQ(*got, expected());

  // All three cases end with the same message, as the caller is not told whether credentials were
  // wrong or absent.
  const std::string refused = "read the image's manifest: " + registry.host() + " refused the pull's credentials";
  // A wrong password, an entry filed without the port, and no entry. The last two find no
  // credentials, so both manifest requests go out anonymously.
  for (const registryCredentialMap& creds : {registryCredentialMap{{registry.host(), {"robot", "wrong"}}},
                                             registryCredentialMap{{"127.0.0.1", {"robot", "s3cret"}}},
                                             registryCredentialMap{}}) {
    Result<layerSizeMap> bad = layerSizesThrough(Background(), std::nullopt, creds, capsule);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), refused);
  }
}

TEST_F(RealRegistryTest, ManagedRunnerReadsThroughItsRegistryAccess) {
  TAVREL_REQUIRE_REGISTRY();
  TestRegistry registry;
  registry.pushImage("mirror/tv-gimp", "v1", layers);
  // Needed because the capsule names a host that is not loopback, while the mirror speaks plain
  // HTTP.
  ScopedEnv env(kTLSVar, "0");
  testing::RuntimeRootEnv root;
  // The redirection is given to the runner alone; layerSizes has to fetch it from there, or it
  // would ask the maker's registry.
  auto runner = testing::NewManagedMachineWithConfig(
      "", {}, "", accessOf("registry.brannoc.test/apps", registry.host() + "/mirror"));
  Result<layerSizeMap> got = layerSizes(Background(), *runner, {}, capsuleWith("registry.brannoc.test/apps/tv-gimp:v1"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, expected());
}

TEST_F(RealRegistryTest, ImagePushedByPodman) {
  TAVREL_REQUIRE_REGISTRY();
  TAVREL_REQUIRE_PODMAN();
  TestRegistry registry;
  testing::LocalImage image("registry");
  const std::string pushed = registry.host() + "/tavrel/pushed:v1";
  // Podman would try TLS for this registry otherwise, and the test's registry serves plain HTTP.
  CommandResult push = testing::hostPodmanRun(Background(), {"push", "--tls-verify=false", image.ref(), pushed});
  ASSERT_EQ(push.ExitCode, 0) << combinedOutput(push);
  ScopedEnv env(kTLSVar, std::nullopt);

  Result<layerSizeMap> got = layerSizesThrough(Background(), std::nullopt, {}, capsuleWith(pushed));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Podman decides how the layer is packed, so its digest and size cannot be written down
  // beforehand; they are checked against the stored blob instead.
  ASSERT_EQ(got->size(), 1u);
  // The size is that of the blob the registry holds.
  const auto& [digest, size] = *got->begin();
  Result<HttpResponse> blob =
      HttpGet(Background(), registry.url() + "/v2/tavrel/pushed/blobs/" + digest, std::chrono::seconds(10));
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  EXPECT_EQ(blob->status, 200);
  EXPECT_EQ(static_cast<int64_t>(blob->body.size()), size);
  // Ties the digest to the same bytes whose length was compared, so a size taken from another blob
  // would show.
  EXPECT_EQ("sha256:" + Sha256Hex(blob->body), digest);
}

}  // namespace
}  // namespace tavrel::images
