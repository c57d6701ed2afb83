/*
 * Implements the test server. The constructor binds, listens, reads back the real port, makes a
 * pipe whose write end is the stop signal, and starts an accept thread. Each accepted connection
 * gets its own worker running Serve or ServeTLS. Both hand Exchange a reader, a writer and a
 * buffered-data check, so reading to the terminator, recording and answering is shared by plain
 * TCP and TLS. The destructor writes one byte to the pipe, which ends every poll that watches it,
 * then joins all threads. mu_ guards tls_, requests_ and workers_.
 */
#include "internal/discovery/fake_host_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <stdexcept>

namespace orvn::discovery {

FakeHost::FakeHost(const std::string& address, uint16_t port, std::string terminator,
                   Handler handler)
    : terminator_(std::move(terminator)), handler_(std::move(handler)) {
  listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) throw std::runtime_error("socket failed");
  int one = 1;
  // Lets a fixed port be bound again right after an earlier test released it.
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
  // Reads back the port the kernel chose when 0 was asked for.
  getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int p[2];
  // The read end is never drained, so after one write it stays readable and ends every present and
  // later wait at once.
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stop_read_.reset(p[0]);
  stop_write_.reset(p[1]);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHost::~FakeHost() {
  (void)!write(stop_write_.get(), "x", 1);
  acceptor_.join();
  // Workers are joined only after the acceptor, since the acceptor is the one that appends to
  // workers_.
  for (auto& t : workers_) t.join();
}

void FakeHost::UseTLS(const std::string& cert_pem, const std::string& key_pem) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())), BIO_free);
  X509* x = PEM_read_bio_X509(cert.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  // The context takes its own references, so the parsed certificate and key are freed either way
  // below.
  bool ok = x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx.get(), x) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), k) == 1;
  X509_free(x);
  EVP_PKEY_free(k);
  if (!ok) throw std::runtime_error("bad certificate or key");
  std::lock_guard<std::mutex> lock(mu_);
  tls_ = std::move(ctx);
}

bool FakeHost::WaitReadable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
  // True only when poll succeeds and the stop pipe is quiet; when both are ready, stopping wins.
  return poll(fds, 2, -1) > 0 && fds[1].revents == 0;
}

std::vector<std::string> FakeHost::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

FakeHost::Handler FakeHost::Always(std::string reply) {
  return [reply = std::move(reply)](const std::string&) { return reply; };
}

std::string FakeHost::HttpReply(int status, const std::string& headers, const std::string& body) {
  // The reason phrase is always "X". Each extra header line must end in "\r\n" itself, and
  // Content-Length is counted from the body.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void FakeHost::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // TLS is decided per connection when it is accepted, so UseTLS affects only later connections.
    bool tls = tls_ != nullptr;
    workers_.emplace_back([this, tls, fd = std::move(fd)]() mutable {
      tls ? ServeTLS(std::move(fd)) : Serve(std::move(fd));
    });
  }
}

void FakeHost::Serve(UniqueFd fd) {
  Exchange(
      fd.get(), [&](char* buf, size_t size) { return read(fd.get(), buf, size); },
      [&](const std::string& reply) {
        size_t sent = 0;
        while (sent < reply.size()) {
          // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE.
          ssize_t n = send(fd.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
        // Half-closing marks the end of the reply for a client that reads until end of stream.
        shutdown(fd.get(), SHUT_WR);
      },
      [] { return false; });
}

void FakeHost::ServeTLS(UniqueFd fd) {
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ctx = tls_;
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_accept(ssl.get()) != 1) return;   // the client refused the certificate
  Exchange(
      fd.get(),
      [&](char* buf, size_t size) { return ssize_t{SSL_read(ssl.get(), buf, static_cast<int>(size))}; },
      [&](const std::string& reply) {
        // The reply goes out in a single SSL_write.
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
      },
      [&] { return SSL_pending(ssl.get()) > 0; });
}

void FakeHost::Exchange(int fd, const std::function<ssize_t(char*, size_t)>& read_some,
                        const std::function<void(const std::string&)>& write_all,
                        const std::function<bool()>& buffered) {
  std::string request;
  char buf[4096];
  // Read the request, giving up when the test ends or the client goes.
  while (request.find(terminator_) == std::string::npos) {
    if (!buffered() && !WaitReadable(fd)) return;
    ssize_t n = read_some(buf, sizeof buf);
    // Zero is end of stream and negative is an error; either ends the exchange unanswered.
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  // The handler runs without mu_ held, so it may call Requests.
  std::optional<std::string> reply = handler_(request);
  if (!reply) {
    // Silent: hold the connection until the client or the test ends.
    WaitReadable(fd);
    return;
  }
  write_all(*reply);
}

}  // namespace orvn::discovery
