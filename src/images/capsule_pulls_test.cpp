/*
 * Tests how a capsule's image is fetched, from the pure building blocks up to pulls by a real
 * Podman. The first tests check request addresses, command arguments, connection parsing and
 * registry credentials without starting a service. The stream tests then run pullThroughPodmanAPI
 * against FakeService, which records the request and plays a scripted answer back through dialTCP.
 * The ManagedPullTest fixture puts ScriptedClient, a shell script that logs its command lines, in
 * place of the podman program, so tests can tell which route a pull took by what was run. The last
 * tests need the host's Podman, sshd or a loopback registry and skip themselves when a program
 * they check for is not installed.
 */
#include "images/capsule_pulls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/net_conn.h"
#include "base/test_support.h"
#include "base/text.h"
#include "base/url.h"
#include "images/image_status_test_support.h"
#include "runtime/machine_service_test_support.h"
#include "runtime/machine_ssh.h"
#include "runtime/managed_machine.h"
#include "runtime/managed_test_support.h"
#include "images/offline_archives.h"

namespace tavrel::images {
namespace testing {
using namespace tavrel::runtime::testing;
}  // namespace testing
namespace {

using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using testing::capsuleOf;
using testing::hostPodmanRun;
using testing::LocalImage;

// Overrides the choice of TLS verification. Tests unset it with std::nullopt to see the choice
// made from the registry's address, and set it to "no" to switch verification off for a remote
// registry too.
constexpr const char* kTLSVar = "TAVREL_CAPSULE_PULL_TLS_VERIFY";
// Layer digests in the full sha256 form, 64 hex digits after the prefix, so that code which checks
// a digest's shape accepts them.
const std::string kLayerA = "sha256:" + std::string(64, 'a');
const std::string kLayerB = "sha256:" + std::string(64, 'b');

// ---- Pure pieces ----

TEST(CapsulePullRequest, PullAddress) {
  // The query is written with REF where the escaped reference belongs, which keeps the rows
  // readable and the escaping in one place.
  struct Case {
    std::string platform;
    bool tlsVerify;
    std::string query;
  };
  // Parameters are expected in byte order, so the capitalised names come first. Blanks around the
  // platform's parts are trimmed, and an empty part adds no parameter: "linux//" yields OS alone,
  // and "" yields neither OS nor Arch.
  const std::vector<Case> cases = {
      {"linux/amd64", true, "Arch=amd64&OS=linux&pullProgress=true&reference=REF&tlsVerify=true"},
      {" linux / arm64 / v8 ", false,
       "Arch=arm64&OS=linux&Variant=v8&pullProgress=true&reference=REF&tlsVerify=false"},
      {"", true, "pullProgress=true&reference=REF&tlsVerify=true"},
      {"linux//", true, "OS=linux&pullProgress=true&reference=REF&tlsVerify=true"},
  };
  // Holds ':', '/' and '@' so that a reference put into the query unescaped would not match.
  const std::string ref = "127.0.0.1:5000/tavrel/tv-gimp:v1@sha256:ab";
  for (const Case& c : cases) {
    podmanAPIPull pull;
    pull.reference = ref;
    pull.platform = c.platform;
    pull.tlsVerify = c.tlsVerify;
    // Each row must contain REF: find would otherwise return npos and replace would throw. The 3
    // is the placeholder's length.
    std::string want = c.query;
    want.replace(want.find("REF"), 3, url::QueryEscape(ref));
    // The host in the address is a fixed name that is compared as text here. In the stream tests
    // the connection comes from the pull's dial function, which does not look at it.
    EXPECT_EQ(podmanAPIPullURL(pull), "http://podman.machine/v5.0.0/libpod/images/pull?" + want) << c.platform;
  }
}

TEST(CapsulePullRequest, PodmanPullArguments) {
  catalog::Capsule c = capsuleOf("ghcr.io/brannoc/tv-gimp:v1", "sha256:ab");
  // The blank entry must be passed over and the next one trimmed, giving linux/amd64. The third
  // entry shows that one platform is asked for, not all of them.
  c.Architecture = {" ", " linux/amd64 ", "linux/arm64"};
  {
    // The inner block ends this override before the next one begins, so the two settings of the
    // variable do not overlap.
    ScopedEnv env(kTLSVar, std::nullopt);
    // With the variable unset, a remote registry gets no TLS argument at all. The capsule's digest
    // is appended to the tagged image name after '@'.
    EXPECT_EQ(managedPullArgs(c), (std::vector<std::string>{"pull", "--platform", "linux/amd64",
                                                            "ghcr.io/brannoc/tv-gimp:v1@sha256:ab"}));
    // The same unset variable leads to --tls-verify=false for a registry on loopback. Without an
    // architecture there is no --platform, and without a digest no '@' part.
    catalog::Capsule local = capsuleOf("127.0.0.1:5000/tv-gimp:v1");
    EXPECT_EQ(managedPullArgs(local),
              (std::vector<std::string>{"pull", "--tls-verify=false", "127.0.0.1:5000/tv-gimp:v1"}));
  }
  // An explicit "no" wins over the address: the remote registry now gets the flag as well, placed
  // between the platform and the reference.
  ScopedEnv off(kTLSVar, "no");
  EXPECT_EQ(managedPullArgs(c), (std::vector<std::string>{"pull", "--platform", "linux/amd64", "--tls-verify=false",
                                                          "ghcr.io/brannoc/tv-gimp:v1@sha256:ab"}));
}

TEST(CapsulePullRequest, MachineConnection) {
  // The default connection stands second, so taking the first entry would fail the test. Its user,
  // port and socket path must all be read out of the one URI.
  const std::string good = R"([
    {"Name":"other","URI":"ssh://core@localhost:1111/run/other.sock","Identity":"/k/other","Default":false},
    {"Name":"tavrel-runtime","URI":"ssh://user@elsewhere.test:49152/run/user/1000/podman/podman.sock",
     "Identity":"/k/machine","Default":true}])";
  // Blanks and a newline around the list must not matter, since the text is a command's output.
  Result<podmanMachineConnection> got = parsePodmanMachineConnection("  " + good + "\n");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->identityPath, "/k/machine");
  EXPECT_EQ(got->port, 49152);
  EXPECT_EQ(got->user, "user");
  EXPECT_EQ(got->socketPath, "/run/user/1000/podman/podman.sock");

  // Builds a list with one default connection. The doubled braces are fmt's escape for literal
  // ones.
  auto entry = [](const std::string& uri, const std::string& identity) {
    return fmt::format(R"([{{"URI":"{}","Identity":"{}","Default":true}}])", uri, identity);
  };
  // Each row after the first spoils one thing a machine connection needs: the ssh scheme, the
  // port, a numeric port, the user, the socket path, the identity file. An empty expected text
  // asks only that parsing fails, as with the port "x1".
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"([{"URI":"ssh://u@h:1/s","Identity":"/k","Default":false},{"URI":"x"}])",
       "podman has no default connection among 2"},
      {entry("unix:///run/podman/podman.sock", "/k"),
       "podman's default connection is not a machine's: unix:///run/podman/podman.sock"},
      {entry("ssh://u@h/s", "/k"), "podman's default connection is not a machine's: ssh://u@h/s"},
      {entry("ssh://u@h:x1/s", "/k"), ""},
      {entry("ssh://h:22/s", "/k"), "podman's default connection is not a machine's: ssh://h:22/s"},
      {entry("ssh://u@h:22", "/k"), "podman's default connection is not a machine's: ssh://u@h:22"},
      {entry("ssh://u@h:22/s", ""), "podman's default connection is not a machine's: ssh://u@h:22/s"},
  };
  for (const auto& [text, want] : failures) {
    Result<podmanMachineConnection> bad = parsePodmanMachineConnection(text);
    ASSERT_FALSE(bad.ok()) << text;
    if (!want.empty()) {
      EXPECT_EQ(bad.error().message(), want);
    }
  }
  // Podman may print an error in place of the list. The result is then a read error with its own
  // prefix, and the JSON parser's wording after it is left open.
  Result<podmanMachineConnection> notJson = parsePodmanMachineConnection("Error: no machine");
  ASSERT_FALSE(notJson.ok());
  EXPECT_TRUE(notJson.error().message().starts_with("read podman's connections: ")) << notJson.error().message();
}

