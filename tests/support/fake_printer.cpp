/*
 * A loopback TCP server for tests that plays a printer. The constructor binds a kernel-chosen port
 * and starts an accepting thread, which gives each connection a worker thread and a slot in the
 * received-bytes and accept-time lists. Workers append incoming bytes to their slot, look for
 * scripted commands past what they already answered, and send the replies. Greeting, close, reset
 * and hold settings are copied once per connection, while commands and delay are read on each
 * read. A byte in the stop pipe wakes every poll; the destructor writes it and joins all threads.
 */
#include "tests/support/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orvn::testing {

FakePrinter::FakePrinter() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero, so bind lets the kernel pick a free one, which getsockname reads back
  // below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, once the socket, port and pipe exist, since the loop uses them all.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePrinter::~FakePrinter() {
  (void)!write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& t : workers_) t.join();
  close(listen_fd_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

std::string FakePrinter::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakePrinter::OnCommand(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Rule& rule : rules_) {
    if (rule.command == command) {
      rule.reply = reply;
      return;
    }
  }
  rules_.push_back({command, reply});
}

void FakePrinter::SetGreeting(const std::string& greeting) {
  std::lock_guard<std::mutex> lock(mu_);
  greeting_ = greeting;
}

void FakePrinter::SetCloseAfterReply(bool close) {
  std::lock_guard<std::mutex> lock(mu_);
  close_after_reply_ = close;
}

void FakePrinter::SetReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_delay_ = delay;
}

void FakePrinter::SetResetOnClose(bool reset) {
  std::lock_guard<std::mutex> lock(mu_);
  reset_on_close_ = reset;
}

void FakePrinter::SetHoldOpen(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_open_ = hold;
}

std::vector<std::string> FakePrinter::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<std::chrono::steady_clock::time_point> FakePrinter::AcceptedAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_at_;
}

bool FakePrinter::WaitForClosed(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

void FakePrinter::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The slot exists before the worker starts, so Serve can index received_ at once.
      index = received_.size();
      received_.emplace_back();
      accepted_at_.push_back(std::chrono::steady_clock::now());
    }
    workers_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void FakePrinter::Serve(int fd, size_t index) {
  auto send_all = [fd](const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  };
  bool done = false;
  std::string greeting;
  bool close_after;
  bool reset;
  bool hold_open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    greeting = greeting_;
    close_after = close_after_reply_;
    reset = reset_on_close_;
    hold_open = hold_open_;
  }
  if (!greeting.empty()) {
    send_all(greeting);
    // With close-after-reply set, the greeting counts as the first reply and nothing is read.
    done = close_after;
  }
  size_t scanned = 0;
  while (!done) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The peer closed its side, so the worker waits only for the stop byte before closing.
    if (n == 0 && hold_open) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      while (poll(&stop, 1, -1) < 0) {
      }
      break;
    }
    if (n <= 0) break;
    std::vector<std::string> replies;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string& got = received_[index];
      got.append(buf, static_cast<size_t>(n));
      delay = reply_delay_;
      // Answer every command that is now complete, earliest first.
      for (;;) {
        size_t best = std::string::npos;
        const Rule* rule = nullptr;
        for (const auto& r : rules_) {
          // The search starts at scanned. With rules "A" then "AB" and got "xAB", both match at 1,
          // and "A" wins because only a strictly smaller index replaces best.
          size_t at = got.find(r.command, scanned);
          if (at != std::string::npos && (best == std::string::npos || at < best)) {
            best = at;
            rule = &r;
          }
        }
        if (rule == nullptr) {
          // Later reads need not scan again what can hold no command's start.
          size_t longest = 0;
          for (const auto& r : rules_) longest = std::max(longest, r.command.size());
          if (longest > 0 && got.size() >= longest) {
            // For example, with a longest command of 5 bytes and 12 bytes held, scanned becomes 8,
            // since any match starting at 7 or earlier would already fit and was not found.
            scanned = std::max(scanned, got.size() - longest + 1);
          }
          break;
        }
        replies.push_back(rule->reply);
        // Matches never overlap: the next search starts right after this command.
        scanned = best + rule->command.size();
      }
    }
    for (const auto& reply : replies) {
      // The sleep happens outside the lock, so setters and other connections are not held up.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      send_all(reply);
      // Every reply found in this read still goes out before the connection closes.
      if (close_after) done = true;
    }
  }
  if (reset) {
    // Linger on with zero time makes close drop the connection with a reset.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  ++closed_;
  changed_.notify_all();
}

}  // namespace orvn::testing
