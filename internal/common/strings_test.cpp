/*
 * Checks the text helpers against whole-string parsing, ASCII and Unicode white space, field
 * splitting, first-only replacement and HTML escaping.
 */
#include "internal/common/strings.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(ParseIntTest, OnlyWholeDecimalTexts) {
  EXPECT_EQ(ParseInt("9100"), 9100);
  EXPECT_EQ(ParseInt("+9100"), 9100);
  EXPECT_EQ(ParseInt("-1"), -1);
  EXPECT_EQ(ParseInt("007"), 7);
  // The two limits of int64_t parse exactly; the bad list holds the values one past each limit.
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "9100abc", "0x10", "1.0",
                          "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(ParseInt(bad).has_value()) << bad;
  }
  // The same text that parses by default fails once signs are disallowed.
  EXPECT_FALSE(ParseInt("+1", /*allow_sign=*/false).has_value());
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeBlanks) {
  EXPECT_EQ(TrimSpace(" \t\r\n x y \v\f"), "x y");
  // U+00A0 in front and U+0085 behind are both trimmed as two-byte characters.
  EXPECT_EQ(TrimSpace("\xc2\xa0name\xc2\x85"), "name");
  EXPECT_EQ(TrimSpace("\xe3\x80\x80x\xe2\x80\xa8"), "x");
  // A trailing U+00E9 is decoded whole and kept, not mistaken for a space by its last byte.
  EXPECT_EQ(TrimSpace("x\xc3\xa9"), "x\xc3\xa9");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(AsciiLower("HTTPS://Shop"), "https://shop");
  EXPECT_TRUE(EqualFoldAscii("PoRt", "port"));
  EXPECT_FALSE(EqualFoldAscii("port", "ports"));
}

TEST(FieldsTest, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  // Runs of mixed blanks, tabs and a carriage return each act as one separator; leading zeros stay
  // in the fields.
  EXPECT_EQ(Fields("  1 00000000\t\t00000005 \r"), (V{"1", "00000000", "00000005"}));
  // U+00A0 separates fields while U+00E9 stays inside one.
  EXPECT_EQ(Fields("a\xc2\xa0" "b\xc3\xa9"), (V{"a", "b\xc3\xa9"}));
  EXPECT_EQ(Fields(" \n "), V{});
  EXPECT_EQ(Fields("one"), V{"one"});
}

TEST(ReplaceFirstTest, ReplacesOnlyTheFirstOccurrence) {
  struct Case {
    std::string s, from, to, want;
  };
  // The cases cover a repeated match, a bracketed host, replacement by nothing and no match at
  // all.
  const Case cases[] = {
      {"127.0.0.1:9101/127.0.0.1", "127.0.0.1", "localhost", "localhost:9101/127.0.0.1"},
      {"[::1]:9101", "[::1]", "localhost", "localhost:9101"},
      {"0.0.0.0", "0.0.0.0", "", ""},
      {"example:9101", "127.0.0.1", "localhost", "example:9101"},
  };
  for (Case c : cases) {
    ReplaceFirst(c.s, c.from, c.to);
    EXPECT_EQ(c.s, c.want) << c.from;
  }
}

TEST(HtmlEscapeTest, EscapesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(HtmlEscape(R"(<a href="x?a=1&b='2'">)"),
            "&lt;a href=&#34;x?a=1&amp;b=&#39;2&#39;&#34;&gt;");
  EXPECT_EQ(HtmlEscape("https://shop.example/\xc3\xa9 {x}"), "https://shop.example/\xc3\xa9 {x}");
  // Text that is already escaped is escaped again.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace orvn
