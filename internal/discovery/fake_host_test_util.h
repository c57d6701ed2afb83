// A scanned host for the scan's tests: a TCP server bound to a chosen IPv4
// address and port (port 0: the kernel picks one) that reads each
// connection's request up to a terminator ("\r\n\r\n" for a web page,
// "~HI\r\n" for the raw query), answers what the handler makes of it and
// closes. A handler that returns nothing leaves the client waiting until
// the client gives up.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"

namespace orvn::discovery {

class FakeHost {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  FakeHost(const std::string& address, uint16_t port, std::string terminator, Handler handler);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  uint16_t port() const { return port_; }
  // The requests received so far, in order of arrival.
  std::vector<std::string> Requests() const;

  // A handler that answers every request with `reply`.
  static Handler Always(std::string reply);
  // An HTTP/1.1 answer with `status`, extra header lines and a body.
  static std::string HttpReply(int status, const std::string& headers, const std::string& body);

 private:
  void AcceptLoop();
  void Serve(UniqueFd fd);

  std::string terminator_;
  Handler handler_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_, stop_write_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvn::discovery
