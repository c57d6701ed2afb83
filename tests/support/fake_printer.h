// A fake label printer for tests: a real TCP server on 127.0.0.1 (on a port
// the kernel picks) that records every byte each connection sends and
// answers scripted replies when a command arrives, as a Zebra printer's raw
// port does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvn::testing {

class FakePrinter {
 public:
  FakePrinter();
  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;

  // Each time a connection's bytes contain `command`, send `reply`; a later
  // call for the same command replaces its reply.
  void OnCommand(const std::string& command, const std::string& reply);
  // Bytes sent to every new connection as soon as it is accepted.
  void SetGreeting(const std::string& greeting);
  // Close a connection right after the first reply (or greeting) went out.
  void SetCloseAfterReply(bool close);
  // Wait this long before each reply.
  void SetReplyDelay(std::chrono::milliseconds delay);
  // End connections with a reset (RST) instead of an orderly close, so the
  // peer's next read fails with "connection reset by peer".
  void SetResetOnClose(bool reset);
  // Keep a connection open after the peer has closed its side, until the
  // fake printer goes, as printers do that never end a connection
  // themselves.
  void SetHoldOpen(bool hold);

  // Bytes received so far, one text per accepted connection, in order.
  std::vector<std::string> Connections() const;
  // When each connection was accepted, in the order of Connections().
  std::vector<std::chrono::steady_clock::time_point> AcceptedAt() const;
  // Waits until `count` connections have been closed by the peer or the
  // printer, at most `timeout`; true when they were.
  bool WaitForClosed(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Rule {
    std::string command, reply;
  };
  void AcceptLoop();
  void Serve(int fd, size_t index);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Rule> rules_;
  std::string greeting_;
  bool close_after_reply_ = false;
  bool reset_on_close_ = false;
  bool hold_open_ = false;
  std::chrono::milliseconds reply_delay_{0};
  std::vector<std::string> received_;
  std::vector<std::chrono::steady_clock::time_point> accepted_at_;
  size_t closed_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvn::testing
