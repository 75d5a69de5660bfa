/*
 * Pins the texts, states and flags that the record builders choose, the JSON keys that are written
 * or left out, and the text kept from a failed pull. Records are made by a builder or by hand,
 * then their fields or dumped JSON are compared with literals, so a changed wording or key order
 * fails here. The pull reason tests run under a fixture that swaps the process's HOME and puts it
 * back. The last two tests follow a callback, stored in a context or bound to a handle, until it
 * is called.
 */
#include "runner/contract.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"

namespace tavrel::runner {
namespace {

catalog::Capsule capsule() {
  catalog::Capsule c;
  c.ID = "gimp-3";
  c.Image = "ghcr.io/maker/gimp:3";
  c.Digest = "sha256:abc";  // never copied: the records carry the catalogued image
  return c;
}

TEST(ResultBuilders, EachStateCarriesItsOwnUserMessage) {
  const catalog::Capsule c = capsule();
  struct Case {
    std::string name;
    std::string state;
    bool flag;
    std::string user;
  };
  // Takes loose fields instead of a record because the record types name their flag differently:
  // Ready, Success or Available. The name labels a failure, as the checks share these three lines.
  auto check = [](const Case& want, const std::string& state, bool flag, const std::string& user) {
    EXPECT_EQ(state, want.state) << want.name;
    EXPECT_EQ(flag, want.flag) << want.name;
    EXPECT_EQ(user, want.user) << want.name;
  };
  auto s = Ready("managed", "m");
  check({"Ready", "ready", true, "Local runtime is ready"}, s.State, s.Ready, s.UserMessage);
  s = Starting("managed", "m");
  check({"Starting", "starting", false, "Local runtime is starting"}, s.State, s.Ready, s.UserMessage);
  // Shares the state "starting" and a false flag with Starting above; of the fields compared here,
  // the user message alone tells the two apart.
  s = NotRunning("managed", "m");
  check({"NotRunning", "starting", false, "Tavrel's runtime starts when an app opens"}, s.State,
        s.Ready, s.UserMessage);
  s = Unavailable("managed", "m", "given");
  check({"Unavailable", "unavailable", false, "given"}, s.State, s.Ready, s.UserMessage);

  auto r = SuccessfulSetup("managed", "m");
  check({"SuccessfulSetup", "ready", true, "Local runtime is ready"}, r.State, r.Success, r.UserMessage);
  r = StartingSetup("managed", "m");
  check({"StartingSetup", "starting", false, "Local runtime is starting"}, r.State, r.Success,
        r.UserMessage);
  // The requirement picks the user message and is also kept in the record. A requirement without a
  // text of its own, such as "something-else" below, leaves the message empty instead of falling
  // back to a general one.
  r = BlockedSetup("managed", "restart-pending", "m");
  check({"BlockedSetup", "unavailable", false,
         "Restart your PC to finish turning on Windows Subsystem for Linux. Tavrel opens again "
         "after the restart."},
        r.State, r.Success, r.UserMessage);
  EXPECT_EQ(r.Requirement, "restart-pending");
  EXPECT_EQ(BlockedSetup("managed", "something-else", "m").UserMessage, "");

  auto cs = AvailableCapsule("test", c, "m");
  check({"AvailableCapsule", "available", true, "Workspace is available"}, cs.State, cs.Available,
        cs.UserMessage);
  cs = MissingCapsule("test", c, "m");
  check({"MissingCapsule", "missing", false, "Workspace needs to be downloaded"}, cs.State,
        cs.Available, cs.UserMessage);
  cs = UnknownCapsule("test", c, "m");
  check({"UnknownCapsule", "unknown", false, "Workspace availability is unknown"}, cs.State,
        cs.Available, cs.UserMessage);
  // An empty last argument falls back to the same sentence as UnknownCapsule, while the state
  // stays "unavailable". A text that is given, such as "own" below, replaces the sentence.
  cs = UnavailableCapsule("test", c, "m", "");
  check({"UnavailableCapsule", "unavailable", false, "Workspace availability is unknown"}, cs.State,
        cs.Available, cs.UserMessage);
  EXPECT_EQ(UnavailableCapsule("test", c, "m", "own").UserMessage, "own");
  // Still the record built with the empty message: the "own" call above made a temporary and did
  // not touch cs.
  EXPECT_EQ(cs.CapsuleID, "gimp-3");
  EXPECT_EQ(cs.Image, "ghcr.io/maker/gimp:3");

  auto p = SuccessfulPull("test", c, "m");
  EXPECT_TRUE(p.Success);
  EXPECT_EQ(p.UserMessage, "Workspace is downloaded");
  EXPECT_EQ(p.Image, "ghcr.io/maker/gimp:3");
  auto rm = SuccessfulRemove("test", c, "m");
  EXPECT_TRUE(rm.Success);
  EXPECT_EQ(rm.UserMessage, "Workspace download was removed");
  rm = FailedRemove("test", c, "m", "");
  EXPECT_FALSE(rm.Success);
  EXPECT_EQ(rm.UserMessage, "Workspace download could not be removed");
}

TEST(ResultBuilders, FailedSetupDefaultsAndLogs) {
  // Must exist before FailedSetup runs, because the builder itself writes the log line that is
  // compared below.
  LogCapture logs;
  auto r = FailedSetup("managed", "machine start: exit 1", "", {{"k", "v"}});
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.State, "unavailable");
  EXPECT_EQ(r.UserMessage, "Local runtime setup could not finish");
  EXPECT_EQ(r.Diagnostics.at("k"), "v");
  // Compares the whole captured text, so it has to come before the second FailedSetup call.
  EXPECT_EQ(logs.Text(), "Tavrel's runtime setup failed (managed): machine start: exit 1\n");
  EXPECT_EQ(FailedSetup("managed", "x", "own").UserMessage, "own");
}

TEST(ResultBuilders, FailedPullReasonAndDefault) {
  // Runs of whitespace, line breaks included, shrink to one space: the two spaces after "pull" and
  // the newline with its indent before "denied" each become one.
  auto p = FailedPull("managed", capsule(), "pull  failed:\n  denied", "");
  EXPECT_EQ(p.UserMessage, "Workspace could not finish downloading");
  EXPECT_EQ(p.Reason, "pull failed: denied");
  EXPECT_EQ(ToJson(p)["reason"], "pull failed: denied");

  // Without a reason the JSON has no "reason" key at all, which a reader can tell apart from an
  // empty string.
  auto empty = FailedPull("managed", capsule(), "", "");
  EXPECT_EQ(empty.Reason, "");
  EXPECT_FALSE(ToJson(empty).contains("reason"));
}

TEST(RuntimeSetupResult, StartedRuntimeIsTheMachineStartKey) {
  RuntimeSetupResult r;
  EXPECT_FALSE(r.StartedRuntime());
  // The value is empty on purpose: the presence of the key decides, not what it holds.
  r.Diagnostics["machineStart"] = "";
  EXPECT_TRUE(r.StartedRuntime());
}

TEST(RecordJson, KeysOrderAndOmissions) {
  EXPECT_EQ(DumpJson(ToJson(Ready("test", "ok"))),
            R"({"provider":"test","state":"ready","ready":true,"message":"ok","userMessage":"Local runtime is ready"})");
  // Diagnostics come out sorted by key, "a" before "b", though they were given the other way
  // round. Without entries the key is left out, as in the dump above.
  EXPECT_EQ(DumpJson(ToJson(Ready("test", "ok", {{"b", "2"}, {"a", "1"}}))),
            R"({"provider":"test","state":"ready","ready":true,"message":"ok","userMessage":"Local runtime is ready","diagnostics":{"a":"1","b":"2"}})");

  auto blocked = BlockedSetup("managed", "wsl-disabled", "m");
  blocked.Advice = "turn it on";
  Json j = ToJson(blocked);
  EXPECT_EQ(j["requirement"], "wsl-disabled");
  EXPECT_EQ(j["advice"], "turn it on");
  EXPECT_FALSE(ToJson(SuccessfulSetup("managed", "m")).contains("requirement"));
  EXPECT_FALSE(ToJson(SuccessfulSetup("managed", "m")).contains("advice"));

  EXPECT_EQ(DumpJson(ToJson(PullProgress{5, 10})), R"({"doneBytes":5,"totalBytes":10})");
  // The 500000000 nanoseconds print as ".5", without trailing zeros.
  EXPECT_EQ(DumpJson(ToJson(LogLine{Time::FromUnix(1767225600, 500000000), "file", "x"})),
            R"({"time":"2026-01-01T00:00:00.5Z","stream":"file","message":"x"})");

  WarnedStopResult w;
  w.Outcome = "saved";
  // The outcome and the three plain flags are written even when false; the unset optionals, empty
  // strings and empty error list are dropped.
  EXPECT_EQ(DumpJson(ToJson(w)), R"({"outcome":"saved","saved":false,"ended":false,"keptWork":false})");
  w.LiveDocument = LiveDocumentSave{"saved", ""};
  // An optional that holds false is still written. Being unset is what drops the key, so "not
  // saved" and "not known" stay distinct.
  w.SessionSaved = false;
  w.Errors = {"e"};
  EXPECT_EQ(DumpJson(ToJson(w)),
            R"({"outcome":"saved","saved":false,"liveDocument":{"status":"saved"},"sessionSaved":false,"errors":["e"],"ended":false,"keptWork":false})");
}

TEST(RecordJson, WarnedStopResultReadsTheAppsAnswer) {
  WarnedStopResult w;
  // The answer has an unknown "extra" and lacks "ended" and "keptWork". Neither fails the
  // decoding, even though the writer always puts those two keys out.
  ASSERT_TRUE(DecodeJson(R"({"outcome":"saved","saved":true,"liveDocument":{"status":"saved","reason":"r"},
      "sessionSaved":true,"projectSha256":"ab","errors":["x"],"extra":1})",
                         w)
                  .ok());
  EXPECT_EQ(w.Outcome, "saved");
  EXPECT_TRUE(w.Saved);
  // Has to be an ASSERT, as the next line dereferences the optional.
  ASSERT_TRUE(w.LiveDocument.has_value());
  EXPECT_EQ(w.LiveDocument->Reason, "r");
  EXPECT_EQ(w.SessionSaved, std::optional<bool>(true));
  EXPECT_EQ(w.ProjectSHA256, "ab");
  EXPECT_EQ(w.Errors, std::vector<std::string>{"x"});
}

