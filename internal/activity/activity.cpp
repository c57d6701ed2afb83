#include "internal/activity/activity.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/activity/activity_internal.h"

namespace orvn::activity {

namespace {

// How long Active stays true after the last job ended.
constexpr auto kLinger = std::chrono::seconds(6);

struct State {
  std::mutex mu;
  int64_t in_flight = 0;
  std::optional<detail::Clock::time_point> last_end;
  std::function<detail::Clock::time_point()> now;   // empty: the steady clock
};

State& state() {
  static auto* s = new State();  // NOLINT: lives for the process, used from any thread
  return *s;
}

detail::Clock::time_point Now(const State& s) {
  return s.now ? s.now() : detail::Clock::now();
}

}  // namespace

void Begin() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.in_flight;
}

void End() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.in_flight > 0) --s.in_flight;
  s.last_end = Now(s);
}

bool Active() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.in_flight > 0) return true;
  return s.last_end && Now(s) - *s.last_end < kLinger;
}

namespace detail {

void SetClockForTest(std::function<Clock::time_point()> now) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.now = std::move(now);
}

void ResetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.in_flight = 0;
  s.last_end.reset();
}

}  // namespace detail

}  // namespace orvn::activity