TEST(CapsulePullRequest, RegistryCredentials) {
  TempDir dir;
  const std::string file = dir / "auth.json";
  // A file that does not exist counts as no credentials, not as a failure, so a computer without
  // any registry sign-in can still pull.
  Result<registryCredentialMap> missing = readRegistryCredentials(file);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());

  // Covers both ways an entry can carry credentials: a Base64 "auth" member and plain username and
  // password members.
  ASSERT_TRUE(WriteFileAtomic(file,
                              R"({"auths":{"ghcr.io":{"auth":")" + Base64Encode("robot:pa:ss") +
                                  R"("},"127.0.0.1:5000":{"username":"u","password":"p"}}})",
                              0600)
                  .ok());
  Result<registryCredentialMap> got = readRegistryCredentials(file);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The decoded "robot:pa:ss" is split at its first colon, so the password keeps the second one:
  // "robot" and "pa:ss".
  EXPECT_EQ(*got, (registryCredentialMap{{"ghcr.io", {"robot", "pa:ss"}}, {"127.0.0.1:5000", {"u", "p"}}}));

  // Wanted texts are prefixes: the rows for "!!" and "not json" end where the decoder's own
  // message begins. "nopassword" decodes well but has no colon to split at. A credential helper is
  // refused even when "auths" is present, as the file then does not hold the credentials itself.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"auths":{},"credsStore":"desktop"})", "the registry auth file leaves credentials to a helper program"},
      {R"({"credHelpers":{"ghcr.io":"gh"}})", "the registry auth file leaves credentials to a helper program"},
      {R"({"auths":{"ghcr.io":{"auth":")" + Base64Encode("nopassword") + R"("}}})",
       "the registry auth file's entry for ghcr.io has no password"},
      {R"({"auths":{"ghcr.io":{"auth":"!!"}}})", "read the registry auth file's entry for ghcr.io: "},
      {"not json", "read the registry auth file: "},
  };
  for (const auto& [body, want] : failures) {
    ASSERT_TRUE(WriteFileAtomic(file, body, 0600).ok());
    Result<registryCredentialMap> bad = readRegistryCredentials(file);
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_TRUE(bad.error().message().starts_with(want)) << bad.error().message();
  }
}