// Gives each test a fixed, Windows-shaped home folder, so the expected "~" does not depend on the
// machine. HOME belongs to the whole process, hence the restore in TearDown.
class PullFailureReasonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Copied into a string at once, because the setenv below may invalidate the pointer from
    // getenv. nullopt records that HOME was unset, which TearDown restores with unsetenv rather
    // than with an empty value.
    saved_ = h ? std::optional<std::string>(h) : std::nullopt;
    setenv("HOME", "C:\\Users\\ann", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

// The home folder is matched with either slash, and the rest of the path keeps its own. A query is
// cut after its "?" up to the next space or quote, so the words behind it survive. "Bearer"
// matches in any of the cases shown and keeps its spelling.
TEST_F(PullFailureReasonTest, ScrubsHomeQueriesAndCredentials) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \n ", ""},
      {"open C:\\Users\\ann\\auth.json: denied", "open ~\\auth.json: denied"},
      {"open C:/Users/ann/auth.json: denied", "open ~/auth.json: denied"},
      {"GET https://reg.example/v2/x/blobs/sha?X-Amz-Signature=abc&t=1 failed",
       "GET https://reg.example/v2/x/blobs/sha?<removed> failed"},
      {"fetch \"http://h/p?q=1\" refused", "fetch \"http://h/p?<removed>\" refused"},
      {"Authorization: Bearer eyJ.a-b_c~d+e/f= rejected",
       "Authorization: Bearer <removed> rejected"},
      {"BEARER   tok3n", "BEARER <removed>"},
      {"line one\n\n\tline   two", "line one line two"},
  };
  for (const auto& c : cases) EXPECT_EQ(PullFailureReason(c.in), c.want) << c.in;
}

