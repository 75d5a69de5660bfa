/*
 * Runs real bridges on loopback and checks three sides of each exchange: what the app gets back,
 * what reaches the Worker, and what the bridge records. Most tests share a fixture that puts a
 * bridge in front of a fake Worker serving under "/base", so a bridge path "/v1/models" arrives
 * there as "/base/v1/models". Its request helper returns only after the bridge's own bookkeeping
 * has caught up or a time limit has passed, which lets tests read statistics straight after a
 * call. The document tests at the end need no server and check the JSON reading and writing
 * directly.
 */
#include "agentbridge/agentbridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::agentbridge {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;

// The spaces around the first token are deliberate: wherever a test expects "fb-token" or "Bearer
// fb-token", it also proves that credentials are trimmed before use.
const Credentials kCreds{" fb-token ", "boot-token", "grant-token"};

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which searches the namespace of the
// printed type but not an unnamed namespace inside it. That is why the unnamed namespace is closed
// before these two and reopened after them; inside it they would compile but failures would not
// print as JSON.
void PrintTo(const ModelRefusal& r, std::ostream* os) { *os << DumpJson(ToJson(r)); }
void PrintTo(const ModelRequestShape& s, std::ostream* os) { *os << DumpJson(ToJson(s)); }

namespace {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FakeWorker::Start("/base");
    ASSERT_TRUE(w.ok()) << w.error().message();
    worker = std::move(*w);
  }
  // The bridge's hooks write to this fixture's counters, so it is closed here, before those
  // members are destroyed. A test that has already closed its bridge is fine, since a second Close
  // succeeds.
  void TearDown() override {
    if (bridge) (void)bridge->Close(Background());
  }

  // Fills in what a test leaves out and always installs the counting hooks, replacing any that the
  // test set. The slash added to the Worker's address is there to be removed: AddressesAndToken
  // expects WorkerURL() without it.
  void start(StartOptions o = {}) {
    if (o.workerURL.empty()) o.workerURL = worker->URL() + "/";
    // A blank first token stands for "no credentials given". An awaiting bridge must keep them
    // empty, because Start refuses awaiting together with any credential.
    if (!o.awaiting && o.credentials.FirebaseIDToken.empty()) o.credentials = kCreds;
    o.onModelRequest = [this](const ModelRequestStats& s) {
      callbacks++;
      lastCallbackForwarded = s.forwarded;
    };
    o.onAwaitingAccess = [this] { awaitingCalls++; };
    auto b = Bridge::Start(Background(), std::move(o));
    ASSERT_TRUE(b.ok()) << b.error().message();
    bridge = *b;
  }

  // Sends one request as an app would and waits for the hook that belongs to the answer, if one is
  // due. Without that wait, a test reading the statistics or counters next could see the state
  // before its own request.
  HttpResponse call(const std::string& method, const std::string& path, std::string body = "",
                    HttpHeaders headers = {}, bool withToken = true) {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(bridge->Port()) + path;
    r.headers = std::move(headers);
    // A test's own Authorization header wins over the bridge's token. With withToken false and no
    // such header, the request goes out without one.
    if (withToken && !r.headers.Has("Authorization")) {
      r.headers.Set("Authorization", "Bearer " + bridge->LocalToken());
    }
    r.body = std::move(body);
    r.timeout = 30s;
    // Both counts are taken before sending. Taken afterwards, they could already include this
    // request's hook, and the loops below would then wait for a second one that never comes.
    const int before = callbacks.load();
    const int awaitingBefore = awaitingCalls.load();
    auto res = HttpDo(Background(), r);
    EXPECT_TRUE(res.ok()) << res.error().message();
    if (!res.ok()) return HttpResponse{};
    // The app may see the whole answer before the bridge has counted it. A
    // 503 is counted too when the Worker gave it, not the bridge's own
    // awaiting-access answer.
    const bool ownRefusal = res->status == 401 || res->status == 403 || res->status == 404 ||
                            (res->status == 503 && res->body.find("tavrel_ai_offline") != std::string::npos);
    // Bridge errors such as 502 and 504 count too: the request was a model POST that was tried,
    // and onModelRequest runs for it.
    const bool counted = method == "POST" && !ownRefusal;
    // Gives up after 1000 sleeps of 5 ms, about five seconds, and returns the answer anyway. A
    // hook that never ran then shows up in the test's own expectations instead of hanging the run.
    for (int i = 0; counted && callbacks.load() == before && i < 1000; ++i) std::this_thread::sleep_for(5ms);
    // Likewise the awaiting-access hook runs after its answer has gone out.
    const bool awaiting = method == "POST" && res->status == 503 && !counted;
    for (int i = 0; awaiting && awaitingCalls.load() == awaitingBefore && i < 1000; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return *res;
  }

  // Declared before the bridge, and so destroyed after it: members go in reverse order.
  std::unique_ptr<FakeWorker> worker;
  std::shared_ptr<Bridge> bridge;
  // Atomic because the hooks change these counters while the test's thread polls them.
  std::atomic<int> callbacks{0};
  std::atomic<int64_t> lastCallbackForwarded{0};
  std::atomic<int> awaitingCalls{0};
};

