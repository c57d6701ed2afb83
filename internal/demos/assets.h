// Fixed data of the demo labels that is not text: made once by the
// generator scripts in internal/demos/assets/, committed, and embedded in
// the build in ZPL's base64 transport form (the base64 text, a colon and
// four lower-case hexadecimal digits of the CRC-16 of that text).
#pragma once

#include <string_view>

namespace orvn::demos::assets {

// The 64 × 64 PNG logo that the FNSKU + Transparency label stores on the
// printer (data of a ~DY command's :B64: form).
extern const std::string_view kLogoT64PNG;

// The heavy-package caution bitmap for 203 dpi: 1218 rows of 102 bytes,
// zlib-compressed (data of a ^GFA field's :Z64: form).
extern const std::string_view kCautionZ64;

}  // namespace orvn::demos::assets