TEST_F(PullFailureReasonTest, KeepsTheLast800BytesOnACharacter) {
  std::string ascii(1000, 'a');
  // Of 1000 bytes the last 800 start at index 200. The "b" at 199 is thus the last byte dropped
  // and the "c" at 200 the first one kept.
  ascii[199] = 'b';
  ascii[200] = 'c';
  std::string got = PullFailureReason(ascii);
  // 800 kept bytes plus the ellipsis, which takes three bytes in UTF-8.
  EXPECT_EQ(got.size(), 803u);
  EXPECT_EQ(got.substr(0, 3), "\u2026");
  EXPECT_EQ(got[3], 'c');

  // Byte 200 (the first kept) is the second byte of "é".
  std::string text = std::string(199, 'a') + "\u00e9" + std::string(800, 'z');
  ASSERT_EQ(text.size(), 1001u);
  got = PullFailureReason(text);
  EXPECT_EQ(got, "\u2026" + std::string(800, 'z'));
  // Exactly 800 bytes is still within the limit: nothing is cut and no ellipsis is put in front.
  EXPECT_EQ(PullFailureReason(std::string(800, 'q')), std::string(800, 'q'));
}

TEST(PullProgressCarrier, StoredCallbackAndForeignValues) {
  EXPECT_FALSE(PullProgressFrom(Background()));
  // An int stored under this string key gives an empty callback, not a failed cast.
  EXPECT_FALSE(PullProgressFrom(WithValue(Background(), "tavrel.runner.pull-progress", 42)));

  std::vector<PullProgress> seen;
  // The callback holds a reference to seen, which therefore has to outlive the context.
  Context ctx = WithPullProgress(Background(), [&](const PullProgress& p) { seen.push_back(p); });
  // Reading from a derived context shows that the callback is found through the contexts wrapped
  // around it.
  auto [child, cancel] = WithCancel(ctx);
  auto report = PullProgressFrom(child);
  ASSERT_TRUE(report);
  report(PullProgress{1, 2});
  EXPECT_EQ(seen, (std::vector<PullProgress>{PullProgress{1, 2}}));
  cancel();
}

TEST(PageOpenNotice, NoneWithoutCallbackElseCallsWithTheHandle) {
  session::Handle h;
  h.SessionID = "tavrel-x";
  // nullptr becomes an empty std::function, and the notice made from it is empty too, so a caller
  // can test it before calling.
  EXPECT_FALSE(pageOpenNotice(nullptr, h));
  std::vector<std::string> got;
  auto notice = pageOpenNotice([&](const session::Handle& given) { got.push_back(given.SessionID); }, h);
  ASSERT_TRUE(notice);
  // Called without arguments: the handle was bound when the notice was made.
  notice();
  EXPECT_EQ(got, std::vector<std::string>{"tavrel-x"});
}

}  // namespace
}  // namespace tavrel::runner
