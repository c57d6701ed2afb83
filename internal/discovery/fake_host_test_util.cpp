#include "internal/discovery/fake_host_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvn::discovery {

FakeHost::FakeHost(const std::string& address, uint16_t port, std::string terminator,
                   Handler handler)
    : terminator_(std::move(terminator)), handler_(std::move(handler)) {
  listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("bad address " + address);
  }
  if (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_.get(), 64) != 0) {
    throw std::runtime_error("bind/listen " + address + " failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stop_read_.reset(p[0]);
  stop_write_.reset(p[1]);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHost::~FakeHost() {
  (void)!write(stop_write_.get(), "x", 1);
  acceptor_.join();
  for (auto& t : workers_) t.join();
}

std::vector<std::string> FakeHost::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

FakeHost::Handler FakeHost::Always(std::string reply) {
  return [reply = std::move(reply)](const std::string&) { return reply; };
}

std::string FakeHost::HttpReply(int status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void FakeHost::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd = std::move(fd)]() mutable { Serve(std::move(fd)); });
  }
}

void FakeHost::Serve(UniqueFd fd) {
  std::string request;
  char buf[4096];
  // Read the request, giving up when the test ends or the client goes.
  while (request.find(terminator_) == std::string::npos) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  std::optional<std::string> reply = handler_(request);
  if (!reply) {
    // Silent: hold the connection until the client or the test ends.
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    poll(fds, 2, -1);
    return;
  }
  size_t sent = 0;
  while (sent < reply->size()) {
    ssize_t n = send(fd.get(), reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd.get(), SHUT_WR);
}

}  // namespace orvn::discovery
