// The harness's pieces: flags, evidence cleaning, the agent's events, the
// remote sign-in against the fake Worker, the /turn summary, the stream
// smoke with scripted node programs, and the support-bundle judge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_support.h"
#include "base/zip.h"
#include "base/http_server.h"
#include "base/websocket.h"
#include "headless/harness.h"
#include "runtime/host_prerequisites.h"
#include "service/service_test_support.h"
#include "testing/fakecapsule/fake_capsule.h"
#include "service/service.h"
#include "testing/fakeworker/fake_worker.h"

namespace tavrel::headless {
namespace {

using namespace std::chrono_literals;
using fakeworker::FakeWorker;
using fakeworker::Reply;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempDir;
using ::testing::HasSubstr;

// ---- Flags ----

TEST(Flags, ReadEveryFormAndUnit) {
  // One output stream serves both parses. It must still be empty after the first, because a good
  // flag set is meant to produce no messages.
  std::ostringstream err;
  // The list mixes one and two dashes, values joined with "=" and values in the next argument. A
  // bare boolean such as -keep-runtime must not take the argument after it as its value, so a
  // boolean is turned off with "=false", as --pull-only shows. "stray" is a plain word placed
  // before -setup-only to show where reading ends.
  auto o = ParseFlags({"-capsule", "gimp", "--timeout=1h30m", "-keep-runtime", "--pull-only=false",
                       "-stream-smoke-timeout", "90s", "-launch-repetitions=3", "--remote-access-smoke",
                       "-provider=host-podman", "stray", "-setup-only"},
                      err);
  ASSERT_TRUE(o) << err.str();
  EXPECT_EQ(o->Capsule, "gimp");
  // The parts of a duration add up: 1h30m is 60 + 30 = 90 minutes.
  EXPECT_EQ(o->Timeout, 90min);
  EXPECT_TRUE(o->KeepRuntime);
  EXPECT_FALSE(o->PullOnly);
  EXPECT_EQ(o->StreamSmokeTimeout, 90s);
  EXPECT_EQ(o->LaunchRepetitions, 3);
  EXPECT_TRUE(o->RemoteAccessSmoke);
  EXPECT_EQ(o->Provider, "host-podman");
  EXPECT_FALSE(o->SetupOnly);  // after the first non-flag argument nothing is read
  EXPECT_EQ(err.str(), "");

  // An empty list is valid and yields the defaults checked below. A changed default has to be
  // changed here too.
  auto defaults = ParseFlags({}, err);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->Capsule, "document-tavrel");
  EXPECT_EQ(defaults->Timeout, 45min);
  EXPECT_EQ(defaults->StreamSmokeBrowser, "chromium");
  EXPECT_EQ(defaults->LaunchRepetitions, 1);
  EXPECT_EQ(defaults->Provider, "managed");
}

// A flag that cannot be read and a combination that makes no sense both end with exit code 2.
// Asking for -help does so as well, and its text goes to the error stream like the rest. Standard
// output must stay empty so that whoever reads it never takes a usage message for a result.
TEST(Flags, RejectedFlagSetsExitTwoWithNothingOnStandardOutput) {
  // Each row holds the arguments that follow the mode switch and a piece of the expected message.
  // The value "10" for -timeout fails because a duration needs a unit. The repetition limits are
  // tested just outside the range, at 0 and 11, since 1 and 10 are allowed.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // in the error output
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-timeout", "10"}, "invalid value \"10\" for flag -timeout"},
      {{"-keep-runtime=maybe"}, "invalid boolean value \"maybe\" for flag -keep-runtime"},
      {{"-capsule"}, "flag needs an argument: -capsule"},
      {{"-launch-repetitions=two"}, "invalid value \"two\" for flag -launch-repetitions"},
      {{"-help"}, "Usage of headless-managed-smoke"},
      {{"-launch-repetitions=0"}, "launch repetitions must be between 1 and 10, got 0"},
      {{"-launch-repetitions=11"}, "launch repetitions must be between 1 and 10, got 11"},
      {{"-agent-turn-smoke", "-remote-access-smoke", "-pull-only"},
       "agent-turn-smoke requires remote-access-smoke and a workspace launch"},
      {{"-prompt-smoke"}, "prompt-smoke requires stream-smoke-script"},
      {{"-typing-check", "{\"text\":true}"}, "typing-check requires stream-smoke-script"},
      {{"-setup-only", "-remote-access-smoke"},
       "setup-only cannot be combined with pull-only, catalog-only or remote-access-smoke"},
      {{"-catalog-only"}, "catalog-only requires remote-access-smoke and cannot be combined with pull-only"},
      {{"-catalog-only", "-remote-access-smoke", "-pull-only"},
       "catalog-only requires remote-access-smoke and cannot be combined with pull-only"},
  };
  for (const Case& c : cases) {
    // The mode switch has to be the first argument. The flags of the case follow it, as on a real
    // command line.
    std::vector<std::string> args = {"--headless-managed-smoke"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream out, err;
    ModeOutcome m = RunHeadlessIfRequested(args, "0.1.8", out, err);
    EXPECT_TRUE(m.handled);
    EXPECT_EQ(m.exitCode, 2) << c.message;
    EXPECT_EQ(out.str(), "") << c.message;
    EXPECT_THAT(err.str(), HasSubstr(c.message));
  }
  std::ostringstream out, err;
  // None of these may start the harness: no arguments, a single dash, other letter case, or the
  // switch in second place. The match on the switch is exact, unlike that of the flags after it,
  // which take one dash or two. An unhandled call must also print nothing, because the program
  // then goes on with its normal start.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"-headless-managed-smoke"}, {"--Headless-Managed-Smoke"}, {"x", "--headless-managed-smoke"}}) {
    EXPECT_FALSE(RunHeadlessIfRequested(args, "0.1.8", out, err).handled);
  }
  EXPECT_EQ(out.str() + err.str(), "");
}

// ---- Evidence cleaning ----

