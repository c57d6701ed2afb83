// A private network namespace for tests that must not touch the machine's
// own networks (the network scan above all). A test calls
// ONLY_IN_PRIVATE_NETWORK() first: outside, that starts this test program
// again, for the current test alone, under `unshare -n` and reports how the
// copy inside went; inside, it brings up lo and a bridge br0 at 10.77.0.1/24
// and lets the test run on. Where the namespace cannot be made, the test is
// skipped with the reason.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvn::testing {

// Runs `ip ARGS...`; "" on success, else its output.
std::string Ip(const std::vector<std::string>& args);

// True inside the private namespace, set up as above. Outside: runs the
// current test again inside one (allowing it `timeout`) and returns false;
// `skip` says why when this machine cannot make the namespace.
bool EnterPrivateNetwork(std::string& skip,
                         std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace orvn::testing

#define ONLY_IN_PRIVATE_NETWORK(...)                                                     \
  do {                                                                                   \
    std::string skip_reason;                                                             \
    if (!::orvn::testing::EnterPrivateNetwork(skip_reason __VA_OPT__(, ) __VA_ARGS__)) { \
      if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;                             \
      return;                                                                            \
    }                                                                                    \
  } while (0)
