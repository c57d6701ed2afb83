// The IPP transport: print data sent to a stored IPP printer as a Print-Job.
#pragma once

#include <string_view>

#include "internal/common/error.h"
#include "internal/usb/printer.h"

namespace orvn::usb {

Err writeIPP(const Printer& p, std::string_view data);

}  // namespace orvn::usb
