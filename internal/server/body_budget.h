// The room request bodies may take in memory at once, shared by every
// connection of the servers that hold the same budget. A body takes its room
// before it is read and gives it back once its request is done; a body that
// does not fit waits, and waiters are served strictly in order of arrival,
// so the bodies in flight never hold more than the limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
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
// A larger body's memory is kept this long after its request, for the next
// job of a batch.
inline constexpr std::chrono::milliseconds kKeptBodyLinger{1000};

// Room for request bodies, taken before a body is read and given back when
// its request is done. Waiters are served in order of arrival.
//
// It also keeps body memory for the next body: a body read into fresh
// memory has the kernel clear every page of it first, which for a body of
// a megabyte costs more than reading it. One body's memory of up to
// kSpareBodyBytes is kept for good. One larger body's memory is kept for
// the linger only, then goes back to the system (on a thread of the
// budget's own); while kept it counts against the limit, and it is freed
// at once when bodies in flight need its room, so that bodies in memory,
// kept or in flight, never hold more than the limit.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit, std::chrono::milliseconds linger = kKeptBodyLinger)
      : limit_(limit), linger_(linger) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  size_t limit() const { return limit_; }
  // Bytes taken now by bodies in flight.
  size_t used() const;
  // Bytes of a large body's memory kept for the next body.
  size_t kept() const;
  // Takes `bytes` when they fit and nobody waits before.
  bool TryTake(size_t bytes);
  // Queues a wait for `bytes` (at most limit()); `granted` runs once they
  // are taken for it, on the thread that gave them back. Returns the
  // wait's id for Cancel.
  uint64_t Wait(size_t bytes, std::function<void()> granted);
  // Ends a wait; false when it was granted already.
  bool Cancel(uint64_t id);
  void Give(size_t bytes);

  // Empties `body` and gives it room for `size` bytes: kept memory when
  // that is large enough (a large body's, only when it is at most twice
  // the size), fresh memory otherwise.
  void Reserve(std::string& body, size_t size);
  // A done request's body: its memory is kept when it is the largest seen
  // of at most kSpareBodyBytes, or, when larger, if its room is free and
  // no body waits for room.
  void Recycle(std::string body);

 private:
  struct Waiter {
    uint64_t id;
    size_t bytes;
    std::function<void()> granted;
  };
  // Takes room for the waiters at the front that fit; returns their calls.
  std::vector<std::function<void()>> GrantLocked();
  // The size of the kept large body's memory; 0 when there is none.
  size_t KeptLocked() const;
  // Hands over the kept large body's memory, to be freed after the lock is
  // released, when bodies in flight or waiting need its room.
  std::string GiveWayLocked();
  // The keeper thread: frees the kept large body's memory once its linger
  // has passed.
  void Keep(std::stop_token stop);

  const size_t limit_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mu_;   // guards the rest
  size_t used_ = 0;
  uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
  std::string spare_;   // kept body memory of at most kSpareBodyBytes
  std::string kept_;    // ... and of a larger body, until kept_until_
  std::chrono::steady_clock::time_point kept_until_;
  std::condition_variable_any kept_changed_;
  std::jthread keeper_;   // last: stopped and joined first
};

}  // namespace orvn::server
