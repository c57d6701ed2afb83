// Buffers of many megabytes: the text of a large print job and its rewritten
// form. Filling fresh memory costs a page fault for every 4 KiB; a large
// buffer asks for huge pages instead, which take one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <string>

namespace orvn {

// The size of a huge page, in which large buffers are backed where the
// kernel allows it.
inline constexpr size_t kHugePage = size_t{2} << 20;

// Empties `s` and reserves room for `size` bytes; from a few megabytes on,
// the room not yet touched is backed by huge pages where the kernel allows
// it (a hint only: nothing changes where it does not).
void ReserveBuffer(std::string& s, size_t size);

// Gives the memory of `s`'s room beyond its first `keep` bytes back to the
// system, so that a buffer kept from a larger use holds no more than the
// new use needs; the room reads as zeros again once touched. `s` must be
// shorter than `keep`.
void ReleaseRoomBeyond(std::string& s, size_t keep);

// Takes the page faults of writing to [data, data + size) now, on the
// calling thread, without changing what the memory holds, so that a later
// writer finds its pages ready. False where the kernel cannot (before
// Linux 5.14) or the range is not mapped.
bool FaultInForWrite(char* data, size_t size);

}  // namespace orvn