TEST(Evidence, CleanersKeepSecretsOut) {
  // User and password before the "@" become one word, while host, port and transport stay readable
  // for diagnosis. Outer spaces are trimmed. An address without credentials passes unchanged.
  EXPECT_EQ(sanitizeRTCURL(" turn:user:pass@relay.test:3478?transport=udp "), "turn:redacted@relay.test:3478?transport=udp");
  EXPECT_EQ(sanitizeRTCURL("stun:127.0.0.1:3478"), "stun:127.0.0.1:3478");
  EXPECT_EQ(sanitizeRTCURL("  "), "");
  EXPECT_EQ(sanitizeRTCURL("host@x"), "host@x");  // no ":" before the "@"

  // Removing the token rebuilds the query, so the other parameters come back sorted by name and
  // encoded anew: z=1 and a=b%20c turn into a=b+c&z=1. The fragment survives. If the token was the
  // sole parameter, the "?" goes too.
  EXPECT_EQ(sanitizeWorkspaceEvidenceURL("http://127.0.0.1:5/w?z=1&session_token=tv_x&a=b%20c#frag"),
            "http://127.0.0.1:5/w?a=b+c&z=1#frag");
  EXPECT_EQ(sanitizeWorkspaceEvidenceURL("http://127.0.0.1:5/?session_token=tv_x"), "http://127.0.0.1:5/");
  for (const char* kept : {"ftp://h/?session_token=x", "http://h/?a=1", "not a url session_token=x"}) {
    EXPECT_EQ(sanitizeWorkspaceEvidenceURL(kept), kept);
  }
  // The cleaner walks through objects and arrays at any depth seen here and changes strings alone.
  // Numbers, booleans and null must come back as they were.
  Json nested = Json::parse(R"({"a":[1,true,null,{"u":"http://h/x?session_token=s"}],"b":"plain"})");
  EXPECT_EQ(sanitizeStreamSmokeEvidence(nested), Json::parse(R"({"a":[1,true,null,{"u":"http://h/x"}],"b":"plain"})"));

  // A token value ends at "&", a quote or a space, so the text around it is kept. An empty value
  // has nothing to hide and gets no REDACTED.
  EXPECT_EQ(redactSessionTokens("GET /?session_token=tv_abc&x=1 'session_token=q' session_token="),
            "GET /?session_token=REDACTED&x=1 'session_token=REDACTED' session_token=");

  EXPECT_EQ(sanitizeFilename("tavrel-doc_1.2"), "tavrel-doc_1.2");
  // Each character that is not kept becomes one dash: "/", "ü" (two bytes, one character) and the
  // stray byte 0xff give the three dashes between b and c. Dashes at both ends are then trimmed.
  EXPECT_EQ(sanitizeFilename("-a b/ü\xff" "c-"), "a-b---c");
  // Both characters turn into dashes and are trimmed away, which leaves nothing, so the fallback
  // name is used. The suffix is added outside the call and is not part of what gets cleaned.
  EXPECT_EQ(sanitizeFilename("\xc3\xa9/") + "-support.zip", "brannoc-tavrel-support.zip");

  // The tail is cut after the redaction: a cut inside a token leaves none
  // of it behind.
  const std::string secret = "tv_" + std::string(64, 'k');
  // The text is 16 + 67 + 1 + 4076 = 4160 bytes. Cutting it to 4096 first would drop 64 bytes and
  // leave 19 letters of the token without the "session_token=" by which it is recognised.
  // Redacting first gives 16 + 8 + 1 + 4076 = 4101 bytes, and the cut then removes just the 5
  // leading ones.
  const std::string noisy = "x session_token=" + secret + " " + std::string(4096 - 20, 'e');
  const std::string tail = stderrTail(noisy);
  EXPECT_EQ(tail.find("kkkk"), std::string::npos) << tail.substr(0, 60);
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_EQ(stderrTail("short session_token=tv_a"), "short session_token=REDACTED");

  // A digest is appended after "@" once both parts are trimmed. An image that already carries a
  // digest keeps its own, and a blank digest adds nothing.
  EXPECT_EQ(headlessCapsuleImageRef(" img:1 ", " sha256:ab "), "img:1@sha256:ab");
  EXPECT_EQ(headlessCapsuleImageRef("img@sha256:cd", "sha256:ab"), "img@sha256:cd");
  EXPECT_EQ(headlessCapsuleImageRef("img", " "), "img");
}

// The record has three outcomes: null when no requirement is involved, declined true when the
// requirement came back as a value, and declined false when the error carries it as a payload. A
// plain error such as "no machine" names no requirement and so gives null too.
TEST(Harness, AFailedDeclineOfTheOptionalPrerequisiteIsRecordedAsNotDeclined) {
  EXPECT_TRUE(hostPrerequisiteRecord(runner::RuntimeRequirement()).is_null());
  EXPECT_EQ(hostPrerequisiteRecord(runner::RuntimeRequirement("virtualization")),
            (Json{{"requirement", "virtualization"}, {"declined", true}}));
  // The requirement travels inside the error's payload, not in its text. Code that wraps this
  // error and drops the payload would turn the record into null and lose the fact that the decline
  // failed.
  Result<runner::RuntimeRequirement> failed =
      Error::WithPayload("continue without virtualization: the answer could not be saved",
                         runtime::undeclinedRequirement{"virtualization"},
                         Error("the answer could not be saved"));
  EXPECT_EQ(failed.error().message(), "continue without virtualization: the answer could not be saved");
  EXPECT_EQ(hostPrerequisiteRecord(failed), (Json{{"requirement", "virtualization"}, {"declined", false}}));
  EXPECT_TRUE(hostPrerequisiteRecord(Error("no machine")).is_null());
}

// A refusal's body is read only up to 64 KiB; a success's up to 512 KiB.
TEST(Harness, PostedAnswersAreReadThroughTheirLimits) {
  auto worker = fakeworker::FakeWorker::Start().value();
  // One mebibyte is above both limits, so each of the first two answers is cut while it is read.
  const std::string big(1 << 20, 'x');
  worker->On("POST", "/refuse").Always(fakeworker::Reply::Text(503, big));
  worker->On("POST", "/big").Always(fakeworker::Reply::Text(200, "\"" + big + "\""));
  worker->On("POST", "/ok").Always(fakeworker::Reply::Json(200, {{"a", 1}}));
  Json answer;
  // The status is returned beside the error, so a caller can record how the server answered even
  // when the call failed. The body of a refusal does not appear in the message.
  auto [status, err] = postHeadlessJSON(Background(), worker->URL() + "/refuse", Json::object(), {}, answer);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(err.message(), "remote service returned HTTP 503");
  // The full body would be a valid JSON string. Cut at 512 KiB it loses its closing quote, so an
  // oversized success shows up as invalid JSON with status 200.
  std::tie(status, err) = postHeadlessJSON(Background(), worker->URL() + "/big", Json::object(), {}, answer);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(err.message(), "remote service returned invalid JSON");
  std::tie(status, err) = postHeadlessJSON(Background(), worker->URL() + "/ok", Json::object(), {}, answer);
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err);
  EXPECT_EQ(answer, (Json{{"a", 1}}));
}

// ---- Agent events ----

TEST(AgentTurn, EventsAndAddress) {
  // The wanted triple is type, text, error. A message that is not a JSON object becomes text with
  // no type. The type is lowercased but not trimmed, so " done " stays different from "done". A
  // blank type falls through to "status", an empty "text" to "message", and an error that is not a
  // string, such as 5, is ignored.
  struct Case {
    const char* message;
    AgentEvent want;
  } cases[] = {
      {R"("hello")", {"", "hello", ""}},
      {"plain words", {"", "plain words", ""}},
      {R"({"event":"done"})", {"done", "", ""}},
      {R"({"type":"DONE","text":"t"})", {"done", "t", ""}},
      {R"({"type":" done "})", {" done ", "", ""}},
      {R"({"type":"  ","status":"Working","delta":"d"})", {"working", "d", ""}},
      {R"({"type":"done","error":"boom"})", {"done", "", "boom"}},
      {R"({"type":"message","text":"","message":"m","error":5})", {"message", "m", ""}},
  };
  for (const Case& c : cases) {
    AgentEvent e = parseAgentEvent(c.message);
    EXPECT_EQ(e.type, c.want.type) << c.message;
    EXPECT_EQ(e.text, c.want.text) << c.message;
    EXPECT_EQ(e.error, c.want.error) << c.message;
  }
  // Scheme and host are taken from the base address, and its path and query are dropped, so the
  // session token does not end up in the socket address. http maps to ws and https to wss.
  EXPECT_EQ(*agentWebSocketURL(" http://127.0.0.1:8/x?session_token=s "), "ws://127.0.0.1:8/agent");
  EXPECT_EQ(*agentWebSocketURL("https://w.test"), "wss://w.test/agent");
  EXPECT_EQ(agentWebSocketURL("/no-host").error().message(), "workspace base URL is invalid: \"/no-host\"");
}

// ---- Handoff source ----

TEST(Handoff, SourceSkipsFoldersLocksAndTemporaryFiles) {
  // Builds a listing entry from a path; the second argument marks a folder.
  auto f = [](std::string p, bool dir = false) { return session::FileEntry{.Path = p, .IsDirectory = dir}; };
  // Every entry here must be skipped, which leaves no source. The ".tmp" ending is matched without
  // regard to case, and a trailing slash does not hide it.
  EXPECT_FALSE(handoffSmokeSource({f("docs", true), f("docs/.~lock.a.odt#"), f("x.TMP"), f("y.tmp/")}));
  auto chosen = handoffSmokeSource({f(".~lock.#"), f("docs/.~lock.a.odt#"), f("report.odt")});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Path, "report.odt");
  // The whole ending must match: "a.tmpl" merely begins with ".tmp" and is an ordinary file.
  EXPECT_EQ(handoffSmokeSource({f("a.tmpl")})->Path, "a.tmpl");
}

// ---- The remote sign-in ----

class SignIn : public ::testing::Test {
 protected:
  // The worker has to start first, because its address goes into both the environment and the
  // settings. It is mounted under "/base" while the sign-in paths sit beside that at "/fb", so a
  // request built from the wrong root finds no script. The doubled trailing slashes check that
  // addresses are trimmed before a path is added. One test calls this method again to start over.
  void SetUp() override {
    auto w = FakeWorker::Start("/base");
    ASSERT_TRUE(w) << w.error().message();
    worker = std::move(*w);
    firebase.emplace("TAVREL_FIREBASE_AUTH_BASE_URL", worker->Origin() + "/fb//");
    writeSettings(worker->URL() + "//");
    svc = service::New();
    worker->On("POST", "/base/bootstrap").Always(Reply::Json(200, bootstrap()));
    worker->On("POST", "/fb/v1/accounts:signUp").Always(Reply::Json(200, {{"idToken", "anon-token"}, {"localId", "a"}}));
    worker->On("POST", "/fb/v1/accounts:signInWithIdp")
        .Always(Reply::Json(200, {{"idToken", "fed-token"}, {"localId", "u1"}, {"needConfirmation", false}}));
    worker->On("POST", "/base/status").Always(Reply::Json(200, status()));
  }
  // Replaces the whole settings file. A test may call it after the service was made, and the next
  // sign-in uses the new address. The spaces around the bootstrap address are deliberate: the
  // request must carry it trimmed.
  void writeSettings(const std::string& workerURL) {
    ASSERT_TRUE(WriteFileAtomic(dir / "settings.json",
                                DumpJson(Json{{"schemaVersion", 1},
                                              {"tavrelWorkerUrl", workerURL},
                                              {"kovaroBootstrapUrl", " https://kovaro.test/b "}}),
                                0600));
  }
  // A complete answer, from which the failure cases take parts away. The outer tenant is empty and
  // must be left out of the sign-up, while the federation has its own key and tenant. The
  // "bootstrap" object is passed back unchanged in the status call.
  static Json bootstrap() {
    return {{"firebaseConfig",
             {{"apiKey", "web-key"},
              {"tenantId", ""},
              {"federation", {{"apiKey", "fed-key"}, {"tenantId", "t2"}, {"providerId", "oidc.kovaro"}}}}},
            {"bootstrap", {{"nonce", 7}}},
            {"bootstrapToken", "boot-token"}};
  }
  // Expiry times are counted from the moment of the call, so the access is current whenever the
  // test runs. The registry password contains the word "secret", which the evidence check searches
  // for.
  static Json status() {
    return {{"accessGrant", "grant"},
            {"registry",
             {{"sourcePrefix", "registry.example.test/capsules"},
              {"gatewayPrefix", "127.0.0.1:5000/gw"},
              {"username", "u"},
              {"password", "registry-secret"},
              {"expiresAt", FormatRFC3339(Time::Now().Add(1h))}}},
            {"rtc",
             {{"iceServers", Json::parse(R"([{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}])")},
              {"expiresAt", FormatRFC3339(Time::Now().Add(1h))}}}};
  }
  // Returns the evidence along with the status, since it is filled in on failure too and the
  // failure cases examine both.
  std::pair<Status, Json> signIn() {
    Json evidence;
    Status st = prepareHeadlessTavrelRemoteAccess(Background(), *svc, "0.1.8", evidence);
    return {st, evidence};
  }

  // The directory is declared before the variables that point into it, and members are destroyed
  // in reverse order. The environment is therefore restored before the directory goes.
  TempDir dir;
  ScopedEnv settingsPath{"TAVREL_SETTINGS_PATH", dir / "settings.json"};
  ScopedEnv projects{"TAVREL_PROJECT_ROOT", dir / "projects"};
  ScopedEnv runtimeRoot{"TAVREL_MANAGED_RUNTIME_ROOT", dir / "runtime"};
  ScopedEnv catalogCache{"TAVREL_CATALOG_CACHE_DIR", dir / "catalog-cache"};
  ScopedEnv kovaro{"TAVREL_KOVARO_BOOTSTRAP_URL", std::nullopt};
  ScopedEnv workerEnv{"TAVREL_WORKER_URL", std::nullopt};
  // Optional because the worker's address, and with it the value, is known only in SetUp. A second
  // emplace destroys the old setting before it makes the new one.
  std::optional<ScopedEnv> firebase;
  std::unique_ptr<FakeWorker> worker;
  std::shared_ptr<service::Service> svc;
};

TEST_F(SignIn, HandsTheCredentialsToTheBridgeAndKeepsThemOutOfTheEvidence) {
  auto [st, evidence] = signIn();
  ASSERT_TRUE(st) << st.error().message();
  // The evidence is compared as a whole, so a new field fails here until someone has decided that
  // it may be shown. The text is joined from pieces because the worker's origin is known only at
  // run time.
  EXPECT_EQ(evidence, Json::parse(R"({"ok":true,"bootstrapStatus":200,"firebaseAuthStatus":200,"statusStatus":200,
      "registryAccessPresent":true,"turnAccessPresent":true,"workerOrigin":")" + worker->Origin() +
                                  R"(","firebaseFederationStatus":200,
      "registrySourcePrefix":"registry.example.test/capsules","bridgeReady":true})"));
  EXPECT_TRUE(svc->TavrelRemoteStatus().Ready);

  const auto boot = worker->RequestsTo("POST", "/base/bootstrap");
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_EQ(boot[0].BodyJson(), Json::parse(R"({"kovaroBootstrapUrl":"https://kovaro.test/b","tavrelVersion":"0.1.8",
      "tavrelCommit":"packaged-e2e"})"));
  // The sign-in has two steps with different keys. The anonymous sign-up uses the web key, and its
  // token is then posted to the identity provider under the federation's key and tenant. Mixing up
  // the two keys or tenants would show in these checks.
  const auto up = worker->RequestsTo("POST", "/fb/v1/accounts:signUp");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].QueryValue("key"), "web-key");
  EXPECT_EQ(up[0].BodyJson(), Json::parse(R"({"returnSecureToken":true})"));  // no empty tenant
  const auto idp = worker->RequestsTo("POST", "/fb/v1/accounts:signInWithIdp");
  ASSERT_EQ(idp.size(), 1u);
  EXPECT_EQ(idp[0].QueryValue("key"), "fed-key");
  EXPECT_EQ(idp[0].BodyJson(), Json::parse(R"({"requestUri":"http://localhost",
      "postBody":"id_token=anon-token&providerId=oidc.kovaro","returnSecureToken":true,"tenantId":"t2"})"));
  const auto status = worker->RequestsTo("POST", "/base/status");
  ASSERT_EQ(status.size(), 1u);
  // The status call is authorised with the anonymous token, not with "fed-token" from the
  // federation step. The bootstrap token goes in a header of its own.
  EXPECT_EQ(status[0].headers.Get("Authorization"), "Bearer anon-token");
  EXPECT_EQ(status[0].headers.Get("X-Tavrel-Bootstrap"), "boot-token");
  EXPECT_EQ(status[0].BodyJson(), Json::parse(R"({"bootstrap":{"nonce":7}})"));
  EXPECT_EQ(DumpJson(evidence).find("secret"), std::string::npos);
}