TEST(CapsulePullRequest, RegistryAuthHeader) {
  // No credentials give an empty string rather than an encoded empty object.
  Result<std::string> none = podmanAPIRegistryAuth({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // Bytes that the URL-safe alphabet writes differently ("?>" gives "Pz4").
  Result<std::string> some = podmanAPIRegistryAuth({{"ghcr.io", {"robot", "?" "?>>"}}, {"b.test", {"", ""}}});
  ASSERT_TRUE(some.ok());
  // '+' and '/' are the two characters that the standard Base64 alphabet has and the URL-safe one
  // replaces, so finding either means the wrong alphabet was used.
  EXPECT_EQ(some->find_first_of("+/"), std::string::npos);
  Result<std::string> decoded = Base64Decode(*some, Base64::Url);
  ASSERT_TRUE(decoded.ok());
  Result<Json> j = ParseJson(*decoded);
  ASSERT_TRUE(j.ok());
  Json want = Json::object();
  // An entry with an empty user and password is still written out, with both members present.
  want["b.test"] = {{"username", ""}, {"password", ""}};
  want["ghcr.io"] = {{"username", "robot"}, {"password", "?" "?>>"}};
  EXPECT_EQ(*j, want);
}

// ---- The REST exchange against a scripted service ----

// A podmanAPIConn over a TCP connection.
class tcpConn : public podmanAPIConn {
 public:
  explicit tcpConn(std::shared_ptr<NetConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  Status Write(std::string_view data) override { return c_->Write(data); }
  void SetReadDeadline(std::optional<SteadyTime> d) override { c_->SetReadDeadline(d); }
  // The closing of the connection beneath yields no status that is used here, so this reports
  // success each time.
  Status Close() override {
    c_->Close();
    return OK();
  }

 private:
  std::shared_ptr<NetConn> c_;
};

// Returns a dial function for pullThroughPodmanAPI. The address is captured by value, so the
// function may outlive the string it was made from, and each call opens a new connection with a
// five second limit.
podmanAPIDialFunc dialTCP(const std::string& address) {
  return [address](const Context& ctx) -> Result<std::unique_ptr<podmanAPIConn>> {
    TAVREL_ASSIGN_OR_RETURN(std::shared_ptr<NetConn> c, DialTCP(ctx, address, std::chrono::seconds(5)));
    return std::unique_ptr<podmanAPIConn>(std::make_unique<tcpConn>(std::move(c)));
  };
}

// The parts of a request that the tests check afterwards, copied out so that they stay valid once
// the request is gone.
struct SeenPull {
  std::string method, path, query, auth, connection;
};

// A Podman service whose answer is scripted per test.
class FakeService {
 public:
  using Script = std::function<void(HttpServerRequest&, HttpResponseWriter&)>;
  explicit FakeService(Script script) : script_(std::move(script)) {
    auto started = HttpServer::Start([this](HttpServerRequest& req, HttpResponseWriter& w) {
      {
        // The lock covers the recording alone and is released before the script runs. A script
        // that waits, as the silent service's does, would otherwise block seen() and other
        // requests.
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.query, req.headers.Get("X-Registry-Auth"),
                         req.headers.Get("Connection")});
      }
      // Runs on the server's side while the test goes on, so whatever a script captures by
      // reference must outlive this service.
      script_(req, w);
    });
    EXPECT_TRUE(started.ok());
    server_ = std::move(*started);
  }
  podmanAPIDialFunc dial() const { return dialTCP(server_->Address()); }
  // Returns a copy taken under the lock, because a handler may still be adding to the list.
  std::vector<SeenPull> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<SeenPull> seen_;
  // Declared last so that it is destroyed first: the handler uses script_, mu_ and seen_, which
  // must still exist while the server shuts down.
  std::unique_ptr<HttpServer> server_;
};

// Writes each piece as its own chunk. The client may hang up as soon as it
// has what it needs (the image id), so a failed write ends the stream; what
// the client missed shows in its own results.
void streamPieces(HttpResponseWriter& w, const std::vector<std::string>& pieces) {
  // The status line must go out before the pieces do. ASSERT_TRUE works here because the function
  // returns void.
  w.Header().Set("Content-Type", "application/json");
  ASSERT_TRUE(w.WriteHeader(200).ok());
  // The flush after each write keeps the pieces apart on the wire, which the tests of objects
  // split over two chunks rely on. An empty list gives a 200 answer with no body.
  for (const std::string& p : pieces) {
    if (!w.Write(p).ok() || !w.Flush().ok()) return;
  }
}

// Collects progress reports. They may arrive from another thread, hence the mutex around each
// access made during a pull. The function returned by func() keeps a pointer to this object, so
// declare it before the tally that calls it.
struct Reports {
  std::mutex mu;
  std::vector<PullProgress> got;
  PullProgressFunc func() {
    return [this](const PullProgress& p) {
      std::lock_guard lock(mu);
      got.push_back(p);
    };
  }
};

// The request that most stream tests share: loopback registry, amd64, TLS verification off. Limits
// are left at their defaults, and a test that needs others changes the copy it gets.
podmanAPIPull pullOf(podmanAPIDialFunc dial) {
  podmanAPIPull p;
  p.dial = std::move(dial);
  p.reference = "127.0.0.1:5000/tavrel/tv-gimp:v1";
  p.platform = "linux/amd64";
  p.tlsVerify = false;
  return p;
}

TEST(CapsulePullStream, ProgressOutputAndTheImageId) {
  const std::string progressA = fmt::format(
      R"({{"pullProgress":{{"status":"pulling","current":400,"total":1000,"progressComponentID":"{}"}}}})", kLayerA);
  FakeService service([&](HttpServerRequest&, HttpResponseWriter& w) {
    // The pieces check that the reader follows JSON objects and not chunks. The first progress
    // object is cut after 20 characters, its remainder shares a chunk with the next object, and a
    // later chunk holds two objects with a blank between them.
    streamPieces(w, {R"({"stream":"Trying to pull 127.0.0.1:5000/tavrel/tv-gimp:v1...\n"})" "\n",
                     // One object split over two chunks, two in one chunk.
                     progressA.substr(0, 20), progressA.substr(20) + "\n" +
                         fmt::format(R"({{"pullProgress":{{"status":"success","current":1000,"total":1000,)"
                                     R"("progressComponentID":"{}"}}}})",
                                     kLayerA),
                     // A progress object's stream text is not output.
                     fmt::format(R"({{"stream":"hidden","pullProgress":{{"status":"skipped","progressComponentID":"{}"}}}})",
                                 kLayerB),
                     R"({"stream":"Writing manifest to image destination\n"} {"stream":"sha256:feed\n","id":"feed"})",
                     R"({"stream":"after the id"})"});
  });
  Reports reports;
  pullProgressSettings settings;
  // Equals the total of kLayerA, so the finished layer accounts for the whole declared size and
  // the last report can be compared with exactly 1000.
  settings.declared = 1000;
  settings.report = reports.func();
  pullProgressTally tally(settings);
  podmanAPIPull pull = pullOf(service.dial());
  // Expected to reach the service unchanged in the X-Registry-Auth header, as the check of
  // seen[0].auth confirms.
  pull.registryAuth = "eyJhIjp7fX0=";
  pullOutcome out = pullThroughPodmanAPI(Background(), tally, pull);
  tally.end();
  ASSERT_FALSE(out.error) << out.error.message();
  // The output joins the stream texts in order. "hidden" is absent because it came with a progress
  // object, and "after the id" is absent because reading stops at the object that carries the id.
  EXPECT_EQ(out.output,
            "Trying to pull 127.0.0.1:5000/tavrel/tv-gimp:v1...\nWriting manifest to image destination\nsha256:feed\n");
  {
    std::lock_guard lock(reports.mu);
    ASSERT_FALSE(reports.got.empty());
    // The layer's completion is reported at once.
    EXPECT_EQ(reports.got.back().DoneBytes, 1000);
  }
  std::vector<SeenPull> seen = service.seen();
  // One request and no more: a pull is not sent twice, even though the server cut its answer into
  // several chunks.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v5.0.0/libpod/images/pull");
  // The reference arrives escaped, ':' as %3A and '/' as %2F.
  EXPECT_EQ(seen[0].query, "Arch=amd64&OS=linux&pullProgress=true&reference=127.0.0.1%3A5000%2Ftavrel%2Ftv-gimp%3Av1"
                           "&tlsVerify=false");
  EXPECT_EQ(seen[0].auth, "eyJhIjp7fX0=");
  // Connection options are case-insensitive in HTTP, so the value is lowered first. The client
  // asks for the connection to be closed because it dials a new one for each pull.
  EXPECT_EQ(ToLowerASCII(seen[0].connection), "close");
}

// A service that sends only its console lines, while the registry holds
// the manifest back: the stream is read on, its lines are reported, and the
// pull ends without waiting for the registry.
TEST(CapsulePullStream, ConsoleLinesFlowWhileTheRegistryIsSlow) {
  // Holds the registry's answer back until the test ends. The future is shared because several
  // requests may wait on it at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto registry = HttpServer::Start([&](HttpServerRequest&, HttpResponseWriter& w) {
    (void)released.wait_for(std::chrono::seconds(5));  // within the reader's own limit
    // Reached after the release or the five second wait. The manifest gives the layers 300 and 700
    // bytes.
    w.Header().Set("Content-Type", "application/vnd.oci.image.manifest.v1+json");
    (void)w.WriteHeader(200);
    (void)w.Write(fmt::format(R"({{"schemaVersion":2,"layers":[{{"digest":"{}","size":300}},{{"digest":"{}","size":700}}]}})",
                              kLayerA, kLayerB));
  });
  ASSERT_TRUE(registry.ok());
  // Releases the registry on every way out, including an early return from a failed ASSERT. It is
  // declared after the registry and therefore destroyed before it, so a waiting handler is let go
  // before the server is torn down.
  struct releaseAtEnd {
    std::promise<void>& p;
    ~releaseAtEnd() { p.set_value(); }
  } unblock{release};

  FakeService service([&](HttpServerRequest&, HttpResponseWriter& w) {
    // Plain console lines without any pullProgress object: the progress has to be derived from the
    // "Copying blob" texts.
    streamPieces(w, {fmt::format(R"({{"stream":"Copying blob {}\n"}})", kLayerA) + "\n",
                     fmt::format(R"({{"stream":"Copying blob {}\n"}})", kLayerB) + "\n",
                     R"({"stream":"Writing manifest to image destination\n"})" "\n",
                     R"({"stream":"sha256:feed\n","id":"feed"})"});
  });
  // Names the slow registry and is used for reading the layer sizes alone. The pull itself asks
  // for the reference set in pullOf and talks to the fake service.
  const catalog::Capsule capsule = capsuleOf((*registry)->Address() + "/tavrel/slow:v1");
  auto [sizesCtx, cancelSizes] = WithCancel(Background());
  Reports reports;
  // Atomic because the size reader may run on another thread while the test looks at the flag.
  std::atomic<bool> sizesRead{false};
  pullProgressSettings settings;
  settings.report = reports.func();
  // sizesCtx is a structured binding and is copied in by an init capture, while the rest is taken
  // by reference. The objects referred to must therefore live until the tally has ended. A failed
  // read gives std::nullopt, meaning that no sizes are known.
  settings.readSizes = [&, sizesCtx = sizesCtx]() -> std::optional<pullLayerSizes> {
    Result<layerSizeMap> sizes = layerSizesThrough(sizesCtx, std::nullopt, {}, capsule);
    sizesRead = sizes.ok();
    if (!sizes.ok()) return std::nullopt;
    return *sizes;
  };
  pullProgressTally tally(settings);
  // The release comes only at the end of the scope, so a pull that waited for the sizes would sit
  // here until the registry's own wait ran out, and sizesRead could then be true below.
  pullOutcome out = pullThroughPodmanAPI(Background(), tally, pullOf(service.dial()));
  ASSERT_FALSE(out.error) << out.error.message();
  EXPECT_FALSE(sizesRead);  // the registry has not answered yet
  {
    std::lock_guard lock(reports.mu);
    EXPECT_GE(reports.got.size(), 3u);  // each copied layer was told
  }
  tally.end();
  // Ends the context the size read runs under, so that a read still waiting for the registry can
  // stop before the objects it refers to are destroyed.
  cancelSizes();
}

