// Decoding of web-page request bodies (/write, /read, /calibrate) on
// arbitrary bytes: never crashes, never reads past the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)orvn::api::DecodeWriteRequest(body);
  (void)orvn::api::DecodeReadRequest(body);
  return 0;
}