TEST_F(SignIn, EachFailureSaysHowFarItGot) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string error;
    // An empty value checks no keys beyond "ok", which the loop tests for each case.
    Json seen;  // evidence keys that must hold these values
  };
  // Scripts a bootstrap answer with one thing changed. It reaches the worker through the fixture
  // when it runs, so it works on the one that the latest SetUp started.
  auto boot = [this](const std::function<void(Json&)>& bend) {
    Json b = bootstrap();
    bend(b);
    worker->On("POST", "/base/bootstrap").Always(Reply::Json(200, b));
  };
  const std::vector<Case> cases = {
      {"redirect", [&] { worker->On("POST", "/base/bootstrap").Always(Reply::Empty(302).Header("Location", "/x")); },
       "headless Tavrel bootstrap: remote service returned HTTP 302", {{"bootstrapStatus", 302}}},
      {"not JSON", [&] { worker->On("POST", "/base/bootstrap").Always(Reply::Text(200, "<html>")); },
       "headless Tavrel bootstrap: remote service returned invalid JSON", {{"bootstrapStatus", 200}}},
      {"no token", [&] { boot([](Json& b) { b.erase("bootstrapToken"); }); },
       "headless Tavrel bootstrap response is incomplete", {}},
      {"null bootstrap", [&] { boot([](Json& b) { b["bootstrap"] = nullptr; }); },
       "headless Tavrel bootstrap response is incomplete", {{"bootstrapStatus", 200}, {"firebaseAuthStatus", 0}}},
      {"empty bootstrap", [&] { boot([](Json& b) { b["bootstrap"] = ""; }); },
       "headless Tavrel bootstrap response is incomplete", {{"bootstrapStatus", 200}, {"firebaseAuthStatus", 0}}},
      {"provider without point", [&] { boot([](Json& b) { b["firebaseConfig"]["federation"]["providerId"] = "oidc"; }); },
       "headless Tavrel bootstrap response has incomplete Firebase federation configuration", {}},
      {"sign-up refused",
       [&] { worker->On("POST", "/fb/v1/accounts:signUp").Always(Reply::Json(400, {{"error", "x"}})); },
       "headless Firebase anonymous sign-in: remote service returned HTTP 400",
       {{"bootstrapStatus", 200}, {"firebaseAuthStatus", 400}}},
      {"needs confirmation",
       [&] {
         // The answer has status 200 and a token, yet it is a failure because the provider still
         // wants confirmation. The evidence keeps the 200, so the HTTP status alone does not tell
         // success.
         worker->On("POST", "/fb/v1/accounts:signInWithIdp")
             .Always(Reply::Json(200, {{"idToken", "f"}, {"localId", "u"}, {"needConfirmation", true}}));
       },
       "headless Firebase identity federation did not complete sign-in", {{"firebaseFederationStatus", 200}}},
      {"no TURN",
       [&] {
         // The registry part of this answer is complete, but registryAccessPresent is still false:
         // the presence flags are not set once the TURN check has failed.
         Json s = status();
         s["rtc"]["iceServers"] = Json::array();
         worker->On("POST", "/base/status").Always(Reply::Json(200, s));
       },
       "headless Tavrel status response is missing TURN access",
       {{"statusStatus", 200}, {"registryAccessPresent", false}}},
      {"empty TURN text",
       [&] {
         Json s = status();
         s["rtc"]["iceServers"] = "";
         worker->On("POST", "/base/status").Always(Reply::Json(200, s));
       },
       "headless Tavrel status response is missing TURN access",
       {{"statusStatus", 200}, {"turnAccessPresent", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a fresh worker and service for each case. Without it the broken answer of one case
    // would stay in force for the next. It must come before the case's own script, which overrides
    // the good answers set here.
    SetUp();
    c.script();
    auto [st, evidence] = signIn();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(evidence["ok"], false);
    // A stage that was not reached keeps its starting value, such as 0 for firebaseAuthStatus,
    // which tells "not tried" apart from "refused".
    for (auto it = c.seen.begin(); it != c.seen.end(); ++it) EXPECT_EQ(evidence[it.key()], it.value()) << it.key();
  }

  writeSettings("worker.test");
  // An address without a scheme counts as not configured, so the sign-in stops before it sends a
  // request.
  EXPECT_EQ(signIn().first.error().message(), "headless remote access requires a configured Tavrel Worker URL");
  // Tokens are not sent in the clear to another computer.
  writeSettings("http://worker.example.test/");
  EXPECT_FALSE(signIn().first);
}

// ---- /turn ----

TEST(Turn, SummaryOfTheICEServers) {
  auto w = FakeWorker::Start();
  ASSERT_TRUE(w) << w.error().message();
  auto& server = **w;
  // One answer mixes the shapes "urls" may take: a list, a single string and an object. The number
  // 7 and the object are skipped without failing the rest. The padded address is trimmed and its
  // credentials masked, and its upper-case scheme is kept as written.
  server.On("GET", "/turn").Always(Reply::Json(200, Json::parse(R"({"iceServers":[
      {"urls":["stun:127.0.0.1:3478", 7, " TURN:u:p@127.0.0.1:3478 "]},
      {"urls":"turns:127.0.0.1:5349","credential":""},
      {"urls":{"x":1},"credential":null}], "extra": true})")));
  auto s = fetchRTCConfig(Background(), server.Origin());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->URLs, (std::vector<std::string>{"stun:127.0.0.1:3478", "TURN:redacted@127.0.0.1:3478",
                                               "turns:127.0.0.1:5349"}));
  EXPECT_TRUE(s->HasTurnRelay);
  EXPECT_TRUE(s->HasCredential);  // an empty credential text still counts

  // The credential is present but null, which does not count, unlike the empty string in the
  // answer before. A stun address alone gives no relay.
  server.On("GET", "/turn").Always(Reply::Json(200, Json::parse(R"({"iceServers":[{"urls":"stun:h:1","credential":null}]})")));
  s = fetchRTCConfig(Background(), server.Origin());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->HasTurnRelay);
  EXPECT_FALSE(s->HasCredential);
  EXPECT_EQ(ToJson(*s), Json::parse(R"({"urls":["stun:h:1"],"hasTurnRelay":false,"hasCredential":false})"));

  server.On("GET", "/turn").Always(Reply::Json(200, Json::parse(R"({"iceServers":[]})")));
  EXPECT_EQ(fetchRTCConfig(Background(), server.Origin()).error().message(),
            "workspace /turn did not include any ICE server URLs");
  server.On("GET", "/turn").Always(Reply::Empty(403));
  EXPECT_EQ(fetchRTCConfig(Background(), server.Origin()).error().message(), "workspace /turn returned status 403");
}

