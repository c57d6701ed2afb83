// The event loop that runs the probes of one scan: every probe connection
// of the scan lives on it, on the thread that calls Run. It ends the scan's
// context for its probes (at the deadline or when a stop is requested, it
// tells every probe that asked to hear of it) and counts the open probe
// connections. Inside the discovery package only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/discovery/scan.h"

namespace orvn::discovery {

class ProbeLoop {
 public:
  explicit ProbeLoop(const ScanContext& ctx);
  ~ProbeLoop();
  ProbeLoop(const ProbeLoop&) = delete;
  ProbeLoop& operator=(const ProbeLoop&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs the probes until Finish has been called and every probe has ended.
  void Run();
  // No more probes will start: the loop stops watching the context (which
  // it does from its making on).
  void Finish();

  // True once the context has ended (as seen on the loop's thread).
  bool ended() const { return ended_; }
  // Calls `fn` on the loop's thread when the context ends, unless the
  // returned id (never 0) is given to Forget first; Forget(0) does nothing.
  uint64_t OnEnd(std::function<void()> fn);
  void Forget(uint64_t id);

  // Hands work to the loop's thread from other threads while the loop
  // exists; once it has gone, work handed in is dropped.
  class Mailbox {
   public:
    void Post(std::function<void()> fn);

   private:
    friend class ProbeLoop;
    std::mutex mu_;
    boost::asio::io_context* io_ = nullptr;
  };
  std::shared_ptr<Mailbox> mailbox() const { return mailbox_; }

  // The TLS client settings of the probes (the system's trusted
  // certificates), made on first use; none when they cannot be made.
  boost::asio::ssl::context* tls();

  // A counted probe connection: the count goes down when it goes.
  class Connection {
   public:
    Connection() = default;
    explicit Connection(ProbeLoop* loop);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;

   private:
    ProbeLoop* loop_ = nullptr;
  };
  Connection Open() { return Connection(this); }
  size_t open_connections() const { return open_; }
  size_t max_open_connections() const { return max_open_; }

 private:
  void End();

  ScanContext ctx_;
  bool ended_ = false;
  uint64_t next_id_ = 1;   // 0 names no hook
  std::map<uint64_t, std::function<void()>> on_end_;
  size_t open_ = 0;
  size_t max_open_ = 0;
  // After the state above: handlers left in the loop when it goes may
  // still release their connections.
  boost::asio::io_context io_;
  boost::asio::steady_timer deadline_;
  std::shared_ptr<Mailbox> mailbox_;
  std::optional<boost::asio::ssl::context> tls_;
  bool tls_failed_ = false;
  // Last, so that it goes first: it posts to io_ from the stopping thread.
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace orvn::discovery
