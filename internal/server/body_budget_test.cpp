#include "internal/server/body_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvn::server {
namespace {

// Waiters are served in order: a small body does not overtake a large one
// that waits before it, and a wait that ends lets the next ones in.
TEST(BodyBudgetTest, ServesWaitersInOrder) {
  BodyBudget budget(100);
  std::vector<std::string> granted;
  ASSERT_TRUE(budget.TryTake(60));
  uint64_t large = budget.Wait(80, [&] { granted.push_back("large"); });
  budget.Wait(10, [&] { granted.push_back("small"); });
  EXPECT_FALSE(budget.TryTake(10));   // fits, but others wait
  EXPECT_TRUE(granted.empty());
  budget.Give(60);
  EXPECT_EQ(granted, (std::vector<std::string>{"large", "small"}));
  EXPECT_EQ(budget.used(), 90u);
  EXPECT_FALSE(budget.Cancel(large));   // granted already

  budget.Give(90);
  ASSERT_TRUE(budget.TryTake(50));
  uint64_t blocked = budget.Wait(70, [&] { granted.push_back("never"); });
  budget.Wait(40, [&] { granted.push_back("next"); });
  EXPECT_TRUE(budget.Cancel(blocked));
  EXPECT_EQ(granted.back(), "next");
  EXPECT_EQ(budget.used(), 90u);
}

// One body's memory of at most 2 MiB serves the next body that fits in it;
// larger memory is not kept.
TEST(BodyBudgetTest, KeepsOneSmallBodysMemoryForTheNext) {
  BodyBudget budget(100);
  std::string body;
  budget.Reserve(body, 1u << 20);
  body.assign(1000, 'x');
  const char* memory = body.data();
  budget.Recycle(std::move(body));

  std::string next;
  budget.Reserve(next, 2u << 20);   // too large for it
  EXPECT_NE(next.data(), memory);
  std::string tiny;
  budget.Reserve(tiny, 1000);   // small enough for malloc's own memory
  EXPECT_NE(tiny.data(), memory);
  std::string fits;
  budget.Reserve(fits, 100000);
  EXPECT_EQ(fits.data(), memory);
  EXPECT_TRUE(fits.empty());
  std::string again;
  budget.Reserve(again, 100000);   // taken: fresh memory
  EXPECT_NE(again.data(), memory);

  std::string large;
  budget.Reserve(large, kSpareBodyBytes + 1);
  const char* large_memory = large.data();
  budget.Recycle(std::move(large));
  budget.Recycle(std::move(fits));
  std::string after;
  budget.Reserve(after, 100000);
  EXPECT_EQ(after.data(), memory);
  EXPECT_NE(after.data(), large_memory);
}

}  // namespace
}  // namespace orvn::server
