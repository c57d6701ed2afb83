// The diagnostics report: a plain-text account of one printer for a person
// to read or paste into a support request. A fixed header, what the agent
// knows of the printer, then the printer's raw answer to each of 18 ZPL and
// SGD queries, with a decoded breakdown of the first four.
#pragma once

#include <string>

#include "internal/usb/printer.h"

namespace orvn::diagnostics {

// Builds the report, querying the printer once per section, one after
// another, while holding this package's lock of `uid` (two reports on one
// printer never interleave). Never fails: a failed query is written into
// its section. Takes at least 18 answer windows (about 4.5 s); the answers
// are copied as received, so the text may hold any bytes the printer sent.
std::string Run(const usb::Printer& printer, const std::string& version, const std::string& uid);

}  // namespace orvn::diagnostics