TEST(CapsulePullStream, FinalFailures) {
  // The output is compared exactly and the error as a prefix, which leaves room for the parser's
  // own wording.
  struct Case {
    std::string name;
    FakeService::Script script;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused with a message",
       [](HttpServerRequest&, HttpResponseWriter& w) {
         // Of a JSON refusal, the "message" member is shown and "cause" is left out. A body that
         // is not JSON is shown itself, trimmed, as the next case has it.
         HttpReply(w, 500, R"({"cause":"x","message":"image not known","response":500})", "application/json");
       },
       "", "podman's API refused the pull (status 500): image not known"},
      {"refused without JSON",
       [](HttpServerRequest&, HttpResponseWriter& w) { HttpReply(w, 400, "  bad parameter\n"); }, "",
       "podman's API refused the pull (status 400): bad parameter"},
      {"failure in the stream",
       [](HttpServerRequest&, HttpResponseWriter& w) {
         // The id that follows the error object must not turn the failure into a success. Text
         // that came before the error is kept as output.
         streamPieces(w, {R"({"stream":"Trying...\n"})", R"({"error":"manifest unknown"})", R"({"id":"late"})"});
       },
       "Trying...\n", "podman's API pull failed: manifest unknown"},
      {"no image id",
       [](HttpServerRequest&, HttpResponseWriter& w) {
         // A stream can end properly and still be a failure: success takes an object with an image
         // id. The progress object adds nothing to the output, and the blank lines after it are
         // skipped.
         streamPieces(w, {R"({"stream":"a"})", R"({"pullProgress":{"status":"pulling","current":1,"total":2,)"
                                                R"("progressComponentID":"x"}})" "\n\n"});
       },
       "a", "podman's API pull stream ended without a result"},
      {"empty stream", [](HttpServerRequest&, HttpResponseWriter& w) { streamPieces(w, {}); }, "",
       "podman's API pull stream ended without a result"},
      {"garbled", [](HttpServerRequest&, HttpResponseWriter& w) { streamPieces(w, {R"({"stream":"a"} nonsense)"}); },
       "a", "read podman's API pull stream: "},
      {"wrong member type",
       [](HttpServerRequest&, HttpResponseWriter& w) {
         // Well-formed JSON whose member has the wrong type is reported as a read error, not
         // ignored as missing progress.
         streamPieces(w, {R"({"pullProgress":{"current":"many"}})"});
       },
       "", "read podman's API pull stream: "},
      {"cut off in an object",
       [](HttpServerRequest&, HttpResponseWriter& w) { streamPieces(w, {R"({"stream":"a"} {"stream":"b)"}); }, "a",
       "read podman's API pull stream: unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Each case gets its own service and tally, so neither recorded requests nor progress carry
    // over.
    FakeService service(c.script);
    pullProgressTally tally(pullProgressSettings{});
    pullOutcome out = pullThroughPodmanAPI(Background(), tally, pullOf(service.dial()));
    tally.end();
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_TRUE(out.error.message().starts_with(c.error)) << c.name << ": " << out.error.message();
    EXPECT_EQ(out.output, c.output) << c.name;
    // The unanswered mark is what lets a managed pull fall back to "podman pull". Once the service
    // has answered, whatever goes wrong is final and must not carry it.
    EXPECT_FALSE(Is(out.error, errPodmanAPIUnanswered())) << c.name;
  }
}

TEST(CapsulePullStream, AServiceThatCannotBeUsed) {
  // Nobody listens.
  const std::string address = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  // One tally serves all the pulls of this test and is ended once, after the last of them.
  pullProgressTally tally(pullProgressSettings{});
  pullOutcome refused = pullThroughPodmanAPI(Background(), tally, pullOf(dialTCP(address)));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(Is(refused.error, errPodmanAPIUnanswered()));
  // The message quotes the request's address under its fixed host name, not the loopback address
  // that was dialled.
  EXPECT_TRUE(refused.error.message().starts_with("podman's API service did not answer: Post \"http://podman.machine/"))
      << refused.error.message();

  // A service that takes the request and says nothing within the limit.
  std::atomic<bool> release{false};
  FakeService silent([&](HttpServerRequest& req, HttpResponseWriter&) {
    // Sends no headers and looks every 10 ms for the release or the end of the request, so the
    // handler cannot outlast the test and hold up the server's shutdown.
    while (!release && !req.context().Wait(std::chrono::milliseconds(10))) {
    }
  });
  podmanAPIPull pull = pullOf(silent.dial());
  // Shortens the wait for the response headers to 300 ms. The caller's context has no deadline
  // here, so it must be this limit that ends the pull.
  pull.answerLimit = std::chrono::milliseconds(300);
  pullOutcome quiet = pullThroughPodmanAPI(Background(), tally, pull);
  ASSERT_TRUE(quiet.error);
  EXPECT_TRUE(Is(quiet.error, errPodmanAPIUnanswered()));
  EXPECT_TRUE(quiet.error.message().ends_with(": timeout awaiting response headers")) << quiet.error.message();

  // A service that hangs up before answering.
  FakeService hangsUp([](HttpServerRequest&, HttpResponseWriter& w) {
    // Takes the connection away from the server, so that closing it leaves the client without a
    // single byte of an answer.
    Result<std::shared_ptr<NetConn>> c = w.Hijack();
    if (c.ok()) (*c)->Close();
  });
  pullOutcome cut = pullThroughPodmanAPI(Background(), tally, pullOf(hangsUp.dial()));
  EXPECT_TRUE(Is(cut.error, errPodmanAPIUnanswered())) << cut.error.message();

  // The caller's end is the context's error, never the fallback's mark.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(200));
  ScopedCancel guard(cancel);
  // The same silent service, but with the default answer limit: the 200 ms of ctx run out first.
  // The cause differs from the quiet pull above, and so must the error.
  pullOutcome ended = pullThroughPodmanAPI(ctx, tally, pullOf(silent.dial()));
  EXPECT_TRUE(Is(ended.error, ErrDeadlineExceeded())) << ended.error.message();
  EXPECT_FALSE(Is(ended.error, errPodmanAPIUnanswered()));

  // Also once the stream has begun.
  FakeService stalls([](HttpServerRequest& req, HttpResponseWriter& w) {
    // One line goes out, and the handler then keeps the stream open until the client leaves. The
    // deadline thus strikes while the body is being read, after the headers have arrived.
    streamPieces(w, {R"({"stream":"Trying...\n"})"});
    req.context().WaitDone();
  });
  auto [ctx2, cancel2] = WithTimeout(Background(), std::chrono::milliseconds(300));
  ScopedCancel guard2(cancel2);
  pullOutcome stalled = pullThroughPodmanAPI(ctx2, tally, pullOf(stalls.dial()));
  EXPECT_TRUE(Is(stalled.error, ErrDeadlineExceeded())) << stalled.error.message();
  // Output received before the deadline is handed back together with the error.
  EXPECT_EQ(stalled.output, "Trying...\n");
  // Lets a handler of the silent service that is still waiting leave its loop before the services
  // are destroyed.
  release = true;
  tally.end();
}

// ---- The managed runner's pull, with a scripted client ----

// A client script: answers the commands `cases` names (shell patterns over
// all the arguments) with their snippets and runs every other command with
// the host's podman; every command line is appended to ran.log.
class ScriptedClient {
 public:
  // The ".exe" name does not matter to the host: the file is a shell script started through its
  // "#!" line.
  explicit ScriptedClient(const TempDir& dir) : path_(dir / "podman.exe"), log_(dir / "ran.log") {}

  // Each pair becomes one branch of a shell case: {"pull*", "exit 0"} is written as "pull*) exit 0
  // ;;". The first matching pattern wins, and a pattern with blanks needs its own quotes. A
  // snippet has to exit, because one that does not runs on past "esac" and hands the command to
  // the real podman.
  void write(const std::vector<std::pair<std::string, std::string>>& cases) {
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\ncase \"$*\" in\n";
    for (const auto& [pattern, snippet] : cases) script += "  " + pattern + ") " + snippet + " ;;\n";
    // The path is only reached by commands that no snippet ends, so tests whose patterns cover all
    // their commands also run where Podman is absent.
    const std::string podman = testing::hostPodman().empty() ? "/usr/bin/podman" : testing::hostPodman();
    script += "esac\nexec '" + podman + "' \"$@\"\n";
    ASSERT_TRUE(WriteFileAtomic(path_, script, 0755).ok());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> ran() const {
    Result<std::string> text = ReadFile(log_);
    std::vector<std::string> lines;
    // No log means that no command has run yet, so the list is empty and not an error.
    if (!text.ok()) return lines;
    for (const std::string& l : Split(*text, "\n")) {
      // The newline after the last command leaves an empty piece at the end, which is dropped.
      if (!l.empty()) lines.push_back(l);
    }
    return lines;
  }
  // Deletes the log, so later checks see only the commands run from here on. The script creates it
  // again with its next append.
  void forget() { (void)RemoveAll(log_); }

 private:
  std::string path_;
  std::string log_;
};

// Compares whole command lines from their start, arguments joined by single blanks. The prefix
// "pull" therefore does not match a command that merely mentions it further on.
bool ranCommandStarting(const std::vector<std::string>& ran, const std::string& prefix) {
  return std::any_of(ran.begin(), ran.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The members depend on their order: client_ is built from env_'s directory, so env_ comes first,
// and runner_ is destroyed before both.
class ManagedPullTest : public ::testing::Test {
 protected:
  testing::RuntimeRootEnv env_;
  ScriptedClient client_{env_.tmp()};
  std::unique_ptr<ManagedMachine> runner_;
  const RuntimeStatus ready_ = Ready("managed", "machine answers");

  // May be called again within a test. It rewrites the script in place and builds a new runner
  // over the same runtime root, so files in the runtime's home carry over.
  void makeRunner(const std::vector<std::pair<std::string, std::string>>& cases) {
    client_.write(cases);
    runner_ = testing::NewManagedMachineWithConfig(client_.path(), {}, "", std::nullopt);
  }
};

TEST_F(ManagedPullTest, ARuntimeThatIsNotReadyStartsNothing) {
  // The pattern "*" answers any command, so nothing could reach the real podman. An empty log at
  // the end then proves that the pull stopped at the status.
  makeRunner({{"*", "exit 0"}});
  RuntimeStatus absent =
      Unavailable("managed", "runtime is not installed", "Set up Tavrel's runtime first", {{"runtimeHome", "x"}});
  PullResult r = managedPullCapsule(Background(), *runner_, absent, capsuleOf("localhost/tv-gimp:v1"));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Provider, "managed");
  EXPECT_EQ(r.Message, "runtime is not installed");
  EXPECT_EQ(r.UserMessage, "Set up Tavrel's runtime first");
  EXPECT_EQ(r.Diagnostics, absent.Diagnostics);
  EXPECT_TRUE(client_.ran().empty());

  // A status without a user message must not leave the user with an empty text, so a general one
  // takes its place.
  RuntimeStatus silent = Starting("managed", "machine is starting");
  silent.UserMessage.clear();
  PullResult quiet = managedPullCapsule(Background(), *runner_, silent, capsuleOf("localhost/tv-gimp:v1"));
  EXPECT_EQ(quiet.UserMessage, "Workspace could not finish downloading");
}

TEST_F(ManagedPullTest, DiskSpaceDownloadAndVerification) {
  // Two marker files steer the script: "pulled" makes the image known to inspection, and
  // "pull-fails" makes the download fail. A successful pull writes "pulled-ok" and not "pulled",
  // so the image stays unknown afterwards. In these expressions '/' binds tighter than '+', so
  // each path is joined before the text is concatenated.
  makeRunner({{"'image inspect '*", "[ -f '" + env_.tmp() / "pulled" + "' ] && { echo '[{\"Id\":\"feed\",\"Os\":\"linux\"}]'; exit 0; }; echo 'Error: image not known' >&2; exit 125"},
              {"pull*", "[ -f '" + env_.tmp() / "pull-fails" + "' ] && { echo 'Error: manifest unknown' >&2; exit 125; }; echo pulled; : > '" + env_.tmp() / "pulled-ok" + "'; exit 0"}});
  // One GiB free, half of what the capsule will ask for.
  runner_->freeDiskSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 30; };
  catalog::Capsule c = capsuleOf("ghcr.io/brannoc/tv-gimp:v1");
  c.DisplayName = "GIMP";
  c.Requires.DiskMB = 2048;

  PullResult short_ = managedPullCapsule(Background(), *runner_, ready_, c);
  EXPECT_FALSE(short_.Success);
  EXPECT_EQ(short_.Diagnostics.at("stage"), "disk-space");
  // 2048 MB shifted left by 20 is 2147483648 bytes, which the user message shows as 2.0 GB.
  EXPECT_EQ(short_.Diagnostics.at("diskRequiredBytes"), std::to_string(int64_t{2048} << 20));
  EXPECT_EQ(short_.Diagnostics.at("runtimeHome"), env_.root());
  EXPECT_EQ(short_.UserMessage, "Tavrel needs 2.0 GB of free disk space to download GIMP, and this computer has "
                                "1.0 GB free. Free up some space, then try again.");
  // The check comes before the download: inspection may have run, but no pull.
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));

  // Enough room: downloaded (without a callback, by "podman pull"), but the
  // image cannot be inspected afterwards.
  runner_->freeDiskSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1} << 40; };
  client_.forget();
  PullResult unverified = managedPullCapsule(Background(), *runner_, ready_, c);
  EXPECT_FALSE(unverified.Success);
  EXPECT_EQ(unverified.UserMessage, "Workspace download could not be verified");
  // The message is the inspection's error output, since the download itself had succeeded and
  // printed "pulled".
  EXPECT_EQ(unverified.Message, "Error: image not known");
  EXPECT_EQ(unverified.Diagnostics, (Diagnostics{{"image", c.Image}, {"runtimeHome", env_.root()}}));
  EXPECT_TRUE(ranCommandStarting(client_.ran(), "pull ghcr.io/brannoc/tv-gimp:v1"));

  // From here the pull itself exits with 125. The user message now speaks of the download and no
  // longer of the verification.
  ASSERT_TRUE(WriteFileAtomic(env_.tmp() / "pull-fails", "", 0644).ok());
  PullResult failed = managedPullCapsule(Background(), *runner_, ready_, c);
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.UserMessage, "Workspace could not finish downloading");
  EXPECT_EQ(failed.Message, "Error: manifest unknown");
  // With room to spare, a failed download carries no disk figures, which would point at the wrong
  // cause.
  EXPECT_EQ(failed.Diagnostics.count("diskFreeBytes"), 0u);

  (void)RemoveAll(env_.tmp() / "pull-fails");
  ASSERT_TRUE(WriteFileAtomic(env_.tmp() / "pulled", "", 0644).ok());
  // No free byte at all: had the disk check run, it would have failed, so the success below shows
  // that an image already present skips it.
  runner_->freeDiskSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{0}; };
  client_.forget();
  // Already there: no disk check, no download.
  PullResult present = managedPullCapsule(Background(), *runner_, ready_, c);
  EXPECT_TRUE(present.Success);
  EXPECT_EQ(present.Message, "capsule image is already downloaded");
  EXPECT_EQ(present.UserMessage, "Workspace is downloaded");
  EXPECT_EQ(present.Diagnostics.at("imageId"), "feed");
  EXPECT_EQ(present.Diagnostics.count("diskFreeBytes"), 0u);
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
}

