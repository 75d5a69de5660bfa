/*
 * Checks the text helpers on fixed inputs and exact expected bytes; the cases share no state. Most
 * non-ASCII text is written as hex escapes, so byte lengths can be read off the literals.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(Text, FoldSpaceTrimsAndFoldsUnicodeSpace) {
  EXPECT_EQ(FoldSpace("  a \t\n b\xC2\xA0 c  "), "a b c");
  EXPECT_EQ(FoldSpace(""), "");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xE3\x80\x80"), "x");  // ideographic space
  EXPECT_EQ(TrimSpace(" \xC3\xA9 "), "\xC3\xA9");
}

TEST(Text, CutsNeverSplitACharacter) {
  const std::string s = "ab\xC3\xA9\xE2\x82\xAC";  // "abé€": 2 + 2 + 3 bytes
  EXPECT_EQ(CutBytes(s, 3), "ab");
  EXPECT_EQ(CutBytes(s, 4), "ab\xC3\xA9");
  // Six bytes would take in only two of the euro sign's three, so the cut falls back to 4 bytes.
  EXPECT_EQ(CutBytes(s, 6), "ab\xC3\xA9");
  EXPECT_EQ(CutBytes(s, 7), s);
  EXPECT_EQ(CutRunes(s, 3), "ab\xC3\xA9");
  EXPECT_EQ(RuneCount(s), 4u);
  // Folding comes before the cut: "a b" remains, where cutting the raw text at 3 bytes would leave
  // just "a".
  EXPECT_EQ(CleanText("  a   b\xC3\xA9 ", 3), "a b");
}

TEST(Text, EscapeMarkup) {
  EXPECT_EQ(EscapeMarkup("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&apos;");
  EXPECT_EQ(EscapeMarkup("plain é"), "plain é");
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xFF", "\"\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, IdentifiersAndFolding) {
  // The blank, the slashes and both bytes of é go, but dots stay, so ".." survives.
  EXPECT_EQ(CleanIdentifier("proj_0123 abc/../é-x.y"), "proj_0123abc..-x.y");
  EXPECT_TRUE(EqualFold("SchemaVersion", "schemaversion"));
  EXPECT_TRUE(EqualFold("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"));  // ÉTÉ / été
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
}

TEST(Text, ValidUTF8Replacement) {
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("h\xC3"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
  // The literal is split before "b" because a hex escape would swallow it as another digit.
  EXPECT_EQ(ToValidUTF8("a\xFF\xFE" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, UTF16LittleEndianBothWays) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xA5";  // "aé€💥"
  const std::string wide = UTF8ToUTF16LE(text);
  // The length is explicit because the bytes hold NULs. The last four are the surrogate pair D83D
  // DCA5, low byte first.
  EXPECT_EQ(wide, std::string("a\0\xE9\0\xAC\x20\x3D\xD8\xA5\xDC", 10));
  EXPECT_EQ(UTF16LEToUTF8(wide), text);
  EXPECT_EQ(UTF16LEToUTF8(std::string("\x00\xD8x", 3)), "\xEF\xBF\xBD");  // lone surrogate, odd byte
}

}  // namespace
}  // namespace tavrel
