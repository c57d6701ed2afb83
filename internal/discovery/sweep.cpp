#include "internal/discovery/sweep.h"

#include <memory>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>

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

bool HostSlots::Ready() const {
  if (running_ >= kMaxHosts) return false;
  for (const Subnet& s : subnets_) {
    if (s.waiting > 0 && s.running < kHostsPerSubnet) return true;
  }
  return false;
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

  // Takes part in `budget`: sockets that come back there wake the sweep on
  // the loop's thread.
  void Start(ProbeBudget& budget) {
    std::weak_ptr<Sweep> weak = weak_from_this();
    share_.emplace(budget, [weak, mailbox = loop_.mailbox()] {
      mailbox->Post([weak] {
        if (auto self = weak.lock()) self->Woken();
      });
    });
    Fill();
  }

  // Starts hosts while slots and the budget allow; finishes the loop once
  // nothing runs and nothing more will start. A host that ends while hosts
  // are being started (a probe can end at once) only frees its slot for
  // this loop.
  void Fill() {
    if (filling_) return;
    filling_ = true;
    bool refused = false;
    while (!loop_.ended() && slots_.Ready()) {
      if (!share_->TryTake(kConnectionsPerHost)) {
        refused = true;
        WaitForRoom();
        break;
      }
      size_t i = *slots_.Take();
      std::string host = FormatIPv4(hosts_[i][next_[i]++]);
      probeHostBothPorts(loop_, host, merge_, [self = shared_from_this(), i] {
        self->slots_.Release(i);
        self->share_->Give(kConnectionsPerHost);
        self->Fill();
      });
    }
    if (!refused) share_->StopWanting();
    filling_ = false;
    if (slots_.running() == 0 && !finished_ && (loop_.ended() || slots_.done())) {
      finished_ = true;
      StopWaiting();
      loop_.Finish();
    }
  }

 private:
  // Keeps the loop running (and the sweep alive) until the budget has room
  // again or the context ends, whichever comes first.
  void WaitForRoom() {
    if (end_hook_ != 0) return;
    work_.emplace(loop_.io().get_executor());
    end_hook_ = loop_.OnEnd([self = shared_from_this()] { self->Woken(); });
  }

  void StopWaiting() {
    loop_.Forget(std::exchange(end_hook_, 0));
    work_.reset();
  }

  // Room may have come, or the context has ended: on the loop's thread.
  void Woken() {
    if (end_hook_ == 0) return;
    StopWaiting();
    Fill();
  }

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
  std::optional<ProbeBudget::Share> share_;
  // While the sweep waits for room: the loop's work and the end hook.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  uint64_t end_hook_ = 0;
  bool filling_ = false;
  bool finished_ = false;
};

}  // namespace

void sweepSubnets(ProbeLoop& loop, const std::vector<Subnet>& subnets, MergeFn merge) {
  std::make_shared<Sweep>(loop, subnets, std::move(merge))->Start(ProbeBudget::Shared());
}

}  // namespace orvn::discovery
