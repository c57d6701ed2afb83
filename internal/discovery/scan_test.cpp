// The merge of results and the host slots of the sweep; the scan itself
// runs only inside a private network namespace (scan_netns_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/discovery/probe_loop.h"
#include "internal/discovery/results.h"
#include "internal/discovery/sweep.h"

namespace orvn::discovery {
namespace {

TEST(ResultMapTest, MdnsIsNeverReplacedAndLaterProbesReplaceEarlierOnes) {
  ResultMap results;
  auto found = [](const char* host, int64_t port, const char* name, const char* source) {
    return Found{name, host, port, name, "", source};
  };
  results.Merge(found("192.168.1.30", 9100, "probe first", "probe"));
  results.Merge(found("192.168.1.30", 9100, "mdns", "mdns"));
  results.Merge(found("192.168.1.30", 9100, "probe after mdns", "probe"));
  results.Merge(found("192.168.1.30", 9100, "second mdns", "mdns"));
  results.Merge(found("192.168.1.30", 631, "web", "ipp"));
  results.Merge(found("192.168.1.31", 9100, "old", "probe"));
  results.Merge(found("192.168.1.31", 9100, "new", "ipp"));
  results.Merge(found("192.168.1.3", 19100, "other key", "probe"));   // "…3:19100" is not "…31:9100"

  std::map<std::string, std::string> by_key;
  for (const Found& f : results.Values()) by_key[f.Host + ":" + std::to_string(f.Port)] = f.Name;
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{{"192.168.1.30:9100", "mdns"},
                                                        {"192.168.1.30:631", "web"},
                                                        {"192.168.1.31:9100", "new"},
                                                        {"192.168.1.3:19100", "other key"}}));
  EXPECT_TRUE(ResultMap().Values().empty());
}

// Takes slots until none is free, checking the limits on the way; returns
// the subnets in the order they were given slots.
std::vector<size_t> TakeAll(HostSlots& slots, std::vector<size_t>& running) {
  std::vector<size_t> order;
  while (std::optional<size_t> i = slots.Take()) {
    order.push_back(*i);
    ++running[*i];
    EXPECT_LE(running[*i], kHostsPerSubnet);
    EXPECT_LE(slots.running(), kMaxHosts);
  }
  return order;
}

TEST(HostSlotsTest, SixtyFourHostsPerSubnetAndTwoHundredFiftySixConnectionsInAll) {
  EXPECT_EQ(kMaxHosts * 2, 256u);

  HostSlots one({254});
  std::vector<size_t> running(1);
  EXPECT_EQ(TakeAll(one, running).size(), 64u);
  one.Release(0);
  --running[0];
  EXPECT_EQ(TakeAll(one, running).size(), 1u);

  // Seventeen full subnets take turns: the first 17 slots go to 17
  // different subnets, and together they never run more than 128 hosts.
  HostSlots many(std::vector<size_t>(17, 254));
  std::vector<size_t> counts(17);
  std::vector<size_t> order = TakeAll(many, counts);
  ASSERT_EQ(order.size(), kMaxHosts);
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(order[i], i);
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()) -
                *std::min_element(counts.begin(), counts.end()),
            1u);

  // Every host gets its turn exactly once, whatever order hosts end in.
  size_t taken = order.size();
  std::vector<size_t> live = order;
  while (!many.done()) {
    ASSERT_FALSE(live.empty());
    size_t i = live[live.size() / 2];
    live.erase(live.begin() + static_cast<long>(live.size() / 2));
    many.Release(i);
    --counts[i];
    std::vector<size_t> more = TakeAll(many, counts);
    taken += more.size();
    live.insert(live.end(), more.begin(), more.end());
  }
  EXPECT_EQ(taken, 17u * 254u);

  HostSlots none({0, 0});
  EXPECT_FALSE(none.Take());
  EXPECT_TRUE(none.done());
}

TEST(ProbeLoopTest, EndHooksRunOnceWhenAStopIsRequestedUnlessForgotten) {
  std::stop_source stop;
  ProbeLoop loop(ScanContext{std::chrono::steady_clock::time_point::max(), stop.get_token()});
  std::vector<std::string> ran;
  uint64_t a = loop.OnEnd([&] { ran.push_back("a"); });
  uint64_t b = loop.OnEnd([&] { ran.push_back("b"); });
  loop.OnEnd([&] { ran.push_back("c"); });
  EXPECT_NE(a, 0u);
  loop.Forget(0);   // a probe that never set a hook forgets nobody else's
  loop.Forget(b);
  // The last hook finishes the loop, as the sweep does once nothing runs.
  loop.OnEnd([&] { loop.Finish(); });
  EXPECT_FALSE(loop.ended());
  stop.request_stop();
  loop.Run();
  EXPECT_TRUE(loop.ended());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace orvn::discovery
