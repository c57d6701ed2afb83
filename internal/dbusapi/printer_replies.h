// Readers of the printer answers that only the D-Bus printer methods use:
// the resolution and the media size from SGD answers, and the head width,
// print width and label length from a ^HH host configuration listing.
// Readers are lenient: what cannot be read counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvn::dbusapi {

// The "head.resolution.in_dpi" answer: white space, then double quotes,
// then white space removed from both ends, the rest a decimal number (a
// sign allowed) from 1 to 65535. Nothing otherwise.
std::optional<uint16_t> parseSgdDpi(std::string_view reply);

struct MediaSize {
  uint32_t first = 0;
  uint32_t second = 0;
  bool found = false;
};
// The first two answer lines of the media query (printhead width, then
// label length), each unwrapped as above; a line that reads as no number
// above 0 gives 0, a larger one its low 32 bits. Found when both are not 0.
MediaSize parseSgdMediaSize(std::string_view reply);

// The first "... RESOLUTION" line of the listing whose first run of digits
// is not 0 (the physical head width in dots).
std::optional<uint32_t> parseHostConfigHeadWidth(std::string_view listing);

// The listing's "... PRINT WIDTH" and "... LABEL LENGTH" lines (a later one
// replaces an earlier); found when either is not 0.
MediaSize parseHostConfigMediaSize(std::string_view listing);

}  // namespace orvn::dbusapi
