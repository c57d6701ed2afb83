/*
 * Polls a condition on the steady clock until a deadline.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace orvn::testing {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check, so a zero timeout still asks once.
  return cond();
}

}  // namespace orvn::testing
