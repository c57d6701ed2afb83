#include "internal/common/quote.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(QuoteTest, GoStyleQuoting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Zebra ZD421", R"("Zebra ZD421")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\v", R"("a\nb\tc\r\a\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\xa0\xe2\x80\xa8", R"("\u00a0\u2028")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out);
    // The same escapes without the quotes; quotes and backslashes stay, so
    // Quote's own output passes unchanged.
    std::string bare = c.out.substr(1, c.out.size() - 2);
    if (c.in.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(EscapeUnprintable(c.in), bare);
    }
    EXPECT_EQ(EscapeUnprintable(c.out), c.out);
  }
  EXPECT_EQ(EscapeUnprintable("say \"hi\"\\\n"), "say \"hi\"\\\\n");
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
}

TEST(QuoteTest, ExcerptCutsLongTextsAndSaysHowLong) {
  EXPECT_EQ(Excerpt("short"), "short");
  EXPECT_EQ(Excerpt(std::string(256, 'A')), std::string(256, 'A'));
  EXPECT_EQ(Excerpt(std::string(300, 'A')), std::string(256, 'A') + "\xe2\x80\xa6 (300 bytes)");
  EXPECT_EQ(Excerpt("abcdef", 3), "abc\xe2\x80\xa6 (6 bytes)");
  // A character that would be split is left out whole.
  EXPECT_EQ(Excerpt("ab\xc3\xa9z", 3), "ab\xe2\x80\xa6 (5 bytes)");
  EXPECT_EQ(Excerpt("a\xe2\x82\xacz", 3), "a\xe2\x80\xa6 (5 bytes)");
  // Bytes that are not UTF-8 are cut at the bound.
  EXPECT_EQ(Excerpt("\x80\x80\x80\x80\x80", 2), "\x80\x80\xe2\x80\xa6 (5 bytes)");
}

}  // namespace
}  // namespace orvn
