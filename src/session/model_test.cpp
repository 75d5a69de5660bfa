/*
 * Pins the texts, defaults, id vectors and JSON shapes of the session model. Most tests start from
 * validRequest, change a few fields and compare exact strings or key sets, so renaming a key or
 * rewording an error fails here. The token gets particular care: its form, its survival through
 * Normalize, and its absence from a Handle's JSON in both directions.
 */
#include "session/model.h"

#include <gtest/gtest.h>

#include <set>

#include "catalog/catalog.h"

namespace tavrel::session {
namespace {

// Sets just the two fields Normalize insists on. The token, limits and model stay empty, so a test
// that normalises this request also exercises the defaults.
Request validRequest() {
  Request r;
  r.ProjectDir = "/projects/p1/working";
  r.CapsuleID = "godot-4.3";
  return r;
}

// Covers the three shapes of the text: no user message, a user message equal to the message, and
// two different ones joined by ": ".
TEST(RuntimeErrorTest, TextAndPayload) {
  EXPECT_EQ((RuntimeError{"boom", "", {}}).Error(), "boom");
  EXPECT_EQ((RuntimeError{"boom", "boom", {}}).Error(), "boom");
  EXPECT_EQ((RuntimeError{"files route returned a non-OK status", "workspace files are not available", {}})
                .Error(),
            "files route returned a non-OK status: workspace files are not available");

  // Wrapping puts a prefix on the text but must leave the payload reachable, because callers read
  // details such as the status through As.
  tavrel::Error e = Wrap(NewRuntimeError("m", "u", {{"status", 503}}), "list files");
  EXPECT_EQ(e.message(), "list files: m: u");
  const RuntimeError* re = e.As<RuntimeError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Details.at("status"), 503);

  EXPECT_EQ(DumpJson(ToJson(RuntimeError{"m", "u", {}})), R"({"message":"m","userMessage":"u"})");
}

TEST(TokenTest, Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t.ok());
    // 35 is the three-character prefix plus two hex digits for each of 16 bytes.
    ASSERT_EQ(t->size(), 35u);
    EXPECT_EQ(t->substr(0, 3), kTokenPrefix);
    // The search starts at 3 to skip the prefix, whose "t", "v" and "_" are not hex digits.
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef", 3), std::string::npos) << *t;
    seen.insert(*t);
  }
  // A set drops repeats, so 20 entries mean that no two tokens were equal.
  EXPECT_EQ(seen.size(), 20u);
}

