#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/demos/assets.h"
#include "internal/demos/labels.h"
#include "internal/demos/test_clock.h"
#include "internal/demos/test_zpl.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {
namespace {

TEST(ShippingLabelTest, At203) {
  FixedClock clock;
  EXPECT_EQ(shipping(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL1218\n"
            "^FO0,0^GB812,99,99,B^FS\n"
            "^FR^CF0,55\n^FO39,15^FDPRIORITY \xC2\xB7 EXPRESS^FS\n"
            "^CF0,27\n^FO39,127^FDFROM^FS\n"
            "^CF0,31\n^FO39,167^FDOrvenna Ltd^FS\n"
            "^FO39,207^FDUnit 9 Example Works, Sample Park^FS\n"
            "^FO39,247^FDDemoton, ZZ9 9ZZ^FS\n"
            "^FO39,303^GB759,2,2^FS\n"
            "^CF0,31\n^FO39,327^FDTO^FS\n"
            "^CF0,55\n^FO39,375^FDDemo Recipient^FS\n"
            "^CF0,43\n^FO39,447^FD42 Sample Lane^FS\n"
            "^FO39,503^FDExample District^FS\n"
            "^FO39,559^FDLondon, EC1A 1AA^FS\n"
            "^FO39,655^GB759,159,2^FS\n"
            "^CF0,27\n^FO63,687^FDWeight: 1.42 kg   Service: 24h Tracked^FS\n"
            "^CF0,27\n^FO63,735^FDDate: 2026-03-05 09:07Z^FS\n"
            "^CF0,27\n^FO63,783^FDRef: ORD-2026-0042^FS\n"
            "^CF0,27\n^FO39,863^FDTracking^FS\n"
            "^FO39,903^BY3\n^BCN,119,Y,N,N^FDORV1234567890GB^FS\n"
            "^FO559,1038^BQN,2,5^FDLA,https://orvenna.com/track/ORV1234567890GB^FS\n"
            "^CF0,23\n^FO559,1158^FDScan to track^FS\n"
            "^XZ\n");
}

TEST(ShippingLabelTest, OtherResolutions) {
  FixedClock clock;
  ExpectInOrder(shipping(300),
                {"^PW1200\n^LL1800\n", "^FO0,0^GB1200,147,147,B^FS\n",
                 "^FR^CF0,82\n^FO59,23^FDPRIORITY", "^CF0,41\n^FO59,188^FDFROM",
                 "^CF0,47\n^FO59,248^FDOrvenna Ltd^FS\n^FO59,307^FDUnit 9",
                 "^FO59,366^FDDemoton", "^FO59,448^GB1122,2,2^FS\n", "^CF0,47\n^FO59,484^FDTO",
                 "^CF0,82\n^FO59,555^FDDemo", "^CF0,64\n^FO59,661^FD42 Sample Lane^FS\n"
                 "^FO59,744^FDExample District^FS\n^FO59,826^FDLondon",
                 "^FO59,968^GB1122,236,2^FS\n", "^CF0,41\n^FO94,1015^FDWeight",
                 "^CF0,41\n^FO94,1086^FDDate: 2026-03-05 09:07Z^FS\n", "^FO94,1157^FDRef",
                 "^FO59,1275^FDTracking", "^FO59,1334^BY3\n^BCN,177,Y,N,N^",
                 "^FO826,1535^BQN,2,7^FDLA,", "^CF0,35\n^FO826,1712^FDScan to track^FS\n^XZ\n"});
  ExpectInOrder(shipping(600), {"^PW2400\n^LL3600\n", "^GB2400,295,295,B", "^GB2244,2,2",
                                "^FO118,2669^BY3\n^BCN,354,", "^FO1653,3070^BQN,2,7^"});
  ExpectInOrder(shipping(299), {"^BQN,2,5^"});
}

TEST(MixedLabelTest, At203) {
  FixedClock clock;
  EXPECT_EQ(mixed(203),
            "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL1218\n"
            "^FO0,0^GB812,119,119,B^FS\n"
            "^FR^CF0,63\n^FO39,23^FDFEATURE SHOWCASE^FS\n"
            "^CF0,31\n^FO39,143^FDFonts^FS\n"
            "^ABN,31,19\n^FO39,191^FDFont B^FS\n"
            "^ADN,39,23\n^FO279,191^FDFont D^FS\n"
            "^A0R,39,39\n^FO599,175^FDRotated^FS\n"
            "^FO39,287^GB759,2,2^FS\n"
            "^CF0,31\n^FO39,319^FDBarcodes^FS\n"
            "^FO39,367^BY2\n^BCN,79,Y,N,N^FDORV-MIXED-DEMO^FS\n"
            "^FO599,367^BQN,2,4^FDLA,https://orvenna.com^FS\n"
            "^FO39,599^GB759,2,2^FS\n"
            "^CF0,31\n^FO39,631^FDGraphics^FS\n"
            "^FO39,687^GB223,119,3^FS\n"
            "^CF0,31\n^FO63,735^FDOutline^FS\n"
            "^FO303,687^GB223,119,119,B^FS\n"
            "^FR^CF0,31\n^FO343,735^FDFilled^FS\n"
            "^FO575,687^GE159,119,3,B^FS\n"
            "^FO39,847^GB759,2,2^FS\n"
            "^CF0,31\n^FO39,879^FDEmbedded bitmap^FS\n"
            "^FO39,935^GFA,3200,3200,20," + logoGFA(160).hex + "^FS\n"
            "^CF0,39\n^FO279,975^FDOrvenna^FS\n"
            "^CF0,31\n^FO279,1038^FDQuillet^FS\n"
            "^CF0,27\n^FO39,1158^FDOrvenna \xC2\xB7 2026-03-05 09:07Z^FS\n"
            "^XZ\n");
}

TEST(MixedLabelTest, OtherResolutions) {
  FixedClock clock;
  ExpectInOrder(mixed(300),
                {"^PW1200\n^LL1800\n", "^FO0,0^GB1200,177,177,B^FS\n",
                 "^FR^CF0,94\n^FO59,35^FDFEATURE", "^ABN,47,29\n^FO59,283^FDFont B",
                 "^ADN,59,35\n^FO413,283^FDFont D", "^A0R,59,59\n^FO885,259^FDRotated",
                 "^FO59,425^GB1122,2,2^FS\n", "^FO59,543^BY2\n^BCN,118,Y,N,N^",
                 "^FO885,543^BQN,2,6^FDLA,https://orvenna.com^FS\n",
                 "^FO59,1015^GB330,177,3^FS\n", "^FO448,1015^GB330,177,177,B^FS\n",
                 "^FO850,1015^GE236,177,3,B^FS\n", "^FO59,1381^GFA,7200,7200,30,",
                 "^FO59,1712^FDOrvenna \xC2\xB7 2026-03-05 09:07Z^FS\n^XZ\n"});
  ExpectInOrder(mixed(600), {"^PW2400\n^LL3600\n", "^GB2400,354,354,B", "^BQN,2,6^",
                             "^GE472,354,3,B", "^FO118,2763^GFA,27848,27848,59,"});
  ExpectInOrder(mixed(299), {"^BQN,2,4^", "^GFA,7200,7200,30,"});
  // The logo's data: 2 × T hexadecimal digits.
  const std::string zpl = mixed(203);
  const size_t data = zpl.find("^GFA,3200,3200,20,") + 18;
  EXPECT_EQ(zpl.find("^FS", data) - data, 6400u);
}

TEST(CautionHeavyLabelTest, OneFixedTextAtEveryResolution) {
  const std::string zpl = cautionHeavy(203);
  const std::string head =
      "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL1218\n^FO0,0^GFA,124236,124236,102,:Z64:";
  ASSERT_EQ(zpl.rfind(head, 0), 0u);
  // The data, then ^FS, exactly one line feed and the end of the label.
  EXPECT_EQ(zpl.substr(head.size()), std::string(assets::kCautionZ64) + "^FS\n^XZ\n");
  for (int dpi : {100, 300, 600}) EXPECT_EQ(cautionHeavy(dpi), zpl) << dpi;
}

TEST(CautionHeavyLabelTest, BitmapIs1218RowsOf102Bytes) {
  const std::string compressed = CheckTransportForm(assets::kCautionZ64);
  ASSERT_GE(compressed.size(), 2u);
  // A zlib stream: deflate with the zlib header (and its checksum, which
  // uncompress verifies).
  EXPECT_EQ(compressed[0] & 0x0F, 8);
  std::string bitmap(124236 + 1, '\0');
  uLongf size = bitmap.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(bitmap.data()), &size,
                       reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()),
            Z_OK);
  ASSERT_EQ(size, 124236u);
  bitmap.resize(size);

