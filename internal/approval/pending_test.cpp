/*
 * Exercises Pending through its public calls: token shape and uniqueness, refusal of origins that
 * do not normalise, the inclusive five-minute life on a clock moved by hand, and eviction at the
 * cap.
 */
#include "internal/approval/pending.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvn::approval {
namespace {

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A clock the test moves by hand.
struct FakeClock {
  // Advance moves only the seconds and nanos fields; the lambda from fn reads them live through
  // this.
  Timestamp now{1'700'000'000, 0, 0, true};
  Pending::Clock fn() {
    return [this] { return now; };
  }
  // A nanosecond overflow carries into the seconds, so at 999999999 nanos Advance(0, 1) rolls over
  // to the next second with 0 nanos.
  void Advance(int64_t seconds, int32_t nanos = 0) {
    now.seconds += seconds;
    now.nanos += nanos;
    if (now.nanos >= 1'000'000'000) {
      now.nanos -= 1'000'000'000;
      now.seconds += 1;
    }
  }
};

TEST(PendingTest, IssuesFreshTokensForTheNormalisedOrigin) {
  Pending pending;
  auto a = pending.Issue("HTTPS://Shop.Example/cart");
  auto b = pending.Issue("HTTPS://Shop.Example/cart");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_TRUE(IsLowerHex(*a)) << *a;
  EXPECT_NE(*a, *b);

  // Both stay live; a lookup leaves the token in place, a consume uses it up.
  for (const std::string& token : {*a, *b}) {
    EXPECT_EQ(pending.Lookup(token), std::make_pair(std::string("https://shop.example"), true));
    EXPECT_EQ(pending.Lookup(token).second, true);
  }
  EXPECT_EQ(pending.Consume(*a), std::make_pair(std::string("https://shop.example"), true));
  EXPECT_EQ(pending.Consume(*a), std::make_pair(std::string(), false));
  EXPECT_EQ(pending.Lookup(*a), std::make_pair(std::string(), false));
  EXPECT_TRUE(pending.Lookup(*b).second);
  // No token is ever empty, because each has 64 digits, so the empty string finds nothing.
  EXPECT_FALSE(pending.Lookup("").second);
}

TEST(PendingTest, RefusesOriginsThatDoNotNormalise) {
  Pending pending;
  for (const char* bad : {"null", "", "shop.example", "ftp://x"}) {
    auto token = pending.Issue(bad);
    ASSERT_FALSE(token.ok()) << bad;
    EXPECT_EQ(token.error().message(), "invalid origin");
  }
}

TEST(PendingTest, TokenLivesFiveMinutesInclusive) {
  FakeClock clock;
  Pending pending(clock.fn());
  auto token = pending.Issue("https://shop.example");
  ASSERT_TRUE(token.ok());

  // Exactly at expiry ExpiresAt.Before(now) is false, so the token survives; one nanosecond later
  // the sweep removes it.
  clock.Advance(5 * 60);
  EXPECT_TRUE(pending.Lookup(*token).second) << "usable at its expiry time";
  clock.Advance(0, 1);
  EXPECT_FALSE(pending.Lookup(*token).second);
  // An expired token is removed, not merely hidden.
  clock.now.seconds -= 60;
  EXPECT_FALSE(pending.Consume(*token).second);
}

TEST(PendingTest, CapDropsTheOldestLiveToken) {
  FakeClock clock;   // frozen: every token has the same issue time
  Pending pending(clock.fn());
  std::vector<std::string> tokens;
  // Fills the table exactly to kMaxTokens; no eviction happens yet.
  for (size_t i = 0; i < Pending::kMaxTokens; ++i) {
    auto t = pending.Issue("https://shop.example");
    ASSERT_TRUE(t.ok());
    tokens.push_back(*t);
  }
  EXPECT_TRUE(pending.Lookup(tokens[0]).second);

  // This issue finds size == kMaxTokens and drops Seq 0 (tokens[0]), leaving tokens[1] as the
  // oldest.
  auto extra = pending.Issue("https://other.example");
  ASSERT_TRUE(extra.ok());
  EXPECT_FALSE(pending.Lookup(tokens[0]).second);
  EXPECT_TRUE(pending.Lookup(tokens[1]).second);
  EXPECT_EQ(pending.Lookup(*extra).first, "https://other.example");

  // Once a token is used, the next issue fits without dropping another.
  ASSERT_TRUE(pending.Consume(tokens[1]).second);
  // After the consume the table holds 1023 entries, so this issue fits without evicting tokens[2].
  ASSERT_TRUE(pending.Issue("https://shop.example").ok());
  EXPECT_TRUE(pending.Lookup(tokens[2]).second);
}

}  // namespace
}  // namespace orvn::approval