// Expected values computed independently (SHA-256 of id, NUL, token).
TEST(IDForTest, Vectors) {
  // The rows cover a plain id, replaced characters, an id stripped down to nothing, and both sides
  // of the length cap. In the 90-character row, 90 + 1 + 5 = 96 leaves five digest digits. The
  // last row still has a digest because the NUL separator is hashed even when both parts are
  // empty, and its leading "-" is trimmed.
  struct Case {
    std::string capsule, token, want;
  } cases[] = {
      {"godot-4.3", "tv_00112233445566778899aabbccddeeff", "tavrel-godot-4.3-b3c02840dbc5dc1e7e98f83f"},
      {"my app/\xc3\xbc x", "tv_0123456789abcdef0123456789abcdef",
       "tavrel-my-app---x-58520867a8527be2908eaf6e"},
      // 71 characters that all become "-": only the digest is left.
      {std::string(71, '/'), "tv_x", "tavrel-408cab7a3d9d94b712dd6f28"},
      // A long id crowds the digest out; the result stops at 96 bytes.
      {std::string(100, 'a'), "tv_x", "tavrel-" + std::string(96, 'a')},
      {std::string(90, 'a'), "tok", "tavrel-" + std::string(90, 'a') + "-d911f"},
      {"", "", "tavrel-6e340b9cffb37a989ca544e6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IDFor(c.capsule, c.token), c.want) << c.capsule;
    // Ids must be repeatable: the same capsule and token have to lead back to the same session.
    EXPECT_EQ(IDFor(c.capsule, c.token), IDFor(c.capsule, c.token));
    EXPECT_LE(IDFor(c.capsule, c.token).size(), 103u);
  }
  // An invalid byte counts as one character.
  EXPECT_EQ(IDFor("a\xff" "b", "t").substr(0, 11), "tavrel-a-b-");
}

TEST(NormalizeTest, DefaultsAndChecks) {
  auto n = Normalize(validRequest());
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n->InactivityTimeout, 604800);
  EXPECT_EQ(n->MaxSessionLength, 604800);
  EXPECT_EQ(n->Model.Provider, "openai-compatible");
  EXPECT_EQ(n->Model.Model, "tavrel-default");
  EXPECT_EQ(n->SessionToken.size(), 35u);

  // Each row changes one aspect of a valid request. 59 and 60 sit on either side of the minimum,
  // -5 shows that only zero counts as unset, and the row with both fields empty fixes which error
  // is reported first.
  struct Case {
    const char* name;
    void (*change)(Request&);
    const char* err;  // nullptr: passes
  } cases[] = {
      {"blank dir", [](Request& r) { r.ProjectDir = "  \t"; }, "projectDir is required"},
      {"blank capsule", [](Request& r) { r.CapsuleID = " "; }, "capsuleId is required"},
      {"dir before capsule", [](Request& r) { r.ProjectDir = r.CapsuleID = ""; }, "projectDir is required"},
      {"inactivity 59", [](Request& r) { r.InactivityTimeout = 59; },
       "inactivityTimeout must be at least 60 seconds"},
      {"inactivity negative", [](Request& r) { r.InactivityTimeout = -5; },
       "inactivityTimeout must be at least 60 seconds"},
      {"inactivity 60", [](Request& r) { r.InactivityTimeout = 60; }, nullptr},
      {"max 59", [](Request& r) { r.MaxSessionLength = 59; }, "maxSessionLength must be at least 60 seconds"},
      {"max 60", [](Request& r) { r.MaxSessionLength = 60; }, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that one row's change can't influence the next.
    Request r = validRequest();
    c.change(r);
    auto got = Normalize(r);
    if (c.err == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      // Fatal on purpose: the next line reads the error, which is there only if the call failed.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(NormalizeTest, KeepsTokenAndUntrimmedValues) {
  Request r = validRequest();
  r.SessionToken = "tv_0123456789abcdef0123456789abcdef";
  r.Model.Provider = " anthropic ";
  r.Model.Model = "\t";
  // Taken before Normalize and compared afterwards, to prove that normalising a request with a
  // token doesn't move it to another session id.
  std::string before = IDFor(r.CapsuleID, r.SessionToken);
  auto n = Normalize(r);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->SessionToken, r.SessionToken);
  EXPECT_EQ(IDFor(n->CapsuleID, n->SessionToken), before);
  EXPECT_EQ(n->Model.Provider, " anthropic ");
  // A lone tab is blank and gets the default, while the padded provider above is kept with its
  // spaces.
  EXPECT_EQ(n->Model.Model, "tavrel-default");
}

TEST(PredictionPayloadTest, MinimalRequestHasTheTwelveKeys) {
  auto n = Normalize(validRequest());
  ASSERT_TRUE(n.ok());
  Json body = PredictionPayload(*n);
  ASSERT_EQ(body.size(), 1u);
  const Json& in = body.at("input");
  std::set<std::string> keys;
  for (auto it = in.begin(); it != in.end(); ++it) keys.insert(it.key());
  // Compares the whole set, so an optional key that slips in unset fails as surely as a missing
  // one.
  EXPECT_EQ(keys, (std::set<std::string>{"session_token", "agent_provider", "agent_model", "agent_api_key",
                                         "agent_base_url", "turn_config", "project_download_url",
                                         "project_upload_url", "restore_snapshot_id", "theme",
                                         "inactivity_timeout", "max_session_length"}));
  EXPECT_EQ(in["agent_api_key"], "");
  EXPECT_EQ(in["session_token"], n->SessionToken);
  // Checks the number's type as well as its value, so a limit sent as a floating-point number
  // would fail.
  EXPECT_TRUE(in["inactivity_timeout"].is_number_integer());
  EXPECT_EQ(in["inactivity_timeout"], 604800);
  ASSERT_TRUE(in["turn_config"].is_string());
  // The value is a string, so it is parsed a second time to show that its content is valid JSON.
  auto turn = ParseJson(in["turn_config"].get<std::string>());
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(DumpJson(*turn), R"({"iceServers":[{"urls":"stun:stun.l.google.com:19302"}]})");
}

TEST(PredictionPayloadTest, OptionalKeys) {
  // Deliberately not normalised: the payload has to cope with blank and out-of-range optional
  // fields by itself.
  Request r = validRequest();
  r.Model.TurnConfig = "  \n ";
  r.Model.UpstreamProvider = "openai";  // alone: no upstream keys
  r.DevicePixelRatio = -1;
  Json in = PredictionPayload(r)["input"];
  EXPECT_EQ(in["turn_config"], DefaultTurnConfig());
  EXPECT_FALSE(in.contains("agent_upstream_provider"));
  EXPECT_FALSE(in.contains("agent_upstream_model"));
  EXPECT_FALSE(in.contains("device_pixel_ratio"));
  EXPECT_FALSE(in.contains("platform_routes_gated"));

  r.Model.TurnConfig = " {\"iceServers\":[]} ";
  r.Model.UpstreamModel = " gpt-5 ";
  r.Model.UpstreamProvider = " openai ";
  r.DevicePixelRatio = 1.5;
  r.PlatformRoutesGated = true;
  r.ThinkingPolicy = "deep";
  r.RequestedDocument = "/tmp/project/main.tscn";
  r.SessionTools = "lease";
  r.HostOrigin = "https://host";
  r.HostActions = "save close";
  r.HostKeptKeys = "k";
  r.HostTitle = "T";
  r.StartingFiles = "[]";
  in = PredictionPayload(r)["input"];
  // The spaces survive here but are trimmed from the upstream pair below; the two rules differ and
  // both are pinned.
  EXPECT_EQ(in["turn_config"], " {\"iceServers\":[]} ");
  EXPECT_EQ(in["agent_upstream_provider"], "openai");
  EXPECT_EQ(in["agent_upstream_model"], "gpt-5");
  EXPECT_EQ(in["device_pixel_ratio"], 1.5);
  EXPECT_EQ(in["platform_routes_gated"], true);
  EXPECT_EQ(in["agent_thinking_policy"], "deep");
  EXPECT_EQ(in["requested_project_document"], "/tmp/project/main.tscn");
  EXPECT_EQ(in["session_tools"], "lease");
  EXPECT_EQ(in["host_origin"], "https://host");
  EXPECT_EQ(in["host_actions"], "save close");
  EXPECT_EQ(in["host_kept_keys"], "k");
  EXPECT_EQ(in["host_title"], "T");
  EXPECT_EQ(in["starting_files"], "[]");
  // The twelve fixed keys plus the twelve optional ones, all of them set above.
  EXPECT_EQ(in.size(), 12u + 12u);
}

TEST(HandleTest, BuildAndJsonWithoutToken) {
  catalog::Capsule cap;
  cap.ID = "godot-4.3";
  cap.Contract.BrowserEntryPath = "/vnc.html";
  cap.Contract.AgentHealthRoute = "/agent/health";
  cap.Contract.FilesRoute = "/agent/files";
  Request r = validRequest();
  r.ProjectID = "p1";
  r.SessionToken = "tv_0123456789abcdef0123456789abcdef";
  r.PlatformRoutesGated = true;
  // Read before the handle is built, so StartedAt can't be earlier unless the clock is set back.
  Time before = Time::Now();
  Handle h = BuildHandle("managed", "http://127.0.0.1:9000///", "c123", "/logs/x.log", cap, r);
  EXPECT_EQ(h.SessionID, IDFor("godot-4.3", r.SessionToken));
  EXPECT_EQ(h.Status, "starting");
  EXPECT_EQ(h.BaseURL, "http://127.0.0.1:9000");
  EXPECT_EQ(h.WorkspaceURL, "http://127.0.0.1:9000/vnc.html");
  EXPECT_EQ(h.AgentHealthURL, "http://127.0.0.1:9000/agent/health");
  EXPECT_EQ(h.FilesURL, "http://127.0.0.1:9000/agent/files");
  EXPECT_EQ(h.SessionToken, r.SessionToken);
  EXPECT_EQ(h.Provider, "managed");
  EXPECT_EQ(h.ContainerID, "c123");
  EXPECT_EQ(h.LogPath, "/logs/x.log");
  EXPECT_TRUE(h.PlatformRoutesGated);
  EXPECT_FALSE(h.SavesOnClose);
  EXPECT_GE(h.StartedAt, before);

  std::string text = DumpJson(ToJson(h));
  EXPECT_EQ(text.find(r.SessionToken), std::string::npos) << text;
  // The first letter is left off so that both "sessionToken" and "SessionToken" would be found.
  EXPECT_EQ(text.find("essionToken"), std::string::npos) << text;
  EXPECT_EQ(text.find("diagnosticsPath"), std::string::npos);

  // Plants a token in the JSON to show that reading ignores it, not merely that writing omits it.
  Json withToken = ToJson(h);
  withToken["sessionToken"] = "tv_leak";
  Handle back;
  ASSERT_TRUE(FromJson(withToken, back).ok());
  EXPECT_EQ(back.SessionToken, "");
  EXPECT_EQ(back.FilesURL, h.FilesURL);
  EXPECT_EQ(back.StartedAt, h.StartedAt);
}

TEST(RequestJsonTest, RoundTrip) {
  // "ProjectDir" with a capital P must still fill the field written as "projectDir", and the
  // unknown key "extra" must not be an error.
  auto j = ParseJson(R"({"ProjectDir":"/p","capsuleId":"c","inactivityTimeout":120,
    "model":{"provider":"x","apiKey":"k"},"devicePixelRatio":2,"platformRoutesGated":true,"extra":1})");
  ASSERT_TRUE(j.ok());
  Request r;
  ASSERT_TRUE(FromJson(*j, r).ok());
  EXPECT_EQ(r.ProjectDir, "/p");
  EXPECT_EQ(r.InactivityTimeout, 120);
  EXPECT_EQ(r.Model.APIKey, "k");
  EXPECT_EQ(r.DevicePixelRatio, 2);
  Json out = ToJson(r);
  EXPECT_FALSE(out.contains("sourceFile"));
  EXPECT_EQ(out["model"]["apiKey"], "k");
  EXPECT_FALSE(out["model"].contains("keyFile"));
  Request again;
  ASSERT_TRUE(FromJson(out, again).ok());
  // Request has no equality operator, so the two are compared through their JSON text.
  EXPECT_EQ(DumpJson(ToJson(again)), DumpJson(out));
}

}  // namespace
}  // namespace tavrel::session