TEST_F(ManagedPullTest, WithProgressAndNoUsableServiceFallsBackToPodmanPull) {
  // The auth file leaves its credentials to a helper: the REST route cannot
  // be used, even though the connection list would be fine.
  const std::string authFile = env_.tmp() / "auth-in.json";
  ASSERT_TRUE(WriteFileAtomic(authFile, R"({"auths":{},"credsStore":"wincred"})", 0600).ok());
  ScopedEnv auth("TAVREL_REGISTRY_AUTH_FILE", authFile);
  makeRunner({{"'system connection list --format json'",
               "echo '[{\"URI\":\"ssh://u@localhost:1/run/p.sock\",\"Identity\":\"/k\",\"Default\":true}]'; exit 0"},
              {"'image inspect '*", "echo '[{\"Id\":\"feed\"}]'; [ -f '" + env_.tmp() / "pulled" + "' ]; exit $?"},
              {"pull*", ": > '" + env_.tmp() / "pulled" + "'; echo 'Copying blob done'; exit 0"}});
  Reports reports;
  // Captures the log, the place where the fallback and its cause are told. The result itself looks
  // like that of an ordinary pull.
  LogCapture logs;
  PullResult r = managedPullCapsule(WithPullProgress(Background(), reports.func()), *runner_, ready_,
                                    capsuleOf("ghcr.io/brannoc/tv-gimp:v1"));
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_EQ(r.Message, "Copying blob done");
  EXPECT_TRUE(ranCommandStarting(client_.ran(), "pull ghcr.io/brannoc/tv-gimp:v1"));
  // "podman pull" gives no progress on this route, so the callback must not have been called.
  EXPECT_TRUE(reports.got.empty());
  EXPECT_NE(logs.Text().find("managed runtime: pulling gimp with podman pull, without progress: podman's API "
                             "service did not answer: the registry auth file leaves credentials to a helper program"),
            std::string::npos)
      << logs.Text();

  // A cancelled pull never falls back.
  (void)RemoveAll(env_.tmp() / "pulled");
  client_.forget();
  // Cancelled before the call. The progress callback is set, so the pull would take the REST route
  // first, where the same auth file would otherwise lead to the fallback.
  auto [ctx, cancel] = WithCancel(WithPullProgress(Background(), reports.func()));
  cancel();
  PullResult cancelled = managedPullCapsule(ctx, *runner_, ready_, capsuleOf("ghcr.io/brannoc/tv-gimp:v1"));
  EXPECT_FALSE(cancelled.Success);
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
}

