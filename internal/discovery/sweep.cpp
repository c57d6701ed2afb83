#include "internal/discovery/sweep.h"

#include <memory>
#include <utility>

#include "internal/discovery/probes.h"

namespace orvn::discovery {

HostSlots::HostSlots(std::vector<size_t> hosts) {
  for (size_t n : hosts) subnets_.push_back(Subnet{n, 0});
}

std::optional<size_t> HostSlots::Take() {
  if (running_ >= kMaxHosts) return std::nullopt;
  for (size_t tried = 0; tried < subnets_.size(); ++tried) {
    size_t i = turn_;
    turn_ = (turn_ + 1) % subnets_.size();
    Subnet& s = subnets_[i];
    if (s.waiting == 0 || s.running >= kHostsPerSubnet) continue;
    --s.waiting;
    ++s.running;
    ++running_;
    return i;
  }
  return std::nullopt;
}

void HostSlots::Release(size_t i) {
  --subnets_[i].running;
  --running_;
}

bool HostSlots::done() const {
  if (running_ > 0) return false;
  for (const Subnet& s : subnets_) {
    if (s.waiting > 0) return false;
  }
  return true;
}

void probeHostBothPorts(ProbeLoop& loop, const std::string& host, const MergeFn& merge,
                        std::function<void()> done) {
  // The second probe to end merges last and reports the host done.
  auto left = std::make_shared<int>(2);
  auto ended = [left, merge, done = std::move(done)](std::optional<Found> found) {
    if (found) merge(*found);
    if (--*left == 0) done();
  };
  probeHost(loop, host, kRawPort, ended);
  probeIPP(loop, host, kWebPort, ended);
}

namespace {

class Sweep : public std::enable_shared_from_this<Sweep> {
 public:
  Sweep(ProbeLoop& loop, const std::vector<Subnet>& subnets, MergeFn merge)
      : loop_(loop), merge_(std::move(merge)), hosts_(HostsOf(subnets)),
        next_(subnets.size(), 0), slots_(Counts(hosts_)) {}

  // Starts hosts while slots are free; finishes the loop once nothing runs
  // and nothing more will start. A host that ends while hosts are being
  // started (a probe can end at once) only frees its slot for this loop.
  void Fill() {
    if (filling_) return;
    filling_ = true;
    while (!loop_.ended()) {
      std::optional<size_t> i = slots_.Take();
      if (!i) break;
      std::string host = FormatIPv4(hosts_[*i][next_[*i]++]);
      probeHostBothPorts(loop_, host, merge_, [self = shared_from_this(), i = *i] {
        self->slots_.Release(i);
        self->Fill();
      });
    }
    filling_ = false;
    if (slots_.running() == 0 && !finished_ && (loop_.ended() || slots_.done())) {
      finished_ = true;
      loop_.Finish();
    }
  }

 private:
  static std::vector<std::vector<uint32_t>> HostsOf(const std::vector<Subnet>& subnets) {
    std::vector<std::vector<uint32_t>> out;
    for (const Subnet& s : subnets) out.push_back(iterateSubnet(s));
    return out;
  }
  static std::vector<size_t> Counts(const std::vector<std::vector<uint32_t>>& hosts) {
    std::vector<size_t> out;
    for (const auto& h : hosts) out.push_back(h.size());
    return out;
  }

  ProbeLoop& loop_;
  MergeFn merge_;
  std::vector<std::vector<uint32_t>> hosts_;
  std::vector<size_t> next_;
  HostSlots slots_;
  bool filling_ = false;
  bool finished_ = false;
};

}  // namespace

void sweepSubnets(ProbeLoop& loop, const std::vector<Subnet>& subnets, MergeFn merge) {
  std::make_shared<Sweep>(loop, subnets, std::move(merge))->Fill();
}

}  // namespace orvn::discovery
