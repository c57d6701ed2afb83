// Buffers of many megabytes: the text of a large print job and its rewritten
// form. Filling fresh memory costs a page fault for every 4 KiB; a large
// buffer asks for huge pages instead, which take one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <string>

namespace orvn {

// Empties `s` and reserves room for `size` bytes; from a few megabytes on,
// the room not yet touched is backed by huge pages where the kernel allows
// it (a hint only: nothing changes where it does not).
void ReserveBuffer(std::string& s, size_t size);

// Gives the memory of `s`'s room beyond its first `keep` bytes back to the
// system, so that a buffer kept from a larger use holds no more than the
// new use needs; the room reads as zeros again once touched. `s` must be
// shorter than `keep`.
void ReleaseRoomBeyond(std::string& s, size_t keep);

}  // namespace orvn
