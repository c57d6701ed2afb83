// The subnets a scan sweeps: the private IPv4 subnets of the machine's own
// interfaces and the extra subnets the caller names, each at most a /24, and
// the host addresses of one subnet. Inside the discovery package only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvn::discovery {

// At most this many extra subnets are swept in one scan.
inline constexpr size_t kMaxExtraSubnets = 16;

// An IPv4 network (host byte order) with a prefix length of 24 or more.
struct Subnet {
  uint32_t network = 0;
  int prefix = 24;

  // "192.168.1.0/24"
  std::string String() const;
  bool operator==(const Subnet&) const = default;
};

// 10/8, 172.16/12 and 192.168/16.
bool isPrivateIPv4(uint32_t addr);

// "192.168.1.23"
std::string FormatIPv4(uint32_t addr);

// One address of an interface as the system lists it.
struct InterfaceAddress {
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;          // IPv4, or IPv4 held in IPv6-mapped form
  uint32_t addr = 0;          // when ipv4
  std::optional<uint32_t> mask;  // the IPv4 mask, when the address carries one
};

// The subnets of the up, non-loopback interfaces' private IPv4 addresses in
// the order given, without repeats; a mask that is not a run of at least 24
// leading ones becomes /24.
std::vector<Subnet> subnetsOf(const std::vector<InterfaceAddress>& addresses);

// subnetsOf the machine's interfaces; none when they cannot be listed.
std::vector<Subnet> localConnectedSubnets();

// One extra subnet text: a private IPv4 CIDR subnet (narrowed to its first
// /24 when wider) or a single private IPv4 address (its /24); none otherwise.
std::optional<Subnet> parseSubnet(std::string_view text);

// The subnets of the texts that give one, the first kMaxExtraSubnets of
// them; any more are logged and left out.
std::vector<Subnet> extraSubnets(const std::vector<std::string>& texts);

// The host addresses in ascending order, without the network and broadcast
// addresses (none for /31 and /32).
std::vector<uint32_t> iterateSubnet(const Subnet& subnet);

}  // namespace orvn::discovery
