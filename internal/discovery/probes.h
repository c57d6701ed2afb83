// The two probes of one host: the raw query "~HI" on port 9100, which a
// Zebra printer answers with its model and firmware, and a fetch of the web
// page on port 631, whose title names a Zebra printer's model. Each probe
// runs on the scan's ProbeLoop, keeps at most one connection open, bounds
// every step with its own time-out and reports once whether it found a
// printer. Inside the discovery package only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/discovery/probe_loop.h"
#include "internal/discovery/scan.h"

namespace orvn::discovery {

inline constexpr uint16_t kRawPort = 9100;
inline constexpr uint16_t kWebPort = 631;

using ProbeDone = std::function<void(std::optional<Found>)>;

// Connects within 200 ms (given up when the context ends), sends "~HI\r\n"
// within 200 ms and reads one reply of at most 256 bytes within 500 ms; a
// reply that looks like a Zebra printer's gives a Found with Source "probe".
void probeHost(ProbeLoop& loop, const std::string& host, uint16_t port, ProbeDone done);

// GETs http://HOST:PORT/ (no proxy, 200 ms to connect, 700 ms in all, ended
// with the context, up to 10 redirects followed, each only back to HOST on
// PORT, 80 or 443 and never to a loopback or unspecified address, https
// checked against the system's trusted certificates) and reads at most 8192
// bytes of a 200 answer; a title that names a Zebra printer gives a Found
// with Source "ipp".
void probeIPP(ProbeLoop& loop, const std::string& host, uint16_t port, ProbeDone done);

// One probe run to its end on a loop of its own.
std::optional<Found> probeHost(const ScanContext& ctx, const std::string& host, uint16_t port);
std::optional<Found> probeIPP(const ScanContext& ctx, const std::string& host,
                              uint16_t port = kWebPort);

}  // namespace orvn::discovery
