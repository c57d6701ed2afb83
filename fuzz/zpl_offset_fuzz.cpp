// The ZPL offset rewrite on arbitrary jobs: never crashes, a zero offset
// changes nothing, and a job that does not start with ^XA is left alone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/offsets/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int16_t x, y;
  std::memcpy(&x, data, 2);
  std::memcpy(&y, data + 2, 2);
  std::string job(reinterpret_cast<const char*>(data + 4), size - 4);
  std::string shifted = orvn::offsets::Apply(job, {x, y});
  if (x == 0 && y == 0 && shifted != job) __builtin_trap();
  size_t start = job.find_first_not_of(" \t\r\n");
  bool zpl = start != std::string::npos && job.compare(start, 3, "^XA") == 0;
  if (!zpl && shifted != job) __builtin_trap();
  return 0;
}
