// The sweep of the scan's subnets: every host address of every subnet gets
// both probes, subnets side by side. At most 64 hosts of one subnet are
// probed at a time, and at most 128 hosts (256 probe connections) of all
// subnets together; the probe connections of all scans in flight also come
// out of one budget of 256 (probe_budget.h). Inside the discovery package
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/discovery/probe_budget.h"
#include "internal/discovery/probe_loop.h"
#include "internal/discovery/scan.h"
#include "internal/discovery/subnets.h"

namespace orvn::discovery {

inline constexpr size_t kHostsPerSubnet = 64;
inline constexpr size_t kMaxProbeConnections = 256;
// Each host has two probes, each with at most one connection open.
inline constexpr size_t kConnectionsPerHost = 2;
inline constexpr size_t kMaxHosts = kMaxProbeConnections / kConnectionsPerHost;

using MergeFn = std::function<void(const Found&)>;

// Which subnet may start its next host: the subnets take turns, each within
// its own limit and all within the common one.
class HostSlots {
 public:
  // `hosts[i]` host addresses wait in subnet i.
  explicit HostSlots(std::vector<size_t> hosts);

  // Takes a slot for the next host of the next subnet in turn that may
  // start one; none while every subnet is done or at a limit.
  std::optional<size_t> Take();
  // Whether Take would give a slot now.
  bool Ready() const;
  // A host of subnet `i` has ended.
  void Release(size_t i);

  size_t running() const { return running_; }
  // No host waits and none runs.
  bool done() const;

 private:
  struct Subnet {
    size_t waiting = 0;
    size_t running = 0;
  };
  std::vector<Subnet> subnets_;
  size_t turn_ = 0;
  size_t running_ = 0;
};

// Probes one host on both ports; each probe's find goes to `merge`, then
// `done` runs.
void probeHostBothPorts(ProbeLoop& loop, const std::string& host, const MergeFn& merge,
                        std::function<void()> done);

// Sweeps `subnets` on `loop` (run it afterwards), each host's connections
// taken from the agent's one budget (ProbeBudget::Shared); starts no host
// once the context has ended and finishes the loop when every started host
// has ended. While the budget has no room, the sweep waits for it, or for
// the context's end.
void sweepSubnets(ProbeLoop& loop, const std::vector<Subnet>& subnets, MergeFn merge);

}  // namespace orvn::discovery
