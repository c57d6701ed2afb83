// The agent's icon in the desktop's notification area, shown through the
// StatusNotifierItem protocol with a com.canonical.dbusmenu menu on the
// session bus: a header, "Open settings…", "Approved origins…" and "Quit".
// The icon and its tooltip turn busy while a print job is in flight.
//
// Run owns its own session-bus connection and serves it on the calling
// thread until a quit: the menu's Quit or Stop from any thread.
#pragma once

#include <functional>
#include <string>

#include "internal/common/error.h"
#include "internal/tray/launcher.h"

namespace orvn::tray {

struct Options {
  std::string Version;
  std::string BaseURL;
  // Called on the tray's thread when the user picks Quit, before the loop
  // ends; may be empty. It must not throw.
  std::function<void()> OnQuit;
};

// Shows the tray and blocks until it quits; logs "tray: exit" then and
// returns nothing. The item registers with the StatusNotifierWatcher, and
// again with every watcher that appears later; when there is none yet, the
// registration failure is logged ("tray: register with ...") and the tray
// runs on, waiting for one. When the tray cannot be shown (no session bus)
// or the bus is lost while it runs, logs "tray: ..." with the reason and
// returns that error at once. One Run at a time.
Err Run(const Options& options);

// Asks the running tray to quit; any number of calls from any thread, only
// the first has an effect. A request made while no tray runs makes the
// next Run return as soon as it has shown the tray.
void Stop();

}  // namespace orvn::tray
