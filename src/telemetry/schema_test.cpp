/*
 * Pins the embedded schema document and the rules that judge events and contexts against it. One
 * test parses the raw text to hold its shape, and another checks the form LoadSchema decodes from
 * it. The validation tests then compare whole error messages, so their wording is part of what is
 * held. The last tests cover the code and version patterns and the banding of memory and disk
 * sizes. Apart from the hand-built schema that tries each kind of value, the tests that need a
 * Schema load the shipped one.
 */
#include "telemetry/schema.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "base/json.h"

namespace tavrel::telemetry {
namespace {

// The shift is done in 64 bits, so products such as 4000 * kGiB stay 64-bit and don't overflow.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Loads the shipped schema for a test. It returns a value, so it can't use ASSERT, which returns
// void. A failed load is recorded by EXPECT and an empty Schema comes back, on which a later at()
// throws and fails the test as well.
Schema loaded() {
  Result<Schema> s = LoadSchema();
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : Schema{};
}

// Works on the parsed JSON and not on Schema, because the key order, "about", "analyticsName" and
// "types" don't survive into the loaded form.
TEST(SchemaDocument, HoldsTheContractInItsFixedShape) {
  std::string_view doc = SchemaDocument();
  // Compared as text, since line breaks and indents are lost once the document is parsed.
  ASSERT_TRUE(doc.starts_with("{\n  \"schemaVersion\": 1,\n"));
  Result<Json> parsed = ParseJson(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const Json& j = *parsed;

  // A vector and not a set, so a moved key fails just as a missing or an added one does.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "about", "limits", "context", "events", "types"}));

  std::vector<std::string> events;
  for (auto it = j["events"].begin(); it != j["events"].end(); ++it) {
    events.push_back(it.key());
    // session_start is the one event sent on under another name; each other event must carry its
    // own key.
    std::string want = it.key() == "session_start" ? "tavrel_session_start" : it.key();
    EXPECT_EQ(it.value()["analyticsName"], want);
    EXPECT_TRUE(it.value()["about"].is_string()) << it.key();
  }
  EXPECT_EQ(events, (std::vector<std::string>{"app_launch", "runtime_setup", "app_download", "session_start",
                                              "session_end", "work_saved", "update_step", "ai_request",
                                              "project_refused"}));

  // Every field names one of the five kinds, and only enums list values.
  std::set<std::string> kinds;
  // The kinds come from the document's own "types" and are then pinned to five. The set must be
  // filled before checkFields runs, because the lambda looks each field's type up in it.
  for (auto it = j["types"].begin(); it != j["types"].end(); ++it) kinds.insert(it.key());
  EXPECT_EQ(kinds, (std::set<std::string>{"bool", "count", "version", "code", "enum"}));
  auto checkFields = [&](const Json& fields, const std::string& where) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      std::string type = it.value()["type"];
      EXPECT_TRUE(kinds.count(type)) << where << "." << it.key();
      // Holds in both directions: an enum without "values" fails, and so does a count that has
      // them.
      EXPECT_EQ(it.value().contains("values"), type == "enum") << where << "." << it.key();
    }
  };
  checkFields(j["context"]["fields"], "context");
  for (auto it = j["events"].begin(); it != j["events"].end(); ++it) checkFields(it.value()["fields"], it.key());
}

TEST(LoadSchema, GivesTheLoadedForm) {
  Schema s = loaded();
  EXPECT_EQ(s.SchemaVersion, 1);
  EXPECT_EQ(s.Limits.MaxEventsPerBatch, 100);
  EXPECT_EQ(s.Limits.MaxBatchBytes, 65536);
  EXPECT_EQ(s.Context.Fields.size(), 8u);
  EXPECT_EQ(s.Context.Fields.at("wsl").Values, (std::vector<std::string>{"2", "1", "missing", "not_applicable"}));
  ASSERT_EQ(s.Events.size(), 9u);
  EXPECT_EQ(s.Events.at("runtime_setup").Fields.at("stage").Values.size(), 12u);
  EXPECT_EQ(s.Events.at("app_download").Fields.at("size_mb").Type, "count");
  // A field whose kind lists nothing decodes to an empty Values, not to an error.
  EXPECT_TRUE(s.Events.at("app_download").Fields.at("size_mb").Values.empty());
}

TEST(ValidateEvent, ChecksEveryKindOfValue) {
  Schema s;
  // Built by hand with one field for each kind, plus "x" of type "text". The shipped document
  // can't reach the unknown-type refusal, since its fields name only the five kinds.
  s.Events["probe"].Fields = {{"b", {"bool", {}}},       {"c", {"code", {}}},
                              {"e", {"enum", {"ok", "failed"}}}, {"n", {"count", {}}},
                              {"v", {"version", {}}},    {"x", {"text", {}}}};
  struct Case {
    std::string field;
    Value value;
    std::string error;  // "" when accepted
  };
  // The longest code accepted; the table adds one more letter to it to get the shortest text
  // refused for its length.
  const std::string code40(40, 'a');
  // Each value spells out its C++ type so that the variant holds that alternative. The kind
  // matters even where the message looks the same: the text "3" is refused as a count although it
  // prints as 3. A double passes as a count if it is whole and in range, so 3.0 is accepted, while
  // 2.5 and 1000001.0 are refused.
  const std::vector<Case> cases = {
      {"b", true, ""},
      {"b", std::string("true"), R"(probe field "b": want true or false, got true)"},
      {"b", int64_t{1}, R"(probe field "b": want true or false, got 1)"},
      {"c", code40, ""},
      {"c", std::string("a.b_c-9"), ""},
      {"c", code40 + "a", "probe field \"c\": want a short code, got " + code40 + "a"},
      {"c", std::string("Abc"), R"(probe field "c": want a short code, got Abc)"},
      {"c", std::string("a b"), R"(probe field "c": want a short code, got a b)"},
      {"c", std::string(""), R"(probe field "c": want a short code, got )"},
      {"e", std::string("ok"), ""},
      {"e", std::string("OK"), R"(probe field "e": want one of [ok failed], got OK)"},
      {"e", false, R"(probe field "e": want one of [ok failed], got false)"},
      {"n", int64_t{0}, ""},
      {"n", int64_t{1000000}, ""},
      {"n", 3.0, ""},
      {"n", int64_t{1000001}, R"(probe field "n": want a whole number from 0 to 1000000, got 1000001)"},
      {"n", int64_t{-1}, R"(probe field "n": want a whole number from 0 to 1000000, got -1)"},
      {"n", 2.5, R"(probe field "n": want a whole number from 0 to 1000000, got 2.5)"},
      {"n", 1000001.0, R"(probe field "n": want a whole number from 0 to 1000000, got 1.000001e+06)"},
      {"n", std::string("3"), R"(probe field "n": want a whole number from 0 to 1000000, got 3)"},
      {"v", std::string("0.1.0"), ""},
      {"v", std::string("10.20.30"), ""},
      {"v", std::string("0.1"), R"(probe field "v": want a version such as 0.1.0, got 0.1)"},
      {"v", std::string("v0.1.0"), R"(probe field "v": want a version such as 0.1.0, got v0.1.0)"},
      {"v", std::string("0.1.0-rc.1"), R"(probe field "v": want a version such as 0.1.0, got 0.1.0-rc.1)"},
      {"x", std::string("anything"), R"(probe field "x": the schema names an unknown type "text")"},
  };
  for (const Case& c : cases) {
    Status st = s.ValidateEvent("probe", {{c.field, c.value}});
    // An accepted value is compared as "", so one check covers both a wrong verdict and a wrong
    // message.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error) << c.field;
  }
}

TEST(ValidateEvent, NamesUnknownEventsAndFields) {
  Schema s = loaded();
  for (const auto& [name, event] : s.Events) {
    // No field is required, so an event with none must pass.
    EXPECT_TRUE(s.ValidateEvent(name, {}).ok()) << name;
  }
  EXPECT_EQ(s.ValidateEvent("app_crash", {}).error().message(), R"(unknown telemetry event "app_crash")");
  // "gimp" is a valid code for app, so the refusal can only come from the field that work_saved
  // lacks.
  EXPECT_EQ(s.ValidateEvent("work_saved", {{"app", std::string("gimp")}, {"project", std::string("x")}})
                .error()
                .message(),
            R"(work_saved has no field "project")");
  EXPECT_TRUE(s.ValidateEvent("session_start", {{"app", std::string("libreoffice-writer")},
                                                {"outcome", std::string("open")},
                                                {"reason", std::string("none")},
                                                {"duration_s", int64_t{12}},
                                                {"first", true}})
                  .ok());
  EXPECT_EQ(s.ValidateEvent("session_end", {{"how", std::string("Closed")}}).error().message(),
            R"(session_end field "how": want one of [closed ended_by_runtime crashed tavrel_quit], got Closed)");
  // Contexts go through the same field checks, with "context" standing where the event's name
  // would be.
  EXPECT_EQ(s.ValidateContext({{"os", std::string("windows")}, {"user", std::string("x")}}).error().message(),
            R"(context has no field "user")");
}

TEST(Patterns, CodesAndVersions) {
  EXPECT_TRUE(ValidCode("a"));
  EXPECT_TRUE(ValidCode(std::string(40, '9')));
  // An operating system version with dots fits the code pattern, which lets os_version be of type
  // "code".
  EXPECT_TRUE(ValidCode("10.0.22631"));
  EXPECT_FALSE(ValidCode(std::string(41, 'a')));
  EXPECT_FALSE(ValidCode(""));
  EXPECT_FALSE(ValidCode("a/b"));
  // The accented letter is two UTF-8 bytes, both outside the allowed ASCII set.
  EXPECT_FALSE(ValidCode("caf\xc3\xa9"));
  EXPECT_TRUE(ValidVersion("0.1.0"));
  EXPECT_TRUE(ValidVersion("10.20.30"));
  EXPECT_FALSE(ValidVersion("0.1"));
  EXPECT_FALSE(ValidVersion("0.1.0."));
  EXPECT_FALSE(ValidVersion("0..1"));
  EXPECT_FALSE(ValidVersion("1.2.3.4"));
  // Nothing is trimmed before matching, so a leading space is enough to refuse.
  EXPECT_FALSE(ValidVersion(" 1.2.3"));
}

TEST(HostContext, BandsAndLeavesOutWhatTheSchemaRefuses) {
  Schema s = loaded();
  // 16 GiB opens the band 16-31 and 120 GiB falls in 100-249. Rosetta doesn't apply here, which is
  // reported as a value of its own and not left out.
  auto ctx = HostContext(s, "0.1.8", "windows", "amd64", "10.0.22631", 16 * kGiB, 120 * kGiB, false, false);
  EXPECT_EQ(ctx, (std::map<std::string, std::string>{{"tavrel_version", "0.1.8"},
                                                     {"os", "windows"},
                                                     {"arch", "amd64"},
                                                     {"os_version", "10.0.22631"},
                                                     {"ram_gb_band", "16-31"},
                                                     {"free_disk_gb_band", "100-249"},
                                                     {"rosetta", "not_applicable"}}));
  // Each text is refused for its own reason: the version has a suffix, "Windows" differs in case,
  // "x86" isn't listed, and "Windows 11" has a capital and a space. Sizes of 0 give no band. Only
  // rosetta is left, as it comes from the two flags.
  auto onlyFacts = HostContext(s, "0.1.8-rc.1", "Windows", "x86", "Windows 11", 0, 0, true, true);
  EXPECT_EQ(onlyFacts, (std::map<std::string, std::string>{{"rosetta", "installed"}}));
  EXPECT_EQ(HostContext(s, "", "", "", "", 0, 0, true, false),
            (std::map<std::string, std::string>{{"rosetta", "missing"}}));

  struct Band {
    uint64_t bytes;
    std::string ram;   // memory is rounded to the nearest GiB, halves up
    std::string disk;  // free space is rounded down
  };
  // The rows sit on the edges where the two roundings part. One byte under 20 GiB is 20 as memory,
  // so 16-31, but 19 as disk, so lt20. 63.6 GiB is 64 as memory, so 64plus, but 63 as disk, so
  // 50-99.
  const std::vector<Band> bands = {
      {static_cast<uint64_t>(7.4 * kGiB), "lt8", "lt20"},
      {static_cast<uint64_t>(7.5 * kGiB), "8-15", "lt20"},
      {20 * kGiB - 1, "16-31", "lt20"},
      {20 * kGiB, "16-31", "20-49"},
      {static_cast<uint64_t>(63.6 * kGiB), "64plus", "50-99"},
      {64 * kGiB, "64plus", "50-99"},
      {250 * kGiB, "64plus", "250plus"},
      {4000 * kGiB, "64plus", "250plus"},
  };
  for (const Band& b : bands) {
    auto c = HostContext(s, "", "", "", "", b.bytes, b.bytes, false, false);
    // operator[] gives "" for a band that was left out, which matches no row and so fails.
    EXPECT_EQ(c["ram_gb_band"], b.ram) << b.bytes;
    EXPECT_EQ(c["free_disk_gb_band"], b.disk) << b.bytes;
    EXPECT_EQ(c.count("wsl"), 0u);
  }
}

}  // namespace
}  // namespace tavrel::telemetry