// ---- Stream smoke ----

class StreamSmoke : public ::testing::Test {
 protected:
  // Writes the JavaScript to a file in the test's directory and returns options that point to it.
  // The 30 seconds are the base of the limits expected below.
  Options options(const std::string& js) {
    const std::string script = dir / "probe.js";
    EXPECT_TRUE(WriteFileAtomic(script, js, 0600));
    Options o;
    o.StreamSmokeScript = script;
    o.StreamSmokeTimeout = 30s;
    return o;
  }
  // The slash in the session id must not reach a file name, where it would mean a folder. The
  // workspace address carries a token, so tests can follow where it turns up.
  session::Handle handle() {
    session::Handle h;
    h.SessionID = "tavrel-smoke/x";
    h.ProjectID = "p1";
    h.WorkspaceURL = "http://127.0.0.1:7/?session_token=tv_secret";
    return h;
  }
  TempDir dir;
  ScopedEnv tmp{"TMPDIR", dir / ""};  // the evidence files land here
};

TEST_F(StreamSmoke, CommandLineAndLimits) {
  Options o = options("");
  // The arguments start with the script and leave out the node program itself. The limit for the
  // whole command, 150 s, is well above the 30 s given to the probe, so the script can report its
  // own timeout before it is stopped.
  auto [args, limit] = streamSmokeCommand(handle(), o);
  EXPECT_EQ(limit, 150s);
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args[2], "http://127.0.0.1:7/?session_token=tv_secret");  // the script needs the token
  // The probe's timeout is handed over in milliseconds: 30 s is 30000.
  EXPECT_EQ(args[6], "30000");
  EXPECT_THAT(args[8], ::testing::EndsWith("/tavrel-smoke-x-stream-smoke.png"));
  // The id is cleaned, not the joined name: one of only unkept characters
  // gives the product's name.
  session::Handle odd = handle();
  odd.SessionID = "\xc3\xa9/";
  EXPECT_THAT(streamSmokeCommand(odd, o).first[8], ::testing::EndsWith("/brannoc-tavrel-stream-smoke.png"));
  o.TypingCheck = R"({"text": true})";
  // A typing check does not lengthen the limit. A prompt does, by its own 180 s: 150 + 180 = 330.
  EXPECT_EQ(streamSmokeCommand(handle(), o).second, 150s);
  o.PromptSmoke = true;
  auto [withPrompt, promptLimit] = streamSmokeCommand(handle(), o);
  EXPECT_EQ(promptLimit, 330s);
  // The prompt adds three pairs of flag and value at the end. The submission id joins project and
  // session with a dot and uses the session id as it is, slash included, since it is not a file
  // name.
  EXPECT_EQ(std::vector<std::string>(withPrompt.end() - 6, withPrompt.end()),
            (std::vector<std::string>{"--prompt", "Add a heading that says Tavrel prompt check.", "--prompt-submission-id",
                                      "p1.tavrel-smoke/x", "--prompt-timeout-ms", "180000"}));
  o.StreamSmokeTimeout = 0s;
  o.PromptSmoke = false;
  // Zero does not mean "no time": the limit falls back to a longer one, 300 + 60 + 90 = 450 s.
  EXPECT_EQ(streamSmokeCommand(handle(), o).second, 5min + 60s + 90s);
}