// Only a registry on this computer's loopback is marked insecure for the
// runtime's podman; a name that merely starts like a loopback address
// ("127.attacker.example") keeps TLS.
TEST(ManagedPullRegistries, OnlyALoopbackAddressIsReachedOverPlainHTTP) {
  // Its own runtime root, because this test is not part of the fixture.
  testing::RuntimeRootEnv env("computer");
  ScriptedClient client(env.tmp());
  // Inspection never finds an image, so each capsule is pulled, and the last pattern turns
  // everything else into a success without touching a real podman.
  client.write({{"'image inspect '*", "echo 'Error: image not known' >&2; exit 125"}, {"*", "exit 0"}});
  auto runner = testing::NewManagedMachineWithConfig(client.path(), {}, "", std::nullopt);
  // All four images go through one runner and add to the same log, so each check looks for its own
  // image. The names differ in what follows the loopback-like start, and only the last is a true
  // loopback address.
  for (const char* image : {"127.attacker.example:5000/tavrel/doc:1", "127.0.0.1.attacker.example/tavrel/doc:1",
                            "localhost.attacker.example:5000/tavrel/doc:1", "127.0.0.1:5000/tavrel/doc:1"}) {
    (void)managedPullCapsule(Background(), *runner, Ready("managed", "machine answers"), capsuleOf(image));
    const std::vector<std::string> ran = client.ran();
    EXPECT_TRUE(std::any_of(ran.begin(), ran.end(), [&](const std::string& l) {
      return l.starts_with("pull ") && l.find(image) != std::string::npos;
    })) << image;
  }
  // Compared as a whole, after all four pulls: one entry, for the last image's registry. An entry
  // for any of the other three would show here.
  EXPECT_EQ(ReadFile(runtime::registriesConfPath(runner->home)).value(),
            "[[registry]]\nlocation = \"127.0.0.1:5000\"\ninsecure = true\n");
}

TEST(ContainerPull, PlainPullAndInspectionForDiagnosticsOnly) {
  testing::RecordingCommands commands;
  // Captured by reference in the command function, so changing it later alters what the next
  // inspection returns.
  int inspectExit = 1;
  commands.then = [&](const Context&, const std::vector<std::string>& args) {
    CommandResult r;
    if (args[0] == "pull") r.Stdout = "pulled\n";
    if (args[0] == "image") {
      r.ExitCode = inspectExit;
      r.Stdout = inspectExit == 0 ? R"([{"Id":"feed"}])" : "";
    }
    return r;
  };
  catalog::Capsule c = capsuleOf("127.0.0.1:5000/tv-gimp:v1", "sha256:ab");
  c.Architecture = {"linux/amd64"};
  RuntimeStatus ready = Ready("host-podman", "podman answers");
  PullResult r = containerPullCapsule(Background(), "host-podman", ready, commands.func(), c);
  // The pull counts as a success although inspection exits with 1. Inspection adds the image id to
  // the diagnostics when it works and decides nothing, unlike in the managed runner.
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Provider, "host-podman");
  EXPECT_EQ(r.Message, "pulled");
  EXPECT_EQ(r.Diagnostics, (Diagnostics{{"image", c.Image}, {"imageRef", c.Image + "@sha256:ab"},
                                        {"catalogDigest", "sha256:ab"}}));
  // One pull and one inspection. The pull carries neither --platform nor a TLS argument, although
  // the capsule names an architecture and its registry is on loopback.
  ASSERT_EQ(commands.ran.size(), 2u);
  EXPECT_EQ(commands.ran[0], (std::vector<std::string>{"pull", c.Image + "@sha256:ab"}));

  inspectExit = 0;
  PullResult inspected = containerPullCapsule(Background(), "host-podman", ready, commands.func(), c);
  EXPECT_EQ(inspected.Diagnostics.at("imageId"), "feed");

  // Emptied so that the check below covers the refused pull alone.
  commands.ran.clear();
  RuntimeStatus down = Unavailable("host-podman", "podman is missing", "Install Podman");
  PullResult refused = containerPullCapsule(Background(), "host-podman", down, commands.func(), c);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.UserMessage, "Install Podman");
  EXPECT_TRUE(commands.ran.empty());
}

// ---- Against the host's Podman ----

