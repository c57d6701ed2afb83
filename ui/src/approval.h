// The approval prompt for origins the agent announces.
//
// A listener thread with a session-bus connection of its own subscribes to
// the agent's OriginPendingApproval signal and hands each origin and token
// to the main thread, which puts the origin to the user in a dialog on the
// main window; answering Approve calls the agent's Approve. One dialog is
// on screen at a time: further origins wait in arrival order, each origin
// once (an origin already shown or waiting is logged and dropped), and
// beyond 20 waiting a further request is logged and dropped, so a page
// cannot bury the desktop in prompts. The dialog has no default response:
// only a deliberate click or keyboard activation of Approve approves.
#pragma once

#include <glib-object.h>

#include <cstddef>
#include <string>

#include "ui/src/main_channel.h"

namespace orvn::ui {

struct ApprovalRequest {
  std::string origin;  // exactly as the signal carried it
  std::string token;   // carried, never used here
};

using ApprovalSender = MainChannel<ApprovalRequest>::Sender;

// How many origins may wait behind the one on screen.
inline constexpr size_t kMaxWaitingApprovals = 20;

// Opens the hand-over on the main thread: each request sent on the
// returned sender is put to the user of `app` (a TovkApplication, held
// weakly; a request that arrives after it is gone is dropped).
ApprovalSender watch_approval_requests(GObject* app);

// The body of the listener thread; returns when the subscription cannot be
// made or when the connection closes.
void run_signal_listener(ApprovalSender sender);

}  // namespace orvn::ui
