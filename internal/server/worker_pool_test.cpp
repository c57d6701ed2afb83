#include "internal/server/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace orvn::server::detail {
namespace {

using orvn::testing::Eventually;

// Notes which job ran on which thread; a job with a gate waits until it is
// opened.
struct Record {
  std::mutex mu;
  std::vector<int> order;
  std::set<std::thread::id> threads;
};

class TestJob final : public Job {
 public:
  TestJob(Record& record, int id, std::shared_future<void> gate = {})
      : record_(record), id_(id), gate_(std::move(gate)) {}
  void Run() override {
    {
      std::lock_guard lock(record_.mu);
      record_.order.push_back(id_);
      record_.threads.insert(std::this_thread::get_id());
    }
    if (gate_.valid()) gate_.wait();
  }
  void Finish() override {}

 private:
  Record& record_;
  const int id_;
  std::shared_future<void> gate_;
};

// With every thread of the pool busy, further jobs wait: they start only as
// a thread comes free, in the order they came, and no thread is added.
TEST(WorkerPoolTest, JobsBeyondTheBoundWaitAndAreServedInOrder) {
  Record record;
  auto count = [&] {
    std::lock_guard lock(record.mu);
    return record.order.size();
  };
  std::promise<void> open_first, open_second;
  {
    WorkerPool pool(2);
    pool.Submit(std::make_shared<TestJob>(record, 100, open_first.get_future().share()));
    pool.Submit(std::make_shared<TestJob>(record, 200, open_second.get_future().share()));
    ASSERT_TRUE(Eventually([&] { return count() == 2; }));
    for (int i = 1; i <= 6; ++i) pool.Submit(std::make_shared<TestJob>(record, i));
    EXPECT_EQ(count(), 2u);   // both threads are busy: the six wait

    // One thread comes free and serves the waiting jobs one after another.
    open_first.set_value();
    ASSERT_TRUE(Eventually([&] { return count() == 8; }));
    open_second.set_value();
    pool.Submit(std::make_shared<TestJob>(record, 7));
  }   // waits for the last job
  std::lock_guard lock(record.mu);
  std::vector<int> waited(record.order.begin() + 2, record.order.end());
  EXPECT_EQ(waited, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_LE(record.threads.size(), 2u);
}

// Jobs still waiting when the pool goes away are run, not dropped.
TEST(WorkerPoolTest, WaitingJobsRunBeforeThePoolEnds) {
  Record record;
  std::promise<void> open;
  std::thread opener;
  {
    WorkerPool pool(1);
    pool.Submit(std::make_shared<TestJob>(record, 0, open.get_future().share()));
    for (int i = 1; i <= 3; ++i) pool.Submit(std::make_shared<TestJob>(record, i));
    opener = std::thread([&] {
      Eventually([&] {
        std::lock_guard lock(record.mu);
        return !record.order.empty();
      });
      open.set_value();
    });
  }
  opener.join();
  std::lock_guard lock(record.mu);
  EXPECT_EQ(record.order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace orvn::server::detail