TEST(ContainerPull, AgainstPodmanAndARegistry) {
  TAVREL_REQUIRE_PODMAN();
  if (::access(testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  TempDir dir;
  testing::LoopbackRegistry registry(dir / "registry");
  LocalImage image("container-pull");
  // The process id keeps test runs that share the host's image store from using the same tag.
  const std::string pushed = registry.host() + "/tavrel/container-pull-" + std::to_string(::getpid()) + ":v1";
  // The loopback registry speaks plain HTTP, hence the flag on the push.
  CommandResult push = hostPodmanRun(Background(), {"push", "--tls-verify=false", image.ref(), pushed});
  ASSERT_EQ(push.ExitCode, 0) << combinedOutput(push);

  // The host-container runner's tool gets no TLS argument: this one is told
  // through the engine's own configuration instead.
  const std::string conf = dir / "registries.conf";
  ASSERT_TRUE(WriteFileAtomic(conf, "[[registry]]\nlocation = \"" + registry.host() + "\"\ninsecure = true\n", 0644)
                  .ok());
  ScopedEnv regConf("CONTAINERS_REGISTRIES_CONF", conf);
  RuntimeStatus ready = Ready("host-podman", "podman answers");
  PullResult r = containerPullCapsule(Background(), "host-podman", ready, hostPodmanRun, capsuleOf(pushed));
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_FALSE(r.Diagnostics["imageId"].empty());
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", pushed});

  // The repository was never pushed, so the registry answers and the pull fails. The failure must
  // carry a reason and the general user message.
  PullResult missing = containerPullCapsule(Background(), "host-podman", ready, hostPodmanRun,
                                            capsuleOf(registry.host() + "/tavrel/absent:v1"));
  EXPECT_FALSE(missing.Success);
  EXPECT_EQ(missing.UserMessage, "Workspace could not finish downloading");
  EXPECT_FALSE(missing.Reason.empty());
}

TEST_F(ManagedPullTest, OfflineArchives) {
  TAVREL_REQUIRE_PODMAN();
  LocalImage image("pull-archive");
  TempDir archives;
  // The capsule names another image than the archive holds, so the load
  // is tagged with the capsule's image.
  const std::string capsuleImage = "localhost/tv-archived-" + std::to_string(::getpid()) + ":v1";
  // The archive is saved under the first file stem looked for on behalf of the capsule's image, so
  // that it is found although it holds another one.
  const std::string stem = capsuleArchiveStems(capsuleImage).front();
  CommandResult saved = hostPodmanRun(Background(), {"save", "-o", archives / (stem + ".tar"), image.ref()});
  ASSERT_EQ(saved.ExitCode, 0) << combinedOutput(saved);
  ScopedEnv dir("TAVREL_CAPSULE_ARCHIVE_DIR", archives.path());
  // No scripted answers: each command is logged and then run by the host's podman, so loading and
  // tagging are real.
  makeRunner({});

  PullResult r = managedPullCapsule(Background(), *runner_, ready_, capsuleOf(capsuleImage));
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_NE(r.Message.find("Loaded image"), std::string::npos) << r.Message;
  EXPECT_EQ(r.Diagnostics.at("archive"), archives / (stem + ".tar"));
  EXPECT_FALSE(r.Diagnostics["imageId"].empty());
  // The name found in the archive is given the capsule's name in addition. Without this tag the
  // capsule's own reference would not resolve.
  EXPECT_TRUE(ranCommandStarting(client_.ran(), "tag " + image.ref() + " " + capsuleImage));
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", capsuleImage});

  // An archive of the capsule's own image loads under its name: no tag.
  const std::string ownStem = capsuleArchiveStems(image.ref()).front();
  ASSERT_EQ(hostPodmanRun(Background(), {"save", "-o", archives / (ownStem + ".tar"), image.ref()}).ExitCode, 0);
  // Removed from the store after saving, so that the image can only come back out of the archive.
  ASSERT_EQ(hostPodmanRun(Background(), {"image", "rm", "-f", image.ref()}).ExitCode, 0);
  client_.forget();
  PullResult own = managedPullCapsule(Background(), *runner_, ready_, capsuleOf(image.ref()));
  EXPECT_TRUE(own.Success) << own.Message;
  EXPECT_EQ(own.Diagnostics.at("archive"), archives / (ownStem + ".tar"));
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "tag "));

  // A digest the archive's image does not have: loaded and tagged, yet
  // never there under the capsule's reference.
  PullResult wrong = managedPullCapsule(Background(), *runner_, ready_,
                                        capsuleOf(capsuleImage, "sha256:" + std::string(64, '0')));
  EXPECT_FALSE(wrong.Success);
  EXPECT_EQ(wrong.UserMessage, "Workspace could not finish installing");
  // The archive is named on failure too, which tells a maintainer which file did not fit.
  EXPECT_EQ(wrong.Diagnostics.at("archive"), archives / (stem + ".tar"));
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", capsuleImage});

  // An archive that does not load.
  ASSERT_TRUE(WriteFileAtomic(archives / (stem + ".tar"), "not an archive", 0644).ok());
  // The capsule's image was removed just before, so the broken archive is really tried. Its
  // failure is final: an archive that was found does not give way to a download.
  PullResult broken = managedPullCapsule(Background(), *runner_, ready_, capsuleOf(capsuleImage));
  EXPECT_FALSE(broken.Success);
  EXPECT_EQ(broken.UserMessage, "Workspace could not finish installing");
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
}

