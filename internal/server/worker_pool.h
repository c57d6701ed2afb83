// The handler threads of the HTTP engine: jobs (a request's handler, then
// the hand-back of its reply) run on threads of their own, so a slow
// handler holds up no other request. Threads idle for a while end.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvn::server::detail {

// Idle handler threads end after this long.
constexpr auto kWorkerIdleTime = std::chrono::seconds(30);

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

// Handler threads: a job runs on an idle thread or, when none is idle, on a
// new one, so no job waits for another. Each idle thread waits on its own
// signal and the most recently idle one takes the next job, which keeps
// hand-overs short and caches warm. Threads idle for a while end.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Waits for running jobs.
  ~WorkerPool() {
    std::list<std::unique_ptr<Worker>> finished;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      for (Worker* w : idle_) Wake(*w, nullptr);
      idle_.clear();
      exited_cv_.wait(lock, [&] { return workers_.empty(); });
      finished.swap(exited_);
    }
    for (auto& w : finished) w->thread.join();
  }

  void Submit(std::shared_ptr<Job> job) {
    std::list<std::unique_ptr<Worker>> finished;
    Worker* idle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
      } else {
        auto self = workers_.emplace(workers_.end(), std::make_unique<Worker>());
        (*self)->job = std::move(job);
        try {
          (*self)->thread = std::thread([this, self] { Work(self); });
        } catch (...) {
          workers_.erase(self);   // drops the job: its connection closes
          throw;
        }
      }
      finished.swap(exited_);
    }
    // Taken off the idle list, the thread waits for this job and cannot end.
    if (idle) Wake(*idle, std::move(job));
    for (auto& w : finished) w->thread.join();
  }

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
  static void Wake(Worker& w, std::shared_ptr<Job> job) {
    std::lock_guard wl(w.mu);
    if (job) {
      w.job = std::move(job);
    } else {
      w.stop = true;
    }
    w.handed = true;
    w.wake.notify_one();
  }

  void Work(WorkerList::iterator self) {
    Worker& w = **self;
    std::chrono::microseconds look_out{};
    for (;;) {
      std::shared_ptr<Job> job;
      const auto until = std::chrono::steady_clock::now() + look_out;
      while (!w.handed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      {
        std::unique_lock wl(w.mu);
        auto ready = [&] { return w.job || w.stop; };
        if (!w.wake.wait_for(wl, kWorkerIdleTime, ready)) {
          wl.unlock();
          {
            // Idle too long: end, unless a job is being handed over now.
            std::lock_guard lock(mu_);
            auto it = std::find(idle_.begin(), idle_.end(), &w);
            if (it != idle_.end()) {
              idle_.erase(it);
              break;
            }
          }
          wl.lock();
          w.wake.wait(wl, ready);
        }
        if (!w.job) break;
        job = std::move(w.job);
        w.handed = false;
      }
      job->Run();
      look_out = job->LookOut();
      bool stopping;
      {
        // Idle again before Finish: a reply sent in Finish may bring the
        // connection's next request before Finish returns.
        std::lock_guard lock(mu_);
        stopping = stopping_;
        if (!stopping) idle_.push_back(&w);
      }
      job->Finish();
      job.reset();
      if (stopping) break;
    }
    std::lock_guard lock(mu_);
    exited_.splice(exited_.end(), workers_, self);
    exited_cv_.notify_all();
  }

  std::mutex mu_;   // guards everything below
  std::condition_variable exited_cv_;
  std::vector<Worker*> idle_;   // the most recently idle last
  bool stopping_ = false;
  WorkerList workers_;          // running
  WorkerList exited_;           // ended, to be joined
};

}  // namespace orvn::server::detail
