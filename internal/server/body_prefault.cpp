#include "internal/server/body_prefault.h"

#include <algorithm>

#include "internal/common/large_buffer.h"

namespace orvn::server::detail {

namespace {

// One step: a huge page, so that Stop waits little.
constexpr size_t kStep = size_t{2} << 20;

}  // namespace

void BodyPrefault::Run() {
  for (size_t done = 0; done < size_;) {
    const size_t step = std::min(kStep, size_ - done);
    std::lock_guard lock(mu_);
    if (stopped_ || !FaultInForWrite(data_ + done, step)) return;
    done += step;
  }
}

void BodyPrefault::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

}  // namespace orvn::server::detail
