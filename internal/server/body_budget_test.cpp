#include "internal/server/body_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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

// A large body's memory serves the next large body of about its size
// within the linger, and goes back to the system when the linger passes.
TEST(BodyBudgetTest, KeepsALargeBodysMemoryForTheLingerOnly) {
  constexpr size_t kLarge = 6u << 20;
  BodyBudget budget(64u << 20, std::chrono::milliseconds(200));
  std::string body;
  budget.Reserve(body, kLarge);
  const char* memory = body.data();
  budget.Recycle(std::move(body));
  EXPECT_EQ(budget.kept(), kLarge);

  std::string next;
  budget.Reserve(next, kLarge * 3 / 5);
  EXPECT_EQ(next.data(), memory);
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(budget.kept(), 0u);
  next.resize(kLarge, 'y');   // the room given back beyond its size is usable again
  EXPECT_EQ(next.data(), memory);
  EXPECT_EQ(next[kLarge * 3 / 5 + 4096], 'y');
  EXPECT_EQ(next.back(), 'y');
  budget.Recycle(std::move(next));
  std::string small;
  budget.Reserve(small, 1u << 20);   // the small bodies' memory is apart
  EXPECT_EQ(budget.kept(), kLarge);
  std::string much_smaller;
  budget.Reserve(much_smaller, kLarge / 2 - 1);   // too wasteful: it goes
  EXPECT_EQ(budget.kept(), 0u);
  budget.Recycle(std::move(much_smaller));   // ... and this one's is kept instead
  EXPECT_EQ(budget.kept(), kLarge / 2 - 1);

  std::string again;
  budget.Reserve(again, kLarge);
  budget.Recycle(std::move(again));
  EXPECT_EQ(budget.kept(), kLarge);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (budget.kept() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(budget.kept(), 0u);
}

// Kept memory counts against the limit: it is not kept when its room is
// in use, and goes at once when a body in flight or waiting needs it.
TEST(BodyBudgetTest, KeptMemoryGivesWayToBodiesInFlight) {
  constexpr size_t kLarge = 3u << 20;
  BodyBudget budget(8u << 20, std::chrono::seconds(60));
  auto keep_one = [&] {
    std::string body;
    budget.Reserve(body, kLarge);
    budget.Recycle(std::move(body));
  };
  keep_one();
  ASSERT_EQ(budget.kept(), kLarge);
  ASSERT_TRUE(budget.TryTake(5u << 20));   // fits beside it
  EXPECT_EQ(budget.kept(), kLarge);
  ASSERT_TRUE(budget.TryTake(2u << 20));   // does not
  EXPECT_EQ(budget.kept(), 0u);
  keep_one();   // no room free for it
  EXPECT_EQ(budget.kept(), 0u);
  budget.Give(7u << 20);

  keep_one();
  ASSERT_TRUE(budget.TryTake(6u << 20));
  bool granted = false;
  budget.Wait(6u << 20, [&] { granted = true; });
  EXPECT_EQ(budget.kept(), 0u);   // a waiter: it goes
  keep_one();   // nor is it kept while a body waits
  EXPECT_EQ(budget.kept(), 0u);
  budget.Give(6u << 20);
  EXPECT_TRUE(granted);
}

}  // namespace
}  // namespace orvn::server
