/*
 * Pins how JSON text is parsed, read into records, written and split into values. Inner and Record
 * have hand-written FromJson and ToJson, which the record tests reach through DecodeJson and
 * EncodeJson; the other tests call ParseJson, ParseFirstJson and JsonValueScanner directly.
 * ParseJson refuses anything but blanks after its value, ParseFirstJson stops after the first
 * value, and the scanner only finds where values begin and end, leaving it to the parser to refuse
 * bad ones.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"

namespace tavrel {
namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
};

struct Record {
  std::string Title;
  bool Flag = false;
  int64_t Count = 0;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Tags;
  Time At;
  std::string Default = "kept";
};

Status FromJson(const Json& j, Inner& v) {
  JsonFields f(j);
  f("name", v.Name)("size", v.Size);
  return f.status();
}

Json ToJson(const Inner& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["size"] = v.Size;
  return j;
}

Status FromJson(const Json& j, Record& v) {
  JsonFields f(j);
  f("title", v.Title)("flag", v.Flag)("count", v.Count)("items", v.Items)("tags", v.Tags)("at", v.At)(
      "default", v.Default);
  return f.status();
}

// Default is not written, so the expected texts below have no such member.
Json ToJson(const Record& v) {
  Json j = Json::object();
  j["title"] = v.Title;
  j["flag"] = v.Flag;
  j["count"] = v.Count;
  j["items"] = ListOrNull(v.Items);
  j["tags"] = ToJsonValue(v.Tags);
  j["at"] = ToJsonValue(v.At);
  return j;
}

TEST(Json, ReadsKeysWithoutRegardToCaseAndIgnoresUnknown) {
  Record r;
  ASSERT_TRUE(DecodeJson(R"({"TITLE":"t","Flag":true,"count":3,"unknown":[1],
      "items":[{"NAME":"a","size":9007199254740993}],"tags":{"b":"2","a":"1"},
      "at":"2026-03-01T10:00:00.25+01:00"})",
                         r)
                  .ok());
  EXPECT_EQ(r.Title, "t");
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Count, 3);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Size, 9007199254740993);  // exact: no trip through a double
  // The offset is folded into the moment: 10:00 at +01:00 is 09:00 UTC, and the fraction .25
  // survives.
  EXPECT_EQ(FormatRFC3339Nano(r.At), "2026-03-01T09:00:00.25Z");
  EXPECT_EQ(r.Default, "kept");  // absent keys leave the field as it was
}

TEST(Json, LastMatchingMemberWinsAndNullLeavesField) {
  Record r;
  r.Title = "before";
  // Both Count and count match the field, so the later 2 replaces the 1.
  ASSERT_TRUE(DecodeJson(R"({"title":null,"Count":1,"count":2})", r).ok());
  EXPECT_EQ(r.Title, "before");
  EXPECT_EQ(r.Count, 2);
}

TEST(Json, WrongTypesAreErrors) {
  // 1e2 is a whole number but has the form of a float, so an integer field refuses it as it does
  // 1.5. The last two texts fail as JSON rather than by type: one has bytes after its value, the
  // other never closes its object.
  const char* bad[] = {R"({"count":1.5})", R"({"count":1e2})", R"({"count":"1"})",
                       R"({"flag":1})",    R"({"items":{}})",  R"([1])",
                       R"({"at":"yesterday"})", R"({"count":1} x)", R"({"title":"a")"};
  for (const char* text : bad) {
    Record r;
    EXPECT_FALSE(DecodeJson(text, r).ok()) << text;
  }
  Record r;
  Status s = DecodeJson(R"({"count":"1"})", r);
  EXPECT_NE(s.error().message().find("count"), std::string::npos);
}

TEST(Json, StrictReaderRefusesUnknownMembers) {
  auto j = ParseJson(R"({"name":"a","extra":1})");
  ASSERT_TRUE(j.ok());
  Inner v;
  JsonFields f(*j);
  // The fields are named before Strict looks for leftovers, the order ReadJsonRecordStrict keeps
  // as well. The absent size is no error even for a strict reader; only extra is refused.
  f("name", v.Name)("size", v.Size);
  EXPECT_EQ(f.Strict().status().error().message(), "json: unknown field \"extra\"");
}

TEST(Json, WritesEscapesInFieldOrder) {
  Record r;
  // The bytes E2 80 A8 are U+2028, which is written as an escape, as are <, > and &.
  r.Title = "<a & b>\xE2\x80\xA8";
  r.Tags = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(EncodeJson(r),
            R"({"title":"\u003ca \u0026 b\u003e\u2028","flag":false,"count":0,"items":null,)"
            R"("tags":{"a":"2","z":"1"},"at":"0001-01-01T00:00:00Z"})");
  Json j = Json::object();
  // FF cannot occur in UTF-8, so the writer puts EF BF BD, the replacement character U+FFFD, in
  // its place instead of failing.
  j["k"] = std::string("bad\xFF");
  j["list"] = Json::array();
  EXPECT_EQ(DumpJson(j, 2), "{\n  \"k\": \"bad\xEF\xBF\xBD\",\n  \"list\": []\n}");
}

TEST(Json, InvalidUTF8InInputIsReplaced) {
  auto j = ParseJson("{\"k\":\"a\xFF\"}");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["k"].get<std::string>(), "a\xEF\xBF\xBD");
}

TEST(Json, NulByteIsNeverTheEndOfTheInput) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes from the NUL on; a plain literal made into a std::string would
  // end there, and the first case would be a valid {}. The NUL is refused after a value, inside a
  // text and alone.
  for (const std::string& text : {"{}\0junk"s, "{\"k\":\"a\0b\"}"s, "\0"s}) {
    auto j = ParseJson(text);
    ASSERT_FALSE(j.ok()) << text.size();
    EXPECT_NE(j.error().message().find("NUL byte"), std::string::npos) << j.error().message();
  }
}

// `depth` arrays, or objects under the key "k", one inside the other.
std::string nested(size_t depth, bool objects) {
  std::string open = objects ? "{\"k\":" : "[", close = objects ? "}" : "]";
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  // The 1 in the middle adds no level, so nested(2, true) is {"k":{"k":1}}, two levels deep.
  out += "1";
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(Json, NestingDeeperThanTheLimitIsRefused) {
  // The text holds 4000 opening brackets, then an escaped quote and a brace. Taking that quote for
  // the end of the text would make the brace count as a level.
  const std::string manyBrackets = "\"" + std::string(4000, '[') + "\\\"{\"";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJsonDepth, false), true},
      {nested(kMaxJsonDepth, true), true},
      {"[" + manyBrackets + "]", true},  // brackets inside a text do not nest
      {nested(kMaxJsonDepth + 1, false), false},
      {nested(kMaxJsonDepth + 1, true), false},
      {R"({"warnings":)" + nested(400000, false) + "}", false},
      {std::string(100000, '['), false},  // never closed
  };
  for (const Case& c : cases) {
    auto j = ParseJson(c.text);
    EXPECT_EQ(j.ok(), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      Json copy = *j;  // copying and writing recurse per level
      // A failed second parse becomes null through value_or, and so compares unequal instead of
      // ending the test run.
      EXPECT_EQ(ParseJson(DumpJson(SortedKeys(copy), 2)).value_or(Json()), *j);
    } else {
      EXPECT_NE(j.error().message().find("is nested too deeply"), std::string::npos) << j.error().message();
    }
  }
}

TEST(Json, TheFirstValueIsReadAndTheRestIgnored) {
  struct Case {
    std::string text;
    std::string want;  // the value written back, or "" for an error
  } cases[] = {
      {R"( {"a":[1,"]"]} {"not":"read"} trailing)", R"({"a":[1,"]"]})"},
      {"12 13", "12"},
      {R"({"a":1)", ""},  // cut off
      {" \n", ""},
      {"]", ""},
      {nested(kMaxJsonDepth + 1, false) + " {}", ""},
      // A leading byte order mark, as editors on Windows write it.
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {"\xEF\xBB\xBF \n[1] 2", "[1]"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", ""},
      {" \xEF\xBB\xBF{}", ""},
  };
  for (const Case& c : cases) {
    auto j = ParseFirstJson(c.text);
    // An empty want can stand for an error because no value is written as zero bytes; even an
    // empty text comes out as two quotes.
    EXPECT_EQ(j.ok() ? DumpJson(*j) : "", c.want) << c.text.substr(0, 40);
    if (!j.ok()) EXPECT_TRUE(HasPrefix(j.error().message(), "invalid JSON: ")) << j.error().message();
  }
}

// The values the scanner finds in `text` fed `step` bytes at a time, the
// bytes before the value in progress dropped between feeds; a value the end
// cut off comes last, marked "cut:".
std::vector<std::string> scanValues(std::string_view text, size_t step) {
  std::vector<std::string> out;
  JsonValueScanner scan;
  std::string buf;
  size_t fed = 0;
  for (;;) {
    const JsonValueScanner::Found found = scan.Next(buf);
    if (found == JsonValueScanner::Found::kValue) {
      out.emplace_back(scan.ValueIn(buf));
      continue;
    }
    // Inside an unfinished value the bytes from its start on must stay; otherwise everything up to
    // the end of the last value can go. For " [1" the value starts at 1, so one byte is erased and
    // "[1" remains. Discard tells the scanner, so that its positions fit the shortened buffer.
    const size_t used = scan.InValue() ? scan.ValueStart() : scan.ValueEnd();
    buf.erase(0, used);
    scan.Discard(used);
    if (fed < text.size()) {
      const size_t n = std::min(step, text.size() - fed);
      buf.append(text.substr(fed, n));
      fed += n;
      continue;
    }
    // The input is used up here, and Finish settles what only the end can decide: a number such as
    // 12 might have gone on, while an open {"b": is cut off. After a value the loop goes round
    // again until nothing is left.
    const JsonValueScanner::Rest rest = scan.Finish(buf);
    if (rest == JsonValueScanner::Rest::kNothing) return out;
    const std::string value(scan.ValueIn(buf));
    out.push_back(rest == JsonValueScanner::Rest::kCut ? "cut:" + value : value);
  }
}

TEST(Json, ScannerSplitsConsecutiveValuesHoweverTheyAreFed) {
  using V = std::vector<std::string>;
  const struct {
    std::string_view text;
    V values;
  } cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {R"({"a":1}{"b":[2,3]})", {R"({"a":1})", R"({"b":[2,3]})"}},
      {"\n [1,[2,{}]]\n\n[]\n", {"[1,[2,{}]]", "[]"}},
      {R"({"t":"a \"}\" ] {"} {})", {R"({"t":"a \"}\" ] {"})", "{}"}},
      {R"({"t":"back\\"} "x\"y" "")", {R"({"t":"back\\"})", R"("x\"y")", R"("")"}},
      {"12 true\tnull -1.5e3", {"12", "true", "null", "-1.5e3"}},
      {R"(7{"a":1}8[9]"s"false)", {"7", R"({"a":1})", "8", "[9]", R"("s")", "false"}},
      // A stray closer or comma stands alone, for the parser to refuse.
      {"1,2]", {"1", ",", "2", "]"}},
      {R"({"a":1} {"b":)", {R"({"a":1})", R"(cut:{"b":)"}},
      {R"("open \")", {R"(cut:"open \")"}},
      // A byte order mark before the first value only.
      {"\xEF\xBB\xBF{}\n{}", {"{}", "{}"}},
      {"\xEF\xBB\xBF", {}},
  };
  for (const auto& c : cases) {
    // A step of size + 1 hands over the text in one piece, 1 splits every escape, word and byte
    // order mark, and 3 lets the cuts fall elsewhere. The values found must be the same each time.
    for (size_t step : {c.text.size() + 1, size_t{1}, size_t{3}}) {
      EXPECT_EQ(scanValues(c.text, step), c.values) << c.text << " fed " << step << " at a time";
    }
  }
}

}  // namespace
}  // namespace tavrel