// Each row breaks one rule and expects that rule's exact message, so a change of wording or of the
// order of checks shows up here.
TEST(StartTest, RefusesBadWorkerURLsAndCredentials) {
  struct Case {
    std::string url;
    Credentials creds;
    bool awaiting;
    std::string want;
  };
  // Blank includes whitespace: "  " is a missing URL and a lone tab a missing grant. The last row
  // has a single credential set, which is enough for an awaiting start to be refused.
  const std::vector<Case> cases = {
      {"  ", kCreds, false, "tavrel worker URL is required"},
      {"ftp://worker.example", kCreds, false, "tavrel worker URL must be http or https"},
      {"http:///path", kCreds, false, "tavrel worker URL must include a host"},
      {"https://user:pw@worker.example", kCreds, false, "tavrel worker URL must not include credentials"},
      {"https://worker.example/?a=1", kCreds, false, "tavrel worker URL must not include query or fragment"},
      {"https://worker.example/#f", kCreds, false, "tavrel worker URL must not include query or fragment"},
      {"https://worker.example", {" ", "b", "g"}, false, "firebase ID token is required"},
      {"https://worker.example", {"f", "", "g"}, false, "bootstrap token is required"},
      {"https://worker.example", {"f", "b", "\t"}, false, "access grant is required"},
      {"https://worker.example", {"", "", "g"}, true, "a bridge awaiting credentials starts without any"},
  };
  for (const auto& c : cases) {
    auto b = Bridge::Start(Background(), {.workerURL = c.url, .credentials = c.creds, .awaiting = c.awaiting});
    ASSERT_FALSE(b.ok()) << c.url;
    EXPECT_EQ(b.error().message(), c.want) << c.url;
  }
}

// The options are valid, so the cancelled context is the only reason to fail. The error must still
// be recognisable as a cancellation through Is, not merely be some error.
TEST(StartTest, CancelledContextClosesTheNewBridge) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto b = Bridge::Start(ctx, {.workerURL = "http://127.0.0.1:9", .credentials = kCreds});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), ErrCanceled()));
}

// The padded listen host shows that it is trimmed before binding.
TEST_F(BridgeTest, AddressesAndToken) {
  start({.listenHost = " 127.0.0.1 "});
  const std::string port = std::to_string(bridge->Port());
  EXPECT_GT(bridge->Port(), 0);
  EXPECT_EQ(bridge->WorkerURL(), worker->URL());
  EXPECT_EQ(bridge->LocalBaseURL(), "http://127.0.0.1:" + port + "/v1");
  // A host of spaces counts as blank and gives the default container alias, as no capsuleHost was
  // set.
  EXPECT_EQ(bridge->CapsuleBaseURL(" "), "http://host.containers.internal:" + port + "/v1");
  EXPECT_EQ(bridge->CapsuleBaseURL("host.docker.internal"), "http://host.docker.internal:" + port + "/v1");
  // An IPv6 literal needs brackets in a URL; without them its colons could not be told from the
  // one before the port.
  EXPECT_EQ(bridge->CapsuleBaseURL("fd00::1"), "http://[fd00::1]:" + port + "/v1");
  const std::string token = bridge->LocalToken();
  // 13 characters of prefix plus 64 lowercase hex digits, 77 in all. The search two lines down
  // starts at index 13, just past the prefix.
  ASSERT_EQ(token.size(), 13u + 64u);
  EXPECT_EQ(token.substr(0, 13), "tavrel-agent-");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  EXPECT_EQ(bridge->Credentials().FirebaseIDToken, "fb-token");
  EXPECT_TRUE(bridge->Ready());
  EXPECT_FALSE(bridge->Awaiting());
}

