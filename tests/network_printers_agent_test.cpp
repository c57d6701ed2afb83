// Network printers through the real agent: listed, added and removed over
// HTTP (/__network-printers) and D-Bus (AddNetworkPrinter,
// RemoveNetworkPrinter) on a private session bus, and scanned for over both
// paths. The scans run only inside a private network namespace that the
// test makes itself (tests/support/private_network.h), with the agent
// started inside it: fake raw and web printers listen on addresses of the
// namespace's own subnet and a stand-in avahi-browse is first on the
// agent's PATH. No scan ever runs in the machine's own network namespace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/common/json_reader.h"
#include "internal/common/unique_fd.h"
#include "internal/discovery/fake_host_test_util.h"
#include "tests/running_agent.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_printer.h"
#include "tests/support/private_bus.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kFile[] = "network-printers.json";

// gdbus call on the agent's object: its output, or "ERROR: ...".
std::string Call(const PrivateBus& bus, const std::string& method,
                 const std::vector<std::string>& args = {}) {
  std::vector<std::string> call{"--dest", "com.orvenna.BrowserAgent", "--object-path",
                                "/com/orvenna/BrowserAgent", "--method",
                                "com.orvenna.BrowserAgent1." + method};
  call.insert(call.end(), args.begin(), args.end());
  return bus.Gdbus(call);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NetworkPrintersAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.problem().empty()) GTEST_SKIP() << bus_.problem();
    agent_.SetEnv(bus_.Env());
    ASSERT_TRUE(agent_.Start()) << agent_.Log();
  }
  std::string File() const { return agent_.ConfigFile(kFile); }

  PrivateBus bus_;
  RunningAgent agent_;
};

TEST_F(NetworkPrintersAgentTest, HttpListAddRemoveAndCrossOriginRefusals) {
  const std::string json = "Content-Type: application/json";
  HttpReply r = agent_.Request("GET", "/__network-printers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"printers\":null}\n");

  r = agent_.Request("POST", "/__network-printers", {json}, R"({"host":"10.0.0.5"})");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(r.body, "{\"printers\":[{\"name\":\"\",\"host\":\"10.0.0.5\",\"port\":9100}]}\n");
  r = agent_.Request("POST", "/__network-printers", {json, "Origin: " + agent_.SelfOrigin()},
                     R"({"name":"Dock","host":"10.0.0.6","port":631})", true);
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  const std::string two =
      "{\"printers\":[{\"name\":\"\",\"host\":\"10.0.0.5\",\"port\":9100},"
      "{\"name\":\"Dock\",\"host\":\"10.0.0.6\",\"port\":631,\"protocol\":\"ipp\"}]}\n";
  EXPECT_EQ(r.body, two);
  const std::string stored = File();

  // A foreign page can change nothing, whichever way it comes.
  for (const auto& origin : {"Origin: https://shop.example", "Origin: null",
                             "Referer: https://shop.example/checkout"}) {
    r = agent_.Request("POST", "/__network-printers", {json, origin}, R"({"host":"10.0.0.7"})");
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.body, "cross-origin add rejected\n");
    r = agent_.Request("DELETE", "/__network-printers/net:10.0.0.5:9100", {origin});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.body, "cross-origin delete rejected\n");
  }
  EXPECT_EQ(File(), stored);
  EXPECT_EQ(agent_.Request("GET", "/__network-printers").body, two);

  // The stored printers are found by the very next lookup.
  std::string listed = Call(bus_, "ListPrinters");
  EXPECT_TRUE(Contains(listed, "'net:10.0.0.5:9100'") && Contains(listed, "'ipp:10.0.0.6:631'"))
      << listed;

  r = agent_.Request("DELETE", "/__network-printers/net:10.0.0.9:9100");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no network printer with that uid\n");
  r = agent_.Request("DELETE", "/__network-printers/net:10.0.0.5:9100");
  EXPECT_EQ(r.status, 200);
  r = agent_.Request("DELETE", "/__network-printers/ipp:10.0.0.6:631",
                     {"Origin: https://127.0.0.1:" + std::to_string(agent_.https_port())});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"printers\":[]}\n");
  EXPECT_EQ(File(), "[]");

  // Methods the routes do not take.
  r = agent_.Request("PUT", "/__network-printers");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "GET, POST");
  EXPECT_EQ(agent_.Request("POST", "/__network-printers/scan").status, 404);
  r = agent_.Request("HEAD", "/__network-printers/scan");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers["allow"], "GET");

  std::string log = agent_.Log();
  EXPECT_TRUE(Contains(log, "http: add network printer 10.0.0.5:0 ()")) << log;
  EXPECT_TRUE(Contains(log, "http: add network printer 10.0.0.6:631 (Dock)")) << log;
  EXPECT_TRUE(Contains(log, "http: remove network printer net:10.0.0.5:9100")) << log;
  EXPECT_FALSE(Contains(log, "network scan")) << log;
}

