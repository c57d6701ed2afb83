// Faulting in a large request body's memory ahead of the reads that fill it.
//
// Fresh memory costs a page fault the first time it is written, and the
// kernel clears the page then: for a body of tens of megabytes, tens of
// milliseconds. Taken on the I/O thread while it reads the body, they stall
// the reads, the socket's buffer fills and the client waits. A BodyPrefault
// takes those faults on a handler thread instead, a huge page at a time
// from the front, so that the reads find their pages ready. It never
// changes what the memory holds: what was read already stays. The memory is
// the body's room, counted in the BodyBudget before it is read.
#pragma once

#include <cstddef>
#include <mutex>

namespace orvn::server::detail {

class BodyPrefault {
 public:
  BodyPrefault(char* data, size_t size) : data_(data), size_(size) {}
  BodyPrefault(const BodyPrefault&) = delete;
  BodyPrefault& operator=(const BodyPrefault&) = delete;

  // On a thread that may block: faults in [data, data + size) for writing,
  // step by step, until done or stopped.
  void Run();

  // Ends the work: once this returns, the memory is not touched again and
  // may be freed. Waits for at most the step under way.
  void Stop();

 private:
  char* const data_;
  const size_t size_;
  std::mutex mu_;   // held while a step runs; guards stopped_
  bool stopped_ = false;
};

}  // namespace orvn::server::detail
