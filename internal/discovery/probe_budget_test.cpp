// The probe budget that all scans share: its bound, the even parts while
// several scans want sockets, and the wake-ups when sockets come back.
#include "internal/discovery/probe_budget.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvn::discovery {
namespace {

TEST(ProbeBudgetTest, SharesNeverHoldMoreThanTheTotalAndHearOfRoomOnce) {
  ProbeBudget budget(8);
  int woken = 0;
  ProbeBudget::Share a(budget, [] {});
  ProbeBudget::Share b(budget, [&] { ++woken; });
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(a.TryTake(2));
  EXPECT_FALSE(b.TryTake(2));
  EXPECT_EQ(budget.in_use(), 8u);
  a.Give(2);
  a.Give(2);
  EXPECT_EQ(woken, 1);   // b wanted and was told, once until it asks again
  EXPECT_TRUE(b.TryTake(2));
  EXPECT_TRUE(b.TryTake(2));
  EXPECT_FALSE(b.TryTake(2));
  a.Give(2);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(b.TryTake(2));
  b.StopWanting();
  a.Give(2);
  EXPECT_EQ(woken, 2);   // b no longer wants
  EXPECT_EQ(budget.in_use(), 6u);
  EXPECT_EQ(budget.peak(), 8u);
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(b.held(), 6u);
}

// Takes two sockets at a time until refused, as a sweep does; the number
// of takes.
int TakeAll(ProbeBudget::Share& share) {
  int n = 0;
  while (share.TryTake(2)) ++n;
  return n;
}

TEST(ProbeBudgetTest, WhileOthersWantEachShareKeepsToItsEvenPart) {
  ProbeBudget budget(12);
  ProbeBudget::Share a(budget, [] {});
  ProbeBudget::Share b(budget, [] {});
  auto c = std::make_unique<ProbeBudget::Share>(budget, [] {});
  // Alone in wanting, a takes everything.
  EXPECT_EQ(TakeAll(a), 6);
  EXPECT_EQ(TakeAll(b), 0);
  EXPECT_EQ(TakeAll(*c), 0);
  // As a's sockets come back, b and c take until each has its part of 4,
  // and a may not take them back meanwhile.
  for (int i = 0; i < 4; ++i) {
    a.Give(2);
    EXPECT_EQ(TakeAll(a), 0);
    EXPECT_EQ(TakeAll(i % 2 == 0 ? b : *c), 1);
  }
  EXPECT_EQ(a.held(), 4u);
  EXPECT_EQ(b.held(), 4u);
  EXPECT_EQ(c->held(), 4u);
  // A share below its part comes first.
  a.Give(2);
  EXPECT_EQ(TakeAll(b), 0);
  EXPECT_EQ(TakeAll(a), 1);
  // Shares that stop wanting no longer hold the others back, and one that
  // goes gives back what it held: a takes the rest.
  b.StopWanting();
  c.reset();
  EXPECT_EQ(budget.in_use(), 8u);
  EXPECT_EQ(TakeAll(a), 2);
  EXPECT_EQ(a.held(), 8u);
  EXPECT_EQ(budget.in_use(), 12u);
}

TEST(ProbeBudgetTest, ASharesEndWakesTheOthersThatWant) {
  ProbeBudget budget(2);
  int woken = 0;
  ProbeBudget::Share waiting(budget, [&] { ++woken; });
  {
    ProbeBudget::Share holder(budget, [] {});
    ASSERT_TRUE(holder.TryTake(2));
    EXPECT_FALSE(waiting.TryTake(2));
  }
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(waiting.TryTake(2));
}

}  // namespace
}  // namespace orvn::discovery
