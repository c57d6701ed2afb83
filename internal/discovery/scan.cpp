#include "internal/discovery/scan.h"

#include <optional>
#include <system_error>
#include <thread>

#include "internal/discovery/avahi.h"
#include "internal/discovery/probe_loop.h"
#include "internal/discovery/results.h"
#include "internal/discovery/subnets.h"
#include "internal/discovery/sweep.h"

namespace orvn::discovery {

bool ScanContext::Ended() const {
  return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline;
}

std::vector<Found> Scan(const ScanContext& ctx, const std::vector<std::string>& extra_subnets) {
  std::vector<Subnet> subnets = localConnectedSubnets();
  for (const Subnet& s : extraSubnets(extra_subnets)) subnets.push_back(s);

  ResultMap results;
  auto browse = [&] {
    for (const Found& f : mdnsScan(ctx)) results.Merge(f);
  };
  std::optional<std::jthread> mdns;
  try {
    mdns.emplace(browse);
  } catch (const std::system_error&) {
    // No thread to spare: the browse runs after the sweep instead.
  }

  try {
    ProbeLoop loop(ctx);
    sweepSubnets(loop, subnets, [&](const Found& f) { results.Merge(f); });
    loop.Run();
  } catch (const std::exception&) {
    // The loop could not be set up or ran out of resources: the sweep
    // finds nothing more.
  }

  if (mdns) {
    mdns->join();
  } else {
    browse();
  }
  return results.Values();
}

}  // namespace orvn::discovery