TEST_F(StreamSmoke, VerdictsOfTheScript) {
  // The cases separate exit code from output. No output with exit 3 is a failed command, while no
  // output with exit 0 is a script that did not report ok. If the script prints its own error,
  // that text is preferred. Node puts itself at argv[0], so argv[3] is the workspace address with
  // its token, which the last case prints to both streams on purpose.
  struct Case {
    std::string js;
    std::string error;  // "" passes
    std::string evidenceError;
  } cases[] = {
      {"process.exit(3)", "workspace stream smoke failed: stream smoke output was not valid JSON",
       "stream smoke output was not valid JSON"},
      {"", "workspace stream smoke did not report ok", "stream smoke output was not valid JSON"},
      {"console.log(JSON.stringify({ok: false, error: 'no frames'})); process.exit(1)",
       "workspace stream smoke failed: no frames", "no frames"},
      {"console.log(JSON.stringify({ok: true, connectStrategy: 'direct', seen: [{u: process.argv[3]}]}));"
       "console.error('opened ' + process.argv[3])",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.js);
    Json evidence;
    Status st = runWorkspaceStreamSmoke(Background(), handle(), options(c.js), evidence);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(evidence.value("error", ""), c.evidenceError);
    EXPECT_EQ(evidence["commandTimeoutMs"], 150000);
    EXPECT_EQ(evidence["probeTimeoutMs"], 30000);
    // The file holds the same evidence that the caller receives, including its own path, so it has
    // to be written after the last field is set.
    auto written = ReadFile(evidence["resultPath"].get<std::string>());
    ASSERT_TRUE(written);
    EXPECT_EQ(Json::parse(*written), evidence);
    EXPECT_EQ(written->find("tv_secret"), std::string::npos);
    if (c.error.empty()) {
      // The two streams are cleaned differently. In the JSON output the token parameter is removed
      // from the address, while in the error text its value is replaced by REDACTED.
      EXPECT_EQ(evidence["seen"][0]["u"], "http://127.0.0.1:7/");
      EXPECT_EQ(evidence["stderrTail"], "opened http://127.0.0.1:7/?session_token=REDACTED\n");
      EXPECT_EQ(*streamSmokeLaunchDiagnostics(evidence), (std::map<std::string, std::string>{{"connectStrategy", "direct"}}));
    }
  }
}

