/*
 * Prepares a job's printer before the job is complete: Run looks the printer up and, for a network
 * printer, dials it; Take hands the result to the job and Drop abandons it. The stage under mu_
 * sets their order: once Take or Drop has ended the preparation, a later Run does nothing, and
 * Take waits for a Run that is under way.
 */
#include "internal/printjob/prepare.h"

#include <utility>

namespace orvn::printjob {

Preparation::Preparation(std::string uid, std::string network_printers_path)
    : uid_(std::move(uid)), network_printers_path_(std::move(network_printers_path)) {}

void Preparation::Run() {
  {
    std::lock_guard lock(mu_);
    if (stage_ != Stage::kWaiting) return;
    stage_ = Stage::kRunning;
  }
  std::optional<Prepared> prepared;
  if (Expected<usb::Printer> printer = usb::FindByUID(uid_, network_printers_path_)) {
    prepared.emplace(Prepared{std::move(*printer), std::nullopt});
    if (prepared->printer.Connection.transport() == usb::Transport::kNetwork) {
      // A connection that failed is tried again by the write, which then
      // reports its own failure.
      if (Expected<usb::TcpConn> conn = usb::dialNetwork(prepared->printer)) {
        prepared->opened = std::move(*conn);
      }
    }
  }
  std::lock_guard lock(mu_);
  // Drop may have ended the preparation while Run worked; the result is then discarded when
  // prepared leaves scope, after the lock is released.
  if (stage_ == Stage::kRunning) {
    prepared_ = std::move(prepared);
    stage_ = Stage::kDone;
  }
  done_.notify_all();
}

std::optional<Preparation::Prepared> Preparation::Take(const std::string& uid) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return stage_ != Stage::kRunning; });
  stage_ = Stage::kEnded;
  std::optional<Prepared> prepared = std::exchange(prepared_, std::nullopt);
  // On a different uid the result has already been removed from prepared_, so it is destroyed on
  // return and not kept.
  if (uid != uid_) return std::nullopt;
  return prepared;
}

void Preparation::Drop() {
  // Declared before the lock so the removed result is destroyed after the lock is released.
  std::optional<Prepared> dropped;
  std::lock_guard lock(mu_);
  stage_ = Stage::kEnded;
  dropped = std::exchange(prepared_, std::nullopt);
}

}  // namespace orvn::printjob