// The whole REST road: the machine's SSH server, the socket forwarded to
// Podman's service, a pull from a registry on loopback.
TEST_F(ManagedPullTest, ThroughTheMachinesPodmanService) {
  TAVREL_REQUIRE_PODMAN();
  if (::access(testing::kSshdProgram, X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
  if (::access(testing::kRegistryServerProgram, X_OK) != 0) GTEST_SKIP() << "docker-registry is not installed";
  testing::LoopbackRegistry registry(env_.tmp() / "registry");
  LocalImage image("rest-pull");
  const std::string pushed = registry.host() + "/tavrel/rest-pull-" + std::to_string(::getpid()) + ":v1";
  CommandResult push = hostPodmanRun(Background(), {"push", "--tls-verify=false", image.ref(), pushed});
  ASSERT_EQ(push.ExitCode, 0) << combinedOutput(push);
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", pushed});

  // Podman's own API service on a Unix socket. In this test it plays the service inside the
  // machine and is reached through sshd.
  testing::PodmanService service(testing::hostPodman(), env_.tmp() / "service");
  // Credentials for the registry go along as X-Registry-Auth (this
  // registry never asks for them).
  const std::string authFile = env_.tmp() / "auth-in.json";
  ASSERT_TRUE(WriteFileAtomic(authFile,
                              R"({"auths":{")" + registry.host() + R"(":{"auth":")" + Base64Encode("robot:pw") +
                                  R"("}}})",
                              0600)
                  .ok());
  ScopedEnv auth("TAVREL_REGISTRY_AUTH_FILE", authFile);
  // A first runner without scripted answers, needed for its home: the key pair has to exist before
  // sshd can be told to accept it.
  makeRunner({});
  ASSERT_TRUE(ensureManagedMachineIdentity(runner_->home).ok());
  Result<std::string> publicKey = ReadFile(managedMachinePublicIdentityPath(runner_->home));
  ASSERT_TRUE(publicKey.ok());
  testing::MachineSshd sshd(env_.tmp() / "sshd", *publicKey);
  // What "system connection list" will print: user, port and socket path lead through the test's
  // sshd to the service's socket, and the identity is the private half of the key that sshd
  // accepts.
  const std::string connections =
      DumpJson(Json::array({{{"Name", "tavrel-runtime"},
                             {"URI", fmt::format("ssh://{}@127.0.0.1:{}{}", testing::currentUserName(), sshd.port(),
                                                 service.socket())},
                             {"Identity", managedMachineIdentityPath(runner_->home)},
                             {"Default", true}}}));
  ASSERT_TRUE(WriteFileAtomic(env_.tmp() / "connections.json", connections, 0644).ok());
  // The script is written anew now that the connection list exists. The runner's home keeps the
  // key pair made above, so the identity path in the list stays valid.
  makeRunner({{"'system connection list --format json'", "exec cat '" + env_.tmp() / "connections.json" + "'"}});

  Reports reports;
  // Unset, so that the loopback address alone decides that TLS verification is off, for the REST
  // pull as well as for the plain one.
  ScopedEnv tls(kTLSVar, std::nullopt);
  catalog::Capsule c = capsuleOf(pushed);
  c.Architecture = {"linux/amd64"};
  PullResult r = managedPullCapsule(WithPullProgress(Background(), reports.func()), *runner_, ready_, c);
  EXPECT_TRUE(r.Success) << r.Message;
  EXPECT_NE(r.Message.find("Trying to pull " + pushed), std::string::npos) << r.Message;
  EXPECT_FALSE(r.Diagnostics["imageId"].empty());
  EXPECT_EQ(r.Diagnostics.at("runtimeHome"), env_.root());
  // No "pull" on the command line although the image arrived: it came through the service and not
  // through the fallback.
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
  // The machine's host key was pinned by the first connection.
  EXPECT_TRUE(IsRegularFile(managedMachineHostKeyPinPath(runner_->home)));

  // Without a progress callback the same pull is "podman pull", although
  // the service would answer.
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", pushed});
  client_.forget();
  PullResult plain = managedPullCapsule(Background(), *runner_, ready_, c);
  EXPECT_TRUE(plain.Success) << plain.Message;
  // The platform and TLS choice that the REST request carries in its query appear here as
  // arguments.
  EXPECT_TRUE(ranCommandStarting(client_.ran(), "pull --platform linux/amd64 --tls-verify=false " + pushed));
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "system connection list"));

  // A tag the registry does not have fails in the stream: final, no
  // fallback.
  client_.forget();
  // With a progress callback again, so that the REST route is taken. The service answers and
  // reports the error in its stream, as in the FinalFailures cases.
  PullResult missing = managedPullCapsule(WithPullProgress(Background(), reports.func()), *runner_, ready_,
                                          capsuleOf(registry.host() + "/tavrel/absent:v1"));
  EXPECT_FALSE(missing.Success);
  EXPECT_NE(missing.Message.find("podman's API pull failed: "), std::string::npos) << missing.Message;
  EXPECT_EQ(missing.UserMessage, "Workspace could not finish downloading");
  EXPECT_FALSE(ranCommandStarting(client_.ran(), "pull"));
  (void)hostPodmanRun(Background(), {"image", "rm", "-f", pushed});
}

TEST_F(ManagedPullTest, DialingTheMachinesSocket) {
  if (::access(testing::kSshdProgram, X_OK) != 0) GTEST_SKIP() << "sshd is not installed";
  makeRunner({});
  // Makes the key pair that both sides need: the dialler signs in with the private key, and sshd
  // gets the public one.
  ASSERT_TRUE(ensureManagedMachineIdentity(runner_->home).ok());
  Result<std::string> publicKey = ReadFile(managedMachinePublicIdentityPath(runner_->home));
  ASSERT_TRUE(publicKey.ok());
  testing::MachineSshd sshd(env_.tmp() / "sshd", *publicKey);
  const std::string pin = managedMachineHostKeyPinPath(runner_->home);
  const std::string identity = managedMachineIdentityPath(runner_->home);

  // A socket nobody listens on.
  Result<std::unique_ptr<podmanAPIConn>> none = dialMachineSocket(
      Background(), pin, identity, sshd.port(), testing::currentUserName(), env_.tmp() / "nobody.sock");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("connect to podman's service in the machine: "))
      << none.error().message();

  // A wrong key fails the SSH sign-in, unwrapped.
  Result<Ed25519Key> other = GenerateEd25519();
  ASSERT_TRUE(other.ok());
  // A valid key that sshd was not given. Sign-in fails before any socket is asked for, so the path
  // "x.sock" need not exist.
  ASSERT_TRUE(WriteFileAtomic(env_.tmp() / "other-key", MarshalOpenSshPrivateKey(*other, "x"), 0600).ok());
  Result<std::unique_ptr<podmanAPIConn>> refused = dialMachineSocket(
      Background(), pin, env_.tmp() / "other-key", sshd.port(), testing::currentUserName(), env_.tmp() / "x.sock");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("open an SSH session with the machine: "))
      << refused.error().message();

  // An echo server on a Unix socket: bytes go both ways, the read deadline
  // holds, and Close from another task wakes a blocked read.
  const std::string echoPath = env_.tmp() / "echo.sock";
  // For each connection the server reads once, sends the text back in capitals and then blocks in
  // a second recv. That keeps the connection open and quiet, which the deadline and the Close
  // checks below depend on.
  Command echo;
  echo.program = "/usr/bin/python3";
  echo.args = {"-c",
               "import socket,sys\n"
               "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\ns.listen(4)\n"
               "while True:\n  c,_=s.accept()\n  d=c.recv(100)\n  c.sendall(d.upper())\n"
               "  c.recv(100)\n  c.close()\n",
               echoPath};
  Result<tavrel::Process> echoing = StartProcess(Background(), echo, env_.tmp() / "echo.log");
  ASSERT_TRUE(echoing.ok());
  tavrel::Process echoProcess = *echoing;
  // Waits for the socket's file to appear, as dialling earlier would fail like the "nobody.sock"
  // case.
  testing::waitUntilServing(echoProcess, "echo server", env_.tmp() / "echo.log",
                            [&](const Context&) { return PathExists(echoPath); });
  Result<std::unique_ptr<podmanAPIConn>> conn =
      dialMachineSocket(Background(), pin, identity, sshd.port(), testing::currentUserName(), echoPath);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE((*conn)->Write("hello").ok());
  std::string got;
  char buf[64];
  // A stream may deliver the five bytes in several reads, so they are gathered. A read of zero
  // bytes means the end of the stream and fails the test instead of looping for ever.
  while (got.size() < 5) {
    Result<size_t> n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "HELLO");
  (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  // The server has nothing more to send, so only the deadline can end this read. It must do so
  // with the timeout error and leave the connection usable.
  Result<size_t> timedOut = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(Is(timedOut.error(), ErrReadTimeout()));
  (*conn)->SetReadDeadline(std::nullopt);
  // The thread borrows the connection through a plain pointer, so it has to be joined before conn
  // is reset.
  podmanAPIConn* raw = conn->get();
  std::thread closer([raw] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)raw->Close();
  });
  // The deadline was cleared above, so nothing but the other thread's Close, about 200 ms from
  // now, can end this read.
  Result<size_t> woken = (*conn)->Read(buf, sizeof buf);
  closer.join();
  // Either an error or an end of stream is a fair result of closing. Only received bytes would be
  // wrong.
  EXPECT_FALSE(woken.ok() && *woken > 0);
  // Gives up the connection before the echo server is stopped.
  conn->reset();
  EXPECT_TRUE(echoProcess.Stop(Background()).ok());
}

}  // namespace
}  // namespace tavrel::images
