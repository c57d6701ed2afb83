/*
 * Runs one scan's probes on a single io_context and turns the end of the scan context, by deadline
 * timer or stop request, into one run of the registered end hooks. Finish disarms both watchers so
 * Run can return once the probes' own work drains. Mailbox lets other threads post while the loop
 * lives, and Connection keeps the open count and its peak.
 */
#include "internal/discovery/probe_loop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace orvn::discovery {

ProbeLoop::ProbeLoop(const ScanContext& ctx)
    : ctx_(ctx), deadline_(io_), mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->io_ = &io_;
  ended_ = ctx_.Ended();
  if (ended_) return;
  if (ctx_.deadline != std::chrono::steady_clock::time_point::max()) {
    deadline_.expires_at(ctx_.deadline);
    deadline_.async_wait([this](const boost::system::error_code& ec) {
      // An error here means the wait was cancelled, as Finish does, not that the deadline passed,
      // so End is not called.
      if (!ec) End();
    });
  }
  if (ctx_.stop.stop_possible()) {
    // The callback can run on the thread that requests the stop, so it only posts End to the
    // loop's thread and leaves the hooks to run there.
    on_stop_.emplace(ctx_.stop, [this] { boost::asio::post(io_, [this] { End(); }); });
  }
}

ProbeLoop::~ProbeLoop() {
  // Holding the mailbox lock lets a Post already under way finish before io_ goes; later posts see
  // null and drop their work.
  std::lock_guard<std::mutex> lock(mailbox_->mu_);
  mailbox_->io_ = nullptr;
}

void ProbeLoop::Run() { io_.run(); }

void ProbeLoop::Mailbox::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (io_ != nullptr) boost::asio::post(*io_, std::move(fn));
}

boost::asio::ssl::context* ProbeLoop::tls() {
  if (!tls_ && !tls_failed_) {
    try {
      tls_.emplace(boost::asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(boost::asio::ssl::verify_peer);
    } catch (const std::exception&) {
      tls_.reset();
      tls_failed_ = true;
    }
  }
  return tls_ ? &*tls_ : nullptr;
}

void ProbeLoop::Finish() {
  deadline_.cancel();
  on_stop_.reset();
}

uint64_t ProbeLoop::OnEnd(std::function<void()> fn) {
  uint64_t id = next_id_++;
  on_end_.emplace(id, std::move(fn));
  return id;
}

void ProbeLoop::Forget(uint64_t id) { on_end_.erase(id); }

void ProbeLoop::End() {
  if (ended_) return;
  ended_ = true;
  // A hook may forget other hooks or itself: run them from a copy.
  std::vector<std::function<void()>> hooks;
  // std::exchange empties on_end_ before any hook runs, so a hook's Forget finds nothing left to
  // erase.
  for (auto& [id, fn] : std::exchange(on_end_, {})) hooks.push_back(std::move(fn));
  for (auto& fn : hooks) fn();
}

ProbeLoop::Connection::Connection(ProbeLoop* loop) : loop_(loop) {
  ++loop_->open_;
  loop_->max_open_ = std::max(loop_->max_open_, loop_->open_);
}

ProbeLoop::Connection::~Connection() {
  if (loop_ != nullptr) --loop_->open_;
}

ProbeLoop::Connection::Connection(Connection&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)) {}

ProbeLoop::Connection& ProbeLoop::Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (loop_ != nullptr) --loop_->open_;
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

}  // namespace orvn::discovery
