/*
 * Runs a test inside a private network namespace by starting the test program again. Outside, it
 * checks that unshare -n works, then reruns the current test alone under it, with the outer
 * namespace's identity in the environment. It then checks that the inner run exited zero and
 * passed one test. Inside, it compares its own namespace with that identity and sets up loopback
 * and a bridge with ip.
 */
#include "tests/support/private_network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/common/subprocess.h"

namespace orvn::testing {

namespace {

// Set for the copy of the test program that runs inside: the namespace it
// was started from, which it must not be in.
constexpr char kParentEnv[] = "ORVN_TEST_PARENT_NETNS";

std::string NetNamespace() {
  char buf[64] = "";
  // The link text identifies the namespace, so equal texts mean the same namespace. A failed read
  // gives "", which counts as not private.
  ssize_t n = readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.merge_stderr = true;
  // A fixed PATH that includes the sbin folders, so ip is found there too.
  opts.env = EnvironWith({"PATH=/usr/sbin:/sbin:/usr/bin:/bin"});
  Expected<RunResult> r = Run(argv, opts);
  if (!r) return r.error().message();
  // On success the output is dropped, so "" means it worked.
  return r->exit_status == 0 ? "" : r->out;
}

bool EnterPrivateNetwork(std::string& skip, std::chrono::seconds timeout) {
  const char* parent = std::getenv(kParentEnv);
  const std::string own = NetNamespace();
  if (parent != nullptr) {
    if (own.empty() || own == parent) {
      ADD_FAILURE() << "not in a private network namespace (" << own << "): the test is not run";
      return false;
    }
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "set", "lo", "up"},
             {"link", "add", "br0", "type", "bridge"},
             {"addr", "add", "10.77.0.1/24", "dev", "br0"},
             {"link", "set", "br0", "up"}}) {
      std::string err = Ip(args);
      if (!err.empty()) {
        ADD_FAILURE() << "ip: " << err;
        return false;
      }
    }
    return true;
  }

  // A throwaway unshare shows whether this machine allows the namespace before the program runs
  // again.
  Expected<RunResult> probe = Run({"unshare", "-n", "true"}, RunOptions{.merge_stderr = true});
  if (!probe || probe->exit_status != 0) {
    skip = "this machine cannot make a private network namespace (unshare -n needs root): " +
           (probe ? probe->out : probe.error().message());
    return false;
  }
  char self[PATH_MAX] = "";
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot find this test program";
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  RunOptions opts;
  opts.merge_stderr = true;
  opts.timeout = timeout;
  opts.env = EnvironWith({std::string(kParentEnv) + "=" + own});
  Expected<RunResult> r = Run(
      {"unshare", "-n", std::string(self, static_cast<size_t>(n)), "--gtest_filter=" + name}, opts);
  if (!r) {
    ADD_FAILURE() << r.error().message();
  } else {
    EXPECT_TRUE(r->exit_status == 0 && r->out.find("[  PASSED  ] 1 test") != std::string::npos)
        << "inside the namespace:\n" << r->out;
  }
  // The outside run always returns false, so the outer test body stops after reporting the inner
  // result.
  return false;
}

}  // namespace orvn::testing
