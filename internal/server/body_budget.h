// The room request bodies may take in memory at once, shared by every
// connection of the servers that hold the same budget. A body takes its room
// before it is read and gives it back once its request is done; a body that
// does not fit waits, and waiters are served strictly in order of arrival,
// so the bodies in flight never hold more than the limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace orvn::server {

// The memory that request bodies in flight (being read or handled) may
// hold at once, across every connection of the servers that share it.
inline constexpr size_t kMaxBodiesInFlight = 128u << 20;
// How long a body waits for room before the request gets 503.
inline constexpr std::chrono::milliseconds kBodyRoomWait{30000};

// A body's memory of up to this size is kept for the next body (see
// BodyBudget::Reserve); smaller bodies than the least come from memory
// malloc keeps anyway.
inline constexpr size_t kSpareBodyBytes = 2u << 20;
inline constexpr size_t kSpareBodyMin = 64u << 10;

// Room for request bodies, taken before a body is read and given back when
// its request is done. Waiters are served in order of arrival.
//
// It also keeps one body's memory for the next: a body read into fresh
// memory takes a page fault for every 4 KiB, which for a body of a
// megabyte costs more than reading it. Larger bodies' memory goes back to
// the system when their request is done.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  size_t limit() const { return limit_; }
  // Bytes taken now.
  size_t used() const;
  // Takes `bytes` when they fit and nobody waits before.
  bool TryTake(size_t bytes);
  // Queues a wait for `bytes` (at most limit()); `granted` runs once they
  // are taken for it, on the thread that gave them back. Returns the
  // wait's id for Cancel.
  uint64_t Wait(size_t bytes, std::function<void()> granted);
  // Ends a wait; false when it was granted already.
  bool Cancel(uint64_t id);
  void Give(size_t bytes);

  // Empties `body` and gives it room for `size` bytes: the kept memory
  // when that is large enough, fresh memory otherwise.
  void Reserve(std::string& body, size_t size);
  // A done request's body: its memory is kept when it is the largest seen
  // of at most kSpareBodyBytes.
  void Recycle(std::string body);

 private:
  struct Waiter {
    uint64_t id;
    size_t bytes;
    std::function<void()> granted;
  };
  // Takes room for the waiters at the front that fit; returns their calls.
  std::vector<std::function<void()>> GrantLocked();

  const size_t limit_;
  mutable std::mutex mu_;   // guards the rest
  size_t used_ = 0;
  uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
  std::string spare_;   // kept body memory
};

}  // namespace orvn::server
