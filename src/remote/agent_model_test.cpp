/*
 * Checks how a session's model configuration is put together and what the service reports about
 * its AI endpoint. The version and endpoint helpers are called directly; the fixture's tests drive
 * a Service against a fake Worker, writing settings and then asking modelConfig or
 * CheckAgentConnection for the outcome. Configuring remote access or preparing offline use brings
 * in the agent bridge, whose upstream route is remembered in a file. The notice tests follow
 * refusals to a listener, first with a hand-moved clock and then through the bridge, where results
 * are polled for under a lock.
 */
#include "remote/agent_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/test_support.h"
#include "remote/ai_notices.h"
#include "service/service.h"
#include "service/service_test_support.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::service {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::ScopedEnv;

// Compared as text with the TurnConfig that comes back, so it has to pass through unchanged.
const std::string kTURN = R"({"iceServers":[{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}]})";

TEST(ProducerVersionAtLeast, NeedsTheVFormAndAMinimum) {
  struct Case {
    std::string version, minimum;
    bool want;
  };
  // The release candidate sorts below v1.13.0, and "1.13.0" fails for want of the "v". An empty
  // minimum refuses even v2.0.0: it does not mean that any version will do.
  for (const Case& c : std::vector<Case>{{"v1.13.0", "v1.13.0", true},
                                         {"v1.14.2", "v1.13.0", true},
                                         {"v1.12.9", "v1.13.0", false},
                                         {"v1.13.0-rc.1", "v1.13.0", false},
                                         {"1.13.0", "v1.13.0", false},
                                         {"v2.0.0", "", false},
                                         {"", "v1.13.0", false}}) {
    EXPECT_EQ(producerVersionAtLeast(c.version, c.minimum), c.want) << c.version << " vs " << c.minimum;
  }
}

TEST(AgentEndpoint, WhatCountsAsLocal) {
  struct Case {
    std::string provider, base;
    bool local;
  };
  for (const Case& c : std::vector<Case>{{"My-OLLAMA", "https://ai.example.test/v1", true},
                                         {"lmstudio", "", true},
                                         {"openai-compatible", "http://[::1]:11434/v1", true},
                                         {"openai-compatible", "localhost.:8080", true},
                                         {"openai-compatible", "http://host.docker.internal:1234", true},
                                         {"openai-compatible", "http://HOST.CONTAINERS.INTERNAL/v1", true},
                                         {"openai-compatible", "http://0.0.0.0:8000", true},
                                         {"openai-compatible", "http://127.8.0.1", true},
                                         {"openai-compatible", "https://ai.example.test/v1", false},
                                         {"openai-compatible", "http://10.0.0.2/v1", false},
                                         {"openai-compatible", "", false}}) {
    settings::Settings s;
    s.AgentProvider = c.provider;
    s.AgentBaseURL = c.base;
    EXPECT_EQ(agentEndpointLooksLocal(s), c.local) << c.provider << " " << c.base;
  }
  EXPECT_EQ(agentEndpointHost(" LocalHost.:99/x "), "localhost");
  EXPECT_EQ(agentModelsURL(" http://127.0.0.1:1/v1// ").value(), "http://127.0.0.1:1/v1/models");
  EXPECT_EQ(agentModelsURL("http://127.0.0.1:1/v1/models/").value(), "http://127.0.0.1:1/v1/models");
  // Trimming leaves "/", and removing the slash leaves nothing, which counts as a missing URL.
  EXPECT_EQ(agentModelsURL(" / ").error().message(), "AI endpoint URL is required");
}

