#include "internal/server/body_budget.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "internal/common/large_buffer.h"

namespace orvn::server {

size_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t BodyBudget::kept() const {
  std::lock_guard lock(mu_);
  return KeptLocked();
}

size_t BodyBudget::KeptLocked() const {
  return kept_.capacity() > kSpareBodyBytes ? kept_.capacity() : 0;
}

bool BodyBudget::TryTake(size_t bytes) {
  std::string freed;   // freed after the lock is released
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || bytes > limit_ - used_) return false;
  used_ += bytes;
  freed = GiveWayLocked();
  return true;
}

uint64_t BodyBudget::Wait(size_t bytes, std::function<void()> granted) {
  std::vector<std::function<void()>> calls;
  std::string freed;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    waiters_.push_back(Waiter{id, bytes, std::move(granted)});
    calls = GrantLocked();   // room may have come back since TryTake
    freed = GiveWayLocked();
  }
  for (auto& call : calls) call();
  return id;
}

bool BodyBudget::Cancel(uint64_t id) {
  std::vector<std::function<void()>> calls;
  std::string freed;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.id == id; });
    if (it != waiters_.end()) {
      waiters_.erase(it);
      found = true;
      calls = GrantLocked();   // the next ones may fit now
      freed = GiveWayLocked();
    }
  }
  for (auto& call : calls) call();
  return found;
}

void BodyBudget::Reserve(std::string& body, size_t size) {
  std::string freed;
  bool reused = false;
  {
    std::lock_guard lock(mu_);
    if (size > kSpareBodyBytes) {
      // The kept large body's memory serves a body of at least half its
      // size; otherwise it goes, and this body's memory may be kept next.
      const size_t kept = KeptLocked();
      if (kept >= size && size >= kept / 2) {
        body.swap(kept_);
        freed.swap(kept_);   // what the body held before, if anything
        reused = true;
      } else {
        freed.swap(kept_);
      }
      kept_changed_.notify_all();
    } else if (spare_.capacity() >= size && size >= kSpareBodyMin) {
      body.swap(spare_);
      spare_ = std::string();
      body.clear();
      return;
    }
  }
  if (reused) {
    body.clear();
    // Its room beyond this body's size is not part of this body's room.
    ReleaseRoomBeyond(body, size);
    return;
  }
  freed = std::string();   // before the fresh memory is taken
  ReserveBuffer(body, size);
}

void BodyBudget::Recycle(std::string body) {
  const size_t capacity = body.capacity();
  if (capacity < kSpareBodyMin) return;
  std::lock_guard lock(mu_);
  if (capacity <= kSpareBodyBytes) {
    if (capacity > spare_.capacity()) spare_.swap(body);
    return;
  }
  // A large body's memory: kept unless bodies in flight or waiting need
  // its room, or a larger one is kept already.
  if (linger_.count() <= 0 || !waiters_.empty() || capacity > limit_ - used_ ||
      KeptLocked() > capacity) {
    return;
  }
  if (!keeper_.joinable()) {
    try {
      keeper_ = std::jthread([this](std::stop_token stop) { Keep(std::move(stop)); });
    } catch (const std::system_error&) {
      return;   // no thread to free it later: not kept
    }
  }
  kept_.swap(body);
  kept_until_ = std::chrono::steady_clock::now() + linger_;
  kept_changed_.notify_all();
}

void BodyBudget::Give(size_t bytes) {
  std::vector<std::function<void()>> calls;
  std::string freed;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    calls = GrantLocked();
    freed = GiveWayLocked();
  }
  for (auto& call : calls) call();
}

std::vector<std::function<void()>> BodyBudget::GrantLocked() {
  std::vector<std::function<void()>> calls;
  while (!waiters_.empty() && waiters_.front().bytes <= limit_ - used_) {
    used_ += waiters_.front().bytes;
    calls.push_back(std::move(waiters_.front().granted));
    waiters_.pop_front();
  }
  return calls;
}

std::string BodyBudget::GiveWayLocked() {
  std::string freed;
  const size_t kept = KeptLocked();
  if (kept != 0 && (!waiters_.empty() || kept > limit_ - used_)) {
    freed.swap(kept_);
    kept_changed_.notify_all();
  }
  return freed;
}

void BodyBudget::Keep(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!kept_changed_.wait(lock, stop, [&] { return KeptLocked() != 0; })) {
      return;   // stopped
    }
    const auto until = kept_until_;
    const bool changed = kept_changed_.wait_until(lock, stop, until, [&] {
      return KeptLocked() == 0 || kept_until_ != until;
    });
    if (stop.stop_requested()) return;
    if (changed) continue;   // taken, given way or kept anew
    std::string freed;
    freed.swap(kept_);
    lock.unlock();
    freed = std::string();
    lock.lock();
  }
}

}  // namespace orvn::server