  long black = 0;
  for (int row = 0; row < 1218; ++row) {
    // Only columns 0 to 811 carry black dots: the last byte's low four
    // bits stay white.
    EXPECT_EQ(bitmap[row * 102 + 101] & 0x0F, 0) << "row " << row;
    for (int b = 0; b < 102; ++b) {
      black += __builtin_popcount(static_cast<unsigned char>(bitmap[row * 102 + b]));
    }
  }
  // About a fifth of the dots are black.
  const double share = static_cast<double>(black) / (124236.0 * 8);
  EXPECT_GT(share, 0.15);
  EXPECT_LT(share, 0.25);
}

// A clock one day, two hours and a minute later than FixedClock's.
Timestamp laterClock() {
  Timestamp t;
  t.seconds = FixedClock::kSeconds + 86400 + 7200 + 60;
  return t;
}

TEST(TimeStampedLabelsTest, OnlyTheTimeChangesBetweenMinutes) {
  for (auto build : {shipping, mixed}) {
    std::string before, after;
    {
      FixedClock clock;
      before = build(203);
    }
    detail::SetClockForTest(&laterClock);
    after = build(203);
    detail::SetClockForTest(nullptr);
    const size_t at = before.find("2026-03-05 09:07Z");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(after, before.substr(0, at) + "2026-03-06 11:08Z" + before.substr(at + 17));
  }
}

}  // namespace
}  // namespace orvn::demos
