/*
 * Round-trips RFC 3339 texts through parsing and formatting, checks the zero time and zone names,
 * and lists malformed texts that parsing must refuse.
 */
#include "internal/common/timefmt.h"

#include <gtest/gtest.h>

namespace orvn {
namespace {

TEST(TimeFormatTest, RoundTripsRFC3339) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"2026-02-03T09:05:07Z", "2026-02-03T09:05:07Z"},
      {"2026-02-03T09:05:07.000042Z", "2026-02-03T09:05:07.000042Z"},
      {"2026-02-03T09:05:07.120000000Z", "2026-02-03T09:05:07.12Z"},
      {"2026-02-03T09:05:07.123456789+02:00", "2026-02-03T09:05:07.123456789+02:00"},
      {"2024-02-29T23:59:59-05:30", "2024-02-29T23:59:59-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Timestamp{}.IsZero());
  // The same instant in two zones.
  auto a = *ParseRFC3339("2026-01-01T10:00:00+02:00");
  auto b = *ParseRFC3339("2026-01-01T08:00:00Z");
  EXPECT_EQ(a.seconds, b.seconds);
  EXPECT_EQ(ZoneAbbrev(b), "UTC");
  EXPECT_EQ(ZoneAbbrev(a), "+0200");
}

TEST(TimeFormatTest, RefusesMalformedTimes) {
  // Each text breaks one rule: length, separator, month, leap day, hour, missing zone, empty
  // fraction, trailing bytes or an offset without a colon.
  for (const char* bad : {"", "2026-02-03", "2026-02-03 09:05:07Z", "2026-13-01T00:00:00Z",
                          "2025-02-29T00:00:00Z", "2026-02-03T24:00:00Z", "2026-02-03T09:05:07",
                          "2026-02-03T09:05:07.Z", "2026-02-03T09:05:07Zjunk",
                          "2026-02-03T09:05:07+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvn
