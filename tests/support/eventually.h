// Waiting in tests for something another thread or process brings about:
// the condition is polled until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>

namespace orvn::testing {

// Polls `cond` every 10 ms until it holds, at most `timeout`; true when it
// held (it is asked once more when the time is up).
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orvn::testing
