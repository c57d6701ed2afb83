#include "internal/activity/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/activity/activity_internal.h"

namespace orvn::activity {
namespace {

using namespace std::chrono_literals;
using detail::Clock;

// Runs every test on a clock that moves only when the test moves it.
class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetForTest();
    detail::SetClockForTest([this] { return now_; });
  }
  void TearDown() override {
    detail::SetClockForTest({});
    detail::ResetForTest();
  }
  void Advance(Clock::duration d) { now_ += d; }

 private:
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

TEST_F(ActivityTest, InactiveBeforeAnyJob) {
  EXPECT_FALSE(Active());
  Advance(1h);
  EXPECT_FALSE(Active());
}

TEST_F(ActivityTest, ActiveDuringJobAndForSixSecondsAfter) {
  Begin();
  EXPECT_TRUE(Active());
  Advance(30s);  // a long job stays active without any end
  EXPECT_TRUE(Active());
  End();
  EXPECT_TRUE(Active());
  Advance(5900ms);
  EXPECT_TRUE(Active());
  Advance(100ms);
  EXPECT_FALSE(Active());
}

TEST_F(ActivityTest, OverlappingJobsLastUntilSixSecondsAfterTheSecondEnd) {
  Begin();
  Begin();
  End();
  Advance(10s);  // the first end is long past, but one job is still running
  EXPECT_TRUE(Active());
  End();
  Advance(5999ms);
  EXPECT_TRUE(Active());
  Advance(1ms);
  EXPECT_FALSE(Active());
}

TEST_F(ActivityTest, EndWithoutBeginStaysAtZeroButMarksAnEnd) {
  End();
  End();
  EXPECT_TRUE(Active());
  Advance(6s);
  EXPECT_FALSE(Active());
  // Had the stray ends driven the count below zero, this job would not show.
  Begin();
  EXPECT_TRUE(Active());
  End();
  Advance(6s);
  EXPECT_FALSE(Active());
}

TEST_F(ActivityTest, ScopeBracketsOneJob) {
  {
    Scope job;
    Advance(1min);
    EXPECT_TRUE(Active());
  }
  Advance(5s);
  EXPECT_TRUE(Active());
  Advance(1s);
  EXPECT_FALSE(Active());
}

TEST_F(ActivityTest, ConcurrentJobsBalanceOut) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        Scope job;
        (void)Active();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(Active());
  Advance(6s);
  EXPECT_FALSE(Active());  // every Begin met its End: nothing left in flight
}

TEST(ActivityClock, RealClockWindowHasNotPassedRightAfterAnEnd) {
  detail::ResetForTest();
  Begin();
  End();
  EXPECT_TRUE(Active());
  detail::ResetForTest();
}

}  // namespace
}  // namespace orvn::activity
