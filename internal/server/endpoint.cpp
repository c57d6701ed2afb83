/*
 * Turns socket addresses into the "host:port" text used for endpoints. AddressOf reads an IPv4 or
 * IPv6 sockaddr into an asio address and a host-order port. FormatEndpoint brackets IPv6 and
 * prints IPv4-mapped addresses as IPv4. LocalName and PeerName ask the kernel for a socket's own
 * or peer address and pass it through both; they yield "" if the call fails or the family is
 * neither IPv4 nor IPv6.
 */
#include "internal/server/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace orvn::server::detail {

namespace asio = boost::asio;

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped addresses in IPv4 form.
std::string FormatEndpoint(const asio::ip::address& ip, uint16_t port) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return FormatEndpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()), port);
  }
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

// The address and port of an AF_INET or AF_INET6 socket address.
std::pair<asio::ip::address, uint16_t> AddressOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // sockaddr fields are in network byte order, so both the address and the port are converted to
    // host order.
    return {asio::ip::address_v4(ntohl(in->sin_addr.s_addr)), ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
  return {asio::ip::address_v6(bytes, in6->sin6_scope_id), ntohs(in6->sin6_port)};
}

namespace {

std::string FormatSockaddr(const sockaddr_storage& ss) {
  // The family is checked here because AddressOf treats any family other than AF_INET as IPv6.
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  auto [ip, port] = AddressOf(reinterpret_cast<const sockaddr*>(&ss));
  return FormatEndpoint(ip, port);
}

}  // namespace

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

}  // namespace orvn::server::detail
