/*
 * Keeps one count of probe sockets under a mutex, alongside a list of accounts with one entry per
 * live Share. TryTake grants a take only while the total stays within the budget and, past the
 * share's fair part, no other wanting share is still at or below that part after the same take; a
 * refused share is marked wanting. Give returns sockets and gathers the wake functions of wanting,
 * not yet woken shares, calling them after the lock is released.
 */
#include "internal/discovery/probe_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/discovery/sweep.h"

namespace orvn::discovery {

ProbeBudget::ProbeBudget(size_t total) : total_(total) {}

ProbeBudget& ProbeBudget::Shared() {
  // A function-local static, built once on first use.
  static ProbeBudget budget(kMaxProbeConnections);
  return budget;
}

size_t ProbeBudget::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t ProbeBudget::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

size_t ProbeBudget::FairPart(size_t n) const {
  // For example, 12 sockets over three shares gives 4 each. With a total of 2 over three shares
  // and a take of 2, the quotient 0 is raised to 2.
  return std::max(total_ / std::max<size_t>(members_.size(), 1), n);
}

ProbeBudget::Share::Share(ProbeBudget& budget, std::function<void()> wake) : budget_(budget) {
  std::lock_guard<std::mutex> lock(budget_.mu_);
  // Iterators into a std::list stay valid as other members are added and erased, so each Share
  // keeps its own.
  member_ = budget_.members_.insert(budget_.members_.end(), Member{0, false, false, std::move(wake)});
}

ProbeBudget::Share::~Share() {
  // held and Give each take the lock themselves, so the account is erased only after they return.
  size_t held = this->held();
  if (held > 0) Give(held);
  std::lock_guard<std::mutex> lock(budget_.mu_);
  budget_.members_.erase(member_);
}

size_t ProbeBudget::Share::held() const {
  std::lock_guard<std::mutex> lock(budget_.mu_);
  return member_->held;
}

bool ProbeBudget::Share::TryTake(size_t n) {
  std::lock_guard<std::mutex> lock(budget_.mu_);
  Member& me = *member_;
  // Asking again clears woken, so the next Give may wake this share once more.
  me.woken = false;
  bool room = budget_.in_use_ + n <= budget_.total_;
  // Beyond its even part, a share leaves the free sockets to the shares that
  // want some and are below theirs.
  const size_t part = budget_.FairPart(n);
  if (room && me.held + n > part) {
    for (const Member& other : budget_.members_) {
      if (&other != &me && other.wanting && other.held + n <= part) room = false;
    }
  }
  if (!room) {
    me.wanting = true;
    return false;
  }
  me.wanting = false;
  me.held += n;
  budget_.in_use_ += n;
  budget_.peak_ = std::max(budget_.peak_, budget_.in_use_);
  return true;
}

void ProbeBudget::Share::Give(size_t n) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    // Clamps to what this share holds, so an oversized Give cannot drive the counts below zero.
    n = std::min(n, member_->held);
    member_->held -= n;
    budget_.in_use_ -= n;
    for (Member& other : budget_.members_) {
      if (&other == &*member_ || !other.wanting || other.woken || !other.wake) continue;
      other.woken = true;
      wakes.push_back(other.wake);
    }
  }
  // Calling the wakes outside the lock lets a wake function call TryTake without deadlocking.
  for (const auto& wake : wakes) wake();
}

void ProbeBudget::Share::StopWanting() {
  std::lock_guard<std::mutex> lock(budget_.mu_);
  member_->wanting = false;
}

}  // namespace orvn::discovery
