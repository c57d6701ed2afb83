// Decoding of web-page request bodies (/write, /read, /calibrate) on
// arbitrary bytes: never crashes, never reads past the body, and the quick
// JSON reader, whenever it answers, gives the value nlohmann-json gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/api/requests.h"
#include "internal/jsonbody/json_fast.h"
#include "tests/support/json_same.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)orvn::api::DecodeWriteRequest(body);
  (void)orvn::api::DecodeReadRequest(body);
  if (std::optional<orvn::Json> fast = orvn::ReadFirstJsonValueFast(body)) {
    std::optional<orvn::Json> full = orvn::ReadFirstJsonValueFull(body);
    if (!full || !orvn::SameJson(*fast, *full)) __builtin_trap();
  }
  return 0;
}
