// Origin normalisation on arbitrary text: never crashes, and a normalised
// origin normalises to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/approval/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = orvn::approval::normalise(text);
  if (!once.empty() && orvn::approval::normalise(once) != once) __builtin_trap();
  return 0;
}
