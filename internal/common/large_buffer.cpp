/*
 * Wraps madvise for large string buffers: it hints huge pages for fresh room, gives back room
 * beyond what is kept, and takes write faults ahead of time. The results of the first two calls
 * are ignored, because each is only advice.
 */
#include "internal/common/large_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace orvn {

namespace {

// Below this a buffer takes too few faults to matter.
constexpr size_t kLarge = size_t{4} << 20;

}  // namespace

void ReserveBuffer(std::string& s, size_t size) {
  s.clear();
  s.reserve(size);
  if (s.capacity() < kLarge) return;
  // Only whole huge pages inside the buffer.
  auto begin = reinterpret_cast<uintptr_t>(s.data());
  // Example: for a buffer at 0x1000010 with 5 MiB of capacity, first rounds up to 0x1200000 and
  // last rounds down to 0x1400000, so exactly one 2 MiB huge page is advised.
  uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (begin + s.capacity()) & ~(kHugePage - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

void ReleaseRoomBeyond(std::string& s, size_t keep) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(s.data());
  // Rounding up keeps the page that holds the last kept byte; only whole pages past it are
  // dropped.
  uintptr_t first = (begin + keep + 1 + page - 1) & ~(page - 1);   // past the terminating zero
  uintptr_t last = (begin + s.capacity()) & ~(page - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

bool FaultInForWrite(char* data, size_t size) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
  auto end = reinterpret_cast<uintptr_t>(data) + size;
  // An empty range that starts on a page boundary returns true without calling madvise.
  return end <= begin ||
         madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
}

}  // namespace orvn
