// The IPP transport: print data sent to a stored IPP printer as a Print-Job,
// and the printer's default resolution asked for with
// Get-Printer-Attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

Err writeIPP(const Printer& p, std::string_view data);

struct IPPResolution {
  uint32_t x = 0;   // cross-feed, dots per inch
  uint32_t y = 0;   // feed, dots per inch
};

// The printer's "printer-resolution-default", in dots per inch.
Expected<IPPResolution> QueryIPPResolution(const std::string& address);

}  // namespace orvn::usb
