/*
 * Turns interface addresses and caller texts into the private IPv4 subnets a scan sweeps, and
 * lists each subnet's hosts. Addresses are host-byte-order integers, with masks built by MaskOf
 * and checked by PrefixOf. localConnectedSubnets reads getifaddrs, converts each entry with
 * FromIfaddr and filters through subnetsOf; extraSubnets runs each text through parseSubnet and
 * caps the count. Both paths yield prefixes of 24 or more, so iterateSubnet lists at most 254
 * hosts.
 */
#include "internal/discovery/subnets.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <memory>

#include "internal/common/strings.h"
#include "internal/logging/log.h"

namespace orvn::discovery {

namespace {

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives
// 0xFFFFFF00 and 32 gives all ones.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// The prefix length of a mask that is a run of leading ones; none otherwise.
std::optional<int> PrefixOf(uint32_t mask) {
  int ones = std::countl_one(mask);
  if (MaskOf(ones) != mask) return std::nullopt;
  return ones;
}

// A dotted-decimal IPv4 address, exactly four decimal parts of 0..255.
std::optional<uint32_t> ParseIPv4(std::string_view text) {
  in_addr a{};
  std::string s(text);
  // Only digits and dots pass, so signs, spaces, letters and IPv6 forms are refused before
  // inet_pton sees the text.
  if (s.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  // inet_pton stores network byte order; ntohl gives the host-order value that the masks and octet
  // shifts here assume.
  return ntohl(a.s_addr);
}

// The IPv4 address of an interface address entry, also in IPv6-mapped form,
// with its mask when the entry carries one.
std::optional<InterfaceAddress> FromIfaddr(const ifaddrs& ifa) {
  InterfaceAddress out;
  out.up = (ifa.ifa_flags & IFF_UP) != 0;
  out.loopback = (ifa.ifa_flags & IFF_LOOPBACK) != 0;
  if (ifa.ifa_addr == nullptr) return std::nullopt;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    out.ipv4 = true;
    out.addr = ntohl(reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr.s_addr);
    if (ifa.ifa_netmask != nullptr) {
      out.mask = ntohl(reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr.s_addr);
    }
    return out;
  }
  if (ifa.ifa_addr->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr)->sin6_addr;
    // A plain IPv6 address still comes back, with ipv4 false, so subnetsOf skips it.
    if (!IN6_IS_ADDR_V4MAPPED(&a6)) return out;
    out.ipv4 = true;
    // The last four bytes of a mapped address hold the IPv4 address, most significant first.
    out.addr = (uint32_t{a6.s6_addr[12]} << 24) | (uint32_t{a6.s6_addr[13]} << 16) |
               (uint32_t{a6.s6_addr[14]} << 8) | a6.s6_addr[15];
    if (ifa.ifa_netmask != nullptr) {
      // A 128-bit mask over the mapped form: its IPv4 part counts when the
      // 96 bits in front of it are all ones; otherwise it is no IPv4 mask.
      const in6_addr& m6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask)->sin6_addr;
      bool head = std::all_of(m6.s6_addr, m6.s6_addr + 12, [](uint8_t b) { return b == 0xff; });
      // A zero mask here turns into a /24 in subnetsOf, since PrefixOf(0) is 0.
      out.mask = head ? (uint32_t{m6.s6_addr[12]} << 24) | (uint32_t{m6.s6_addr[13]} << 16) |
                            (uint32_t{m6.s6_addr[14]} << 8) | m6.s6_addr[15]
                      : 0;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string Subnet::String() const { return FormatIPv4(network) + "/" + std::to_string(prefix); }

bool isPrivateIPv4(uint32_t addr) {
  // a is the first octet and b the second; 172.16/12 means second octet 16 through 31.
  uint32_t a = addr >> 24, b = (addr >> 16) & 0xff;
  return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

std::string FormatIPv4(uint32_t addr) {
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
         std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff);
}

std::vector<Subnet> subnetsOf(const std::vector<InterfaceAddress>& addresses) {
  std::vector<Subnet> out;
  for (const InterfaceAddress& a : addresses) {
    if (!a.up || a.loopback || !a.ipv4 || !a.mask || !isPrivateIPv4(a.addr)) continue;
    std::optional<int> prefix = PrefixOf(*a.mask);
    int p = prefix && *prefix >= 24 ? *prefix : 24;
    Subnet s{a.addr & MaskOf(p), p};
    // The linear search keeps each subnet's first occurrence, so the output follows the input
    // order.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

std::vector<Subnet> localConnectedSubnets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // freeifaddrs runs on every return from here, including when push_back throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (std::optional<InterfaceAddress> a = FromIfaddr(*ifa)) addresses.push_back(*a);
  }
  return subnetsOf(addresses);
}

std::optional<Subnet> parseSubnet(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    std::optional<uint32_t> addr = ParseIPv4(text);
    if (!addr || !isPrivateIPv4(*addr)) return std::nullopt;
    return Subnet{*addr & MaskOf(24), 24};
  }
  std::optional<uint32_t> addr = ParseIPv4(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // A prefix length is one to three decimal digits, as in CIDR notation.
  if (!addr || len.empty() || len.size() > 3 ||
      len.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<int64_t> prefix = ParseInt(len, false);
  if (!prefix || *prefix > 32) return std::nullopt;
  int p = static_cast<int>(*prefix);
  uint32_t network = *addr & MaskOf(p);
  if (!isPrivateIPv4(network)) return std::nullopt;
  return Subnet{network, std::max(p, 24)};
}

std::vector<Subnet> extraSubnets(const std::vector<std::string>& texts) {
  std::vector<Subnet> out;
  size_t ignored = 0;
  for (const std::string& text : texts) {
    std::optional<Subnet> s = parseSubnet(text);
    // Unparsable texts are skipped without counting toward the cap or the ignored total.
    if (!s) continue;
    if (out.size() < kMaxExtraSubnets) {
      out.push_back(*s);
    } else {
      ++ignored;
    }
  }
  if (ignored > 0) {
    logging::Logf("network scan: {} extra subnet(s) ignored: at most {} are swept", ignored,
                  kMaxExtraSubnets);
  }
  return out;
}

std::vector<uint32_t> iterateSubnet(const Subnet& subnet) {
  std::vector<uint32_t> out;
  // Counting in 64 bits keeps the shift defined; a /24 gives 256 and the loop emits offsets 1
  // through 254.
  uint64_t size = uint64_t{1} << (32 - subnet.prefix);
  for (uint64_t i = 1; i + 1 < size; ++i) out.push_back(subnet.network + static_cast<uint32_t>(i));
  return out;
}

}  // namespace orvn::discovery
