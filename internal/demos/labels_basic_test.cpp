/*
 * Pins the ZPL text of the four basic demo labels. Each label is compared whole at 203 dpi, where
 * the numbers are easiest to trace. At 100, 300 and 600 dpi, ExpectInOrder gets fragments listed
 * in the order they occur in the output, to show how sizes and positions given in millimetres and
 * inches scale. Only the connectivity label reads the clock, so only its tests hold a FixedClock,
 * and the expected date is the one that clock gives.
 */
#include "internal/demos/labels.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/demos/test_clock.h"
#include "internal/demos/test_zpl.h"

namespace orvn::demos {
namespace {

// The whole label at 203 dpi is 4 × 203 = 812 dots wide and 2 × 203 = 406 long, and every
// millimetre figure is truncated. For example, the 8 mm title font is 63.94 dots and is written as
// 63.
TEST(ConnectivityLabelTest, At203) {
  // The label prints the current time, so without the fixed clock the date line would differ on
  // every run.
  FixedClock clock;
  EXPECT_EQ(connectivity(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL406\n"
            "^CF0,63\n^FO47,63^FDPRINT TEST OK^FS\n"
            "^CF0,35\n^FO47,175^FDOrvenna Quillet^FS\n"
            "^FO47,239^FDLinux agent demo \xC2\xB7 203 dpi^FS\n"
            "^FO47,303^FD2026-03-05 09:07Z^FS\n"
            "^FO47,367^FDIf you can read this the full stack works.^FS\n"
            "^XZ\n");
}

TEST(ConnectivityLabelTest, OtherResolutions) {
  FixedClock clock;
  // At 300 dpi the same millimetre sizes give larger truncated values: the 8 mm font is 94.49
  // dots, written 94, and the 6 mm left margin is 70.87, written 70.
  ExpectInOrder(connectivity(300),
                {"^PW1200\n^LL600\n", "^CF0,94\n^FO70,94^FD", "^CF0,53\n^FO70,259^FD",
                 "^FO70,354^FDLinux agent demo \xC2\xB7 300 dpi^FS\n",
                 "^FO70,448^FD2026-03-05 09:07Z^FS\n", "^FO70,543^FDIf you"});
  // 100 dpi is the smallest resolution here: the frame is 400 × 200 dots and the 4.5 mm subtitle
  // font shrinks to 17 dots (17.7 truncated).
  ExpectInOrder(connectivity(100),
                {"^PW400\n^LL200\n", "^CF0,31\n^FO23,31^FD", "^CF0,17\n^FO23,86^FD",
                 "^FO23,118^FDLinux agent demo \xC2\xB7 100 dpi^FS\n", "^FO23,149^FD",
                 "^FO23,181^FD"});
  // The list ends with ^XZ, so at 600 dpi the label must still close after its last line.
  ExpectInOrder(connectivity(600),
                {"^PW2400\n^LL1200\n", "^CF0,188\n^FO141,188^FD", "^CF0,106\n^FO141,519^FD",
                 "^FO141,708^FDLinux agent demo \xC2\xB7 600 dpi^FS\n", "^FO141,897^FD",
                 "^FO141,1086^FD", "^XZ\n"});
}

// No FixedClock is needed because this label reads no time. At 203 the bitmap font sizes equal the
// table values, since scaling by 203/203 changes nothing. Rows start 14 mm down and step 6 mm,
// giving y = 111, 159, 207 and so on.
TEST(FontsLabelTest, At203) {
  EXPECT_EQ(fonts(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL609\n"
            "^CF0,47\n"
            "^FO39,31^FD== Built-in fonts ==^FS\n"
            "^AAN,9,5\n^FO39,111^FDFont A 9x5^FS\n"
            "^ABN,11,7\n^FO39,159^FDFont B 11x7^FS\n"
            "^ACN,18,10\n^FO39,207^FDFont C 18x10^FS\n"
            "^ADN,18,10\n^FO39,255^FDFont D 18x10^FS\n"
            "^AEN,28,15\n^FO39,303^FDFont E 28x15^FS\n"
            "^AFN,26,13\n^FO39,351^FDFont F 26x13^FS\n"
            "^AGN,60,40\n^FO39,399^FDFont G 60x40^FS\n"
            "^AHN,17,11\n^FO39,447^FDFont H 17x11 OCR-A^FS\n"
            "^A0N,39,39\n^FO39,519^FDRot 0^FS\n"
            "^A0R,39,39\n^FO279,399^FDRot 90^FS\n"
            "^A0I,39,39\n^FO559,519^FDRot 180^FS\n"
            "^A0B,39,39\n^FO639,399^FDRot 270^FS\n"
            "^XZ\n");
}

// Each bitmap font size is dots × dpi / 203, truncated. At 300, Font A's 9 × 5 becomes 13 × 7
// (from 13.30 and 7.39); at 100 it becomes 4 × 2 (from 4.43 and 2.46). The scalable font uses its
// 6 or 5 mm millimetre size instead, giving 70 and 59 at 300.
TEST(FontsLabelTest, SizesScaleByDpiOver203Truncated) {
  ExpectInOrder(fonts(300),
                {"^PW1200\n^LL900\n", "^CF0,70\n^FO59,47^FD", "^AAN,13,7\n^FO59,165^FD",
                 "^ABN,16,10\n^FO59,236^FD", "^ACN,26,14\n^FO59,307^FD",
                 "^ADN,26,14\n^FO59,377^FD", "^AEN,41,22\n^FO59,448^FD",
                 "^AFN,38,19\n^FO59,519^FD", "^AGN,88,59\n^FO59,590^FD",
                 "^AHN,25,16\n^FO59,661^FDFont H 17x11 OCR-A^FS\n",
                 "^A0N,59,59\n^FO59,767^FD", "^A0R,59,59\n^FO413,590^FD",
                 "^A0I,59,59\n^FO826,767^FD", "^A0B,59,59\n^FO944,590^FD", "^XZ\n"});
  ExpectInOrder(fonts(100), {"^PW400\n^LL300\n", "^AAN,4,2\n", "^AGN,29,19\n",
                             "^AHN,8,5\n^FO19,220^FD", "^A0N,19,19\n"});
  // At 600 dpi, Font G's 60 × 40 gives 177.3 and 118.2, written as 177 and 118.
  ExpectInOrder(fonts(600), {"^PW2400\n^LL1800\n", "^AAN,26,14\n", "^ABN,32,20\n",
                             "^AGN,177,118\n", "^AHN,50,32\n^FO118,1322^FD",
                             "^A0B,118,118\n^FO1889,1181^FD"});
}

TEST(Barcodes1DLabelTest, At203) {
  EXPECT_EQ(barcodes1D(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL812\n"
            "^CF0,47\n^FO39,31^FD== 1D barcodes ==^FS\n"
            "^CF0,31\n^FO39,111^FDCode 128^FS\n"
            "^FO39,151^BY2\n^BCN,95,Y,N,N^FD12345-ORV-67890^FS\n"
            "^CF0,31\n^FO39,303^FDCode 39^FS\n"
            "^FO39,343^BY2\n^B3N,N,95,Y,N^FDORVN-DEMO^FS\n"
            "^CF0,31\n^FO39,479^FDEAN-13^FS\n"
            "^FO39,519^BY2\n^BEN,95,Y,N^FD123456789012^FS\n"
            "^CF0,31\n^FO439,479^FDUPC-A^FS\n"
            "^FO439,519^BY2\n^BUN,95,Y,N,N^FD12345678901^FS\n"
            "^CF0,31\n^FO39,655^FDInterleaved 2 of 5^FS\n"
            "^FO39,695^BY2\n^B2N,95,Y,N,N^FD1234567890^FS\n"
            "^CF0,31\n^FO439,655^FDCodabar^FS\n"
            "^FO439,695^BY2\n^BKN,N,95,Y,N,A,A^FD1234567^FS\n"
            "^XZ\n");
}

// At 300 dpi the heights grow to 141 dots while ^BY stays at 2, so the symbols get taller but not
// wider.
TEST(Barcodes1DLabelTest, OtherResolutionsKeepModuleWidth) {
  ExpectInOrder(barcodes1D(300),
                {"^PW1200\n^LL1200\n", "^CF0,70\n^FO59,47^FD", "^CF0,47\n^FO59,165^FDCode 128",
                 "^FO59,224^BY2\n^BCN,141,", "^CF0,47\n^FO59,448^FDCode 39",
                 "^FO59,507^BY2\n^B3N,N,141,", "^CF0,47\n^FO59,708^FDEAN-13",
                 "^FO59,767^BY2\n^BEN,141,", "^CF0,47\n^FO649,708^FDUPC-A",
                 "^FO649,767^BY2\n^BUN,141,", "^CF0,47\n^FO59,968^FDInterleaved",
                 "^FO59,1027^BY2\n^B2N,141,", "^CF0,47\n^FO649,968^FDCodabar",
                 "^FO649,1027^BY2\n^BKN,N,141,Y,N,A,A^FD1234567^FS\n^XZ\n"});
  // At 100 and 600 dpi, every ^BY must be followed directly by 2 and a line feed, and there must
  // be exactly six, one per symbol. Searching from at + 1 moves past each match.
  for (int dpi : {100, 600}) {
    const std::string zpl = barcodes1D(dpi);
    size_t by2 = 0;
    for (size_t at = zpl.find("^BY"); at != std::string::npos; at = zpl.find("^BY", at + 1)) {
      EXPECT_EQ(zpl.compare(at, 5, "^BY2\n"), 0) << dpi;
      ++by2;
    }
    EXPECT_EQ(by2, 6u) << dpi;
  }
  // At 600 dpi the heights reach 283 dots, since 12 mm is 283.46 dots.
  ExpectInOrder(barcodes1D(600), {"^PW2400\n^LL2400\n", "^BCN,283,",
                                  "^FO1299,2055^BY2\n^BKN,N,283,"});
}

// QR magnification 6, Data Matrix module 8 and Aztec scale 7 are the low-resolution values. The
// PDF417 row height is 2 mm, 15.98 dots, written 15.
TEST(Barcodes2DLabelTest, At203) {
  EXPECT_EQ(barcodes2D(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL812\n"
            "^CF0,47\n^FO39,31^FD== 2D barcodes ==^FS\n"
            "^CF0,31\n^FO39,111^FDQR Code^FS\n"
            "^FO39,151^BQN,2,6^FDLA,https://orvenna.com^FS\n"
            "^CF0,31\n^FO439,111^FDData Matrix^FS\n"
            "^FO439,151^BXN,8,200^FDORVENNA-DEMO^FS\n"
            "^CF0,31\n^FO39,479^FDPDF417^FS\n"
            "^FO39,519^B7N,15,2,10,,N^FDOrvenna Linux Quillet agent v0.3 demo payload^FS\n"
            "^CF0,31\n^FO39,639^FDAztec^FS\n"
            "^FO39,679^BON,7,N,0,N,1^FDDEMO-AZTEC-2026^FS\n"
            "^XZ\n");
}

// The step happens between 299 and 300: 100 and 299 keep 6, 8 and 7, while 300 and 600 use 8, 12
// and 10. PDF417 rows do not follow that switch; they stay at 2 mm, giving 7, 23 and 47 dots at
// 100, 300 and 600.
TEST(Barcodes2DLabelTest, SymbolScalesStepUpAt300) {
  struct Case {
    int dpi;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {100, {"^PW400\n^LL400\n", "^BQN,2,6^", "^BXN,8,200^", "^FO19,255^B7N,7,2,10,,N^",
             "^FO19,334^BON,7,N,0,N,1^"}},
      {299, {"^BQN,2,6^", "^BXN,8,200^", "^BON,7,N,0,N,1^"}},
      {300, {"^PW1200\n^LL1200\n", "^CF0,70\n^FO59,47^FD", "^CF0,47\n^FO59,165^FDQR Code",
             "^FO59,224^BQN,2,8^FDLA,https://orvenna.com^FS\n",
             "^CF0,47\n^FO649,165^FDData Matrix", "^FO649,224^BXN,12,200^",
             "^CF0,47\n^FO59,708^FDPDF417", "^FO59,767^B7N,23,2,10,,N^",
             "^CF0,47\n^FO59,944^FDAztec", "^FO59,1003^BON,10,N,0,N,1^", "^XZ\n"}},
      {600, {"^PW2400\n^LL2400\n", "^BQN,2,8^", "^BXN,12,200^", "^FO118,1535^B7N,47,",
             "^FO118,2007^BON,10,"}},
  };
  for (const Case& c : cases) {
    // Tags any failure with the resolution being checked.
    SCOPED_TRACE(c.dpi);
    ExpectInOrder(barcodes2D(c.dpi), c.fragments);
  }
}

}  // namespace
}  // namespace orvn::demos
