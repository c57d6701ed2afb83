/*
 * Pins the behaviour of ParseTypedOrigin and FormatApprovedAt with fixed inputs: each typed text
 * maps to its normalized origin or to no value, and each time case fixes the time zone so the
 * result does not depend on the machine.
 */
#include "ui/src/origin_text.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace orvn::ui {
namespace {

// Surrounding spaces, including no-break and ideographic ones, are trimmed and the rest is
// lowercased; a path is cut at its first slash, but a query or fragment straight after the host
// stays. Only http and https with a non-empty host pass, and other characters go through
// unchecked.
TEST(TypedOrigin, Parsing) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://shop.example.com", "https://shop.example.com"},
      {"  HTTPS://Shop.Example.COM:8443/Path/x?q=1 \t", "https://shop.example.com:8443"},
      {"\u00a0https://a.example\u3000", "https://a.example"},
      {"http://a.example/", "http://a.example"},
      {"Http://a.example/deep/path", "http://a.example"},
      {"https://a.example?x=Y#F", "https://a.example?x=y#f"},
      {"https://User@A.example:1", "https://user@a.example:1"},
      {"https://a<b>&c", "https://a<b>&c"},
      {"https://\xc3\x84pfel.example", "https://\xc3\x84pfel.example"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"shop.example.com", std::nullopt},
      {"ftp://a.example", std::nullopt},
      {"file://a.example", std::nullopt},
      {"://a.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:/a.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTypedOrigin(c.typed), c.want) << c.typed;
}

// Seconds too large for the local-time conversion come back as "@" and the raw number; the Tokyo
// scope shows the result is local time.
TEST(ApprovedAt, LocalTimeOrSeconds) {
  orvn::testing::ScopedTimeZone utc("UTC");
  EXPECT_EQ(FormatApprovedAt(0), "1970-01-01 00:00");
  EXPECT_EQ(FormatApprovedAt(1767323045), "2026-01-02 03:04");
  EXPECT_EQ(FormatApprovedAt(UINT64_MAX), "@18446744073709551615");
  EXPECT_EQ(FormatApprovedAt(uint64_t{1} << 62), "@4611686018427387904");
  {
    orvn::testing::ScopedTimeZone tokyo("Asia/Tokyo");
    EXPECT_EQ(FormatApprovedAt(0), "1970-01-01 09:00");
  }
}

}  // namespace
}  // namespace orvn::ui
