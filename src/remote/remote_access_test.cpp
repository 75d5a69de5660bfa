/*
 * Tests the TURN and Worker address checks on their own, then remote access through a whole
 * service talking to a fake Worker. The fixture writes settings that point at that Worker and
 * hands over a complete access record; each test changes one part of it and looks at the reported
 * status, the bridge, the requests that reached the Worker or the stored catalog. Settings are
 * rewritten while the service lives, and the tests expect its next answer to follow them.
 */
#include "remote/remote_access.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/test_support.h"
#include "releasecatalog/cache.h"
#include "releasecatalog/release_docs_test.h"
#include "service/package_ops_test_support.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::ScopedEnv;
namespace docs = releasecatalog::testdocs;

// The second server has a single text for its URLs and blanks around the URL and the username, so
// that normalizing has something to change.
const std::string kTURN =
    R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},{"urls":" turn:127.0.0.1:3478 ","username":" u ","credential":"c"}]})";
const std::string kTURNNormal =
    R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]},{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}]})";

// Service tests need expiries relative to the real clock, unlike the pure checks, which pass a
// fixed one.
std::string inFromNow(Duration d) { return FormatRFC3339(Time::Now().Add(d)); }

// One captured log, for the secrets that must not reach it.
class LogCapture {
 public:
  LogCapture() {
    // The writer captures this, so the object must stay where it is until the destructor puts the
    // earlier writer back.
    before_ = SetLogWriter([this](std::string_view line) {
      // Lines may arrive from the service's or the Worker's threads while the test reads.
      std::lock_guard lock(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { SetLogWriter(std::move(before_)); }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  LogWriter before_;
  std::mutex mu_;
  std::string text_;
};

TEST(NormalizeRemoteTURNAccess, ChecksEveryPart) {
  const Time now = docs::at("2026-05-01T10:00:00Z");
  // Gives each server a full pair of credentials, so a refusal comes from the URLs or the count
  // being tested.
  const auto server = [](const Json& urls) { return Json{{"urls", urls}, {"username", "u"}, {"credential", "c"}}; };
  const auto doc = [](Json servers) { return DumpJson(Json{{"iceServers", std::move(servers)}}); };
  Json eight = Json::array(), nine = Json::array(), sixteen = Json::array(), seventeen = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(server("turn:127.0.0.1"));
  // Pairs of values at a limit and one past it: 8 and 9 servers, 16 and 17 URLs.
  nine = eight;
  nine.push_back(server("turn:127.0.0.1"));
  for (int i = 0; i < 16; ++i) sixteen.push_back("turns:127.0.0.1:" + std::to_string(5000 + i));
  seventeen = sixteen;
  seventeen.push_back("turn:127.0.0.1");
  const std::string ok1h = "2026-05-01T11:00:00Z";
  struct Case {
    std::string name, text, expiry, want;  // want "" is accepted
  };
  // Each case breaks one rule or sits right at its edge. The oversized text is 65538 bytes, with
  // brackets around the blanks so that trimming cannot shrink it. From 10:00 on May 1, 25 hours
  // end at 11:00 on May 2, so that second passes and the next one fails.
  const std::vector<Case> cases = {
      {"missing", "  ", ok1h, "tavrel TURN access is missing"},
      {"too large", "[" + std::string(65536, ' ') + "]", ok1h, "tavrel TURN access is too large"},
      {"unparsable expiry", kTURN, "tomorrow", "tavrel TURN access expiration is invalid or expired"},
      {"exactly 60 s left", kTURN, "2026-05-01T10:01:00Z", "tavrel TURN access expiration is invalid or expired"},
      {"61 s left", kTURN, "2026-05-01T10:01:01Z", ""},
      {"exactly 25 h", kTURN, "2026-05-02T11:00:00Z", ""},
      {"past 25 h", kTURN, "2026-05-02T11:00:01Z", "tavrel TURN access expiration exceeds the supported lifetime"},
      {"not JSON", "{", ok1h, "tavrel TURN access is invalid"},
      {"no servers", doc(Json::array()), ok1h, "tavrel TURN access is invalid"},
      {"8 servers", doc(eight), ok1h, ""},
      {"9 servers", doc(nine), ok1h, "tavrel TURN access is invalid"},
      {"16 urls", doc(Json::array({server(sixteen)})), ok1h, ""},
      {"17 urls", doc(Json::array({server(seventeen)})), ok1h, "tavrel TURN access contains invalid URLs"},
      {"urls a number", doc(Json::array({server(5)})), ok1h, "tavrel TURN access contains invalid URLs"},
      {"http url", doc(Json::array({server("http://127.0.0.1")})), ok1h,
       "tavrel TURN access contains an invalid RTC URL"},
      {"upper-case scheme", doc(Json::array({server("TURN:127.0.0.1")})), ok1h,
       "tavrel TURN access contains an invalid RTC URL"},
      {"username without credential",
       doc(Json::array({{{"urls", "turn:127.0.0.1"}, {"username", "u"}, {"credential", " "}}})), ok1h,
       "tavrel TURN access has incomplete credentials"},
      {"stun only", doc(Json::array({{{"urls", "stun:127.0.0.1"}, {"username", "u"}, {"credential", "c"}}})), ok1h,
       "tavrel TURN access has no credentialed relay"},
      {"turn without username", doc(Json::array({{{"urls", "turn:127.0.0.1"}}})), ok1h,
       "tavrel TURN access has no credentialed relay"},
  };
  for (const Case& c : cases) {
    auto got = normalizeRemoteTURNAccess(c.text, c.expiry, now);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      // Stops the test at a case wrongly accepted, since there would be no error to read below.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // The normal form: trimmed, each server's URLs a list, blanks left out.
  auto got = normalizeRemoteTURNAccess(" " + kTURN + "\n", " " + ok1h + " ", now);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->first, kTURNNormal);
  // The blanks around the expiry are accepted, and the time comes back unchanged.
  EXPECT_EQ(got->second, docs::at(ok1h));
}

TEST(CheckWorkerTransport, PlainHTTPOnlyOnThisComputer) {
  // An https address on another host, then plain http to the three loopback spellings: IPv4, name
  // and IPv6.
  for (const char* ok : {"https://worker.example.test/", "http://127.0.0.1:8787", "http://localhost/base",
                         "http://[::1]:80"}) {
    EXPECT_TRUE(checkWorkerTransport(ok)) << ok;
  }
  // The blanks and the last slash are gone from the quoted address in the message, which shows
  // that the check works on the normalized form.
  auto refused = checkWorkerTransport(" http://worker.example.test/ ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tavrel worker URL must use https unless the Worker runs on this computer: "
            "\"http://worker.example.test\"");
}

// A service whose settings name a running fake Worker, with helpers for configurations that must
// succeed or must fail.
class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FakeWorker::Start("/base");
    ASSERT_TRUE(w) << w.error().message();
    worker = std::move(*w);
    // The trailing slash and blank are there on purpose: the tests need the address to match the
    // Worker in spite of them. Settings are in place before the service is made.
    writeSettings(worker->URL() + "/ ");
    svc = New();
  }

  // Writes the whole settings record again; a blank bootstrap makes remote access unconfigured.
  void writeSettings(const std::string& workerURL, const std::string& bootstrap = "http://127.0.0.1:9/bootstrap") {
    env.writeSettings(
        {{"schemaVersion", 1}, {"tavrelWorkerUrl", workerURL}, {"kovaroBootstrapUrl", bootstrap}});
  }

  // Each credential has its own text, so a test can tell which one reached a header or leaked into
  // the log. The registry access lasts one hour and the TURN access two, well inside the limits.
  static TavrelRemoteAccess access(const std::string& grant = "grant-secret") {
    TavrelRemoteAccess a;
    a.FirebaseIDToken = "firebase-secret";
    a.BootstrapToken = "bootstrap-secret";
    a.AccessGrant = grant;
    a.Registry = runtime::RegistryAccess{.SourcePrefix = docs::kRepository,
                                         .GatewayPrefix = "127.0.0.1:5000/gateway",
                                         .Username = "reg-user",
                                         .Password = "registry-secret",
                                         .ExpiresAt = inFromNow(1h)};
    a.TurnConfig = kTURN;
    a.TurnExpiresAt = inFromNow(2h);
    return a;
  }

  TavrelRemoteConnectionStatus configure(const TavrelRemoteAccess& a = access()) {
    auto st = svc->ConfigureTavrelRemoteAccess(Background(), a);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value; the
    // default status lets the caller's own checks fail in turn.
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : TavrelRemoteConnectionStatus{};
  }

  // A failed configuration and the status it carries.
  std::pair<std::string, TavrelRemoteConnectionStatus> refused(const TavrelRemoteAccess& a) {
    auto st = svc->ConfigureTavrelRemoteAccess(Background(), a);
    EXPECT_FALSE(st);
    // An unexpected success has no error to read, so an empty pair goes back.
    if (st) return {};
    // The error carries the status as a typed value, so a caller gets the message and the state
    // from one result.
    const auto* carried = st.error().As<TavrelRemoteConnectionStatus>();
    EXPECT_NE(carried, nullptr);
    return {st.error().message(), carried ? *carried : TavrelRemoteConnectionStatus{}};
  }

  ServiceEnv env{std::nullopt};  // no development runners: the bridge listens on loopback only
  ScopedEnv kovaro{"TAVREL_KOVARO_BOOTSTRAP_URL", std::nullopt};
  std::unique_ptr<FakeWorker> worker;
  // Declared last, so the fixture releases it before the Worker and the environment it depends on.
  std::shared_ptr<Service> svc;
};

TEST_F(RemoteAccessTest, StatusFollowsConfigurationOfflineBridgeAndClear) {
  TavrelRemoteConnectionStatus st = svc->TavrelRemoteStatus();
  // The settings are complete but nobody has handed over credentials yet: configured, and still
  // waiting for sign-in.
  EXPECT_TRUE(st.Configured);
  EXPECT_EQ(st.State, "auth-required");
  // The status drops the blank from the settings' address but keeps the slash.
  EXPECT_EQ(st.WorkerURL, worker->URL() + "/");
  EXPECT_EQ(st.BridgeBaseURL, "");

  ASSERT_TRUE(svc->PrepareOfflineTavrelAI(Background()));
  st = svc->TavrelRemoteStatus();
  EXPECT_EQ(st.State, "offline");
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(st.UserMessage,
            "Tavrel AI is off until Tavrel reaches its server; apps opened offline get it back then.");
  const std::string offlineBase = st.BridgeBaseURL;
  // rfind from position 0 finds the text at the very start or not at all, so this is a prefix
  // check.
  EXPECT_EQ(offlineBase.rfind("http://127.0.0.1:", 0), 0u) << offlineBase;
  // A capsule reaches the same bridge through the container host's name, so just the host differs
  // and the port is the bridge's own.
  EXPECT_EQ(st.Diagnostics.at("capsuleBaseUrl"),
            "http://host.containers.internal:" + std::to_string(svc->state().agentBridgeSnapshot()->Port()) + "/v1");

  // Offline to ready keeps the bridge, its port and its token.
  const std::string token = svc->state().agentBridgeSnapshot()->LocalToken();
  st = configure();
  EXPECT_EQ(st.State, "ready");
  // Apps opened offline hold the bridge's address and token, so both must survive the step to
  // ready for those apps to go on working.
  EXPECT_TRUE(st.Ready);
  EXPECT_EQ(st.BridgeBaseURL, offlineBase);
  EXPECT_EQ(svc->state().agentBridgeSnapshot()->LocalToken(), token);
  // A second configuration re-credentials the same bridge; getting ready
  // for offline use leaves a ready bridge alone.
  st = configure(access("grant-2"));
  EXPECT_EQ(st.BridgeBaseURL, offlineBase);
  ASSERT_TRUE(svc->PrepareOfflineTavrelAI(Background()));
  EXPECT_EQ(svc->TavrelRemoteStatus().State, "ready");
  // Still the grant of the second configuration: preparing for offline use did not reset the
  // credentials.
  EXPECT_EQ(svc->state().agentBridgeSnapshot()->Credentials().AccessGrant, "grant-2");
  ASSERT_TRUE(ServicePeer::registryAccess(*svc));
  EXPECT_EQ(ServicePeer::registryAccess(*svc)->access.Password, "registry-secret");

  // Kept by the test, because clearing takes the bridge away from the service and its closed state
  // could not be seen otherwise.
  std::shared_ptr<agentbridge::Bridge> bridge = svc->state().agentBridgeSnapshot();
  ASSERT_TRUE(svc->ClearTavrelRemoteAccess(Background()));
  st = svc->TavrelRemoteStatus();
  EXPECT_EQ(st.State, "auth-required");
  EXPECT_EQ(st.BridgeBaseURL, "");
  EXPECT_FALSE(bridge->Ready());
  EXPECT_EQ(bridge->LocalToken(), "");  // closed
  EXPECT_FALSE(ServicePeer::registryAccess(*svc));
  // Clearing drops the TURN access as well, although it had about two hours left.
  EXPECT_EQ(svc->state().remoteTURNConfigForSettings(Time::Now(), svc->Settings()), "");
}

TEST_F(RemoteAccessTest, UnconfiguredAndStaleSettings) {
  // A blank bootstrap address counts as unset even though the Worker's is fine; both are needed.
  writeSettings(worker->URL(), " ");
  TavrelRemoteConnectionStatus st = svc->TavrelRemoteStatus();
  EXPECT_FALSE(st.Configured);
  EXPECT_EQ(st.State, "unconfigured");
  EXPECT_EQ(st.UserMessage, "Tavrel remote AI is not configured.");
  auto [message, carried] = refused(access());
  EXPECT_EQ(message, "tavrel remote bootstrap is not configured");
  EXPECT_EQ(carried.State, "unconfigured");
  EXPECT_TRUE(svc->PrepareOfflineTavrelAI(Background()));  // nothing to do
  EXPECT_EQ(svc->state().agentBridgeSnapshot(), nullptr);

  // Two trailing slashes still name the same Worker, so configuring gives ready and not stale.
  writeSettings(worker->URL() + "//");
  EXPECT_EQ(configure().State, "ready");
  for (const std::string& other : {worker->Origin() + "/other", "http://127.0.0.2:" + worker->URL().substr(17)}) {
    writeSettings(other);
    EXPECT_EQ(svc->TavrelRemoteStatus().State, "stale") << other;
  }
  // Configuring for the new Worker replaces the bridge.
  writeSettings(worker->Origin() + "/other");
  // Read before configuring, since the old bridge is no longer to be had from the service
  // afterwards.
  const int oldPort = svc->state().agentBridgeSnapshot()->Port();
  EXPECT_EQ(configure().State, "ready");
  EXPECT_NE(svc->state().agentBridgeSnapshot()->Port(), oldPort);
}

TEST_F(RemoteAccessTest, RefusedConfigurationsSayWhy) {
  TavrelRemoteAccess noRegistry = access();
  // Settings are fine here, so the state stays auth-required: the page has to hand over better
  // access.
  noRegistry.Registry.reset();
  auto [message, st] = refused(noRegistry);
  EXPECT_EQ(message, "tavrel registry access is missing");
  EXPECT_EQ(st.State, "auth-required");
  EXPECT_EQ(st.Error, "tavrel registry access is missing");

  // A grant of blanks is treated as missing.
  TavrelRemoteAccess blankGrant = access(" ");
  std::tie(message, st) = refused(blankGrant);
  EXPECT_EQ(message, "access grant is required");
  EXPECT_EQ(st.State, "auth-required");

  TavrelRemoteAccess stale = access();
  // 30 seconds is under the 60 that TURN access needs, so it is refused though not yet expired.
  stale.TurnExpiresAt = inFromNow(30s);
  std::tie(message, st) = refused(stale);
  EXPECT_EQ(message, "tavrel TURN access expiration is invalid or expired");

  TavrelRemoteAccess badRegistry = access();
  badRegistry.Registry->Password = " ";
  std::tie(message, st) = refused(badRegistry);
  // The message names the step that failed, while the status keeps the bare reason. The state is
  // error this time, not auth-required.
  EXPECT_EQ(message, "configure tavrel registry access: registry access credentials are required");
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, "registry access credentials are required");
  EXPECT_EQ(svc->state().agentBridgeSnapshot(), nullptr);  // refused before the bridge starts

  // A plain-http Worker on another computer is never sent the credentials.
  writeSettings("http://worker.example.test/");
  std::tie(message, st) = refused(access());
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(message, "tavrel worker URL must use https unless the Worker runs on this computer: "
                     "\"http://worker.example.test\"");
  // No bridge was started, so there is nothing that could send the credentials on.
  EXPECT_EQ(svc->state().agentBridgeSnapshot(), nullptr);
}

TEST_F(RemoteAccessTest, TURNAccessIsHandedOutOnlyBeforeItExpires) {
  TavrelRemoteAccess a = access();
  // Ten minutes are left now, so the text is handed out; asked for a moment 9 min 30 s ahead, 30
  // seconds remain and the answer is empty.
  a.TurnExpiresAt = inFromNow(10min);
  configure(a);
  const settings::Settings s = svc->Settings();
  EXPECT_EQ(svc->state().remoteTURNConfigForSettings(Time::Now(), s), kTURNNormal);
  EXPECT_EQ(svc->state().remoteTURNConfigForSettings(Time::Now().Add(9min + 30s), s), "");

  // What a launch gets: the kept TURN access while it lasts.
  auto model = svc->state().modelConfig(Background(), "managed", {});
  ASSERT_TRUE(model) << model.error().message();
  // The launch gets the normalized text, not the one the page sent.
  EXPECT_EQ(model->TurnConfig, kTURNNormal);
}

TEST_F(RemoteAccessTest, SessionModelCallsReachTheWorkerWithTheUsersCredentials) {
  // Installed before the configuration, so the log covers the hand-over of the credentials as well
  // as the calls.
  LogCapture log;
  // The model list names the upstream provider and model, which the launch configuration is
  // expected to pick up below.
  worker->On("GET", "/base/v1/models")
      .Always(Reply::Json(200, {{"data", Json::array({{{"id", "tavrel-default"},
                                                        {"upstream", {{"provider", "prov"}, {"model", "up"}}}}})}}));
  worker->On("POST", "/base/v1/chat/completions").Always(Reply::Json(200, {{"choices", Json::array()}}));
  configure();

  auto model = svc->state().modelConfig(Background(), "managed", requestOf("", "mine", "", "", "other"));
  ASSERT_TRUE(model) << model.error().message();
  const auto bridge = svc->state().agentBridgeSnapshot();
  EXPECT_EQ(model->Provider, "openai-compatible");
  // The capsule gets the bridge's address and its local token as the key, so the user's own
  // credentials stay out of the capsule.
  EXPECT_EQ(model->BaseURL, bridge->CapsuleBaseURL("host.containers.internal"));
  EXPECT_EQ(model->APIKey, bridge->LocalToken());
  EXPECT_EQ(model->UpstreamProvider, "prov");
  EXPECT_EQ(model->UpstreamModel, "up");

  // The capsule's call, as its agent makes it, reaches the Worker.
  HttpRequest call;
  call.method = "POST";
  call.url = bridge->LocalBaseURL() + "/chat/completions";
  // The call shows the local token; the checks on the Worker's side prove that the bridge replaced
  // it with the Firebase token and added the bootstrap token and the grant.
  call.headers.Set("Authorization", "Bearer " + model->APIKey);
  call.body = R"({"model":"tavrel-default","messages":[]})";
  call.timeout = 30s;
  auto answer = HttpDo(Background(), call);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  auto sent = worker->RequestsTo("POST", "/base/v1/chat/completions");
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer firebase-secret");
  EXPECT_EQ(sent[0].headers.Get("X-Tavrel-Bootstrap"), "bootstrap-secret");
  EXPECT_EQ(sent[0].headers.Get("X-Tavrel-Grant"), "grant-secret");

  // A wrong key is refused by the bridge.
  call.headers.Set("Authorization", "Bearer not-the-token");
  answer = HttpDo(Background(), call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);

  // No catalog was set up on the Worker, so this refresh is expected to fail, which sends the
  // failure path through the log check too.
  ASSERT_TRUE(svc->RefreshRemoteCatalog(Background()).error());  // logs nothing secret either
  for (const char* secret : {"firebase-secret", "bootstrap-secret", "grant-secret", "registry-secret"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
  }
  // The bridge's local token opens the model calls, so it must stay out of the log as well.
  EXPECT_EQ(log.text().find(model->APIKey), std::string::npos);
}

// The capsule of that release catalog.
std::optional<catalog::Capsule> ofRelease(const catalog::Catalog& c, const std::string& catalogID) {
  // Gives back a copy, or nothing when that release contributed no capsule to the merged catalog.
  for (const catalog::Capsule& capsule : c.Capsules) {
    if (capsule.CatalogID == catalogID) return capsule;
  }
  return std::nullopt;
}

// The release catalog a refresh fetches, with the capsule revoked or not.
Json releaseCatalog(const std::string& generatedAt, bool revoked) {
  Json doc = docs::v1Doc(generatedAt);
  // Marks the first capsule alone, so the same package appears in both versions and just its
  // standing changes.
  if (revoked) doc["capsules"][0]["revocation"] = {{"status", "revoked"}, {"supersededBy", nullptr}, {"reason", "bad"}};
  return doc;
}

TEST_F(RemoteAccessTest, RefreshStoresTheAcceptedCatalogAndEnforcesItsRevocations) {
  auto managed = std::make_shared<FakePackageRunner>();
  // A fake runner, so that a package can count as installed without a container engine.
  ServicePeer::setRunners(*svc, {{"managed", managed}});

  // Before any configuration the fetch has no credentials.
  auto early = svc->RefreshRemoteCatalog(Background());
  ASSERT_FALSE(early);
  // Stops here if the error carries no status, because the next line reads through that pointer.
  ASSERT_NE(early.error().As<CatalogSourceStatus>(), nullptr);
  EXPECT_EQ(early.error().As<CatalogSourceStatus>()->Error, early.error().message());
  EXPECT_EQ(svc->AppState(Background()).CatalogStatus.Error, early.error().message());
  // Missing credentials are noticed before anything is sent to the Worker.
  EXPECT_TRUE(worker->RequestsTo("GET", "/base/catalog/v2").empty());

  configure();
  // With 404 for the v2 catalog the refresh has to fall back to v1, which is why the request is
  // looked for under "/base/catalog" below.
  worker->ServeCatalogV2(Reply::Empty(404));
  worker->ServeCatalogV1(FakeWorker::CatalogReply(DumpJson(releaseCatalog("2026-04-02T09:00:00Z", false))));
  auto refreshed = svc->RefreshRemoteCatalog(Background());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_FALSE(refreshed->Pending);
  EXPECT_EQ(refreshed->Source, "remote");
  // The ID follows the day the document was generated, 2026-04-02.
  EXPECT_EQ(refreshed->CatalogID, "cat-2026-04-02");
  ASSERT_EQ(worker->RequestsTo("GET", "/base/catalog").size(), 1u);
  EXPECT_EQ(worker->RequestsTo("GET", "/base/catalog")[0].headers.Get("X-Tavrel-Grant"), "grant-secret");

  AppState state = svc->AppState(Background());
  EXPECT_EQ(state.CatalogStatus.Source, "remote");
  EXPECT_EQ(state.CatalogStatus.CatalogID, "cat-2026-04-02");
  EXPECT_EQ(state.CatalogStatus.Error, "");  // the earlier failure is cleared
  const std::optional<catalog::Capsule> capsule = ofRelease(svc->Catalog(), "cat-2026-04-02");
  ASSERT_TRUE(capsule);
  // Installed first, so the status starts as available and the later change can come from the
  // revocation alone.
  managed->install(*capsule);
  EXPECT_EQ(svc->CapsuleStatus(Background(), capsule->ID, "managed").at(0).State, "available");

  // The next catalog revokes the package: the status turns unavailable and
  // the ledger remembers it.
  worker->ServeCatalogV1(FakeWorker::CatalogReply(DumpJson(releaseCatalog("2026-04-03T09:00:00Z", true))));
  refreshed = svc->RefreshRemoteCatalog(Background());
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_EQ(svc->CapsuleStatus(Background(), capsule->ID, "managed").at(0).State, "unavailable");
  // Opens the cache for the same Worker address separately, to read the ledger from disk and not
  // from the service's memory.
  auto cache = releasecatalog::NewWorkerCache(worker->URL());
  ASSERT_TRUE(cache);
  auto ledger = ReadFile(cache->Cache.revocationPath());
  ASSERT_TRUE(ledger) << ledger.error().message();
  // The ledger is searched for the package's digest, which is how the revocation is remembered.
  EXPECT_NE(ledger->find(docs::digest('a')), std::string::npos) << *ledger;
  EXPECT_EQ(path::Base(cache->Cache.revocationPath()), "revocations.json");
}

TEST_F(RemoteAccessTest, RefreshWhileASessionRunsWaitsForIt) {
  configure();
  session::Handle running;
  running.SessionID = "s1";
  running.Provider = "managed";
  // Puts a running session straight into the service; no launch takes place.
  ServicePeer::registerSession(*svc, running);
  // Taken before the refresh, to show that the catalog in use does not change under a running
  // session.
  const catalog::Catalog before = svc->Catalog();
  worker->ServeCatalogV2(FakeWorker::CatalogReply(DumpJson(docs::v2Doc("2026-04-02T09:00:00Z"))));
  auto refreshed = svc->RefreshRemoteCatalog(Background());
  // Waiting is a success, not an error: the update was fetched and accepted, and Pending says that
  // it is not applied yet.
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_TRUE(refreshed->Pending);
  EXPECT_EQ(refreshed->UserMessage, "A verified catalog update will apply after active workspaces stop.");
  EXPECT_EQ(svc->Catalog().Capsules.size(), before.Capsules.size());
  EXPECT_FALSE(ofRelease(svc->Catalog(), "cat-2026-04-02"));

  // A failed refresh keeps the catalog and says so.
  worker->ServeCatalogV2(Reply::Text(500, "down"));
  auto failed = svc->RefreshRemoteCatalog(Background());
  ASSERT_FALSE(failed);
  // The status inside the error repeats its message, so the window can show the reason from
  // either.
  EXPECT_EQ(failed.error().As<CatalogSourceStatus>()->Error, failed.error().message());
}

}  // namespace
}  // namespace tavrel::service
