// The mDNS part of the scan: `avahi-browse` lists the raw-printing services
// (_pdl-datastream._tcp) that the local mDNS daemon resolves, and the ones
// whose names look like Zebra printers become results. Inside the discovery
// package only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/discovery/scan.h"

namespace orvn::discovery {

// Runs avahi-browse from the search path for at most 3 s (less when the
// context ends sooner) and reads its output; nothing when it cannot be
// started, fails or runs out of time.
std::vector<Found> mdnsScan(const ScanContext& ctx);

// The Zebra printers in avahi-browse's parseable output ("-p -r"), in the
// order of its lines.
std::vector<Found> parseAvahiBrowse(std::string_view output);

// A service name as avahi-browse escapes it ("Zebra\032ZD421", "a\.b")
// back to its plain bytes.
std::string unescapeAvahi(std::string_view name);

}  // namespace orvn::discovery
