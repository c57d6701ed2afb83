// Test hooks of the activity counter: its tests replace the clock so that
// the 6 s window can be checked without waiting for it.
#pragma once

#include <chrono>
#include <functional>

namespace orvn::activity::detail {

using Clock = std::chrono::steady_clock;

// Makes End and Active read `now` instead of the steady clock; an empty
// function restores the steady clock.
void SetClockForTest(std::function<Clock::time_point()> now);
// Forgets every job: no job in flight, no last end.
void ResetForTest();

}  // namespace orvn::activity::detail
