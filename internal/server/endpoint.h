// Socket addresses as the HTTP engine writes them in log lines, errors and
// Request::remote_addr: "127.0.0.1:5555", "[::1]:5555", with IPv4-mapped
// IPv6 addresses in IPv4 form. A socket whose name cannot be had, or that is
// not IPv4 or IPv6, reads as "".
#pragma once

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <utility>

namespace orvn::server::detail {

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped addresses in IPv4 form.
std::string FormatEndpoint(const boost::asio::ip::address& ip, uint16_t port);

// The address and port of an AF_INET or AF_INET6 socket address.
std::pair<boost::asio::ip::address, uint16_t> AddressOf(const sockaddr* sa);

// The local and the peer's address of a connected socket.
std::string LocalName(int fd);
std::string PeerName(int fd);

}  // namespace orvn::server::detail
