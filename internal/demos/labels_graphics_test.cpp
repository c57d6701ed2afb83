/*
 * Pins the exact ZPL text of the graphics sheet, the embedded-logo label and the price tag at 203
 * dpi. At other resolutions it uses ExpectInOrder to check that positions and sizes scale through
 * mm(), while border thicknesses and the bar width stay fixed. The logo tests check the ^GFA
 * header numbers and the length of its hex data, not the bitmap itself. The caption test decodes
 * the ^FH escapes to show that the caret is printed rather than read as a command.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/demos/labels.h"
#include "internal/demos/test_zpl.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {
namespace {

// At 203 dpi the 4 × 3 inch frame is 812 × 609 dots, and each millimetre value truncates: 40 mm is
// 319.7, giving 319, and 12 mm is 95.9, giving 95, so the filled box's border is also 95.
TEST(GraphicsLabelTest, At203) {
  EXPECT_EQ(graphics(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL609\n"
            "^CF0,47\n^FO39,31^FD== Graphics ==^FS\n"
            "^FO39,111^GB319,95,3^FS\n"
            "^CF0,39\n^FO63,143^FDOutline^FS\n"
            "^FO399,111^GB319,95,95,B^FS\n"
            "^FR^CF0,39\n^FO423,143^FDReversed^FS\n"
            "^FO39,255^GD159,159,3,B,R^FS\n"
            "^FO239,255^GD159,159,3,B,L^FS\n"
            "^FO479,255^GE199,119,3,B^FS\n"
            "^FO39,479^GB719,2,2^FS\n"
            "^FO39,519^GSN,159,63^FDB^FS\n"
            "^CF0,39\n^FO279,535^FDLines & shapes^FS\n"
            "^XZ\n");
}

// As the resolution rises, box, circle, line and symbol sizes grow, but the outline border stays 3
// and the rule stays 2 thick; only the filled box's border follows its height.
TEST(GraphicsLabelTest, SizesScaleBordersDoNot) {
  ExpectInOrder(graphics(300),
                {"^PW1200\n^LL900\n", "^CF0,70\n^FO59,47^FD", "^FO59,165^GB472,141,3^FS\n",
                 "^CF0,59\n^FO94,212^FDOutline", "^FO590,165^GB472,141,141,B^FS\n",
                 "^FR^CF0,59\n^FO625,212^FDReversed", "^FO59,377^GD236,236,3,B,R^FS\n",
                 "^FO354,377^GD236,236,3,B,L^FS\n", "^FO708,377^GE295,177,3,B^FS\n",
                 "^FO59,708^GB1062,2,2^FS\n", "^FO59,767^GSN,236,94^FDB^FS\n",
                 "^CF0,59\n^FO413,791^FDLines & shapes^FS\n^XZ\n"});
  // At 600 dpi 40 mm is 24000 / 25.4 = 944.88, giving 944 dots.
  ExpectInOrder(graphics(600),
                {"^PW2400\n^LL1800\n", "^FO118,330^GB944,283,3^FS\n",
                 "^FO1181,330^GB944,283,283,B^FS\n", "^GD472,472,3,B,R", "^GD472,472,3,B,L",
                 "^FO1417,755^GE590,354,3,B^FS\n", "^FO118,1417^GB2125,2,2^FS\n",
                 "^GSN,472,188^", "^FO826,1582^FDLines & shapes^FS\n^XZ\n"});
}

TEST(DitheredLogoLabelTest, At203) {
  // mm(18, 203) is 143 dots, rounded up to 144 for the logo: 18 bytes a row and 144 × 18 = 2592
  // bytes, given twice in the ^GFA header.
  const std::string want =
      "^XA\n^CI28\n^LT0\n^LH0,0\n^PW609\n^LL406\n"
      "^CF0,39\n^FO39,31^FDEmbedded bitmap^FS\n"
      "^FO39,95^GFA,2592,2592,18," + logoGFA(144).hex + "^FS\n"
      "^CF0,39\n^FO223,127^FDOrvenna^FS\n"
      "^CF0,31\n^FO223,183^FDQuillet Linux^FS\n"
      "^CF0,23\n^FO39,359^FH^FDIf the P logo is crisp, _5EGFA works.^FS\n"
      "^XZ\n";
  EXPECT_EQ(ditheredLogo(203), want);
}

// Each head fixes origin and byte counts, and the data after it must run exactly twice totalBytes
// hex digits up to ^FS. At 300 dpi 18 mm is 212 dots, rounded up to 216: 27 bytes a row, 5832
// bytes, 11664 digits.
TEST(DitheredLogoLabelTest, LogoSideFollowsTheResolution) {
  struct Case {
    int dpi;
    std::string head;   // element 2 up to its data
    // The number of hex digits expected between the head and the next ^FS.
    size_t digits;
  };
  for (const Case& c : {Case{300, "^FO59,141^GFA,5832,5832,27,", 11664},
                        Case{600, "^FO118,283^GFA,23328,23328,54,", 46656},
                        Case{100, "^FO19,47^GFA,648,648,9,", 1296}}) {
    // Tags any failure inside the loop with the resolution that produced it.
    SCOPED_TRACE(c.dpi);
    const std::string zpl = ditheredLogo(c.dpi);
    const size_t at = zpl.find(c.head);
    ASSERT_NE(at, std::string::npos) << zpl.substr(0, 200);
    const size_t data = at + c.head.size();
    // If ^FS were missing, find would give npos and the unsigned difference a huge count, which
    // fails the check instead of crashing.
    EXPECT_EQ(zpl.find("^FS\n", data) - data, c.digits);
  }
  ExpectInOrder(ditheredLogo(300), {"^PW900\n^LL600\n", "^CF0,59\n^FO59,47^FDEmbedded",
                                    "^CF0,59\n^FO330,188^FDOrvenna^FS\n",
                                    "^CF0,47\n^FO330,271^FDQuillet Linux^FS\n",
                                    "^CF0,35\n^FO59,531^FH^FD", "^XZ\n"});
}

// The printed text of the closing caption: its field data with the ^FH
// escapes (underscore and two hexadecimal digits) decoded.
TEST(DitheredLogoLabelTest, CaptionPrintsTheCaretAndTheWholeSentence) {
  const std::string zpl = ditheredLogo(203);
  const size_t field = zpl.find("^FH^FD");
  ASSERT_NE(field, std::string::npos);
  // Skips the six characters of ^FH^FD so begin is the first data character.
  const size_t begin = field + 6;
  const std::string data = zpl.substr(begin, zpl.find("^FS", begin) - begin);
  // No caret reaches the printer inside the field data.
  EXPECT_EQ(data.find('^'), std::string::npos) << data;
  std::string printed;
  for (size_t i = 0; i < data.size(); ++i) {
    // An underscore with at least two characters after it starts an escape: its two hex digits
    // become one byte, _5E giving the caret, and the loop index skips past them.
    if (data[i] == '_' && i + 2 < data.size()) {
      printed += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      printed += data[i];
    }
  }
  EXPECT_EQ(printed, "If the P logo is crisp, ^GFA works.");
}

TEST(PriceTagLabelTest, At203ExactBytes) {
  const std::string zpl = priceTag(203);
  // The pound sign is the two UTF-8 bytes C2 A3, the encoding ^CI28 selects; the literal is split
  // so the hex escape does not absorb the digits 24.
  EXPECT_EQ(zpl,
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW406\n^LL203\n"
            "^CF0,27\n^FO15,11^FDDemo Product^FS\n"
            "^CF0,63\n^FO15,47^FD\xC2\xA3" "24.99^FS\n"
            "^FO15,135^BY2\n^BCN,39,N,N,N^FDORV-001^FS\n"
            "^CF0,19\n^FO15,183^FDSKU ORV-001^FS\n"
            "^XZ\n");
  // 181 bytes counts the pound sign as two bytes.
  EXPECT_EQ(zpl.size(), 181u);
}

// Font and bar heights scale with the resolution, but ^BY2 keeps the narrow bar at 2 dots
// everywhere.
TEST(PriceTagLabelTest, OtherResolutions) {
  ExpectInOrder(priceTag(300), {"^PW600\n^LL300\n", "^CF0,41\n^FO23,17^FDDemo Product^FS\n",
                                "^CF0,94\n^FO23,70^FD\xC2\xA3" "24.99^FS\n",
                                "^FO23,200^BY2\n^BCN,59,N,N,N^FDORV-001^FS\n",
                                "^CF0,29\n^FO23,271^FDSKU ORV-001^FS\n^XZ\n"});
  ExpectInOrder(priceTag(600), {"^PW1200\n^LL600\n", "^CF0,82\n^FO47,35^FD",
                                "^CF0,188\n^FO47,141^FD", "^FO47,401^BY2\n^BCN,118,N,N,N^",
                                "^CF0,59\n^FO47,543^FDSKU"});
}

}  // namespace
}  // namespace orvn::demos
