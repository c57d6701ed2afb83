#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/printerops/ops_internal.h"

namespace orvn::printerops {
namespace {

TEST(ParseAllSgdUintsTest, EachAnswerLineKeepsItsPlace) {
  struct Case {
    std::string reply;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"\"203\"\r\n\"832\"\r\n\"1218\"\r\n", {203, 832, 1218}},
      // CR, LF and blank lines between answers; white space inside and
      // outside the quotes.
      {"\r\n\n \" 203 \"\r\r\n\t\"832\"\n\"1218\"", {203, 832, 1218}},
      // Lines without a usable value stay in place as 0.
      {"\"?\"\r\n\"832\"\r\n\"1218\"\r\n", {0, 832, 1218}},
      {"\"\"\r\n\"0\"\r\n\"203.0\"\r\n\"-5\"\r\n\"+5\"\r\n\"12ab\"\r\n", {0, 0, 0, 0, 0, 0}},
      {"\"4294967295\"\r\n\"4294967296\"\r\n", {4294967295u, 0}},
      // Three answers run together are one line without a whole number.
      {"\"203\"\"832\"\"1218\"", {0}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAllSgdUints(c.reply), c.want) << c.reply;
  }
}

TEST(ParseHostConfigDimsTest, ReadsWidthAndLengthLines) {
  struct Case {
    std::string listing;
    uint32_t width, length;
    bool found;
  };
  const Case cases[] = {
      {"  PRINTER CONFIGURATION\r\n"
       "  +10.0.............. DARKNESS\r\n"
       "  832 ............... PRINT WIDTH\r\n"
       "  1218 .............. LABEL LENGTH\r\n"
       "  832 8/MM FULL...... RESOLUTION\r\n",
       832, 1218, true},
      // A later line replaces an earlier one.
      {"600 PRINT WIDTH\n832 PRINT WIDTH\n", 832, 0, true},
      {"1218 ... LABEL LENGTH\n", 0, 1218, true},
      // Text must end the line exactly, in capitals.
      {"832 PRINT WIDTH IN DOTS\n832 print width\n1218 LABEL LENGTH MAX\n", 0, 0, false},
      {"........ PRINT WIDTH\n", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    HostConfigDims got = parseHostConfigDims(c.listing);
    EXPECT_EQ(got.printWidth, c.width) << c.listing;
    EXPECT_EQ(got.labelLength, c.length) << c.listing;
    EXPECT_EQ(got.found, c.found) << c.listing;
  }
}

TEST(LeadingUintTest, FirstRunOfDigits) {
  EXPECT_EQ(leadingUint("832 ........ PRINT WIDTH"), 832u);
  EXPECT_EQ(leadingUint("+10.0 DARKNESS"), 10u);
  EXPECT_EQ(leadingUint("w 0012x34"), 12u);
  EXPECT_EQ(leadingUint("00 832 PRINT WIDTH"), 0u);   // a run of zeros ends the search
  EXPECT_EQ(leadingUint("PRINT WIDTH"), 0u);
  EXPECT_EQ(leadingUint(""), 0u);
}

TEST(HeadWidthFromHostConfigTest, FirstResolutionLineWithANumber) {
  struct Case {
    std::string listing;
    uint32_t want;
  };
  const Case cases[] = {
      {"  832 8/MM FULL...... RESOLUTION\r\n", 832},
      {"  ZEBRA ZD421\r\n  1218 ....... LABEL LENGTH\r\n  1280 12/MM FULL.. RESOLUTION\r\n", 1280},
      // Leading zeros and punctuation are passed over; a zero does not end
      // the scan, unlike leadingUint.
      {"..00832 RESOLUTION\n", 832},
      {"0 x 34 y 56 RESOLUTION\n", 34},
      // A matching line without a number does not count; the next one is tried.
      {"FULL........ RESOLUTION\n600 12/MM FULL RESOLUTION\n", 600},
      {"RESOLUTION\n", 0},
      {"832 8/MM FULL resolution\n832 8/MM FULL RESOLUTION SETTING\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headWidthFromHostConfig(c.listing), c.want) << c.listing;
  }
}

}  // namespace
}  // namespace orvn::printerops
