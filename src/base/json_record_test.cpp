/*
 * Checks that one field list serves a record in both directions. DecodeJson and EncodeJson reach
 * the FromJson and ToJson pairs below, which hand the list to ReadJsonRecord and WriteJsonRecord;
 * some tests call those directly, with a list of their own or a strict reader. Expected texts are
 * compared whole, so they pin the order of the members as well as which ones are left out.
 */
#include "base/json_record.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

struct Box {
  double Width = 0;
};

struct Card {
  std::string Title;
  int32_t Count = 0;
  uint64_t Bytes = 0;
  bool Shown = false;
  double Scale = 0;
  std::vector<std::string> Tags;
  std::vector<std::string> Notes;
  std::map<std::string, int64_t> Sizes;
  std::optional<Box> Frame;
  Box Bounds;
  Json Extra;
  bool Exists = false;
  std::string Seen;
};

constexpr auto kBoxFields = [](auto& f, auto& r) { f("width", r.Width); };
Status FromJson(const Json& j, Box& out) { return ReadJsonRecord(j, out, kBoxFields); }
Json ToJson(const Box& v) { return WriteJsonRecord(v, kBoxFields); }

// The parameters are auto because the same lambda is walked by a reader over a Card it changes and
// by a writer over a const Card. Every call returns the walker, which is what lets the fields be
// chained.
constexpr auto kCardFields = [](auto& f, auto& r) {
  f("title", r.Title)("count", r.Count)("bytes", r.Bytes)("shown", r.Shown)("scale", r.Scale)(
      "tags", r.Tags)("notes", r.Notes, JsonNullIfEmpty)("sizes", r.Sizes)("frame", r.Frame)(
      "bounds", r.Bounds)("extra", r.Extra)("exists", r.Exists,
                                                         JsonAlways | JsonWriteOnly)(
      "seen", r.Seen, JsonReadOnly);
};
Status FromJson(const Json& j, Card& out) { return ReadJsonRecord(j, out, kCardFields); }
Json ToJson(const Card& v) { return WriteJsonRecord(v, kCardFields); }

// Bounds is a nested record, so it is written even though its own width of 0 is left out, which
// gives {}.
TEST(JsonRecord, LeavesOutEmptyFieldsAndKeepsListOrder) {
  // Empty everywhere: only what is always written, and null for the list
  // that stands as null when empty.
  EXPECT_EQ(EncodeJson(Card{}), R"({"notes":null,"bounds":{},"exists":false})");

  Card c;
  c.Title = "t";
  c.Count = -2;
  c.Bytes = 18446744073709551615u;
  c.Shown = true;
  c.Scale = 0.5;
  c.Tags = {"b", "a"};
  c.Notes = {"n"};
  // std::map sorts its keys, so a is written before z, whereas Tags keeps the order b, a.
  c.Sizes = {{"z", 1}, {"a", 2}};
  c.Frame = Box{3};
  c.Bounds.Width = 4;
  c.Extra = Json::array({1});
  c.Exists = true;
  c.Seen = "never written";
  EXPECT_EQ(EncodeJson(c),
            R"({"title":"t","count":-2,"bytes":18446744073709551615,"shown":true,"scale":0.5,)"
            R"("tags":["b","a"],"notes":["n"],"sizes":{"a":2,"z":1},"frame":{"width":3.0},)"
            R"("bounds":{"width":4.0},"extra":[1],"exists":true})");
}

TEST(JsonRecord, ReadsByTheSameListWithTheKitsRules) {
  Card c;
  c.Title = "before";
  ASSERT_TRUE(DecodeJson(R"({"TITLE":null,"Count":7,"frame":{"WIDTH":2},"bounds":{"width":1},
      "exists":true,"seen":"s","unknown":1,"notes":["x"]})",
                         c)
                  .ok());
  EXPECT_EQ(c.Title, "before");  // null leaves the field as it was
  EXPECT_EQ(c.Count, 7);
  ASSERT_TRUE(c.Frame.has_value());
  EXPECT_EQ(c.Frame->Width, 2);
  EXPECT_EQ(c.Bounds.Width, 1);
  EXPECT_FALSE(c.Exists);  // write-only: the reader's own
  EXPECT_EQ(c.Seen, "s");
  EXPECT_EQ(c.Notes, std::vector<std::string>{"x"});

  // A round trip gives the record back.
  Card back;
  // Seen is read but never written, so back.Seen stays empty; the two records are therefore
  // compared by what they write.
  ASSERT_TRUE(DecodeJson(EncodeJson(c), back).ok());
  EXPECT_EQ(EncodeJson(back), EncodeJson(c));

  // Errors name the field; the first wins.
  Status s = DecodeJson(R"({"count":"1","shown":2})", c);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("count"), std::string::npos);
  EXPECT_EQ(s.error().message().find("shown"), std::string::npos);
}

TEST(JsonRecord, ARuleOnItsOwnHoldsForTheFieldsAfterIt) {
  // Count is 0 yet written, under the lone JsonAlways. Exists names only JsonWriteOnly, which is
  // no omission rule, so it takes on JsonAlways as well, 4 | 1 = 5, and its false is written.
  // Notes keeps its own rule and gives null. After JsonOmitEmpty, Shown and Scale are left out
  // again.
  constexpr auto fields = [](auto& f, auto& r) {
    f("title", r.Title)(JsonAlways)("count", r.Count)("notes", r.Notes, JsonNullIfEmpty)(
        "exists", r.Exists, JsonWriteOnly)(JsonOmitEmpty)("shown", r.Shown)("scale", r.Scale);
  };
  EXPECT_EQ(DumpJson(WriteJsonRecord(Card{}, fields)), R"({"count":0,"notes":null,"exists":false})");
  Card c;
  auto j = ParseJson(R"({"count":2,"exists":true,"shown":true})");
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(ReadJsonRecord(*j, c, fields).ok());
  EXPECT_EQ(c.Count, 2);
  EXPECT_FALSE(c.Exists);
  EXPECT_TRUE(c.Shown);
}

TEST(JsonRecord, StrictReaderRefusesMembersTheListLacks) {
  auto j = ParseJson(R"({"width":1,"height":2})");
  ASSERT_TRUE(j.ok());
  Box b;
  EXPECT_EQ(ReadJsonRecordStrict(*j, b, kBoxFields).error().message(),
            "json: unknown field \"height\"");
  // A strict reader still matches keys without regard to case, so Width counts as known.
  auto fine = ParseJson(R"({"Width":1})");
  ASSERT_TRUE(fine.ok());
  EXPECT_TRUE(ReadJsonRecordStrict(*fine, b, kBoxFields).ok());
}

}  // namespace
}  // namespace tavrel
