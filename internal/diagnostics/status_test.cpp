/*
 * Table tests for the printer-status decoders. DecodeHsStatus turns a framed ~HS answer into an OK
 * flag plus ordered error and warning texts, and extractStxBlocks and looksNumeric are the helpers
 * beneath it. ParseHqesResponse pulls a 64-bit error mask and a 64-bit warning mask out of an HQES
 * report, and DecodeHqesErrors and DecodeHqesWarnings name each set bit. Every table row carries a
 * name that is streamed into each failing expectation, so a failure says which row broke.
 */
#include "internal/diagnostics/status.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/diagnostics/diagnostics_internal.h"

namespace orvn::diagnostics {
namespace {

// One ~HS status line framed as the printer frames it.
std::string Framed(const std::string& line) { return "\x02" + line + "\x03\r\n"; }

// Status lines with every flag clear: A (12 fields), B (11 fields), C.
const std::string kA = "030,0,0,1245,000,0,0,0,000,0,0,0";
const std::string kB = "000,0,0,0,0,2,4,0,00000000,1,000";
const std::string kC = "1234,0";

// Builds a whole three-line answer whose third line is always kC, so rows vary only the two flag
// lines.
std::string Hs(const std::string& a, const std::string& b) {
  return Framed(a) + Framed(b) + Framed(kC);
}

// Expected texts follow a fixed order, not field order: the every-flag row lists Ribbon out
// (second line, field index 3) before Print head open (field index 2).
TEST(DecodeHsStatusTest, AnswersOfEveryShape) {
  struct Case {
    std::string name, answer;
    bool ok;
    Texts errors, warnings;
  };
  // The rows show the decoder's rules. A 2 or an empty field sets no flag, and each status line
  // needs its exact field count. The first field must be digits, and framing bytes are required. A
  // missing third line is accepted, but an unterminated second line is not. Framed blocks ahead of
  // the pair that cannot be status lines, such as a word or a block with an inner blank, are
  // passed over.
  const Case cases[] = {
      {"all clear", Hs(kA, kB), true, {}, {}},
      {"paper out and head open, errors in fixed order",
       Hs("030,1,0,1245,000,0,0,0,000,0,0,0", "000,0,1,0,0,2,4,0,00000000,1,000"), true,
       {"Out of paper / labels", "Print head open"}, {}},
      {"every flag set",
       Hs("030,1,1,1245,000,1,0,0,000,1,1,1", "000,0,1,1,0,2,4,0,00000000,1,000"), true,
       {"Out of paper / labels", "Ribbon out", "Print head open", "Corrupt RAM"},
       {"Paused", "Receive buffer full", "Temperature below operating range",
        "Temperature above operating range"}},
      {"paused only", Hs("030,0,1,1245,000,0,0,0,000,0,0,0", kB), true, {}, {"Paused"}},
      {"a flag of 2 or nothing is not set",
       Hs("030,2,1,1245,000,,0,0,000,0,0,0", kB), true, {}, {"Paused"}},
      {"without framing bytes", kA + "\r\n" + kB + "\r\n" + kC + "\r\n", false, {}, {}},
      {"first line of 11 fields", Hs("030,0,0,1245,000,0,0,0,000,0,0", kB), false, {}, {}},
      {"second line of 10 fields", Hs(kA, "000,0,0,0,0,2,4,0,00000000,1"), false, {}, {}},
      {"first field not numeric", Hs("03a,1,0,1245,000,0,0,0,000,0,0,0", kB), false, {}, {}},
      {"partial answer: second line never terminated",
       Framed(kA) + "\x02" "000,0,1,0,0,2,4,0,00000000,1,000", false, {}, {}},
      {"partial answer: third line missing is fine",
       Framed("030,1,0,1245,000,0,0,0,000,0,0,0") + Framed(kB), true, {"Out of paper / labels"},
       {}},
      {"a stray framed word ahead is passed over",
       Framed("READY") + Hs(kA, "000,0,0,1,0,2,4,0,00000000,1,000"), true, {"Ribbon out"}, {}},
      {"a block holding a blank is skipped, the pair found among the rest",
       Framed("1,0,0 0") + Hs("030,1,0,1245,000,0,0,0,000,0,0,0", kB), true,
       {"Out of paper / labels"}, {}},
      {"white space inside the frame is trimmed", "\x02 " + kA + "\r\n\x03" + Framed(kB), true,
       {}, {}},
      {"garbage", std::string("\xff\xfe\x00garbage\x03\x02", 12), false, {}, {}},
      {"empty", "", false, {}, {}},
  };
  // EXPECT_EQ compares whole vectors, so a right set of texts in the wrong order still fails the
  // row.
  for (const Case& c : cases) {
    HsStatus got = DecodeHsStatus(c.answer);
    EXPECT_EQ(got.OK, c.ok) << c.name;
    EXPECT_EQ(got.Errors, c.errors) << c.name;
    EXPECT_EQ(got.Warnings, c.warnings) << c.name;
  }
}

// Only text between an STX and the next ETX counts. Bytes outside a frame ("x", "y"), an empty
// frame, a frame with an inner blank ("c d") and an unterminated frame ("f") all drop out, and
// surrounding blanks are trimmed.
TEST(ExtractStxBlocksTest, KeepsTrimmedBlocksWithoutInnerBlanks) {
  using V = std::vector<std::string_view>;
  // The literal is split after each "\x02" so the next letter is not read as a further hex digit
  // of that escape.
  EXPECT_EQ(extractStxBlocks("x\x02 a,b \x03y\x02\x03\x02" "c d\x03\x02" "e\x03\x02" "f"),
            (V{"a,b", "e"}));
  // Blanks around the digits are allowed, but a blank-only text or a leading sign is not numeric.
  EXPECT_TRUE(looksNumeric(" 030 "));
  EXPECT_FALSE(looksNumeric(" "));
  EXPECT_FALSE(looksNumeric("-1"));
}

TEST(ParseHqesResponseTest, AnswersOfEveryShape) {
  struct Case {
    std::string name, answer;
    uint64_t errors, warnings;
    bool found;
  };
  // The label is read in any case and only at a line start. With three groups the last two form
  // the mask, and with two groups they are the upper and lower 32 bits. One or four groups, a
  // non-hex digit or a 0x prefix give 0 while Found stays true. Found is false only when no label
  // line is seen at all.
  const Case cases[] = {
      {"typical answer",
       "\r\n  PRINTER STATUS\r\n   ERRORS:         1 00000000 00000005\r\n"
       "   WARNINGS:       1 00000000 00000002\r\n",
       0x5, 0x2, true},
      {"framed by STX and ETX",
       "\x02\r\n  PRINTER STATUS\r\n   ERRORS:         1 00000000 00400010\r\n"
       "   WARNINGS:       0 00000000 00000000\r\n\x03",
       0x400010, 0, true},
      {"lower-case label", "errors: 1 00000000 0000000A\n", 0xA, 0, true},
      {"two groups: upper and lower half", "ERRORS: 00000001 00000002", 0x100000002, 0, true},
      {"only a warnings line", "WARNINGS: 1 00000000 00000001\r\n", 0, 0x1, true},
      {"a single group gives 0", "ERRORS: 5\r\n", 0, 0, true},
      {"four groups give 0", "ERRORS: 1 0 0 5\r\n", 0, 0, true},
      {"a group that is not hexadecimal gives 0", "ERRORS: 1 0000000G 00000005", 0, 0, true},
      {"a prefixed group gives 0", "ERRORS: 1 0x0 00000005", 0, 0, true},
      {"the last line of a kind wins", "ERRORS: 1 0 1\nERRORS: 1 0 2\n", 0x2, 0, true},
      {"bit 63", "ERRORS: 1 80000000 00000000", uint64_t{1} << 63, 0, true},
      {"a label behind a framing byte is not read", "\x02" "ERRORS: 1 0 1\x03", 0, 0, false},
      {"garbage", "\xff\xfe garbage", 0, 0, false},
      {"empty", "", 0, 0, false},
  };
  for (const Case& c : cases) {
    HqesMasks got = ParseHqesResponse(c.answer);
    EXPECT_EQ(got.Errors, c.errors) << c.name;
    EXPECT_EQ(got.Warnings, c.warnings) << c.name;
    EXPECT_EQ(got.Found, c.found) << c.name;
  }
}

// Texts come in ascending bit order, and a bit with no name becomes "Unknown fault (bit N)".
TEST(DecodeHqesTest, TextsInAscendingBitOrder) {
  EXPECT_EQ(DecodeHqesErrors(0), Texts{});
  EXPECT_EQ(DecodeHqesWarnings(0), Texts{});
  // 0x5 sets bits 0 and 2.
  EXPECT_EQ(DecodeHqesErrors(0x5), (Texts{"Media out", "Head over-temperature"}));
  // 0x400010 sets bits 4 and 22.
  EXPECT_EQ(DecodeHqesErrors(0x400010), (Texts{"Head open", "Paused"}));
  EXPECT_EQ(DecodeHqesErrors(0x1000), Texts{"Unknown fault (bit 12)"});
  // 0x47FF7F sets bits 0-6, 8-18 and 22, nineteen bits in all, giving nineteen texts, one of which
  // is the unnamed bit 12.
  EXPECT_EQ(DecodeHqesErrors(0x47FF7F),
            (Texts{"Media out", "Ribbon out", "Head over-temperature", "Head under-temperature",
                   "Head open", "Power supply over-temperature", "Ribbon tension fault",
                   "Printhead service required", "Printhead element bad",
                   "Bar-code decoder error", "Print buffer full", "Unknown fault (bit 12)",
                   "Receive buffer full", "Paper feed error", "USB host error",
                   "Replace printhead", "Clean printhead", "Calibrate media", "Paused"}));
  EXPECT_EQ(DecodeHqesErrors((uint64_t{1} << 63) | 0x80),
            (Texts{"Unknown fault (bit 7)", "Unknown fault (bit 63)"}));
  // Warnings use their own names: 0x1F names bits 0-3 and leaves bit 4 unknown.
  EXPECT_EQ(DecodeHqesWarnings(0x1F), (Texts{"Paper near end", "Replace printhead",
                                            "Clean printhead", "Need to calibrate media",
                                            "Unknown fault (bit 4)"}));
}

}  // namespace
}  // namespace orvn::diagnostics