// Gives each test its own fake Worker and Service. The Service is created before the test writes
// its settings, so the tests also rely on later calls seeing settings written after that.
class AgentModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FakeWorker::Start();
    ASSERT_TRUE(w) << w.error().message();
    worker = std::move(*w);
    svc = New();
  }

  void writeSettings(Json extra) {
    // The object is built afresh on each call, so keys passed to an earlier call have to be passed
    // again if they are still wanted.
    Json s = {{"schemaVersion", 1}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    env.writeSettings(s);
  }

  // Remote access for the fake Worker, configured.
  void configureRemote() {
    // The settings name the Worker; the access handed over below carries tokens, registry and TURN
    // data but no Worker address.
    writeSettings({{"tavrelWorkerUrl", worker->URL()}, {"kovaroBootstrapUrl", "http://127.0.0.1:9/b"}});
    TavrelRemoteAccess a{.FirebaseIDToken = "f", .BootstrapToken = "b", .AccessGrant = "g"};
    a.Registry = runtime::RegistryAccess{.SourcePrefix = "registry.example.test/capsules",
                                         .GatewayPrefix = "127.0.0.1:5000/gateway",
                                         .Username = "u",
                                         .Password = "p",
                                         .ExpiresAt = FormatRFC3339(Time::Now().Add(1h))};
    a.TurnConfig = kTURN;
    // An hour ahead, like the registry expiry, so that neither runs out during a test.
    a.TurnExpiresAt = FormatRFC3339(Time::Now().Add(1h));
    auto st = svc->ConfigureTavrelRemoteAccess(Background(), a);
    ASSERT_TRUE(st) << st.error().message();
  }

  void serveModels(const std::string& model, const std::string& provider, const std::string& upstream) {
    // Offers a single model together with the upstream it maps to. A test may call this again to
    // change the answer, as the route test does when it moves from up-a to up-b.
    worker->On("GET", "/v1/models")
        .Always(Reply::Json(
            200, {{"data", Json::array({{{"id", model}, {"upstream", {{"provider", provider}, {"model", upstream}}}}})}}));
  }

  session::ModelConfig config(const std::string& runnerName, const session::ModelConfig& requested = {}) {
    auto got = svc->state().modelConfig(Background(), runnerName, requested);
    // EXPECT rather than ASSERT, because ASSERT's plain return does not compile in a function that
    // returns a value. After a failure the caller goes on with an empty configuration.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : session::ModelConfig{};
  }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the
  // Worker and the environment it was set up with.
  ServiceEnv env{std::nullopt};
  ScopedEnv kovaro{"TAVREL_KOVARO_BOOTSTRAP_URL", std::nullopt};
  std::unique_ptr<FakeWorker> worker;
  std::shared_ptr<Service> svc;
};

