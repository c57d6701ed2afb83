#include "internal/server/body_budget.h"

#include <algorithm>
#include <utility>

#include "internal/common/large_buffer.h"

namespace orvn::server {

size_t BodyBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool BodyBudget::TryTake(size_t bytes) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || bytes > limit_ - used_) return false;
  used_ += bytes;
  return true;
}

uint64_t BodyBudget::Wait(size_t bytes, std::function<void()> granted) {
  std::vector<std::function<void()>> calls;
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    waiters_.push_back(Waiter{id, bytes, std::move(granted)});
    calls = GrantLocked();   // room may have come back since TryTake
  }
  for (auto& call : calls) call();
  return id;
}

bool BodyBudget::Cancel(uint64_t id) {
  std::vector<std::function<void()>> calls;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.id == id; });
    if (it != waiters_.end()) {
      waiters_.erase(it);
      found = true;
      calls = GrantLocked();   // the next ones may fit now
    }
  }
  for (auto& call : calls) call();
  return found;
}

void BodyBudget::Reserve(std::string& body, size_t size) {
  {
    std::lock_guard lock(mu_);
    if (spare_.capacity() >= size && size >= kSpareBodyMin) {
      body.swap(spare_);
      spare_ = std::string();
      body.clear();
      return;
    }
  }
  ReserveBuffer(body, size);
}

void BodyBudget::Recycle(std::string body) {
  if (body.capacity() > kSpareBodyBytes || body.capacity() < kSpareBodyMin) return;
  std::lock_guard lock(mu_);
  if (body.capacity() > spare_.capacity()) spare_.swap(body);
}

void BodyBudget::Give(size_t bytes) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    calls = GrantLocked();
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

}  // namespace orvn::server