TEST_F(StreamSmoke, ATimeOutIsReportedAsSuch) {
  // The context ends after 300 ms, long before the script's 60 s timer. The messages still quote
  // the command's configured limit, 2m30s, and not the time that actually passed.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  ScopedCancel release(cancel);
  Json evidence;
  Status st = runWorkspaceStreamSmoke(ctx, handle(), options("setTimeout(() => {}, 60000)"), evidence);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("workspace stream smoke command timed out after 2m30s: "));
  EXPECT_EQ(evidence["timedOut"], true);
  EXPECT_EQ(evidence["ok"], false);
  EXPECT_THAT(evidence["error"].get<std::string>(), HasSubstr("stream smoke command exceeded 2m30s: "));
}

// ---- Support bundle ----

class SupportJudge : public ::testing::Test {
 protected:
  // Writes the entries in the given order to one fixed path, so each call replaces the bundle
  // before it. Close has to come before the path is returned, because a zip archive ends with its
  // directory.
  std::string bundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string p = dir / "b.zip";
    auto w = ZipWriter::Create(p);
    EXPECT_TRUE(w);
    for (const auto& [name, body] : entries) EXPECT_TRUE(w->AddBytes(name, body));
    EXPECT_TRUE(w->Close());
    return p;
  }
  // This summary satisfies the judge together with handle(): project p1, session s1 and package
  // managed/c1 occur in both. Changing an id in one place alone breaks the cases that expect
  // success.
  static Json summary() {
    return Json::parse(R"({"project":{"id":"p1"},"files":[{"path":"working/a.odt"}],
      "telemetry":[{"sessionId":"s1","ok":true}],
      "packages":[{"provider":"managed","capsuleId":"c1","image":"img","state":"available","available":true,
                   "imageId":"abc","sizeBytes":10,"os":"linux","architecture":"amd64"}],
      "sessionDocument":{"documentPath":"working/.tavrel/session.json","restoreHistoryCount":2}})");
  }
  session::Handle handle() {
    return session::Handle{.SessionID = "s1", .ProjectID = "p1", .CapsuleID = "c1", .Provider = "managed"};
  }
  TempDir dir;
};