TEST_F(NetworkPrintersAgentTest, DbusAddAndRemove) {
  EXPECT_EQ(Call(bus_, "AddNetworkPrinter", {"' Dock '", "' 10.0.0.5 '", "631"}),
            "('ipp:10.0.0.5:631',)\n");
  EXPECT_EQ(Call(bus_, "AddNetworkPrinter", {"''", "'10.0.0.6'", "0"}), "('net:10.0.0.6:9100',)\n");
  EXPECT_EQ(Call(bus_, "AddNetworkPrinter", {"'Lab'", "'10.0.0.6'", "9100"}),
            "('net:10.0.0.6:9100',)\n");
  EXPECT_EQ(Call(bus_, "AddNetworkPrinter", {"'V6'", "'fe80::5'", "9100"}), "('net:fe80::5:9100',)\n");
  std::string refused = Call(bus_, "AddNetworkPrinter", {"'x'", "' \t '", "9100"});
  EXPECT_TRUE(Contains(refused, "com.orvenna.BrowserAgent.Error.InvalidInput") &&
              Contains(refused, "host is required"))
      << refused;

  // Stored trimmed, one entry per UID, and seen by the HTTP side.
  EXPECT_EQ(agent_.Request("GET", "/__network-printers").body,
            "{\"printers\":[{\"name\":\"Dock\",\"host\":\"10.0.0.5\",\"port\":631,\"protocol\":"
            "\"ipp\"},{\"name\":\"Lab\",\"host\":\"10.0.0.6\",\"port\":9100},{\"name\":\"V6\","
            "\"host\":\"fe80::5\",\"port\":9100}]}\n");

  EXPECT_EQ(Call(bus_, "RemoveNetworkPrinter", {"'net:10.0.0.6:9100'"}), "()\n");
  std::string missing = Call(bus_, "RemoveNetworkPrinter", {"'net:10.0.0.6:9100'"});
  EXPECT_TRUE(Contains(missing, "com.orvenna.BrowserAgent.Error.NotFound") &&
              Contains(missing, "no network printer with UID \"net:10.0.0.6:9100\""))
      << missing;
  const std::string stored = File();
  EXPECT_FALSE(Contains(stored, "10.0.0.6")) << stored;

  // A file the store cannot read: IOError, and the file is left alone.
  agent_.home().Write(std::string("orvn-browser-linux/") + kFile, "{");
  std::string broken = Call(bus_, "AddNetworkPrinter", {"''", "'10.0.0.8'", "9100"});
  EXPECT_TRUE(Contains(broken, "com.orvenna.BrowserAgent.Error.IOError") &&
              Contains(broken, "parse " + agent_.ConfigPath(kFile)))
      << broken;
  broken = Call(bus_, "RemoveNetworkPrinter", {"'ipp:10.0.0.5:631'"});
  EXPECT_TRUE(Contains(broken, "com.orvenna.BrowserAgent.Error.IOError")) << broken;
  EXPECT_EQ(File(), "{");

  std::string log = agent_.Log();
  EXPECT_TRUE(Contains(log, "dbus: AddNetworkPrinter \"Dock\" @ 10.0.0.5:631 → ipp:10.0.0.5:631"))
      << log;
  EXPECT_TRUE(Contains(log, "dbus: AddNetworkPrinter \"\" @ 10.0.0.6:0 → net:10.0.0.6:9100"))
      << log;
  EXPECT_TRUE(Contains(log, "dbus: RemoveNetworkPrinter net:10.0.0.6:9100 ok")) << log;
}

