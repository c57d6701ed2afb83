// For the demo tests: holds the demo labels' clock at 2026-03-05 09:07:59
// UTC for the lifetime of the object.
#pragma once

#include "internal/common/timefmt.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {

class FixedClock {
 public:
  static constexpr int64_t kSeconds = 1772701679;   // 2026-03-05T09:07:59Z
  static constexpr const char* kStamp = "2026-03-05 09:07Z";

  FixedClock() { detail::SetClockForTest(&Now); }
  ~FixedClock() { detail::SetClockForTest(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;

 private:
  static Timestamp Now() {
    Timestamp t;
    t.seconds = kSeconds;
    t.nanos = 999'999'999;
    return t;
  }
};

}  // namespace orvn::demos