TEST_F(SupportJudge, PassesAWholeBundleAndNamesTheFirstGap) {
  Json evidence;
  Status st = judgeSupportBundle(
      bundle({{"session-traces/launches/a.jsonl", "{}"}, {"support-summary.json", summary().dump()}, {"source", ""}}),
      true, handle(), evidence);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(evidence["launchTraceCount"], 1);
  // The reported digest is the package's imageId.
  EXPECT_EQ(evidence["packageDigest"], "abc");
  EXPECT_EQ(evidence["sessionDocument"], true);
  EXPECT_EQ(evidence["ok"], true);

  // Each case damages one value of a good summary, so the message can be traced to a single check.
  // The package is looked up by provider and capsule together: another provider means "not found",
  // not "wrong".
  struct Case {
    std::function<void(Json&)> bend;
    std::string error;
  } cases[] = {
      {[](Json& s) { s["project"]["id"] = "p2"; }, "support summary project mismatch: p2"},
      {[](Json& s) { s["telemetry"][0]["sessionId"] = "s2"; },
       "support summary did not include active telemetry diagnostic for s1"},
      {[](Json& s) { s["sessionDocument"]["restoreHistoryCount"] = 0; },
       "support summary session-document diagnostics did not include capture evidence"},
      {[](Json& s) { s["packages"][0]["provider"] = "host-podman"; },
       "support summary did not include package diagnostic for managed/c1"},
      {[](Json& s) { s["packages"][0]["imageId"] = ""; },
       "support summary package diagnostic did not include an image identifier"},
      {[](Json& s) { s["packages"][0]["os"] = ""; }, "support summary package provenance was incomplete"},
  };
  for (const Case& c : cases) {
    Json s = summary();
    c.bend(s);
    Json ev;
    Status bad = judgeSupportBundle(bundle({{"session-traces/launches/a.jsonl", "{}"}, {"support-summary.json", s.dump()}}),
                                    true, handle(), ev);
    ASSERT_FALSE(bad) << c.error;
    EXPECT_THAT(bad.error().message(), HasSubstr(c.error));
    // The evidence repeats the returned error word for word, so the saved record explains the
    // failure without the log.
    EXPECT_EQ(ev["error"], bad.error().message());
    EXPECT_EQ(ev["ok"], false);
  }

  Json ev;
  // The flag is false here, and an entry under working/ is then refused. The archive also has no
  // launch trace, but the message names the content path.
  Status content = judgeSupportBundle(bundle({{"working/a.odt", "x"}, {"support-summary.json", summary().dump()}}),
                                      false, handle(), ev);
  EXPECT_EQ(content.error().message(), "support bundle included project content path working/a.odt");
  EXPECT_EQ(judgeSupportBundle(bundle({{"session-traces/launches/a.jsonl", "{}"}}), false, handle(), ev)
                .error()
                .message(),
            "support bundle missing support-summary.json");
}

TEST(ProjectUpload, WaitEndsAtItsLimitWithoutAnUpload) {
  auto [landed, waited] = waitForProjectUpload(Background(), "no-such-session", 50ms, 10ms);
  EXPECT_EQ(landed, 0u);
  // The wait is reported in seconds, so 50 ms is 0.05. The bound is a little lower to allow for
  // timer rounding.
  EXPECT_GE(waited, 0.04);
}

// ---- One agent turn over a real WebSocket ----

// An agent on /agent that checks the cookie, takes one prompt and answers
// with the scripted messages.
class Agent {
 public:
  // The handler keeps a pointer to this object, so an Agent must stay where it was built and not
  // be moved. The replies are stored before the server starts, since a request may arrive at once.
  explicit Agent(std::vector<std::string> replies) : replies_(std::move(replies)) {
    HttpRouter r;
    r.Handle("GET /agent", [this](HttpServerRequest& req, HttpResponseWriter& w) {
      // Cookie and prompt are both stored before the first reply goes out, so a test that has
      // received a reply finds them filled in.
      cookie_ = req.headers.Get("Cookie");
      auto ws = WebSocket::Accept(req, w);
      if (!ws.ok()) return;
      auto prompt = (*ws)->Read(req.context());
      if (!prompt.ok()) return;
      prompt_ = prompt->data;
      for (const std::string& m : replies_) {
        if (!(*ws)->WriteText(req.context(), m).ok()) return;
      }
      (void)(*ws)->Read(req.context());  // until the client goes
    });
    auto started = HttpServer::Start(r);
    EXPECT_TRUE(started.ok());
    server_ = std::move(*started);
  }
  // The base address has a query that must not end up in the socket address. The token is given
  // separately and comes back to the agent as a cookie.
  session::Handle handle() const {
    return session::Handle{.SessionID = "s1", .BaseURL = "http://" + server_->Address() + "/?x=1",
                           .SessionToken = "tv_token"};
  }
  std::string cookie_, prompt_;

 private:
  std::vector<std::string> replies_;
  // Declared last so that it is destroyed first, while the replies, cookie and prompt that the
  // handler uses still exist.
  std::unique_ptr<HttpServer> server_;
};