// The results of a scan as sorted rows "host:port|name|model|firmware|source".
std::vector<std::string> HttpRows(const std::string& body) {
  std::vector<std::string> rows;
  Expected<Json> doc = ParseJson(body);
  if (!doc || !doc->contains("printers")) return {"unreadable: " + body};
  for (const Json& p : (*doc)["printers"]) {
    rows.push_back(p.value("host", "") + ":" + std::to_string(p.value("port", 0)) + "|" +
                   p.value("name", "") + "|" + p.value("model", "") + "|" +
                   p.value("firmware", "") + "|" + p.value("source", ""));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A listener on every address of the namespace that takes connections
// (up to its backlog) and never answers them.
UniqueFd SilentListener(uint16_t port) {
  UniqueFd l(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (bind(l.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(l.get(), 4096) != 0) {
    l.reset();
  }
  return l;
}

// A stand-in avahi-browse in `bin` that prints the one resolved record of a
// ZD621 at 10.77.0.9 (or, with `record` false, nothing).
void StandInBrowse(TempDir& bin, bool record = true) {
  std::string path = bin.Write(
      "avahi-browse",
      record ? "#!/bin/sh\ncat <<'EOF'\n"
               "=;br0;IPv4;Zebra\\032ZD621;_pdl-datastream._tcp;local;zd.local;10.77.0.9;9100;\n"
               "EOF\n"
             : "#!/bin/sh\nexit 0\n");
  chmod(path.c_str(), 0755);
}

TEST(NetworkScanAgentTest, ScansOverHttpAndDbusInsideAPrivateNetwork) {
  ONLY_IN_PRIVATE_NETWORK(std::chrono::seconds(120));
  PrivateBus bus;
  ASSERT_EQ(bus.problem(), "");
  for (const char* a : {"10.77.0.5/24", "10.77.0.6/24"}) {
    ASSERT_EQ(Ip({"addr", "add", a, "dev", "br0"}), "");
  }
  ASSERT_EQ(Ip({"addr", "add", "10.79.0.3/32", "dev", "lo"}), "");   // only as an extra subnet
  using discovery::FakeHost;
  std::vector<std::unique_ptr<FakeHost>> hosts;
  hosts.push_back(std::make_unique<FakeHost>(
      "10.77.0.5", 9100, "~HI\r\n", FakeHost::Always("\x02ZT410-203dpi,V75.20.01Z,8,4096KB\x03")));
  hosts.push_back(std::make_unique<FakeHost>(
      "10.77.0.6", 631, "\r\n\r\n",
      FakeHost::Always(FakeHost::HttpReply(
          200, "", "<title>Zebra Technologies ZTC ZD421-203dpi ZPL (ZD421)</title>"))));
  hosts.push_back(std::make_unique<FakeHost>("10.79.0.3", 9100, "~HI\r\n",
                                             FakeHost::Always("\x02ZQ630,V1\x03")));
  TempDir bin;
  StandInBrowse(bin);

  RunningAgent agent;
  agent.SetEnv(bus.Env());
  agent.SetEnv("PATH=" + bin.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(agent.Start()) << agent.Log();

  const std::vector<std::string> found_all{
      "10.77.0.5:9100|ZT410-203dpi|ZT410-203dpi|V75.20.01Z|probe",
      "10.77.0.6:631|ZTC ZD421-203dpi ZPL|ZTC ZD421-203dpi ZPL||ipp",
      "10.77.0.9:9100|Zebra ZD621|Zebra ZD621||mdns",
      "10.79.0.3:9100|ZQ630|ZQ630|V1|probe",
  };
  auto start = Clock::now();
  HttpReply r = agent.Request("GET", "/__network-printers/scan?extra_subnets=%2010.79.0.3%20,,"
                                     "8.8.8.0/24");
  EXPECT_LT(Clock::now() - start, 11s);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(HttpRows(r.body), found_all) << r.body;
  EXPECT_FALSE(Contains(r.body, "\"firmware\":\"\"")) << r.body;
  EXPECT_TRUE(Contains(agent.Log(), "http: network scan: 4 printer(s) found (extra "
                                    "subnets=[10.79.0.3 8.8.8.0/24])"))
      << agent.Log();
  // Nothing is stored.
  EXPECT_EQ(agent.Request("GET", "/__network-printers").body, "{\"printers\":null}\n");

  start = Clock::now();
  std::string results = Call(bus, "ScanNetworkPrinters", {"['10.79.0.3']"});
  EXPECT_LT(Clock::now() - start, 9s);
  for (const char* row :
       {R"(\('ZT410-203dpi', '10.77.0.5', (uint16 )?9100, 'ZT410-203dpi', 'V75.20.01Z', 'probe'\))",
        R"(\('ZTC ZD421-203dpi ZPL', '10.77.0.6', (uint16 )?631, 'ZTC ZD421-203dpi ZPL', '', 'ipp'\))",
        R"(\('Zebra ZD621', '10.77.0.9', (uint16 )?9100, 'Zebra ZD621', '', 'mdns'\))",
        R"(\('ZQ630', '10.79.0.3', (uint16 )?9100, 'ZQ630', 'V1', 'probe'\))"}) {
    EXPECT_TRUE(std::regex_search(results, std::regex(row))) << row << " not in " << results;
  }
  EXPECT_TRUE(Contains(agent.Log(), "dbus: ScanNetworkPrinters(extra=[10.79.0.3]) → 4 result(s)"))
      << agent.Log();

  // Without the extra subnet, and with an empty browse, only the bridge's
  // printers answer; an empty list of extra subnets is a valid call.
  StandInBrowse(bin, false);
  results = Call(bus, "ScanNetworkPrinters", {"@as []"});
  EXPECT_TRUE(Contains(results, "'10.77.0.5'") && Contains(results, "'10.77.0.6'") &&
              !Contains(results, "10.79.0.3") && !Contains(results, "mdns"))
      << results;

  // With no printer left answering, the HTTP reply lists none as [].
  hosts.clear();
  r = agent.Request("GET", "/__network-printers/scan");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"printers\":[]}\n");
  EXPECT_TRUE(Contains(agent.Log(), "http: network scan: 0 printer(s) found (extra subnets=[])"))
      << agent.Log();
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(NetworkScanAgentTest, AClientThatGoesAwayEndsItsScan) {
  ONLY_IN_PRIVATE_NETWORK(std::chrono::seconds(60));
  PrivateBus bus;
  ASSERT_EQ(bus.problem(), "");
  // Every address of 10.80.0.0/16 is this namespace's own, and its printer
  // ports take connections but never answer: sixteen extra subnets of them
  // keep the scan's probes busy until its own time is up.
  ASSERT_EQ(Ip({"route", "add", "local", "10.80.0.0/16", "dev", "lo"}), "");
  std::vector<UniqueFd> silent;
  for (uint16_t port : {9100, 631}) {
    silent.push_back(SilentListener(port));
    ASSERT_TRUE(silent.back()) << port;
  }
  std::string subnets;
  for (int i = 0; i < 16; ++i) fmt::format_to(std::back_inserter(subnets), "{}10.80.{}.0/24", i ? "," : "", i);
  TempDir bin;
  StandInBrowse(bin, false);
  RunningAgent agent;
  agent.SetEnv(bus.Env());
  agent.SetEnv("PATH=" + bin.path() + ":/usr/bin:/bin");
  ASSERT_TRUE(agent.Start()) << agent.Log();

  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(agent.http_port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request =
      fmt::format("GET /__network-printers/scan?extra_subnets={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                  subnets, agent.http_port());
  ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto start = Clock::now();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Contains(agent.Log(), "http: network scan:")) << agent.Log();
  fd.reset();
  EXPECT_TRUE(Eventually([&] { return Contains(agent.Log(), "http: network scan:"); }, 10s))
      << agent.Log();
  EXPECT_LT(Clock::now() - start, 3500ms);
  EXPECT_EQ(agent.Stop(), 0);
}

size_t OpenDescriptorsOf(pid_t pid) {
  size_t n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Six scans at once, each of sixteen extra subnets whose web ports take
// connections and never answer, by an agent allowed 512 descriptors (its
// hard limit too, so that it cannot raise it): the scans share one budget
// of probe connections, so printing and the listeners keep working, and
// every scan ends by its bound with the printer and the mDNS record.
TEST(NetworkScanAgentTest, ParallelScansLeavePrintingWorking) {
  ONLY_IN_PRIVATE_NETWORK(std::chrono::seconds(120));
  PrivateBus bus;
  ASSERT_EQ(bus.problem(), "");
  ASSERT_EQ(Ip({"addr", "add", "10.77.0.2/24", "dev", "br0"}), "");
  ASSERT_EQ(Ip({"route", "add", "local", "10.80.0.0/16", "dev", "lo"}), "");
  UniqueFd silent = SilentListener(631);
  ASSERT_TRUE(silent);
  using discovery::FakeHost;
  FakeHost raw("10.77.0.2", 9100, "~HI\r\n", FakeHost::Always("\x02ZT410-203dpi,V75.20.01Z\x03"));
  TempDir bin;
  StandInBrowse(bin);
  FakePrinter printer;
  const std::string uid = "net:127.0.0.1:" + std::to_string(printer.port());

  rlimit limit{512, 512};   // this test's own process: the agent inherits it
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  RunningAgent agent;
  agent.SetEnv(bus.Env());
  agent.SetEnv("PATH=" + bin.path() + ":/usr/bin:/bin");
  agent.home().Write("orvn-browser-linux/network-printers.json",
                     "[{\"name\":\"Bench\",\"host\":\"127.0.0.1\",\"port\":" +
                         std::to_string(printer.port()) + "}]");
  ASSERT_TRUE(agent.Start()) << agent.Log();

  std::string subnets;
  for (int i = 0; i < 16; ++i) fmt::format_to(std::back_inserter(subnets), "{}10.80.{}.0/24", i ? "," : "", i);
  constexpr int kScans = 6;
  std::vector<HttpReply> replies(kScans);
  std::vector<Clock::duration> took(kScans);
  {
    std::vector<std::jthread> scans;
    for (int i = 0; i < kScans; ++i) {
      scans.emplace_back([&, i] {
        auto start = Clock::now();
        replies[i] = agent.Request("GET", "/__network-printers/scan?extra_subnets=" + subnets);
        took[i] = Clock::now() - start;
      });
    }
    // Once the scans hold their sockets, print beside them.
    EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(agent.pid()) > 200; }, 10s));
    for (int job = 0; job < 3; ++job) {
      HttpReply print = agent.Request("POST", "/__test-print?uid=" + uid, {},
                                      "^XA^FDjob " + std::to_string(job) + "^FS^XZ");
      EXPECT_EQ(print.status, 200) << print.error << print.body;
    }
  }
  const std::vector<std::string> wanted{
      "10.77.0.2:9100|ZT410-203dpi|ZT410-203dpi|V75.20.01Z|probe",
      "10.77.0.9:9100|Zebra ZD621|Zebra ZD621||mdns",
  };
  for (int i = 0; i < kScans; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, 200) << replies[i].error;
    EXPECT_EQ(HttpRows(replies[i].body), wanted) << replies[i].body;
    EXPECT_LT(took[i], 13s);
  }
  EXPECT_TRUE(printer.WaitForClosed(3, 5000ms));
  std::vector<std::string> jobs = printer.Connections();
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ(jobs, (std::vector<std::string>{"^XA^FDjob 0^FS^XZ", "^XA^FDjob 1^FS^XZ",
                                            "^XA^FDjob 2^FS^XZ"}));
  EXPECT_FALSE(Contains(agent.Log(), "too many open files")) << agent.Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// The soft and hard limits on open files of a running process, as
// /proc/PID/limits states them.
std::string OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "none";
}

TEST(AgentDescriptorLimitTest, TheServiceRaisesItsSoftLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "hard limit on open files below 512";
  rlimit lowered{256, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RunningAgent agent;
  bool started = agent.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started) << agent.Log();
  const std::string hard = std::to_string(own.rlim_max);
  EXPECT_EQ(OpenFileLimits(agent.pid()), hard + " " + hard);
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace orvn::testing
