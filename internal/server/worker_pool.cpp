#include "internal/server/worker_pool.h"

#include <algorithm>
#include <utility>

namespace orvn::server::detail {

void TaskJob::Run() {
  try {
    task_();
  } catch (...) {
    // Work beside a request: the request goes on without it.
  }
}

WorkerPool::~WorkerPool() {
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

void WorkerPool::Submit(std::shared_ptr<Job> job) {
  std::list<std::unique_ptr<Worker>> finished;
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else if (workers_.size() >= max_threads_) {
      queue_.push_back(std::move(job));   // for the next thread to come free
    } else {
      if (!queue_.empty()) {
        // A new thread serves the oldest waiting job first.
        queue_.push_back(std::move(job));
        job = std::move(queue_.front());
        queue_.pop_front();
      }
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

void WorkerPool::Wake(Worker& w, std::shared_ptr<Job> job) {
  std::lock_guard wl(w.mu);
  if (job) {
    w.job = std::move(job);
  } else {
    w.stop = true;
  }
  w.handed = true;
  w.wake.notify_one();
}

void WorkerPool::Work(WorkerList::iterator self) {
  Worker& w = **self;
  std::chrono::microseconds look_out{};
  std::shared_ptr<Job> next;   // taken from the queue
  for (;;) {
    std::shared_ptr<Job> job = std::move(next);
    if (!job) {
      const auto until = std::chrono::steady_clock::now() + look_out;
      while (!w.handed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      std::unique_lock wl(w.mu);
      auto ready = [&] { return w.job || w.stop; };
      if (!w.wake.wait_for(wl, kWorkerIdleTime, ready)) {
        wl.unlock();
        {
          // Idle too long: end, unless a job is being handed over now. The
          // thread leaves the count at once, so that no job waits for it.
          std::lock_guard lock(mu_);
          auto it = std::find(idle_.begin(), idle_.end(), &w);
          if (it != idle_.end()) {
            idle_.erase(it);
            exited_.splice(exited_.end(), workers_, self);
            exited_cv_.notify_all();
            return;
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
    bool idle_now;
    {
      // Idle again before Finish: a reply sent in Finish may bring the
      // connection's next request before Finish returns. With jobs
      // waiting, the thread takes the first of them after Finish instead.
      std::lock_guard lock(mu_);
      idle_now = !stopping_ && queue_.empty();
      if (idle_now) idle_.push_back(&w);
    }
    job->Finish();
    job.reset();
    if (idle_now) continue;
    bool end = false;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        end = true;
      } else {
        idle_.push_back(&w);
      }
    }
    if (end) break;
  }
  std::lock_guard lock(mu_);
  exited_.splice(exited_.end(), workers_, self);
  exited_cv_.notify_all();
}

}  // namespace orvn::server::detail
