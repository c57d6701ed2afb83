/*
 * Keeps one printer per host:port key behind a mutex that both Merge and Values take, so several
 * scan threads can merge while another reads.
 */
#include "internal/discovery/results.h"

namespace orvn::discovery {

void ResultMap::Merge(const Found& found) {
  std::string key = found.Host + ":" + std::to_string(found.Port);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    by_key_.emplace(std::move(key), found);
  } else if (it->second.Source != "mdns") {
    it->second = found;
  }
}

std::vector<Found> ResultMap::Values() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Found> out;
  out.reserve(by_key_.size());
  for (const auto& [key, found] : by_key_) out.push_back(found);
  return out;
}

}  // namespace orvn::discovery