TEST_F(BridgeTest, ChecksTheBearerToken) {
  start();
  worker->On("GET", "/base/v1/models").Always(Reply::Json(200, {{"data", Json::array()}}));
  const std::string token = bridge->LocalToken();
  // Differs from the real token in its last character only and keeps its length, so a check that
  // compared just the length or a prefix would let it through.
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string header;
    int want;
  };
  // The scheme's case and extra spaces around the token do not matter, but the scheme must be
  // Bearer and the token must match in full.
  const std::vector<Case> cases = {
      {"Bearer " + token, 200},
      {"bearer " + token, 200},
      {"BEARER    " + token + "   ", 200},
      {"Bearer " + changed, 401},
      {"Bearer " + token.substr(1), 401},
      {"Basic " + token, 401},
      {"Bearer", 401},
      {"", 401},
  };
  // The helper's automatic token is switched off, so the row with an empty header really sends no
  // Authorization at all.
  for (const auto& c : cases) {
    HttpHeaders h;
    if (!c.header.empty()) h.Set("Authorization", c.header);
    auto res = call("GET", "/v1/models", "", h, false);
    EXPECT_EQ(res.status, c.want) << c.header;
    if (c.want == 401) {
      EXPECT_EQ(res.headers.Get("WWW-Authenticate"), "Bearer realm=\"tavrel-agent-bridge\"");
      EXPECT_EQ(res.body, "unauthorized\n");
      EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Three rows expect 200 and three requests arrived: the five refused ones never reached the
  // Worker.
  EXPECT_EQ(worker->RequestsTo("GET", "/base/v1/models").size(), 3u);
}

TEST_F(BridgeTest, RefusesForeignHostAndAnyOrigin) {
  start();
  worker->On("GET", "/base/models").Always(Reply::Json(200, Json::object()));
  const std::string port = std::to_string(bridge->Port());
  struct Case {
    std::string header, value;
    int want;
  };
  // The helper adds a valid token to every row, so a 403 comes from the Host or Origin alone. Host
  // names match without regard to case or a trailing dot, and an Origin is refused even when it is
  // the bridge's own address.
  const std::vector<Case> cases = {
      {"Host", "host.containers.internal:" + port, 200},
      {"Host", "host.docker.internal:" + port, 200},
      {"Host", "LOCALHOST.:" + port, 200},
      {"Host", "[::1]:" + port, 200},
      {"Host", "10.0.2.2:" + port, 200},
      {"Host", "rebound.example:" + port, 403},
      {"Origin", "http://127.0.0.1:" + port, 403},
  };
  for (const auto& c : cases) {
    auto res = call("GET", "/models", "", {{c.header, c.value}});
    EXPECT_EQ(res.status, c.want) << c.header << ": " << c.value;
  }
}

// A trailing slash still matches a route and is passed on as it came, which is why the Worker
// answers under "/base/v1/models/" here.
TEST_F(BridgeTest, RoutesOnlyTheModelRoutes) {
  start();
  worker->On("GET", "/base/v1/models/").Always(Reply::Json(200, Json::object()));
  worker->On("GET", "/base/models").Always(Reply::Json(200, Json::object()));
  worker->On("POST", "/base/beta/chat/completions").Always(Reply::Json(200, Json::object()));

  EXPECT_EQ(call("GET", "/v1/models/").status, 200);
  EXPECT_EQ(call("GET", "/models?x=1&y=%20").status, 200);
  EXPECT_EQ(call("POST", "/beta/chat/completions", "{}").status, 200);
  ASSERT_EQ(worker->RequestsTo("GET", "/base/models").size(), 1u);
  // The query is forwarded as raw text: "%20" must not be decoded or rewritten on the way.
  EXPECT_EQ(worker->RequestsTo("GET", "/base/models")[0].query, "x=1&y=%20");

  // The method and path must match together: "/chat/completions" exists only for POST and
  // "/v1/models" only for GET.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/chat/completions"}, {"POST", "/v1/models"}, {"GET", "/v1/other"}, {"GET", "/"}}) {
    auto res = call(method, path);
    EXPECT_EQ(res.status, 404) << method << " " << path;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  // Only the three successful calls above reached the Worker; the four 404s were answered by the
  // bridge itself.
  EXPECT_EQ(worker->Requests().size(), 3u);
}

TEST_F(BridgeTest, ForwardsWithTheUsersCredentialsAndRelaysTheAnswer) {
  start();
  worker->On("POST", "/base/v1/chat/completions")
      .Always(Reply::Text(200, "data: chunk\n\n").Header("X-Answer", "yes").Header("Content-Type", "text/event-stream"));
  // max_tokens of 0 counts as not given, so the recorded limit is the 4096 from
  // max_completion_tokens. The non-empty reasoning_content in the second message is what sets
  // reasoningReplayed.
  const Json body = {{"model", "tavrel-large"},
                     {"max_tokens", 0},
                     {"max_completion_tokens", 4096},
                     {"thinking", {{"type", "enabled"}}},
                     {"reasoning_effort", "high"},
                     {"messages", Json::array({{{"role", "user"}}, {{"reasoning_content", "why"}}})}};
  // The app sends a grant of its own to show that it cannot choose the credentials the Worker
  // sees.
  auto res = call("POST", "/v1/chat/completions", DumpJson(body),
                  {{"X-Custom", "kept"}, {"X-Tavrel-Grant", "app-forged"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "data: chunk\n\n");
  EXPECT_EQ(res.headers.Get("X-Answer"), "yes");
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream");

  auto sent = worker->RequestsTo("POST", "/base/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers.Get("Authorization"), "Bearer fb-token");
  EXPECT_EQ(sent[0].headers.Get("X-Tavrel-Bootstrap"), "boot-token");
  // Values, not Get, so that a forged grant left beside the real one would be noticed: exactly one
  // value may remain.
  EXPECT_EQ(sent[0].headers.Values("X-Tavrel-Grant"), std::vector<std::string>{"grant-token"});
  EXPECT_EQ(sent[0].headers.Get("X-Custom"), "kept");
  // Compared as JSON. Reading the shape of the body must leave what is forwarded intact, including
  // fields the bridge does not record.
  EXPECT_EQ(sent[0].BodyJson(), body);

  auto stats = bridge->ModelRequestStats();
  EXPECT_EQ(stats.forwarded, 1);
  EXPECT_EQ(stats.succeeded, 1);
  ASSERT_EQ(stats.recent.size(), 1u);
  EXPECT_EQ(stats.recent[0], (ModelRequestShape{"/v1/chat/completions", "tavrel-large", 4096, "enabled", "high", true, 200}));
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_EQ(lastCallbackForwarded.load(), 1);

  // GETs are relayed but not counted.
  worker->On("GET", "/base/v1/models").Always(Reply::Json(200, Json::object()));
  EXPECT_EQ(call("GET", "/v1/models").status, 200);
  EXPECT_EQ(bridge->ModelRequestStats().forwarded, 1);
  EXPECT_EQ(callbacks.load(), 1);
}

TEST_F(BridgeTest, RefusalIsRelayedWholeAndCounted) {
  start();
  // Each "é" takes two bytes in UTF-8, so this is 400 characters in 800 bytes. The expected cut at
  // 300 characters, or 600 bytes, tells a limit in characters from one in bytes.
  std::string longMessage;
  for (int i = 0; i < 400; ++i) longMessage += "é";
  const std::string refusalBody =
      DumpJson({{"error", {{"code", "quota_exceeded"}, {"message", "  " + longMessage + " "}}}});
  // Past the 64 KiB read for the code and message: relayed whole, but its
  // code and message stay unknown.
  const std::string bigBody =
      DumpJson({{"error", {{"code", "busy"}, {"message", "later"}}}, {"pad", std::string(100 << 10, 'p')}});
  worker->On("POST", "/base/v1/chat/completions")
      .Then(Reply::Text(429, refusalBody).Header("Retry-After", "7"))
      .Then(Reply::Json(200, Json::object()))
      .Then(Reply::Text(503, bigBody));

  auto res = call("POST", "/v1/chat/completions", R"({"model":"m1"})");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, refusalBody);
  EXPECT_EQ(res.headers.Get("Retry-After"), "7");
  auto stats = bridge->ModelRequestStats();
  EXPECT_EQ(stats.refused, 1);
  EXPECT_TRUE(stats.latestRefused);
  ASSERT_TRUE(stats.lastRefusal.has_value());
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "é";
  EXPECT_EQ(*stats.lastRefusal, (ModelRefusal{429, "quota_exceeded", cut + "...", "m1"}));

  EXPECT_EQ(call("POST", "/v1/chat/completions", R"({"model":"m2"})").status, 200);
  stats = bridge->ModelRequestStats();
  // A success clears latestRefused but keeps lastRefusal, so an owner can tell "refused just now"
  // from "was refused at some point".
  EXPECT_FALSE(stats.latestRefused);
  EXPECT_EQ(stats.succeeded, 1);
  ASSERT_TRUE(stats.lastRefusal.has_value());
  EXPECT_EQ(stats.lastRefusal->model, "m1");

  res = call("POST", "/v1/chat/completions", R"({"model":"m3"})");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, bigBody);
  stats = bridge->ModelRequestStats();
  EXPECT_EQ(stats.refused, 2);
  // Status and model are still known, because they come from the answer's status and from the
  // request, not from the unreadable body.
  EXPECT_EQ(*stats.lastRefusal, (ModelRefusal{.status = 503, .model = "m3"}));
}

TEST_F(BridgeTest, ShapeReadsAtMostEightMebibytes) {
  start();
  worker->On("POST", "/base/v1/chat/completions").Always(Reply::Json(200, Json::object()));
  // The second upload uses the path with a trailing slash only so that the two bodies can be
  // looked up separately.
  worker->On("POST", "/base/v1/chat/completions/").Always(Reply::Json(200, Json::object()));
  const std::string prefix = R"({"model":"big","pad":")";
  const std::string suffix = R"("})";
  // The prefix is 22 bytes and the suffix 2, so the padding is 8388608 - 24 = 8388584 bytes and
  // the body lands exactly on the limit. The next body is one byte longer.
  std::string exact = prefix + std::string(kShapeBytes - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(static_cast<int64_t>(exact.size()), kShapeBytes);
  std::string over = prefix + std::string(kShapeBytes + 1 - prefix.size() - suffix.size(), 'x') + suffix;

  EXPECT_EQ(call("POST", "/v1/chat/completions", exact).status, 200);
  EXPECT_EQ(call("POST", "/v1/chat/completions/", over).status, 200);
  auto sent = worker->RequestsTo("POST", "/base/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bodySize, kShapeBytes);
  auto sentSlash = worker->RequestsTo("POST", "/base/v1/chat/completions/");
  ASSERT_EQ(sentSlash.size(), 1u);
  EXPECT_EQ(sentSlash[0].bodySize, kShapeBytes + 1);

  auto stats = bridge->ModelRequestStats();
  ASSERT_EQ(stats.recent.size(), 2u);
  EXPECT_EQ(stats.recent[0].model, "big");
  // One byte past the limit, the body still reaches the Worker whole, but its shape is given up:
  // the model stays empty and only path and status are recorded.
  EXPECT_EQ(stats.recent[1], (ModelRequestShape{.path = "/v1/chat/completions/", .status = 200}));
}

TEST_F(BridgeTest, UnreachableAndSlowWorkers) {
  // A port with nothing behind it: the Worker is unreachable.
  auto gone = FakeWorker::Start();
  ASSERT_TRUE(gone.ok());
  // The address has to be copied before the server is destroyed on the next line.
  const std::string goneURL = (*gone)->URL();
  gone->reset();
  start({.workerURL = goneURL});
  auto res = call("POST", "/v1/chat/completions", "{}");
  EXPECT_EQ(res.status, 502);
  // Only the fixed start is compared, since the rest is the text of the connection error.
  EXPECT_EQ(res.body.rfind("tavrel worker bridge upstream error: ", 0), 0u) << res.body;
  EXPECT_EQ(res.body.find("fb-token"), std::string::npos);
  auto stats = bridge->ModelRequestStats();
  EXPECT_EQ(stats.failed, 1);
  EXPECT_FALSE(stats.latestRefused);
  // The app is told 502, but the record keeps 0 because no Worker status ever came. Such a request
  // counts as failed, not refused.
  EXPECT_EQ(stats.recent.at(0).status, 0);
  EXPECT_EQ(callbacks.load(), 1);
  (void)bridge->Close(Background());

  worker->On("POST", "/base/v1/chat/completions").Always(Reply::Json(200, Json::object()).After(5s));
  // The reply takes 5 s against a limit of 200 ms, so the time limit must end the call, and with
  // 504 rather than 502. This is a new bridge with new statistics, so failed is 1 again below, not
  // 2.
  start({.modelTimeout = 200ms});
  res = call("POST", "/v1/chat/completions", "{}");
  EXPECT_EQ(res.status, 504);
  EXPECT_NE(res.body.find("deadline exceeded"), std::string::npos) << res.body;
  EXPECT_EQ(bridge->ModelRequestStats().failed, 1);
}

TEST_F(BridgeTest, AwaitingRefusesUntilCredentialsArrive) {
  start({.awaiting = true});
  EXPECT_TRUE(bridge->Awaiting());
  EXPECT_FALSE(bridge->Ready());
  const std::string offline =
      R"({"error":{"code":"tavrel_ai_offline","message":"Tavrel can't reach Brannoc right now, so Tavrel AI is off. )"
      R"(It comes back on its own once Tavrel reaches Brannoc again.","type":"tavrel_ai_offline"}})";

  auto res = call("GET", "/models");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, offline);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  // A refused GET does not run the awaiting hook; only the POST below does.
  EXPECT_EQ(awaitingCalls.load(), 0);
  EXPECT_EQ(call("POST", "/chat/completions", "{}").status, 503);
  EXPECT_EQ(awaitingCalls.load(), 1);
  // The bridge's own refusals are not model requests: nothing is counted and nothing is sent to
  // the Worker.
  EXPECT_EQ(bridge->ModelRequestStats().forwarded, 0);
  EXPECT_TRUE(worker->Requests().empty());
  auto route = bridge->UpstreamRoute(Background(), "m");
  ASSERT_FALSE(route.ok());
  // The route lookup needs credentials as well. With all three blank, the message names the first
  // one checked.
  EXPECT_EQ(route.error().message(), "agent bridge upstream route: firebase ID token is required");

  const int port = bridge->Port();
  const std::string token = bridge->LocalToken();
  EXPECT_EQ(bridge->UpdateCredentials({"f", "", "g"}).error().message(), "bootstrap token is required");
  ASSERT_TRUE(bridge->UpdateCredentials(kCreds).ok());
  EXPECT_TRUE(bridge->Ready());
  // Port and token survive the change, so a capsule set up while the bridge was waiting works on
  // without new settings.
  EXPECT_EQ(bridge->Port(), port);
  EXPECT_EQ(bridge->LocalToken(), token);
  worker->On("POST", "/base/chat/completions").Always(Reply::Json(200, Json::object()));
  EXPECT_EQ(call("POST", "/chat/completions", "{}").status, 200);
  EXPECT_EQ(worker->RequestsTo("POST", "/base/chat/completions").at(0).headers.Get("Authorization"),
            "Bearer fb-token");
}

