// The probe sockets that all scans in flight may hold together: one budget
// for the whole agent, so that parallel scans cannot take the descriptors
// that printing and the listeners need. Each scan holds a Share of it; while
// several scans want sockets, each may go on taking only up to an even part
// of the budget, and one that is refused is told (through its wake
// function, on any thread) when sockets come back. Inside the discovery
// package only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace orvn::discovery {

class ProbeBudget {
  // One share's account.
  struct Member {
    size_t held = 0;
    bool wanting = false;
    bool woken = false;   // told of room, and has not asked again since
    std::function<void()> wake;
  };

 public:
  explicit ProbeBudget(size_t total);
  ProbeBudget(const ProbeBudget&) = delete;
  ProbeBudget& operator=(const ProbeBudget&) = delete;

  // The agent's one budget (kMaxProbeConnections sockets).
  static ProbeBudget& Shared();

  // Sockets held now by all shares, and the most held at once so far.
  size_t in_use() const;
  size_t peak() const;

  // One scan's part of the budget; what it holds goes back when it goes.
  class Share {
   public:
    // `wake` may run on any thread, but never under the budget's lock.
    Share(ProbeBudget& budget, std::function<void()> wake);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Takes `n` sockets when they are free and this share may have them;
    // otherwise the share counts as wanting until it takes, or until
    // StopWanting, and is woken (once until it asks again) when sockets
    // come back.
    bool TryTake(size_t n);
    void Give(size_t n);
    // It will take no more for now: the others need not leave room for it.
    void StopWanting();

    size_t held() const;

   private:
    ProbeBudget& budget_;
    std::list<Member>::iterator member_;
  };

 private:
  // What one share may hold while others want: an even part of the total,
  // never less than one take.
  size_t FairPart(size_t n) const;

  const size_t total_;
  mutable std::mutex mu_;
  size_t in_use_ = 0;
  size_t peak_ = 0;
  std::list<Member> members_;
};

}  // namespace orvn::discovery
