// A print job read while its body arrives: a long text whose end, and what
// follows it, are the input, read in two parts split where the input's
// first two bytes say. It reads as the same body read whole in place: the
// same value, or nothing from both.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/jsonbody/json_fast.h"
#include "tests/support/json_same.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const std::string head =
      R"({"device":{"uid":"u"},"data":")" + std::string(size_t{128} << 10, 'x');
  std::string whole = head;
  whole.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  // From 16 bytes before the input to its end.
  const size_t split = head.size() - 16 + (data[0] | data[1] << 8) % (size + 14);

  std::string own;
  own.reserve(whole.size());
  own.assign(whole, 0, split);
  orvn::JsonBodyStream stream;
  stream.Arrived(own, whole.size());
  stream.Finish();
  own.append(whole, split);
  std::optional<orvn::Json> streamed = orvn::ReadFirstJsonValueInPlace(own, &stream);

  std::string copy = whole;
  std::optional<orvn::Json> at_once = orvn::ReadFirstJsonValueInPlace(copy);
  if (streamed.has_value() != at_once.has_value()) __builtin_trap();
  if (streamed && !orvn::SameJson(*streamed, *at_once)) __builtin_trap();
  return 0;
}
