// The merged results of one scan, keyed by host and port: an mDNS result is
// never replaced and replaces a probe's; a later probe result replaces an
// earlier one. Safe to use from several threads. Inside the discovery
// package only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/discovery/scan.h"

namespace orvn::discovery {

class ResultMap {
 public:
  void Merge(const Found& found);
  // The results, in no defined order.
  std::vector<Found> Values() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Found> by_key_;
};

}  // namespace orvn::discovery
