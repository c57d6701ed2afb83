// A scanned host for the scan's tests: a TCP server bound to a chosen IPv4
// address and port (port 0: the kernel picks one) that reads each
// connection's request up to a terminator ("\r\n\r\n" for a web page,
// "~HI\r\n" for the raw query), answers what the handler makes of it and
// closes. A handler that returns nothing leaves the client waiting until
// the client gives up. With a certificate it speaks TLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "internal/common/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvn::discovery {

class FakeHost {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  FakeHost(const std::string& address, uint16_t port, std::string terminator, Handler handler);
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // Speaks TLS with this certificate and key (PEM texts) from now on.
  void UseTLS(const std::string& cert_pem, const std::string& key_pem);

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
  void ServeTLS(UniqueFd fd);
  // Reads one request, records it and writes the handler's answer.
  void Exchange(int fd, const std::function<ssize_t(char*, size_t)>& read_some,
                const std::function<void(const std::string&)>& write_all,
                const std::function<bool()>& buffered);
  // Waits until `fd` can be read; false when the test ends first.
  bool WaitReadable(int fd) const;

  std::string terminator_;
  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  UniqueFd listen_fd_;
  UniqueFd stop_read_, stop_write_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvn::discovery
