// The whole scan, run only inside a private network namespace that the test
// makes itself: outside, each test starts this program again under
// `unshare -n` and reports how the copy inside went. Inside, a bridge gives
// the private subnet 10.77.0.0/24; fake raw and web printers listen on
// addresses of it, and a stand-in avahi-browse is first on PATH. No scan
// ever runs in the machine's own network namespace, where it would probe
// real networks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"
#include "internal/discovery/fake_host_test_util.h"
#include "internal/discovery/probe_budget.h"
#include "internal/discovery/probe_loop.h"
#include "internal/discovery/scan.h"
#include "internal/discovery/sweep.h"
#include "tests/support/private_network.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace orvn::discovery {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using orvn::testing::Ip;

// Adds addresses and answers on them; puts a stand-in avahi-browse that
// prints `browse` (and notes that it ran) first on PATH.
class ScanNetnsTest : public ::testing::Test {
 protected:
  void AddAddress(const std::string& cidr, const std::string& dev = "br0") {
    ASSERT_EQ(Ip({"addr", "add", cidr, "dev", dev}), "");
  }
  void Raw(const std::string& addr, const std::string& reply) {
    hosts_.push_back(std::make_unique<FakeHost>(addr, 9100, "~HI\r\n", FakeHost::Always(reply)));
  }
  FakeHost& Web(const std::string& addr, int status, const std::string& page) {
    hosts_.push_back(std::make_unique<FakeHost>(addr, 631, "\r\n\r\n",
                                                FakeHost::Always(FakeHost::HttpReply(status, "", page))));
    return *hosts_.back();
  }
  void Browse(const std::string& output) {
    std::string path = dir_.Write("avahi-browse", "#!/bin/sh\ntouch " + dir_.Path("ran") +
                                                      "\ncat <<'EOF'\n" + output + "EOF\n");
    chmod(path.c_str(), 0755);
    path_.Set("PATH", dir_.path() + ":/usr/bin:/bin");
  }
  bool BrowseRan() const { return access(dir_.Path("ran").c_str(), F_OK) == 0; }
  static std::vector<std::string> Rows(std::vector<Found> found) {
    std::vector<std::string> out;
    for (const Found& f : found) {
      out.push_back(f.Host + ":" + std::to_string(f.Port) + "|" + f.Name + "|" + f.Model + "|" +
                    f.Firmware + "|" + f.Source);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  orvn::testing::TempDir dir_;
  orvn::testing::ScopedEnv path_;
  std::vector<std::unique_ptr<FakeHost>> hosts_;
};

const char kZD421Page[] = "<title>Zebra Technologies ZTC ZD421-203dpi ZPL (ZD421)</title>";

TEST_F(ScanNetnsTest, FindsPrintersByAllThreeSearchesAndMergesThem) {
  ONLY_IN_PRIVATE_NETWORK();
  for (const char* a : {"10.77.0.5/24", "10.77.0.6/24", "10.77.0.7/24", "10.77.0.8/24"}) {
    AddAddress(a);
  }
  AddAddress("10.79.0.3/32", "lo");   // reached only as an extra subnet
  Raw("10.77.0.5", "\x02ZT410-203dpi,V75.20.01Z,8,4096KB\x03\r\n");
  Web("10.77.0.6", 200, kZD421Page);
  Raw("10.77.0.7", "\x02ZD621-300dpi,V93.21.1Z,8,8192KB\x03");
  Web("10.77.0.7", 200, "<title>Zebra Technologies ZTC ZD621-300dpi ZPL (ZD621)</title>");
  Raw("10.77.0.8", "HP LaserJet\r\n");
  Web("10.77.0.8", 404, kZD421Page);
  Raw("10.79.0.3", "\x02ZQ630,V1\x03");
  Browse("+;br0;IPv4;Zebra\\032ZD621\\032Lab;_pdl-datastream._tcp;local\n"
         "=;br0;IPv4;Zebra\\032ZD621\\032Lab;_pdl-datastream._tcp;local;zd621.local;10.77.0.7;9100;\n"
         "=;br0;IPv4;HP\\032LaserJet;_pdl-datastream._tcp;local;hp.local;10.77.0.8;9100;\n"
         "=;br0;IPv4;ZTC\\032ZT230;_pdl-datastream._tcp;local;zt230.local;10.77.0.230;9100;\n");

  auto start = Clock::now();
  std::vector<Found> found =
      Scan(ScanContext{Clock::now() + 8s, {}},
           {" 10.79.0.3 ", "8.8.8.0/24", "fd00::/64", "printer.local", ""});
  EXPECT_LT(Clock::now() - start, 7s);
  EXPECT_TRUE(BrowseRan());
  EXPECT_EQ(Rows(found),
            (std::vector<std::string>{
                "10.77.0.230:9100|ZTC ZT230|ZTC ZT230||mdns",
                "10.77.0.5:9100|ZT410-203dpi|ZT410-203dpi|V75.20.01Z|probe",
                "10.77.0.6:631|ZTC ZD421-203dpi ZPL|ZTC ZD421-203dpi ZPL||ipp",
                "10.77.0.7:631|ZTC ZD621-300dpi ZPL|ZTC ZD621-300dpi ZPL||ipp",
                "10.77.0.7:9100|Zebra ZD621 Lab|Zebra ZD621 Lab||mdns",
                "10.79.0.3:9100|ZQ630|ZQ630|V1|probe",
            }));
  // The raw probe of 10.77.0.7 ran too; the mDNS record stayed.
  EXPECT_EQ(hosts_[2]->Requests(), std::vector<std::string>{"~HI\r\n"});
}

TEST_F(ScanNetnsTest, AnEndedOrStoppedContextEndsTheScan) {
  ONLY_IN_PRIVATE_NETWORK();
  AddAddress("10.77.0.5/24");
  Raw("10.77.0.5", "\x02ZT410-203dpi,V75.20.01Z\x03");
  FakeHost& web = Web("10.77.0.5", 200, kZD421Page);
  Browse("=;br0;IPv4;Zebra;_pdl-datastream._tcp;local;z.local;10.77.0.9;9100;\n");

  auto start = Clock::now();
  EXPECT_TRUE(Scan(ScanContext{Clock::now() - 1ms, {}}, {"10.77.0.5"}).empty());
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_FALSE(BrowseRan());
  EXPECT_TRUE(web.Requests().empty());

  // A stop request part-way: hosts already probed stay in the result.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  start = Clock::now();
  std::vector<std::string> rows = Rows(Scan(ScanContext{Clock::time_point::max(), stop.get_token()}, {}));
  EXPECT_LT(Clock::now() - start, 300ms + 1500ms);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "10.77.0.5:631|ZTC ZD421-203dpi ZPL|ZTC ZD421-203dpi ZPL||ipp",
                      "10.77.0.5:9100|ZT410-203dpi|ZT410-203dpi|V75.20.01Z|probe",
                      "10.77.0.9:9100|Zebra|Zebra||mdns"}));

  // The same at a deadline.
  start = Clock::now();
  EXPECT_EQ(Rows(Scan(ScanContext{Clock::now() + 300ms, {}}, {})).size(), 3u);
  EXPECT_LT(Clock::now() - start, 300ms + 1500ms);
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

