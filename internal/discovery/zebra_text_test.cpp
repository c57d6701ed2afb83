/*
 * Table-driven tests of the Zebra text helpers: each row gives an input and its expected result,
 * and a loop checks every row, naming the input in any failure. They cover framing bytes and case
 * in raw replies, the first-title rule with non-ASCII and cut-off pages, the maker and parenthesis
 * rules for names, and the token list for names.
 */
#include "internal/discovery/zebra_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvn::discovery {
namespace {

TEST(ZebraTextTest, HIRepliesAreJudgedUpperCasedAndSplitIntoModelAndFirmware) {
  struct Case {
    std::string reply;
    bool zebra;
    std::string model, firmware;
  } cases[] = {
      {"\x02ZD421-203dpi,V84.20.18Z,8,8192KB\x03", true, "ZD421-203dpi", "V84.20.18Z"},
      {"\x02ZT410-203dpi,V75.20.01Z,8,4096KB\x03\r\n", true, "ZT410-203dpi", "V75.20.01Z"},
      {"zd420-300dpi , v1 ", true, "zd420-300dpi", "v1"},       // lower-case z counts
      {"  \t\x02 ZQ520\x03 ", true, "ZQ520", ""},               // no comma: no firmware
      {"printer iMz320,fw,", true, "printer iMz320", "fw"},
      {"Acme QLN420,V1", true, "Acme QLN420", "V1"},
      {"MY ZEBRA,1", true, "MY ZEBRA", "1"},
      {"Generic ztc box", true, "Generic ztc box", ""},
      {"HP LaserJet", false, "HP LaserJet", ""},
      {"\x02\x03\r\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The judgment gets the trimmed reply, while parseHI gets the raw one and trims by itself; a
    // reply of only STX, ETX and CRLF yields an empty model and is not a Zebra.
    EXPECT_EQ(looksLikeZebraHI(TrimHIReply(c.reply)), c.zebra);
    HIReply hi = parseHI(c.reply);
    EXPECT_EQ(hi.model, c.model);
    EXPECT_EQ(hi.firmware, c.firmware);
  }
}

TEST(ZebraTextTest, TitleIsTheTextBetweenTheFirstTagsInAnyCase) {
  // 9000 filler bytes push "</title>" past byte 8192, so the cut page in the last row has an
  // opening tag but no closing one and must give an empty title.
  std::string long_page = "<title>Zebra ZT" + std::string(9000, 'x') + "</title>";
  struct Case {
    std::string page, title;
  } cases[] = {
      {"<html><TITLE> Zebra Technologies ZTC ZD421-203dpi ZPL (ZD421) </Title>", 
       "Zebra Technologies ZTC ZD421-203dpi ZPL (ZD421)"},
      {"<title>a</title><title>b</title>", "a"},
      {"</title><title>x", ""},
      {"no tags", ""},
      // Non-ASCII bytes before and inside the title do not shift the positions.
      {"\xc4\xb0\xff<tItLe>\xc4\xb0 ZD\xff</TITLE>", "\xc4\xb0 ZD\xff"},
      {long_page.substr(0, 8192), ""},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes of a page go into a failure message, keeping the long page's output
    // short.
    EXPECT_EQ(extractHTMLTitle(c.page), c.title) << c.page.substr(0, 60);
  }
}

// Each row shows one rule: no closing parenthesis keeps the text, the maker is dropped only in its
// exact case, a leading "(" is kept, the last pair is cut, and a reversed pair stays.
TEST(ZebraTextTest, IPPNamesLoseTheMakerAndTheTrailingParenthesis) {
  struct Case {
    std::string title, name;
  } cases[] = {
      {"Zebra Technologies ZTC ZD621-300dpi ZPL (ZD621)", "ZTC ZD621-300dpi ZPL"},
      {"Zebra Technologies ZTC ZD621 (ZD621", "ZTC ZD621 (ZD621"},     // no closing parenthesis
      {"zebra technologies ZD (x)", "zebra technologies ZD"},           // maker only in this case
      {"(ZD621)", "(ZD621)"},                                          // "(" must not be first
      {"ZT (a) (b)", "ZT (a)"},
      {"ZT )(", "ZT )("},
      {"Zebra Technologies ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tidyZebraIPPName(c.title), c.name) << c.title;
}

TEST(ZebraTextTest, ZebraNamesByTheirTokens) {
  // Short tokens match anywhere once upper-cased, so "my zd" counts; "Z-D" does not, since the
  // hyphen splits ZD.
  for (const char* yes : {"Zebra ZD421", "ztc", "my zd", "zt410", "ZQ", "imz320", "qln"}) {
    EXPECT_TRUE(looksLikeZebraName(yes)) << yes;
  }
  for (const char* no : {"", "HP LaserJet", "Brother QL-800", "Z-D"}) {
    EXPECT_FALSE(looksLikeZebraName(no)) << no;
  }
}

}  // namespace
}  // namespace orvn::discovery
