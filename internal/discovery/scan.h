// The network scan: looks for Zebra label printers on the local network so
// that the user can pick one to store as a network printer. `Scan` runs an
// mDNS browse (avahi-browse), a raw "~HI" probe of port 9100 and a fetch of
// the web page on port 631 on every host of the machine's private IPv4
// subnets and of the extra subnets the caller names, side by side, and
// merges what they find. It stores nothing and keeps nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

namespace orvn::discovery {

// One printer found.
struct Found {
  std::string Name;
  std::string Host;       // the address it was found at
  int64_t Port = 0;
  std::string Model;      // same as Name
  std::string Firmware;   // only from the raw probe
  std::string Source;     // "mdns", "probe" or "ipp"
};

// How long a scan may run: until `deadline`, or until `stop` is requested,
// whichever comes first.
struct ScanContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;

  // True once the deadline has passed or a stop was requested.
  bool Ended() const;
};

// Every printer found until the context ends, in no particular order (it
// differs between calls). `extra_subnets` are CIDR subnets or single
// addresses ("192.168.9.0/24", "10.0.0.7"); texts that are not private IPv4
// are skipped, wider subnets are narrowed to their first /24, and only the
// first 16 extra subnets are swept (the rest are logged and ignored). All
// scans in flight share one budget of 256 probe connections; a scan that
// waits for room still ends by its deadline with what it found. Never
// fails: every search that fails only shortens the list. Returns at most
// about 0.7 s after the deadline (3 s after a stop request, while an mDNS
// browse still runs), with no task of the scan left running.
std::vector<Found> Scan(const ScanContext& ctx, const std::vector<std::string>& extra_subnets);

}  // namespace orvn::discovery