TEST_F(ScanNetnsTest, AtMost256ProbeConnectionsAreOpenAtOnce) {
  ONLY_IN_PRIVATE_NETWORK();
  // Seventeen subnets with no route: every connect fails at once, so the
  // sweep runs through all their hosts quickly, slot after slot.
  std::vector<Subnet> subnets;
  for (uint32_t i = 0; i < 17; ++i) subnets.push_back(Subnet{(10u << 24) | (78u << 16) | (i << 8), 24});
  size_t fds = OpenDescriptors();
  auto start = Clock::now();
  {
    ProbeLoop loop(ScanContext{Clock::now() + 30s, {}});
    size_t merged = 0;
    sweepSubnets(loop, subnets, [&](const Found&) { ++merged; });
    loop.Run();
    EXPECT_EQ(loop.max_open_connections(), kMaxProbeConnections);
    EXPECT_EQ(loop.open_connections(), 0u);
    EXPECT_EQ(merged, 0u);
  }
  EXPECT_LT(Clock::now() - start, 10s);   // every host had its turn; none stalled
  EXPECT_EQ(OpenDescriptors(), fds);
}

// Six scans at once, each of sixteen extra subnets whose web ports take
// connections and never answer, in a process allowed 512 descriptors: the
// scans share one budget of 256 probe connections, and each one still finds
// the printer and the mDNS record by its own deadline.
TEST_F(ScanNetnsTest, ParallelScansShareOneBudgetAndEachEndsWithItsFinds) {
  ONLY_IN_PRIVATE_NETWORK();
  rlimit limit{512, 512};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  AddAddress("10.77.0.2/24");
  Raw("10.77.0.2", "\x02ZT410-203dpi,V75.20.01Z\x03");
  Browse("=;br0;IPv4;Zebra;_pdl-datastream._tcp;local;z.local;10.77.0.9;9100;\n");
  ASSERT_EQ(Ip({"route", "add", "local", "10.80.0.0/16", "dev", "lo"}), "");
  UniqueFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(631);
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(silent.get(), 4096), 0);
  std::vector<std::string> extra;
  for (int i = 0; i < 16; ++i) extra.push_back("10.80." + std::to_string(i) + ".0/24");
  const size_t fds = OpenDescriptors();

  constexpr int kScans = 6;
  std::vector<std::vector<std::string>> rows(kScans);
  std::vector<Clock::duration> took(kScans);
  {
    std::vector<std::jthread> scans;
    for (int i = 0; i < kScans; ++i) {
      scans.emplace_back([&, i] {
        auto start = Clock::now();
        rows[i] = Rows(Scan(ScanContext{start + 8s, {}}, extra));
        took[i] = Clock::now() - start;
      });
    }
  }
  for (int i = 0; i < kScans; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i], (std::vector<std::string>{
                           "10.77.0.2:9100|ZT410-203dpi|ZT410-203dpi|V75.20.01Z|probe",
                           "10.77.0.9:9100|Zebra|Zebra||mdns"}));
    EXPECT_LT(took[i], 8s + 2s);
  }
  EXPECT_EQ(ProbeBudget::Shared().peak(), kMaxProbeConnections);
  EXPECT_EQ(ProbeBudget::Shared().in_use(), 0u);
  EXPECT_EQ(OpenDescriptors(), fds);
}

}  // namespace
}  // namespace orvn::discovery
