/*
 * Checks the network printer store through its public calls on files in a temporary directory. It
 * covers the exact JSON written and the file and folder modes, the contents LoadNetwork accepts
 * and the exact error for each it refuses, and how AsPrinter forms addresses and serials. It also
 * covers how AddNetwork defaults, replaces and validates, what RemoveNetwork drops and when it
 * leaves the file alone, and that concurrent adds from threads and forked processes lose no
 * entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "internal/common/fileutil.h"
#include "internal/usb/network_store.h"
#include "tests/support/temp_dir.h"

namespace orvn::usb {
namespace {

using orvn::testing::TempDir;

std::vector<std::string> UIDs(const std::vector<NetworkPrinter>& list) {
  std::vector<std::string> out;
  for (const auto& np : list) out.push_back(np.UID());
  return out;
}

// Masks off the file type so only the permission and special bits are compared.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(NetworkStoreTest, WritesTheFileByteForByte) {
  TempDir tmp;
  const std::string path = tmp.Path("config/orvn/network-printers.json");
  ASSERT_FALSE(AddNetwork(path, "Shelf <A&B>", "10.0.0.5", 0, "").err);
  ASSERT_FALSE(AddNetwork(path, "Office", "fe80::1", 631, "").err);
  NetworkChange last = AddNetwork(path, "Dock", "dock.example.com", 9101, "raw");
  ASSERT_FALSE(last.err);
  EXPECT_EQ(UIDs(last.list), (std::vector<std::string>{"net:10.0.0.5:9100", "ipp:fe80::1:631",
                                                       "net:dock.example.com:9101"}));
  EXPECT_EQ(tmp.Read("config/orvn/network-printers.json"),
            "[\n"
            "  {\n"
            "    \"name\": \"Shelf \\u003cA\\u0026B\\u003e\",\n"
            "    \"host\": \"10.0.0.5\",\n"
            "    \"port\": 9100\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Office\",\n"
            "    \"host\": \"fe80::1\",\n"
            "    \"port\": 631,\n"
            "    \"protocol\": \"ipp\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"Dock\",\n"
            "    \"host\": \"dock.example.com\",\n"
            "    \"port\": 9101,\n"
            "    \"protocol\": \"raw\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(ModeOf(path), 0600u);
  // AddNetwork made both missing folders, each with mode 0700.
  EXPECT_EQ(ModeOf(tmp.Path("config/orvn")), 0700u);
  EXPECT_EQ(ModeOf(tmp.Path("config")), 0700u);
}

TEST(NetworkStoreTest, LoadRules) {
  struct Case {
    const char* name;
    std::string content;     // "<missing>" for no file
    std::string want;        // the UIDs joined by " ", or the error text (PATH for the path)
  };
  // "<missing>", zero bytes, null and an empty array all give no printers, but a single line break
  // is parsed and fails. Keys match whatever their case and unknown keys are ignored, while the
  // protocol value must be exactly "ipp". Only the first failing entry is reported, by its index,
  // and a null entry fails as an empty host.
  const Case cases[] = {
      {"missing file", "<missing>", ""},
      {"zero bytes", "", ""},
      {"null", "null", ""},
      {"empty array", "[ ]", ""},
      {"only a line break", "\n", "parse PATH: unexpected end of JSON input"},
      {"not json", "[{\"host\":", "parse PATH: unexpected end of JSON input"},
      {"object at top", "{}",
       "parse PATH: json: cannot unmarshal object into Go value of type []usb.NetworkPrinter"},
      {"number at top", "5",
       "parse PATH: json: cannot unmarshal number into Go value of type []usb.NetworkPrinter"},
      {"number as host", R"([{"host":5}])",
       "parse PATH: json: cannot unmarshal number into Go struct field NetworkPrinter.host of "
       "type string"},
      {"port as text", R"([{"host":"a","port":"9100"}])",
       "parse PATH: json: cannot unmarshal string into Go struct field NetworkPrinter.port of "
       "type int"},
      {"fractional port", R"([{"host":"a","port":1.5}])",
       "parse PATH: json: cannot unmarshal number 1.5 into Go struct field NetworkPrinter.port "
       "of type int"},
      {"defaults and key case",
       R"([{"host":"a"},{"HOST":"b","Port":0,"PROTOCOL":"ipp"},{"host":"c","protocol":"IPP"},)"
       R"({"host":"d","port":7000,"colour":"red"}])",
       "net:a:9100 ipp:b:631 net:c:9100 net:d:7000"},
      {"third entry without host",
       R"([{"host":"a"},{"host":"b"},{"name":"x","host":" \t"},{"host":""}])",
       "entry 2 in PATH has empty host"},
      {"null entry", R"([null])", "entry 0 in PATH has empty host"},
      {"port past 65535", R"([{"host":"a"},{"host":"b","port":65536}])",
       "entry 1 in PATH: invalid port \"65536\""},
      {"negative port", R"([{"host":"a","port":-1}])", "entry 0 in PATH: invalid port \"-1\""},
      {"highest port", R"([{"host":"a","port":65535}])", "net:a:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Path("network-printers.json");
    if (c.content != "<missing>") tmp.Write("network-printers.json", c.content);
    auto loaded = LoadNetwork(path);
    std::string got;
    if (loaded) {
      for (const auto& uid : UIDs(*loaded)) got += (got.empty() ? "" : " ") + uid;
    } else {
      got = loaded.error().message();
    }
    std::string want = c.want;
    // Each case has its own directory, so the path in the expected text is filled in per case.
    if (size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, path);
    EXPECT_EQ(got, want);
  }
}

TEST(NetworkStoreTest, UnreadableFileIsAReadError) {
  TempDir tmp;
  const std::string path = tmp.Path("network-printers.json");
  // A directory where the file should be makes the read fail with EISDIR; the expected text
  // carries the read prefix twice.
  std::filesystem::create_directory(path);
  auto loaded = LoadNetwork(path);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "read " + path + ": read " + path + ": is a directory");
  EXPECT_EQ(loaded.error().sys_errno(), EISDIR);
}

TEST(NetworkStoreTest, AsPrinterBracketsIPv6Hosts) {
  struct Case {
    NetworkPrinter np;
    std::string connection, address, serial;
  };
  // In the last case "IPP" is not "ipp", so the entry is a plain network printer; its address uses
  // the default 9100 while its serial keeps the stored 0.
  const Case cases[] = {
      {{"Shelf", "10.0.0.5", 9100, ""}, "network", "10.0.0.5:9100", "net:10.0.0.5:9100"},
      {{"Office", "fe80::1", 631, "ipp"}, "ipp", "[fe80::1]:631", "ipp:fe80::1:631"},
      {{"Odd", "printer.lan", 0, "IPP"}, "network", "printer.lan:9100", "net:printer.lan:0"},
  };
  for (const Case& c : cases) {
    Printer p = c.np.AsPrinter();
    EXPECT_EQ(p.Connection, c.connection);
    EXPECT_EQ(p.Address, c.address);
    EXPECT_EQ(p.Serial, c.serial);
    EXPECT_EQ(p.Product, c.np.Name);
    EXPECT_EQ(p.UID(), c.serial);
    // A network printer carries none of the USB identity fields.
    EXPECT_TRUE(p.DevicePath.empty() && p.SysPath.empty() && p.VendorID.empty());
  }
}

TEST(NetworkStoreTest, AddDefaultsThePortAndProtocol) {
  TempDir tmp;
  const std::string path = tmp.Path("network-printers.json");
  EXPECT_EQ(UIDs(AddNetwork(path, "a", "10.0.0.1", 631, "").list).back(), "ipp:10.0.0.1:631");
  EXPECT_EQ(UIDs(AddNetwork(path, "b", "10.0.0.2", 0, "").list).back(), "net:10.0.0.2:9100");
  EXPECT_EQ(UIDs(AddNetwork(path, "c", "10.0.0.3", 0, "ipp").list).back(), "ipp:10.0.0.3:631");
  // An explicit "raw" on port 631 is not turned into IPP, so its UID starts with net:.
  NetworkChange raw = AddNetwork(path, "d", "10.0.0.4", 631, "raw");
  EXPECT_EQ(raw.list.back().Protocol, "raw");
  EXPECT_EQ(raw.list.back().UID(), "net:10.0.0.4:631");
}

TEST(NetworkStoreTest, AddingTheSameUIDRenamesInPlace) {
  TempDir tmp;
  const std::string path = tmp.Path("network-printers.json");
  AddNetwork(path, "first", "10.0.0.1", 9100, "");
  AddNetwork(path, "second", "10.0.0.2", 9100, "");
  // Port 0 defaults to 9100 and so gives the first entry's UID. The name is therefore replaced in
  // place, its spaces kept, and the order is unchanged.
  NetworkChange again = AddNetwork(path, " renamed ", "10.0.0.1", 0, "");
  ASSERT_FALSE(again.err);
  ASSERT_EQ(again.list.size(), 2u);
  EXPECT_EQ(again.list[0].Name, " renamed ");
  EXPECT_EQ(again.list[1].Name, "second");
  EXPECT_EQ(LoadNetwork(path)->at(0).Name, " renamed ");
}

TEST(NetworkStoreTest, AddRefusesMissingAndMalformedHosts) {
  TempDir tmp;
  const std::string path = tmp.Path("network-printers.json");
  // Empty and white-space-only hosts fail before the host syntax is checked.
  for (const std::string host : {"", " ", "\t\n"}) {
    NetworkChange c = AddNetwork(path, "x", host, 9100, "");
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err->message(), "host is required");
  }
  struct Bad {
    std::string host, want;
  };
  // Each host breaks one rule: a path, query, fragment or user separator, white space or a control
  // character (U+00A0 included), a backslash, a bracket, a port or other colon outside a valid
  // IPv6 literal, or a bad zone. The message quotes the host with escapes.
  const Bad bad[] = {
      {"10.0.0.5/24", R"(invalid host "10.0.0.5/24")"},
      {"printer?x", R"(invalid host "printer?x")"},
      {"printer#1", R"(invalid host "printer#1")"},
      {"user@printer", R"(invalid host "user@printer")"},
      {"my printer", R"(invalid host "my printer")"},
      {" printer.lan", R"(invalid host " printer.lan")"},
      {"printer\r\n", R"(invalid host "printer\r\n")"},
      {std::string("pr\x01nt", 5), R"(invalid host "pr\x01nt")"},
      {"pr\u00a0nt", R"(invalid host "pr\u00a0nt")"},
      {"printer\\x", R"(invalid host "printer\\x")"},
      {"[fe80::1]", R"(invalid host "[fe80::1]")"},
      {"printer[1]", R"(invalid host "printer[1]")"},
      {"printer:9100", R"(invalid host "printer:9100")"},
      {"10.0.0.5:80", R"(invalid host "10.0.0.5:80")"},
      {"fe80::1%", R"(invalid host "fe80::1%")"},
      {"fe80::1%eth0:1", R"(invalid host "fe80::1%eth0:1")"},
      {"fe80::zz", R"(invalid host "fe80::zz")"},
  };
  for (const Bad& b : bad) {
    NetworkChange c = AddNetwork(path, "x", b.host, 9100, "");
    ASSERT_TRUE(c.err) << b.host;
    EXPECT_EQ(c.err->message(), b.want);
  }
  // 1 << 40 shows the message reports the value in full, 1099511627776.
  for (int64_t port : {int64_t{-1}, int64_t{65536}, int64_t{1} << 40}) {
    NetworkChange c = AddNetwork(path, "x", "10.0.0.5", port, "");
    ASSERT_TRUE(c.err) << port;
    EXPECT_EQ(c.err->message(), "invalid port \"" + std::to_string(port) + "\"");
  }
  // Every add above was refused, so the store file must still not exist.
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused add must not write";

  // Names that local networks and /etc/hosts use, and link-local addresses
  // with their zone.
  for (const std::string host :
       {"printer", "ZD421-A1.example.com", "printer.local.", "10.0.0.5", "my_printer",
        "_zebra.lan", "Étiquettes", "a..b", "-printer", "fe80::1", "fe80::1%eth0",
        "fe80::1%wlp2s0", "2001:db8::5"}) {
    // Underscores, a leading hyphen, a trailing dot, doubled dots and non-ASCII letters all pass;
    // only the rules above are enforced.
    NetworkChange c = AddNetwork(path, "ok", host, 9100, "");
    EXPECT_FALSE(c.err) << host << ": " << c.err->message();
  }
}

TEST(NetworkStoreTest, BrokenFileStopsAddAndRemoveWithoutTouchingIt) {
  TempDir tmp;
  // Entry 0 has an empty host, so every load of this file fails.
  const std::string path = tmp.Write("network-printers.json", "[{\"host\":\"\"}]");
  const std::string want = "entry 0 in " + path + " has empty host";
  NetworkChange add = AddNetwork(path, "x", "10.0.0.1", 9100, "");
  ASSERT_TRUE(add.err);
  EXPECT_EQ(add.err->message(), want);
  NetworkChange remove = RemoveNetwork(path, "net:10.0.0.1:9100");
  ASSERT_TRUE(remove.err);
  EXPECT_EQ(remove.err->message(), want);
  EXPECT_FALSE(remove.removed);
  // Neither call rewrote the broken file.
  EXPECT_EQ(tmp.Read("network-printers.json"), "[{\"host\":\"\"}]");
}

TEST(NetworkStoreTest, RemoveDropsEveryEntryWithTheUID) {
  TempDir tmp;
  const std::string original =
      R"([{"name":"a","host":"10.0.0.1","port":0},{"name":"b","host":"10.0.0.2"},)"
      R"({"name":"a2","host":"10.0.0.1","port":9100}])";
  // The first and third entries share a UID once port 0 is defaulted.
  const std::string path = tmp.Write("network-printers.json", original);

  // UID matching is case-sensitive, so "NET:" matches nothing. The list comes back with defaulted
  // ports, but the file keeps its original bytes.
  NetworkChange none = RemoveNetwork(path, "NET:10.0.0.1:9100");
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.removed);
  EXPECT_EQ(UIDs(none.list), (std::vector<std::string>{"net:10.0.0.1:9100", "net:10.0.0.2:9100",
                                                       "net:10.0.0.1:9100"}));
  EXPECT_EQ(tmp.Read("network-printers.json"), original);

  // Both entries with the UID go in one call.
  NetworkChange both = RemoveNetwork(path, "net:10.0.0.1:9100");
  EXPECT_FALSE(both.err);
  EXPECT_TRUE(both.removed);
  EXPECT_EQ(UIDs(both.list), std::vector<std::string>{"net:10.0.0.2:9100"});
  // The rewrite carries the defaulted port.
  EXPECT_EQ(tmp.Read("network-printers.json"),
            "[\n  {\n    \"name\": \"b\",\n    \"host\": \"10.0.0.2\",\n    \"port\": 9100\n  }\n]");

  NetworkChange last = RemoveNetwork(path, "net:10.0.0.2:9100");
  EXPECT_TRUE(last.removed);
  EXPECT_TRUE(last.list.empty());
  // Removing the last entry leaves an empty array, not an empty file.
  EXPECT_EQ(tmp.Read("network-printers.json"), "[]");
}

TEST(NetworkStoreTest, RemoveFromAMissingFileWritesNothing) {
  TempDir tmp;
  const std::string path = tmp.Path("sub/network-printers.json");
  NetworkChange c = RemoveNetwork(path, "net:10.0.0.1:9100");
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(c.removed);
  // Nothing is written when the store does not exist.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Adds `count` printers 10.<group>.0.<i> one by one.
void AddMany(const std::string& path, int group, int count) {
  for (int i = 0; i < count; ++i) {
    AddNetwork(path, "p", "10." + std::to_string(group) + ".0." + std::to_string(i), 9100, "");
  }
}

// Checks the count and that no UID is stored twice. It also checks that the folder holds only the
// store and its lock file, so no temporary file from a rewrite is left behind.
void ExpectAllStored(const std::string& path, int groups, int count) {
  auto loaded = LoadNetwork(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::vector<std::string> uids = UIDs(*loaded);
  std::set<std::string> unique(uids.begin(), uids.end());
  EXPECT_EQ(uids.size(), static_cast<size_t>(groups * count));
  EXPECT_EQ(unique.size(), uids.size());
  for (const auto& entry : std::filesystem::directory_iterator(DirName(path))) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "network-printers.json" || name == "network-printers.json.lock") << name;
  }
}

TEST(NetworkStoreTest, ConcurrentAddsFromThreadsLoseNothing) {
  TempDir tmp;
  const std::string path = tmp.Path("cfg/network-printers.json");
  std::vector<std::thread> threads;
  // Four threads each add 15 distinct hosts, so 60 entries must survive.
  for (int g = 0; g < 4; ++g) threads.emplace_back(AddMany, path, g, 15);
  for (auto& t : threads) t.join();
  ExpectAllStored(path, 4, 15);
}

TEST(NetworkStoreTest, ConcurrentAddsFromProcessesLoseNothing) {
  TempDir tmp;
  const std::string path = tmp.Path("cfg/network-printers.json");
  std::vector<pid_t> children;
  for (int g = 0; g < 2; ++g) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AddMany(path, g, 25);
      // _exit skips the child's atexit handlers and stdio flushing, so only the parent reports
      // results.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two processes with 25 adds each: the lock must hold across processes, not only across threads.
  ExpectAllStored(path, 2, 25);
}

}  // namespace
}  // namespace orvn::usb
