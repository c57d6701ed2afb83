#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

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
            "^CF0,23\n^FO314,1158^FDScan to track^FS\n"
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
                 "^FO826,1535^BQN,2,7^FDLA,", "^CF0,35\n^FO456,1712^FDScan to track^FS\n^XZ\n"});
  ExpectInOrder(shipping(600), {"^PW2400\n^LL3600\n", "^GB2400,295,295,B", "^GB2244,2,2",
                                "^FO118,2669^BY3\n^BCN,354,", "^FO1653,3070^BQN,2,7^",
                                "^CF0,70\n^FO1653,3425^FDScan to track"});
  ExpectInOrder(shipping(299), {"^BQN,2,5^"});
  // The code too large for its place moves in; the caption goes to its left.
  ExpectInOrder(shipping(100), {"^FO235,435^BQN,2,5^", "^CF0,11\n^FO107,570^FDScan to track"});
}

// A rectangle of dots: [x0, x1) × [y0, y1).
struct Area {
  long x0, y0, x1, y1;
  bool Overlaps(const Area& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  bool Inside(const Area& o) const { return x0 >= o.x0 && y0 >= o.y0 && x1 <= o.x1 && y1 <= o.y1; }
};

// The number after `key` in `zpl`, searching from `from`; -1 when absent.
long NumberAfter(const std::string& zpl, std::string_view key, size_t from = 0) {
  const size_t at = zpl.find(key, from);
  if (at == std::string::npos) return -1;
  return std::strtol(zpl.c_str() + at + key.size(), nullptr, 10);
}

// The ^FO x and y of the field that holds `at`.
std::pair<long, long> OriginOf(const std::string& zpl, size_t at) {
  const size_t fo = zpl.rfind("^FO", at);
  const long x = NumberAfter(zpl, "^FO", fo);
  return {x, NumberAfter(zpl, ",", fo)};
}

// A QR Code that a scanner can read needs a quiet zone of four modules on
// every side: the caption must stay outside it, and both must lie on the
// label, at every resolution.
TEST(ShippingLabelTest, CaptionClearOfTheTrackingCode) {
  FixedClock clock;
  for (int dpi : {100, 203, 300, 600}) {
    SCOPED_TRACE(dpi);
    const std::string zpl = shipping(dpi);
    const Area label{0, 0, NumberAfter(zpl, "^PW"), NumberAfter(zpl, "^LL")};

    // The code: its version is the least whose byte-mode capacity at level
    // L holds the data (another input mode can only make it smaller and
    // keep it within this area); it is 17 + 4 × version modules a side.
    const size_t qr = zpl.find("^BQN,2,");
    ASSERT_NE(qr, std::string::npos);
    const long magnification = NumberAfter(zpl, "^BQN,2,", qr);
    const size_t data = zpl.find("^FDLA,", qr) + 6;
    const size_t bytes = zpl.find("^FS", data) - data;
    const size_t capacity[] = {17, 32, 53, 78, 106, 134, 154, 192, 230, 271};
    long version = 1;
    while (capacity[version - 1] < bytes) ++version;
    const long side = (17 + 4 * version) * magnification;
    const long quiet = 4 * magnification;
    auto [qx, qy] = OriginOf(zpl, qr);
    const Area code{qx, qy, qx + side, qy + side};
    const Area clear{qx - quiet, qy - quiet, qx + side + quiet, qy + side + quiet};

    // The caption: 13 characters of the scalable font, whose glyphs are
    // each narrower than three quarters of its height.
    const size_t caption = zpl.find("^FDScan to track^FS");
    ASSERT_NE(caption, std::string::npos);
    const long font = NumberAfter(zpl, "^CF0,", zpl.rfind("^CF0,", caption));
    auto [cx, cy] = OriginOf(zpl, caption);
    const Area text{cx, cy, cx + (13 * font * 3 + 3) / 4, cy + font};

    EXPECT_EQ(version, 3);
    EXPECT_TRUE(code.Inside(label)) << zpl;
    EXPECT_TRUE(text.Inside(label)) << zpl;
    EXPECT_FALSE(text.Overlaps(clear)) << zpl;
  }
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
