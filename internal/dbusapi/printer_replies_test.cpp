/*
 * Pins down, case by case, how lenient the reply readers are. Each case feeds in a raw printer
 * answer and checks the exact number, or its absence, that comes back. The cases cover quotes,
 * signs, 32-bit wraparound, extra or missing lines and empty input.
 */
#include "internal/dbusapi/printer_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace orvn::dbusapi {
namespace {

TEST(PrinterRepliesTest, SgdDpi) {
  struct Case {
    std::string reply;
    std::optional<uint16_t> want;
  };
  // The "\"\"300\"\"" case shows that every leading and trailing quote is stripped, not just one
  // pair. The "70000" case shows the upper limit of 65535.
  const Case cases[] = {
      {"\"203\"\r\n", 203},
      {"  \"\"300\"\" \n", 300},
      {"+600", 600},
      {"65535", 65535},
      {"0", std::nullopt},
      {"-203", std::nullopt},
      {"70000", std::nullopt},
      {"203.0", std::nullopt},
      {"\"203\"\r\n\"8\"\r\n", std::nullopt},   // a second answer is no number
      {"?", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSgdDpi(c.reply), c.want) << c.reply;
}

TEST(PrinterRepliesTest, SgdMediaSize) {
  struct Case {
    std::string reply;
    uint32_t first, second;
    bool found;
  };
  // In the "4294967297" case, 2^32 + 1 keeps its low 32 bits, giving 1, "+7" keeps its sign-free
  // value 7, and the third line is never read.
  const Case cases[] = {
      {"\"832\"\r\n\"1218\"\r\n", 832, 1218, true},
      {"\r\n\r\n\"832\"\n\n\"1218\"", 832, 1218, true},          // empty pieces dropped
      {"\"832\" \"1218\"\r\n", 0, 0, false},                     // one line: not found
      {"\"832\"\r\n\"?\"\r\n", 832, 0, false},
      {"\"-5\"\r\n\"1218\"\r\n", 0, 1218, false},
      {"4294967297\r\n+7\r\n\"9\"\r\n", 1, 7, true},             // low 32 bits; a sign allowed
      {"99999999999999999999\r\n7\r\n", 0, 7, false},           // out of range reads as 0
      {"", 0, 0, false},
  };
  for (const Case& c : cases) {
    MediaSize s = parseSgdMediaSize(c.reply);
    EXPECT_EQ(s.first, c.first) << c.reply;
    EXPECT_EQ(s.second, c.second) << c.reply;
    EXPECT_EQ(s.found, c.found) << c.reply;
  }
}

TEST(PrinterRepliesTest, HostConfigListing) {
  // The framing bytes before the first line and after the last do not disturb the scan. The
  // non-digit bytes in front of 609 do not stop that line from being read.
  const std::string listing =
      "\x02  PRINTER CONFIGURATION\r\n"
      "  0 ......... RESOLUTION\r\n"               // 0 is passed over
      "A12B34 RESOLUTION\r\n"                      // the first run of digits
      "832 8/mm FULL RESOLUTION\r\n"
      "832 ........ PRINT WIDTH\r\n"
      "1218 ....... LABEL LENGTH\r\n"
      "  \xC3\xA9" "609 ...... LABEL LENGTH\r\n"   // a later line replaces
      "RESOLUTION\r\n\x03";
  // The first RESOLUTION line has 0 and is skipped. On "A12B34" only the first run of digits
  // counts, so the answer is 12 and not 1234 or 832.
  EXPECT_EQ(parseHostConfigHeadWidth(listing), 12u);
  MediaSize s = parseHostConfigMediaSize(listing);
  EXPECT_EQ(s.first, 832u);
  EXPECT_EQ(s.second, 609u);
  EXPECT_TRUE(s.found);

  // Digits wrap in 32 bits; a later matching line replaces even with 0.
  s = parseHostConfigMediaSize("4294967300 PRINT WIDTH\n200 LABEL LENGTH\nLABEL LENGTH\n");
  EXPECT_EQ(s.first, 4u);
  EXPECT_EQ(s.second, 0u);
  EXPECT_TRUE(s.found);

  // None of these lines ends in RESOLUTION, PRINT WIDTH or LABEL LENGTH, so every reader finds
  // nothing.
  const std::string none = "ZPL MODE\r\nDARKNESS\r\n 10 RESOLUTIONS\r\n";
  EXPECT_EQ(parseHostConfigHeadWidth(none), std::nullopt);
  s = parseHostConfigMediaSize(none);
  EXPECT_FALSE(s.found);
  EXPECT_EQ(parseHostConfigHeadWidth(""), std::nullopt);
}

}  // namespace
}  // namespace orvn::dbusapi
