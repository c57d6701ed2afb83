/*
 * Turns raw printer answers into numbers for the D-Bus printer methods. SGD getvar answers are
 * unwrapped by printerops::sgdText and then parsed as integers. The host configuration listing is
 * either scanned line by line for the head width or handed to printerops::parseHostConfigDims for
 * the print width and label length.
 */
#include "internal/dbusapi/printer_replies.h"

#include "internal/common/strings.h"
#include "internal/printerops/ops_internal.h"

namespace orvn::dbusapi {

namespace {

constexpr std::string_view kResolution = "RESOLUTION";

// An answer line as a number above 0 in its low 32 bits; 0 when it is none.
uint32_t SgdValue(std::string_view line) {
  std::optional<int64_t> n = ParseInt(printerops::sgdText(line));
  // "-5", "?" and a number that ParseInt cannot hold all give 0. "4294967297" gives 1, because the
  // cast keeps only the low 32 bits.
  if (!n || *n < 1) return 0;
  return static_cast<uint32_t>(*n);
}

}  // namespace

std::optional<uint16_t> parseSgdDpi(std::string_view reply) {
  std::optional<int64_t> n = ParseInt(printerops::sgdText(reply));
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

MediaSize parseSgdMediaSize(std::string_view reply) {
  std::vector<std::string_view> lines = printerops::sgdAnswerLines(reply);
  MediaSize size;
  // With fewer than two answer lines both values stay 0 and found stays false. Lines after the
  // second are ignored.
  if (lines.size() < 2) return size;
  size.first = SgdValue(lines[0]);
  size.second = SgdValue(lines[1]);
  size.found = size.first != 0 && size.second != 0;
  return size;
}

std::optional<uint32_t> parseHostConfigHeadWidth(std::string_view listing) {
  while (!listing.empty()) {
    size_t nl = listing.find('\n');
    std::string_view line = TrimSpace(listing.substr(0, nl));
    // npos means the last line has no newline, so all of the rest is consumed and the loop ends.
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    // The line is trimmed before matching, so "X RESOLUTION\r" matches, while " 10 RESOLUTIONS"
    // does not.
    if (line.size() < kResolution.size() ||
        line.substr(line.size() - kResolution.size()) != kResolution) {
      continue;
    }
    // A line whose leading number reads as 0 is passed over, and the search goes on to later
    // lines.
    if (uint32_t width = printerops::leadingUint(line); width != 0) return width;
  }
  return std::nullopt;
}

MediaSize parseHostConfigMediaSize(std::string_view listing) {
  printerops::HostConfigDims dims = printerops::parseHostConfigDims(listing);
  return {dims.printWidth, dims.labelLength, dims.found};
}

}  // namespace orvn::dbusapi