// With 17 requests and room for 16, the oldest shape, m1, drops out and m2 to m17 remain in order.
// The forwarded count is not limited and reaches 17.
TEST_F(BridgeTest, RecentKeepsTheLastSixteen) {
  start();
  worker->On("POST", "/base/v1/chat/completions").Always(Reply::Json(200, Json::object()));
  for (int i = 1; i <= 17; ++i) {
    ASSERT_EQ(call("POST", "/v1/chat/completions", DumpJson({{"model", "m" + std::to_string(i)}})).status, 200);
  }
  auto stats = bridge->ModelRequestStats();
  EXPECT_EQ(stats.forwarded, 17);
  ASSERT_EQ(stats.recent.size(), kRecentShapes);
  EXPECT_EQ(stats.recent.front().model, "m2");
  EXPECT_EQ(stats.recent.back().model, "m17");
}

TEST_F(BridgeTest, UpstreamRoute) {
  start();
  // For "a", the first entry has no upstream and is passed over, the second gives the trimmed
  // route, and the third comes too late. "blank" has a model but a provider of spaces, which
  // counts as no route.
  const Json list = {{"data",
                      Json::array({{{"id", "a"}},
                                   {{"id", "a"}, {"upstream", {{"provider", " prov "}, {"model", " up-a "}}}},
                                   {{"id", "a"}, {"upstream", {{"provider", "second"}, {"model", "x"}}}},
                                   {{"id", "blank"}, {"upstream", {{"provider", " "}, {"model", "x"}}}}})}};
  // The replies are used up in order: three lists for the loop, then one failure for each of the
  // two later lookups. This relies on each lookup asking the Worker exactly once, without a cache.
  worker->On("GET", "/base/v1/models")
      .Then(Reply::Json(200, list), 3)
      .Then(Reply::Text(500, "boom"))
      .Then(Reply::Text(200, "not json"));
  struct Case {
    std::string model, provider, upstream;
  };
  // A model without a route is not an error: the result is OK and both of its fields are empty.
  for (const auto& c : std::vector<Case>{{"a", "prov", "up-a"}, {"blank", "", ""}, {"missing", "", ""}}) {
    auto r = bridge->UpstreamRoute(Background(), c.model);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Provider, c.provider) << c.model;
    EXPECT_EQ(r->Model, c.upstream) << c.model;
  }
  auto sent = worker->RequestsTo("GET", "/base/v1/models").at(0);
  EXPECT_EQ(sent.headers.Get("Accept"), "application/json");
  EXPECT_EQ(sent.headers.Get("X-Tavrel-Grant"), "grant-token");

  auto r = bridge->UpstreamRoute(Background(), "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "agent bridge upstream route: Worker models returned HTTP 500");
  r = bridge->UpstreamRoute(Background(), "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("agent bridge upstream route: decode Worker models: ", 0), 0u)
      << r.error().message();
}

TEST_F(BridgeTest, CloseEndsTheBridgeForGood) {
  start();
  const int port = bridge->Port();
  ASSERT_TRUE(bridge->Close(Background()).ok());
  // Closing twice is allowed and reports success again.
  EXPECT_TRUE(bridge->Close(Background()).ok());
  EXPECT_EQ(bridge->LocalToken(), "");
  EXPECT_FALSE(bridge->Ready());
  // A closed bridge is neither ready nor awaiting, so an owner cannot mistake it for one that
  // still takes credentials.
  EXPECT_FALSE(bridge->Awaiting());
  EXPECT_EQ(bridge->UpdateCredentials(kCreds).error().message(), "agent bridge is closed");
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  r.timeout = 5s;
  // The call must fail as a connection, not return an HTTP error status, which shows that nothing
  // is listening on the port any more.
  EXPECT_FALSE(HttpDo(Background(), r).ok());
}

TEST_F(BridgeTest, StreamsTheAnswerAsItComes) {
  // An answer streamed in events, as model APIs do: the second event is
  // only sent once the app has seen the first.
  std::promise<void> seenFirst;
  // The handler is stored as a copyable function, so it needs a shared future; a plain one can
  // only be moved.
  auto seen = seenFirst.get_future().share();
  auto upstream = HttpServer::Start([seen](HttpServerRequest&, HttpResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    // A bridge that held the answer back until its end would never show the app the first event.
    // The handler then gives up after 10 s, within the client's 20 s, and the test fails on the
    // missing second event instead of hanging.
    if (seen.wait_for(10s) != std::future_status::ready) return;
    (void)w.Write("data: second\n\n");
  });
  ASSERT_TRUE(upstream.ok());
  start({.workerURL = (*upstream)->URL()});

  HttpRequest r;
  r.method = "POST";
  r.url = bridge->LocalBaseURL() + "/chat/completions";
  r.headers.Set("Authorization", "Bearer " + bridge->LocalToken());
  r.body = "{}";
  r.timeout = 20s;
  std::string got;
  bool signalled = false;
  // Chunks may be split anywhere, so the search runs over everything received so far rather than
  // over one chunk.
  r.body_sink = [&](std::string_view chunk) -> Status {
    got.append(chunk);
    if (!signalled && got.find("first") != std::string::npos) {
      // Setting a promise twice throws, and later chunks still find "first" in the collected text,
      // so the flag lets it happen only once.
      signalled = true;
      seenFirst.set_value();
    }
    return OK();
  };
  auto res = HttpDo(Background(), r);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(got, "data: first\n\ndata: second\n\n");
  // If the first event never came, this releases a handler that is still waiting.
  if (!signalled) seenFirst.set_value();
}

TEST_F(BridgeTest, CloseLetsRequestsInFlightFinish) {
  start({.listenHost = ""});  // all interfaces, as with the development runners
  worker->On("POST", "/base/v1/chat/completions").Always(Reply::Text(200, "done").After(300ms));
  HttpResponse res;
  // The call runs on its own thread so that Close can be made while it is open. Its result is read
  // only after join.
  std::thread app([&] { res = call("POST", "/v1/chat/completions", "{}"); });
  while (worker->RequestsTo("POST", "/base/v1/chat/completions").empty()) std::this_thread::sleep_for(5ms);
  // The loop above has seen the request at the Worker, whose answer takes 300 ms, so Close begins
  // with the request still in flight and has to wait for it.
  ASSERT_TRUE(bridge->Close(Background()).ok());
  app.join();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  // The statistics can still be read after Close and include the request that finished during it.
  EXPECT_EQ(bridge->ModelRequestStats().succeeded, 1);
}

TEST(DocumentsTest, ShapeAndRefusalTolerateBadDocuments) {
  EXPECT_EQ(RequestShape("not json"), ModelRequestShape{});
  EXPECT_EQ(RequestShape("[1]"), ModelRequestShape{});
  // A field of the wrong type is left empty; the others are still read.
  auto shape = RequestShape(R"({"MODEL":"m","max_tokens":1.5,"max_completion_tokens":7,"thinking":"on",)"
                            R"("messages":[1,{"reasoning_content":""}]})");
  // "MODEL" shows that keys match in any case. 1.5 is not a whole number, so the limit falls back
  // to 7; "thinking" must be an object, and an empty reasoning_content does not count as replayed.
  EXPECT_EQ(shape, (ModelRequestShape{.model = "m", .maxTokens = 7}));
  // When both limits are usable, max_tokens wins.
  EXPECT_EQ(RequestShape(R"({"max_tokens":5,"max_completion_tokens":7})").maxTokens, 5);

  EXPECT_EQ(WorkerError("<html>"), ModelRefusal{});
  EXPECT_EQ(WorkerError(R"({"error":"plain"})"), ModelRefusal{});
  // A code that is a number is left empty, but that does not stop the message from being read and
  // trimmed.
  EXPECT_EQ(WorkerError(R"({"error":{"code":7,"message":" short "}})"), (ModelRefusal{.message = "short"}));
  // Exactly 300 characters is still within the limit, so no "..." is added.
  std::string exact(300, 'a');
  EXPECT_EQ(WorkerError(DumpJson({{"error", {{"message", exact}}}})).message, exact);
}

TEST(DocumentsTest, StatsJsonLeavesOutEmptyFields) {
  ModelRequestStats s;
  // The four counters and latestRefused are written even when zero or false; lastRefusal and
  // recent appear only once there is something in them.
  EXPECT_EQ(DumpJson(ToJson(s)), R"({"forwarded":0,"succeeded":0,"refused":0,"failed":0,"latestRefused":false})");
  // Within a shape, status is written even when it is 0, because 0 means that no answer came; the
  // empty model and the other unset fields are left out.
  s.recent.push_back({.path = "/models", .status = 0});
  s.lastRefusal = ModelRefusal{.status = 429};
  EXPECT_EQ(DumpJson(ToJson(s)),
            R"({"forwarded":0,"succeeded":0,"refused":0,"failed":0,"lastRefusal":{"status":429},)"
            R"("recent":[{"path":"/models","status":0}],"latestRefused":false})");
}

}  // namespace
}  // namespace tavrel::agentbridge
