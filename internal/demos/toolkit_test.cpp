#include "internal/demos/toolkit.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "internal/common/timefmt.h"
#include "internal/demos/test_clock.h"
#include "tests/support/scoped_env.h"

namespace orvn::demos {
namespace {

TEST(ToolkitTest, UnitConversionsTruncate) {
  struct Case {
    double v;
    int dpi;
    int dots;
  };
  for (const Case& c : {Case{5, 203, 39}, Case{5, 300, 59}, Case{12.5, 203, 99},
                        Case{0.5, 203, 3}, Case{1, 203, 7}, Case{8, 203, 63},
                        Case{18, 203, 143}, Case{20, 600, 472}, Case{18, 600, 425},
                        Case{-5, 203, -39}}) {
    EXPECT_EQ(mm(c.v, c.dpi), c.dots) << c.v << " mm at " << c.dpi;
  }
  EXPECT_EQ(inch(4, 203), 812);
  EXPECT_EQ(inch(6, 203), 1218);
  EXPECT_EQ(inch(4, 300), 1200);
  EXPECT_EQ(inch(6, 300), 1800);
  EXPECT_EQ(inch(2, 100), 200);

  EXPECT_EQ(fo(203, 5, 4), "^FO39,31");
  EXPECT_EQ(fo(300, 5, 4), "^FO59,47");
  EXPECT_EQ(fo(203, 55, 87), "^FO439,695");
}

TEST(ToolkitTest, AlignGFASizeRoundsUpToEight) {
  for (auto [in, out] : {std::pair{143, 144}, {144, 144}, {145, 152}, {472, 472},
                         {425, 432}, {1, 8}, {0, 0}}) {
    EXPECT_EQ(alignGFASize(in), out) << in;
  }
  // The logo sides of the embedded-logo label and the feature showcase.
  EXPECT_EQ(alignGFASize(mm(18, 203)), 144);
  EXPECT_EQ(alignGFASize(mm(20, 203)), 160);
}

TEST(ToolkitTest, FrameCarriesWidthAndLength) {
  std::string out;
  appendFrame(out, 203, 4, 6);
  EXPECT_EQ(out, "^XA\n^CI28\n^LT0\n^LH0,0\n^PW812\n^LL1218\n");
  out.clear();
  appendFrame(out, 300, 4, 6);
  EXPECT_EQ(out, "^XA\n^CI28\n^LT0\n^LH0,0\n^PW1200\n^LL1800\n");
}

TEST(ToolkitTest, LogoBitmapAt144) {
  const GFABitmap bm = logoGFA(144);
  EXPECT_EQ(bm.bytesPerRow, 18);
  EXPECT_EQ(bm.totalBytes, 2592);
  ASSERT_EQ(bm.hex.size(), 5184u);
  EXPECT_EQ(bm.hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(bm.hex.substr(0, 20), "FFFFFFFF800000000200");

  // At 144 dots: stem 33 columns, bowl centred on column 70 and row 37,
  // radii 37 and 18. Each row is 36 hexadecimal digits.
  auto row = [&](int y) { return bm.hex.substr(static_cast<size_t>(y) * 36, 36); };
  // The top row: the stem and the one dot where the ring touches row 0.
  EXPECT_EQ(row(0), "FFFFFFFF80" "000000" "02" "000000000000000000");
  // Through the bowl's centre: stem and ring's left side run together
  // (columns 0 to 52), then the hole, then the ring's right side (88 to 107).
  EXPECT_EQ(row(37), "FFFFFFFFFFFF" "F8" "00000000" "FFFF" "F0" "00000000");
  // Below the bowl only the stem remains.
  EXPECT_EQ(row(143), "FFFFFFFF80" "00000000000000000000000000");
}

TEST(ToolkitTest, LogoSideRoundsDownToEight) {
  const GFABitmap a = logoGFA(150);
  const GFABitmap b = logoGFA(144);
  EXPECT_EQ(a.bytesPerRow, b.bytesPerRow);
  EXPECT_EQ(a.totalBytes, b.totalBytes);
  EXPECT_EQ(a.hex, b.hex);

  const GFABitmap showcase = logoGFA(160);
  EXPECT_EQ(showcase.bytesPerRow, 20);
  EXPECT_EQ(showcase.totalBytes, 3200);
  EXPECT_EQ(showcase.hex.size(), 6400u);

  const GFABitmap none = logoGFA(7);
  EXPECT_EQ(none.totalBytes, 0);
  EXPECT_EQ(none.hex, "");
}

TEST(ToolkitTest, NowUTCShortDropsSecondsAndIgnoresZone) {
  {
    FixedClock clock;   // 09:07:59.999999999 UTC
    EXPECT_EQ(nowUTCShort(), "2026-03-05 09:07Z");
  }

  // The system clock, in a machine zone half an hour off whole hours.
  orvn::testing::ScopedTimeZone tz("IST-5:30");
  // Read with the labels' own fine clock: time() reads a coarse one that can lag it by a tick.
  auto utcNow = [] {
    time_t now = NowUTC().seconds;
    struct tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%MZ", &tm);
    return std::string(buf);
  };
  const std::string before = utcNow();
  const std::string got = nowUTCShort();
  const std::string after = utcNow();
  EXPECT_EQ(got.size(), 17u);
  EXPECT_TRUE(got == before || got == after) << got << " not " << before;
}

}  // namespace
}  // namespace orvn::demos
