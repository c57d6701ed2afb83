#include "internal/server/body_prefault.h"

#include <algorithm>

#include "internal/common/large_buffer.h"

namespace orvn::server::detail {

void BodyPrefault::Run() {
  // A huge page at a time, so that Stop waits little.
  for (size_t done = 0; done < size_;) {
    const size_t step = std::min(kHugePage, size_ - done);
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
