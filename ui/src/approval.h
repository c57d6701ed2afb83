// The approval prompt for origins the agent announces.
//
// A listener thread with a session-bus connection of its own subscribes to
// the agent's OriginPendingApproval signal and passes each origin and token
// over a channel; a 100 ms timer on the main thread drains the channel and
// puts each origin to the user in a dialog on the main window. Answering
// Approve calls the agent's Approve. While an origin's dialog is open,
// further announcements of the same origin are logged and dropped, so a
// page that keeps calling cannot stack dialogs on the desktop.
#pragma once

#include <glib-object.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvn::ui {

struct ApprovalRequest {
  std::string origin;  // exactly as the signal carried it
  std::string token;   // carried, never used here
};

// An unbounded first-in first-out hand-over from one thread to another.
// Sending fails once the receiver is gone; receiving never blocks.
class ApprovalChannel {
 public:
  class Sender;
  class Receiver;
  static std::pair<Sender, Receiver> Make();

 private:
  struct State {
    std::mutex mu;
    std::deque<ApprovalRequest> queue;
    bool receiver_alive = true;
    bool sender_alive = true;
  };
};

class ApprovalChannel::Sender {
 public:
  explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Sender(Sender&&) = default;
  Sender& operator=(Sender&&) = default;
  ~Sender();
  // False when the receiver is gone.
  bool Send(ApprovalRequest request);

 private:
  std::shared_ptr<State> s_;
};

class ApprovalChannel::Receiver {
 public:
  explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) = default;
  Receiver& operator=(Receiver&&) = default;
  ~Receiver();
  // The oldest request, or none when the channel is empty (or closed).
  std::optional<ApprovalRequest> TryReceive();

 private:
  std::shared_ptr<State> s_;
};

// The body of the listener thread; returns when the subscription cannot be
// made, when the connection closes or when the receiver is gone.
void run_signal_listener(ApprovalChannel::Sender sender);

// Adds the repeating 100 ms timer that hands requests to `app` (a
// TovkApplication, held weakly) on the default main context.
void watch_approval_requests(ApprovalChannel::Receiver receiver, GObject* app);

}  // namespace orvn::ui