TEST(AgentTurn, TurnsEndAsTheEventsSay) {
  // The first case joins a JSON string and a bare word into "Tavrel" and counts the closing event
  // as the third. An error event without text gets a stock message; with text, that text serves as
  // both error and reply. A "done" that carries an error does not complete the turn.
  struct Case {
    std::vector<std::string> replies;
    bool completed;
    std::string agentError;
    int64_t events;
    std::string reply;
  } cases[] = {
      {{R"("Tav")", "rel", R"({"event":"done"})"}, true, "", 3, "Tavrel"},
      {{R"({"type":"delta","delta":"x"})", R"({"type":"Turn_Complete"})"}, true, "", 2, "x"},
      {{R"({"type":"error"})"}, false, "the agent reported an error event", 1, ""},
      {{R"({"type":"error","message":"quota"})"}, false, "quota", 1, "quota"},
      {{R"({"type":"done","error":"late failure"})"}, false, "late failure", 1, ""},
  };
  for (const Case& c : cases) {
    Agent agent(c.replies);
    AgentTurnResult turn;
    auto r = runAgentTurn(Background(), "hello", agent.handle(), turn);
    // A turn that the agent itself reports as failed is still a successful call. The failure is in
    // the result's fields, and callers have to look there.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(turn.completed, c.completed) << c.replies[0];
    EXPECT_EQ(turn.agentError, c.agentError);
    EXPECT_EQ(turn.events, c.events);
    EXPECT_EQ(turn.reply, c.reply);
    EXPECT_EQ(turn.replyChars, static_cast<int64_t>(c.reply.size()));
    EXPECT_EQ(agent.cookie_, "session_token=tv_token");
    EXPECT_EQ(agent.prompt_, R"({"text":"hello"})");
  }

  // A turn that never ends is cut by its context.
  Agent quiet({R"({"type":"thinking"})"});
  // The agent sends one event and then keeps the socket open, so nothing but the context can end
  // the turn. The message names the fixed five minutes, not the 300 ms used here. The events seen
  // so far remain in the result.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  ScopedCancel release(cancel);
  AgentTurnResult turn;
  auto r = runAgentTurn(ctx, "hello", quiet.handle(), turn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the turn did not complete within 5m0s");
  EXPECT_EQ(turn.eventTypes, (std::vector<std::string>{"thinking"}));
}

TEST(AgentTurn, NeedsTheBridge) {
  TempDir dir;
  ScopedEnv settingsPath("TAVREL_SETTINGS_PATH", dir / "settings.json");
  ScopedEnv projects("TAVREL_PROJECT_ROOT", dir / "projects");
  ScopedEnv worker("TAVREL_WORKER_URL", "http://127.0.0.1:9/");
  auto svc = service::New();
  // This agent would complete a turn at once, so the failure below comes from the missing bridge
  // alone. No sign-in has taken place, and the evidence is left untouched.
  Agent agent({R"({"type":"done"})"});
  Json evidence;
  Status st = runHeadlessAgentTurnSmoke(Background(), *svc, agent.handle(), evidence);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent turn smoke needs Tavrel remote access: the agent bridge is not running");
  EXPECT_TRUE(evidence.is_null());
}

// ---- Captured states ----

class CaptureChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = fakecapsule::FakeCapsule::Start();
    ASSERT_TRUE(c) << c.error().message();
    capsule = std::move(*c);
    svc = service::New();
    handle = session::Handle{.SessionID = "s1", .ProjectID = "p1", .CapsuleID = "c1", .BaseURL = capsule->URL(),
                             .SessionToken = "tv_t", .Provider = "test"};
    // Makes the session known to the service without launching anything, so that later calls can
    // find "s1" and reach the fake capsule. The handle must be complete by then.
    service::ServicePeer::registerSession(*svc, handle);
    capsule->On("POST", "/agent/session-document/capture")
        .Always(Reply::Json(200, {{"ok", true}, {"captureId", "cap1"}, {"snapshotId", "snap1"}}));
  }
  // Scripts the session document that the next reads return: finished captures in one list,
  // pending ones in the other. Calling it again replaces the previous document.
  void document(const Json& captures, const Json& buffer) {
    capsule->On("GET", "/agent/session-document")
        .Always(Reply::Json(200, {{"ok", true}, {"captures", captures}, {"activeCaptureBuffer", buffer}}));
  }

  TempDir dir;
  ScopedEnv settingsPath{"TAVREL_SETTINGS_PATH", dir / "settings.json"};
  ScopedEnv projects{"TAVREL_PROJECT_ROOT", dir / "projects"};
  ScopedEnv worker{"TAVREL_WORKER_URL", "http://127.0.0.1:9/"};
  std::unique_ptr<fakecapsule::FakeCapsule> capsule;
  std::shared_ptr<service::Service> svc;
  session::Handle handle;
};

TEST_F(CaptureChecks, DiagnosticAcceptsAPendingCaptureWithItsStatus) {
  document(Json::array(), Json::parse(R"([{"id":"other"},{"snapshotId":"snap1","promotionStatus":"pending"}])"));
  Json evidence;
  Status st = runHeadlessCaptureDiagnosticSmoke(Background(), *svc, handle, evidence);
  ASSERT_TRUE(st) << st.error().message();
  // The pending entry has no id and is recognised by its snapshot id alone. It has no preview, but
  // its promotionStatus explains why, and that is enough for this check. The count of 2 includes
  // the unrelated entry.
  EXPECT_EQ(evidence["evidenceLocation"], "activeCaptureBuffer");
  EXPECT_EQ(evidence["captureId"], "cap1");
  EXPECT_EQ(evidence["capture"]["promotionStatus"], "pending");
  EXPECT_EQ(evidence["previewDataUrl"], false);
  EXPECT_EQ(evidence["activeCaptureBufferCount"], 2);
  EXPECT_EQ(evidence["ok"], true);

  // Found without any status: a failure naming it.
  document(Json::parse(R"([{"id":"cap1"}])"), Json::array());
  st = runHeadlessCaptureDiagnosticSmoke(Background(), *svc, handle, evidence);
  // Being listed is not enough. This entry matches by id but has neither a preview nor a status,
  // so it gives no sign of how the capture went.
  EXPECT_EQ(st.error().message(), "capture diagnostic smoke found capture \"cap1\" without preview or diagnostic status");
  EXPECT_EQ(evidence["error"], st.error().message());
}

TEST_F(CaptureChecks, PromotedCaptureWaitNeverTakesThePendingBuffer) {
  std::optional<session::SessionDocument> last;
  document(Json::array(), Json::parse(R"([{"id":"cap1","snapshotId":"snap1"}])"));
  // The buffered entry matches both ids and is still not accepted, so the wait runs to its 100 ms
  // limit. The last document read is handed back even then, which lets a caller show what was
  // there.
  auto pending = waitForHeadlessCapture(Background(), *svc, "s1", "cap1", "snap1", 100ms, last);
  EXPECT_EQ(pending.error().message(), "capture smoke did not find promoted capture \"cap1\"/\"snap1\"");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ActiveCaptureBuffer.size(), 1u);

  document(Json::parse(R"([{"id":"cap1","snapshotId":"snap1","promotionStatus":"promoted"}])"), Json::array());
  auto seen = waitForHeadlessCapture(Background(), *svc, "s1", "cap1", "snap1", 100ms, last);
  // Promotion alone does not satisfy this wait either. The capture is found, and the error now
  // speaks of the missing preview instead of a missing capture.
  EXPECT_EQ(seen.error().message(), "capture smoke capture \"cap1\" did not include a brokered preview");

  // Empty ids never match.
  auto none = waitForHeadlessCaptureEvidence(Background(), *svc, "s1", "", "", 1s, last);
  // The document still lists a promoted capture, so a loose comparison that let an empty id fit
  // anything would have found it.
  EXPECT_EQ(none.error().message(), "capture diagnostic smoke did not find capture evidence \"\"/\"\"");
}

}  // namespace
}  // namespace tavrel::headless