TEST_F(AgentModelTest, WithoutABridgeTheRequestAndSettingsDecide) {
  const std::string keyFile = env.dir() / "key.txt";
  // The key is followed by a tab, CR and LF, none of which may reach APIKey.
  ASSERT_TRUE(WriteFileAtomic(keyFile, "sk-local\t\r\n", 0600));
  writeSettings({{"agentProvider", "openai-compatible"}, {"agentModel", "small"}, {"agentApiKeyFile", keyFile}});

  session::ModelConfig got = config("managed");
  EXPECT_EQ(got.Provider, "openai-compatible");
  EXPECT_EQ(got.Model, "small");
  EXPECT_EQ(got.BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(got.APIKey, "sk-local");
  // The file has been read by now, so the result carries the key itself and no path to it.
  EXPECT_EQ(got.KeyFile, "");
  EXPECT_EQ(got.TurnConfig, "");

  // A key in the request stops the file from being read at all.
  got = config("managed", requestOf("big", "sk-request", env.dir() / "missing"));
  EXPECT_EQ(got.Model, "big");
  EXPECT_EQ(got.APIKey, "sk-request");

  // The settings still name a readable key file, but the request's missing one is not quietly
  // replaced by it: ENOENT comes back to the caller.
  auto failed = svc->state().modelConfig(Background(), "managed", requestOf("", "", env.dir() / "missing"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsErrno(failed.error(), ENOENT)) << failed.error().message();
}

TEST_F(AgentModelTest, TURNFromTheRequestThenTheFileThenRemoteAccess) {
  configureRemote();
  EXPECT_EQ(config("managed").TurnConfig, kTURN);
  const std::string turnFile = env.dir() / "turn.json";
  ASSERT_TRUE(WriteFileAtomic(turnFile, "{\"file\":true}\n", 0600));
  // Remote access stays configured, so from here each check adds a source that must outrank those
  // before it: first the file, then the request.
  writeSettings({{"tavrelWorkerUrl", worker->URL()}, {"kovaroBootstrapUrl", "http://127.0.0.1:9/b"},
                 {"turnConfigFile", turnFile}});
  // The newline at the end of the file is dropped.
  EXPECT_EQ(config("managed").TurnConfig, "{\"file\":true}");
  EXPECT_EQ(config("managed", requestOf("", "", "", "{\"request\":true}")).TurnConfig, "{\"request\":true}");
}

TEST_F(AgentModelTest, BridgeAddressPerEngineAndTheRememberedRoute) {
  configureRemote();
  serveModels("tavrel-default", "prov-a", "up-a");
  const auto bridge = svc->state().agentBridgeSnapshot();
  // The port is read from the running bridge, as the expected addresses below depend on it.
  const std::string port = std::to_string(bridge->Port());
  // The capsule reaches the bridge through its container engine's name for the host, and the
  // runner name settles which one: "docker-dev" gives Docker's alias, "host-podman" Podman's.
  EXPECT_EQ(config("docker-dev").BaseURL, "http://host.docker.internal:" + port + "/v1");
  session::ModelConfig got = config("host-podman");
  EXPECT_EQ(got.BaseURL, "http://host.containers.internal:" + port + "/v1");
  EXPECT_EQ(got.UpstreamProvider, "prov-a");
  auto route = ReadFile(svc->state().upstreamRoutePath());
  ASSERT_TRUE(route) << route.error().message();
  // The lookups above recorded the route as a side effect. The whole text is compared, so the
  // order of the keys matters too.
  EXPECT_EQ(*route, R"({"tavrelModel":"tavrel-default","provider":"prov-a","model":"up-a"})");

  // The Worker's model list fails: the remembered route, and the status
  // shows why until a later lookup works.
  worker->On("GET", "/v1/models").Always(Reply::Text(500, "down"));
  got = config("managed");
  EXPECT_EQ(got.UpstreamModel, "up-a");
  EXPECT_EQ(svc->TavrelRemoteStatus().Diagnostics.at("upstreamRouteError"),
            "agent bridge upstream route: Worker models returned HTTP 500");
  // The remembered route belongs to tavrel-default; a request for another model gets no upstream
  // rather than the wrong one.
  EXPECT_EQ(config("managed", requestOf("other", "")).UpstreamModel, "");
  serveModels("tavrel-default", "prov-b", "up-b");
  // A lookup that works again wins over the remembered up-a, and it also clears the diagnostic
  // checked next.
  EXPECT_EQ(config("managed").UpstreamModel, "up-b");
  EXPECT_FALSE(svc->TavrelRemoteStatus().Diagnostics.contains("upstreamRouteError"));
}

TEST_F(AgentModelTest, AnAwaitingBridgeAsksNothingAndUsesTheRememberedRoute) {
  writeSettings({{"tavrelWorkerUrl", worker->URL()}, {"kovaroBootstrapUrl", "http://127.0.0.1:9/b"}});
  // Recorded by hand, because no lookup has run in this test that could have left a route behind.
  svc->state().rememberUpstreamRoute("tavrel-default", "prov", "up");
  ASSERT_TRUE(svc->PrepareOfflineTavrelAI(Background()));
  session::ModelConfig got = config("managed");
  // The key handed to the session is the bridge's own local token.
  EXPECT_EQ(got.APIKey, svc->state().agentBridgeSnapshot()->LocalToken());
  EXPECT_EQ(got.UpstreamProvider, "prov");
  EXPECT_EQ(got.UpstreamModel, "up");
  EXPECT_EQ(got.TurnConfig, "");  // TURN access only comes with a ready bridge
  EXPECT_EQ(config("managed", requestOf("other", "")).UpstreamProvider, "");
  // The fake Worker is running and would have logged a call, so an empty list shows that neither
  // the preparation nor the configurations above asked it for anything.
  EXPECT_TRUE(worker->Requests().empty());

  // A torn route file gives no route and one log line per read.
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The writer refers to the two locals above, so the previous one is kept and put back before
  // they go out of scope. The lock covers lines logged from other threads.
  LogWriter before = SetLogWriter([&](std::string_view l) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(WriteFileAtomic(svc->state().upstreamRoutePath(), "{ torn", 0600));
  EXPECT_EQ(config("managed").UpstreamProvider, "");
  SetLogWriter(std::move(before));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("offline use: the recorded AI route was not read: "), std::string::npos) << lines[0];
}

TEST_F(AgentModelTest, CheckAgentConnectionProbesOnlyLocalEndpoints) {
  struct Case {
    Reply reply;
    std::string state;
    bool reachable, ready;
    std::string error;
  };
  // An answer with any of these statuses makes the endpoint reachable, but only 200 makes it
  // ready. 401 has a state of its own and no error text. The others report the standard reason
  // phrase, and 599, which has none, leaves the error empty.
  const std::vector<Case> cases = {{Reply::Json(200, Json::object()), "ready", true, true, ""},
                                   {Reply::Text(401, "no"), "auth-required", true, false, ""},
                                   {Reply::Text(500, "boom"), "error", true, false, "Internal Server Error"},
                                   {Reply::Text(411, "x"), "error", true, false, "Length Required"},
                                   {Reply::Text(451, "x"), "error", true, false, "Unavailable For Legal Reasons"},
                                   {Reply::Text(505, "x"), "error", true, false, "HTTP Version Not Supported"},
                                   {Reply::Text(508, "x"), "error", true, false, "Loop Detected"},
                                   {Reply::Text(511, "x"), "error", true, false, "Network Authentication Required"},
                                   {Reply::Text(599, "x"), "error", true, false, ""}};
  for (const Case& c : cases) {
    worker->On("GET", "/v1/models").Always(c.reply);
    // The "/" at the end must still lead to GET /v1/models. The provider name contains no local
    // word, so Local has to come from the Worker's address.
    writeSettings({{"agentProvider", "openai-compatible"}, {"agentBaseUrl", worker->URL() + "/v1/"}});
    AgentConnectionStatus st = svc->CheckAgentConnection(Background());
    EXPECT_EQ(st.State, c.state);
    EXPECT_TRUE(st.Local);
    EXPECT_EQ(st.Reachable, c.reachable) << c.state;
    EXPECT_EQ(st.Ready, c.ready) << c.state;
    EXPECT_EQ(st.Error, c.error) << c.state;
    EXPECT_EQ(st.Diagnostics.at("httpStatus"), std::to_string(c.reply.status));
  }
  // Forgets the probes made above, so that the last check of this test speaks only for the calls
  // from here on.
  worker->ClearLog();
  writeSettings({{"agentProvider", "openai-compatible"}, {"agentBaseUrl", "https://ai.example.test/v1"}});
  EXPECT_EQ(svc->CheckAgentConnection(Background()).State, "external");
  // A local address, so it is probed, but nothing is expected to answer on this port.
  writeSettings({{"agentProvider", "openai-compatible"}, {"agentBaseUrl", "http://127.0.0.1:9/v1"}});
  AgentConnectionStatus down = svc->CheckAgentConnection(Background());
  EXPECT_EQ(down.State, "unreachable");
  EXPECT_NE(down.Error, "");

  configureRemote();
  AgentConnectionStatus remote = svc->CheckAgentConnection(Background());
  EXPECT_EQ(remote.Provider, "tavrel-worker");
  EXPECT_EQ(remote.State, "ready");
  // Reachable rests on no request here, as the empty log below shows, and Local is false although
  // the fake Worker's address counted as local above.
  EXPECT_TRUE(remote.Ready && remote.Reachable && !remote.Local);
  EXPECT_EQ(remote.BaseURL, worker->URL());
  EXPECT_TRUE(worker->Requests().empty());  // nothing probed
}

TEST(AIServiceNotices, OneNoticeAMinuteForTheSameNews) {
  aiServiceNotices notices;
  Time now = Time::FromUnix(1767225600, 0);
  // The clock reads `now` by reference, so moving that variable is enough to let time pass without
  // sleeping.
  notices.setClock([&] { return now; });
  std::vector<AIServiceNotice> heard;
  notices.setListener([&](const AIServiceNotice& n) { heard.push_back(n); });
  const auto refusedWith = [](const std::string& code, const std::string& message) {
    agentbridge::ModelRequestStats s;
    s.latestRefused = true;
    s.lastRefusal = agentbridge::ModelRefusal{429, code, message, "m"};
    return s;
  };
  notices.observe(refusedWith("usage_limit_exceeded", "limit"));
  notices.observe(refusedWith("usage_limit_exceeded", "limit"));  // within the minute
  notices.observe(refusedWith("usage_limit_exceeded", "other"));  // new message: at once
  // Just past the minute, so the unchanged message may be heard again.
  now = now.Add(61s);
  notices.observe(refusedWith("usage_limit_exceeded", "other"));
  notices.observe({});  // a good request clears what was last said
  notices.observe(refusedWith("usage_limit_exceeded", "other"));
  notices.observe(refusedWith("server_error", "boom"));  // not a notice; clears too
  notices.observe(refusedWith("usage_limit_exceeded", "other"));
  // The clock stands still between these two calls, so the second falls within the minute and
  // stays silent.
  notices.announceOffline();
  notices.announceOffline();
  // In order: "limit" is heard once and its repeat is not; "other" is heard as new, after 61
  // seconds, after the good request and after server_error; then comes one offline notice. That
  // makes six from eight refusals and announcements that could have been heard, the two repeats
  // being left out.
  EXPECT_EQ(heard, (std::vector<AIServiceNotice>{{"usage_limit_exceeded", "limit"},
                                                 {"usage_limit_exceeded", "other"},
                                                 {"usage_limit_exceeded", "other"},
                                                 {"usage_limit_exceeded", "other"},
                                                 {"usage_limit_exceeded", "other"},
                                                 {"tavrel_ai_offline", std::string(agentbridge::kOfflineMessage)}}));
}

TEST_F(AgentModelTest, BridgeRefusalsAndOfflineCallsBecomeNotices) {
  std::mutex mu;
  std::vector<AIServiceNotice> heard;
  // The listener may run on another thread than the test, so each access to `heard` takes the
  // lock.
  svc->SetAIServiceNoticeListener([&](const AIServiceNotice& n) {
    std::lock_guard lock(mu);
    heard.push_back(n);
  });
  EXPECT_TRUE(svc->AIServiceNotice().empty());  // no bridge

  writeSettings({{"tavrelWorkerUrl", worker->URL()}, {"kovaroBootstrapUrl", "http://127.0.0.1:9/b"}});
  ASSERT_TRUE(svc->PrepareOfflineTavrelAI(Background()));
  const auto post = [&] {
    HttpRequest r;
    r.method = "POST";
    // The snapshot is taken anew for each request, so address and token belong to the current
    // bridge even after configureRemote.
    r.url = svc->state().agentBridgeSnapshot()->LocalBaseURL() + "/chat/completions";
    r.headers.Set("Authorization", "Bearer " + svc->state().agentBridgeSnapshot()->LocalToken());
    r.body = R"({"model":"tavrel-default"})";
    r.timeout = 30s;
    auto res = HttpDo(Background(), r);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->status : 0;
  };
  // The bridge tells its observer about when the answer goes out.
  const auto heardSoon = [&](size_t n) {
    // Up to 400 rounds of 5 ms, about two seconds of sleep. When time runs out the list is
    // returned as it is, and the caller's size check reports what is lacking.
    for (int i = 0; i < 400; ++i) {
      {
        // The inner block frees the lock before the sleep; otherwise the listener could hardly get
        // in to add its notice.
        std::lock_guard lock(mu);
        if (heard.size() >= n) return heard;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    return heard;
  };
  const auto noticeSoon = [&](bool wantEmpty) {
    // The notice is read once more after the loop, so a timeout returns the real state for the
    // caller to compare.
    for (int i = 0; i < 400 && svc->AIServiceNotice().empty() != wantEmpty; ++i) std::this_thread::sleep_for(5ms);
    return svc->AIServiceNotice();
  };
  // While offline the bridge answers 503 itself, and both calls are refused alike.
  EXPECT_EQ(post(), 503);
  EXPECT_EQ(post(), 503);
  std::vector<AIServiceNotice> got = heardSoon(1);
  ASSERT_EQ(got.size(), 1u);  // once a minute
  EXPECT_EQ(got[0].code, "tavrel_ai_offline");
  EXPECT_TRUE(svc->AIServiceNotice().empty());  // the offline notice is only announced

  configureRemote();
  // The answers are used in the order given: the first request is refused with 402, the second
  // succeeds.
  worker->On("POST", "/v1/chat/completions")
      .Then(Reply::Json(402, {{"error", {{"code", "request_cost_exceeds_budget"}, {"message", "too costly"}}}}))
      .Then(Reply::Json(200, Json::object()));
  EXPECT_EQ(post(), 402);
  const AIServiceNotice want{"request_cost_exceeds_budget", "too costly"};
  // Code and message arrive just as the Worker's error body had them. Unlike the offline notice,
  // this one also stays readable as the current notice.
  EXPECT_EQ(noticeSoon(false), want);
  got = heardSoon(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], want);
  EXPECT_EQ(post(), 200);
  // The successful request takes the current notice away again.
  EXPECT_TRUE(noticeSoon(true).empty());
  // The listener refers to locals of this test, while the service belongs to the fixture and
  // outlives them, so it is removed before they go.
  svc->SetAIServiceNoticeListener({});
}

}  // namespace
}  // namespace tavrel::service
