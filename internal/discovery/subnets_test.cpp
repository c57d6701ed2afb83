/*
 * Checks the subnet helpers through their public functions: the private ranges at their edges,
 * parsing of extra subnet texts, the turn from interface addresses to subnets, host listing at
 * edge prefixes, and the cap on extra subnets with its log line. Results are compared as strings
 * through String, with "none" for an empty optional.
 */
#include "internal/discovery/subnets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace orvn::discovery {
namespace {

// Gives test literals in the host byte order the helpers use; each literal passed here is a valid
// address.
uint32_t IP(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// Printing an empty result as none lets each case table hold expected text only.
std::string Text(const std::optional<Subnet>& s) { return s ? s->String() : "none"; }

std::vector<std::string> Texts(const std::vector<Subnet>& subnets) {
  std::vector<std::string> out;
  for (const Subnet& s : subnets) out.push_back(s.String());
  return out;
}

TEST(SubnetsTest, PrivateRanges) {
  // Each range is tested near both of its ends.
  for (const char* yes : {"10.0.0.0", "10.255.255.255", "172.16.0.1", "172.31.255.254",
                          "192.168.0.0", "192.168.255.255"}) {
    EXPECT_TRUE(isPrivateIPv4(IP(yes))) << yes;
  }
  // Just outside each range on both sides, plus loopback and link-local, which count as not
  // private here.
  for (const char* no : {"9.255.255.255", "11.0.0.0", "172.15.255.255", "172.32.0.0",
                         "192.167.1.1", "192.169.0.0", "8.8.8.8", "127.0.0.1", "169.254.1.1"}) {
    EXPECT_FALSE(isPrivateIPv4(IP(no))) << no;
  }
}

TEST(SubnetsTest, ExtraSubnetTextsArePrivateIPv4NarrowedToAtMostASlash24) {
  struct Case {
    const char* text;
    const char* subnet;
  } cases[] = {
      {"192.168.9.0/24", "192.168.9.0/24"},
      {"  10.0.0.7 \t", "10.0.0.0/24"},
      {"192.168.7.9", "192.168.7.0/24"},
      {"10.1.2.3/8", "10.0.0.0/24"},
      {"192.168.5.7/16", "192.168.0.0/24"},
      {"192.168.1.77/28", "192.168.1.64/28"},
      {"172.16.4.4/32", "172.16.4.4/32"},
      {"10.9.9.9/0", "none"},           // network 0.0.0.0 is not private
      {"172.20.0.0/8", "none"},         // network 172.0.0.0 is not private
      {"8.8.8.0/24", "none"},
      {"172.32.0.1", "none"},
      {"fd00::/64", "none"},
      {"::ffff:10.0.0.1/120", "none"},
      {"printer.local", "none"},
      {"", "none"},
      {"   ", "none"},
      {"10.0.0.0/33", "none"},
      {"10.0.0.0/", "none"},
      {"10.0.0.0/+8", "none"},
      {"10.0.0.0/24/1", "none"},
      {"10.0.0", "none"},
      {"10.0.0.256", "none"},
      {"010.0.0.1", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(parseSubnet(c.text)), c.subnet) << c.text;
}

TEST(SubnetsTest, InterfaceAddressesGiveTheirSubnetsOnceInOrder) {
  auto addr = [](const char* ip, std::optional<const char*> mask, bool up = true,
                 bool loopback = false) {
    InterfaceAddress a;
    a.up = up;
    a.loopback = loopback;
    a.ipv4 = true;
    a.addr = IP(ip);
    if (mask) a.mask = IP(*mask);
    return a;
  };
  // Left with ipv4 false, standing for an IPv6 address that subnetsOf must skip.
  InterfaceAddress ipv6;
  ipv6.up = true;
  std::vector<InterfaceAddress> list = {
      addr("127.0.0.1", "255.0.0.0", true, true),     // loopback
      addr("192.168.1.23", "255.255.0.0"),            // /16 -> its /24
      addr("10.0.0.5", "255.255.255.252"),            // /30 stays
      addr("172.17.0.1", "255.255.0.0"),
      addr("192.168.50.10", "255.255.255.128"),
      addr("192.168.1.99", "255.255.255.0"),          // same subnet again
      addr("192.168.2.1", "255.255.255.0", false),    // down
      addr("8.8.8.8", "255.255.255.0"),               // public
      addr("10.9.0.1", std::nullopt),                 // no mask
      addr("10.8.0.1", "255.255.0.255"),              // not leading ones -> /24
      ipv6,
  };
  EXPECT_EQ(Texts(subnetsOf(list)),
            (std::vector<std::string>{"192.168.1.0/24", "10.0.0.4/30", "172.17.0.0/24",
                                      "192.168.50.0/25", "10.8.0.0/24"}));
  // Nothing usable yields an empty list rather than a default subnet.
  EXPECT_TRUE(subnetsOf({addr("127.0.0.1", "255.0.0.0", true, true), ipv6}).empty());
}

TEST(SubnetsTest, HostAddressesLeaveOutNetworkAndBroadcast) {
  std::vector<uint32_t> hosts = iterateSubnet({IP("192.168.1.0"), 24});
  // A /24 has 256 addresses less network and broadcast.
  ASSERT_EQ(hosts.size(), 254u);
  EXPECT_EQ(FormatIPv4(hosts.front()), "192.168.1.1");
  EXPECT_EQ(FormatIPv4(hosts.back()), "192.168.1.254");
  // A /25 gives 128 minus 2.
  EXPECT_EQ(iterateSubnet({IP("192.168.50.0"), 25}).size(), 126u);
  std::vector<uint32_t> four = iterateSubnet({IP("10.0.0.4"), 30});
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(FormatIPv4(four[0]), "10.0.0.5");
  EXPECT_EQ(FormatIPv4(four[1]), "10.0.0.6");
  // With two addresses or one there is no host between network and broadcast.
  EXPECT_TRUE(iterateSubnet({IP("10.0.0.4"), 31}).empty());
  EXPECT_TRUE(iterateSubnet({IP("10.0.0.4"), 32}).empty());
}

TEST(SubnetsTest, AtMostSixteenExtraSubnetsAreTakenAndTheRestLogged) {
  orvn::testing::LogCapture log;
  std::vector<std::string> texts = {"8.8.8.0/24", "bogus"};
  for (int i = 0; i < 20; ++i) texts.push_back("10.50." + std::to_string(i) + ".0/24");
  texts.push_back("");
  // Of 23 texts, two invalid and the empty one are skipped uncounted; 20 valid ones exceed 16 by
  // 4, matching the log.
  std::vector<Subnet> taken = extraSubnets(texts);
  ASSERT_EQ(taken.size(), kMaxExtraSubnets);
  EXPECT_EQ(taken.front().String(), "10.50.0.0/24");
  EXPECT_EQ(taken.back().String(), "10.50.15.0/24");
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"network scan: 4 extra subnet(s) ignored: at most 16 are swept"});

  orvn::testing::LogCapture quiet;
  // extraSubnets keeps duplicates, and two is under the cap, so nothing is logged.
  EXPECT_EQ(extraSubnets({"10.0.0.1", "10.0.0.1"}).size(), 2u);   // repeats are swept twice
  EXPECT_TRUE(quiet.Messages().empty());
}

}  // namespace
}  // namespace orvn::discovery
