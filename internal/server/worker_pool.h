// The handler threads of the HTTP engine: jobs (a request's handler, then
// the hand-back of its reply) run on threads of their own, so a slow
// handler holds up no other request.
//
// Guarantees: at most `max_threads` handler threads run at once (256 in
// the engine); a job that finds every one of them busy waits, and waiting
// jobs are taken strictly in order of arrival as threads come free. Every
// job submitted runs, also while the pool is being destroyed. Threads idle
// for kWorkerIdleTime end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvn::server::detail {

// Idle handler threads end after this long.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);
// The engine's bound on handler threads: thousands of slow requests (a
// scan runs for seconds) must not mean thousands of threads.
constexpr size_t kMaxHandlerThreads = 256;

// Work for a handler thread: Run may block; Finish is short and never
// blocks, so the thread counts as idle again once Run has returned.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Run() = 0;
  virtual void Finish() = 0;
  // After Run: how long the thread keeps a lookout for its next job before
  // it sleeps, when that job is due soon (a sleeping thread takes tens of
  // microseconds to wake).
  virtual std::chrono::microseconds LookOut() const { return {}; }
};

// A job that runs one task beside a request's handler (which runs as a job
// of its own); the task's exceptions end with it.
class TaskJob final : public Job {
 public:
  TaskJob(std::function<void()> task, std::chrono::microseconds look_out)
      : task_(std::move(task)), look_out_(look_out) {}
  void Run() override;
  void Finish() override {}
  std::chrono::microseconds LookOut() const override { return look_out_; }

 private:
  std::function<void()> task_;
  const std::chrono::microseconds look_out_;
};

// Handler threads: a job runs on an idle thread or, when none is idle, on a
// new one up to the bound, beyond which it waits its turn. Each idle thread
// waits on its own signal and the most recently idle one takes the next
// job, which keeps hand-overs short and caches warm. A thread that finds
// jobs waiting after its job takes the first of them instead of going idle.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = kMaxHandlerThreads) : max_threads_(max_threads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for running and waiting jobs.
  ~WorkerPool();

  void Submit(std::shared_ptr<Job> job);

 private:
  struct Worker {
    std::thread thread;
    std::mutex mu;                 // guards job and stop
    std::condition_variable wake;
    std::shared_ptr<Job> job;
    std::atomic<bool> handed{false};   // a job or the stop is waiting
    bool stop = false;
  };
  using WorkerList = std::list<std::unique_ptr<Worker>>;

  // Hands the job or the stop to a thread taken off the idle list.
  static void Wake(Worker& w, std::shared_ptr<Job> job);
  void Work(WorkerList::iterator self);

  const size_t max_threads_;
  std::mutex mu_;   // guards everything below
  std::condition_variable exited_cv_;
  std::vector<Worker*> idle_;   // the most recently idle last
  bool stopping_ = false;
  std::deque<std::shared_ptr<Job>> queue_;   // waiting for a thread, oldest first
  WorkerList workers_;          // running
  WorkerList exited_;           // ended, to be joined
};

}  // namespace orvn::server::detail
