// Printer answers are outside input: the status decoders and the report's
// output blocks take any bytes without crashing, give one text per set mask
// bit, and never decode a status from an answer without framing bytes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/diagnostics/diagnostics_internal.h"
#include "internal/diagnostics/status.h"

using namespace orvn::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);

  HsStatus hs = DecodeHsStatus(answer);
  bool framed = answer.find('\x02') != std::string_view::npos &&
                answer.find('\x03') != std::string_view::npos;
  if (hs.OK && !framed) __builtin_trap();
  if (!hs.OK && (!hs.Errors.empty() || !hs.Warnings.empty())) __builtin_trap();

  HqesMasks masks = ParseHqesResponse(answer);
  if (DecodeHqesErrors(masks.Errors).size() != static_cast<size_t>(std::popcount(masks.Errors))) {
    __builtin_trap();
  }
  if (DecodeHqesWarnings(masks.Warnings).size() !=
      static_cast<size_t>(std::popcount(masks.Warnings))) {
    __builtin_trap();
  }

  for (Decoder decode : {decodeHi, decodeHs, decodeHqesReport, decodeHm}) {
    std::string block = outputBlock(answer, std::nullopt, decode);
    if (block.size() < 2 || block.compare(block.size() - 2, 2, "\n\n") != 0) __builtin_trap();
  }
  wrapAbout(answer);
  return 0;
}
