// A D-Bus session bus of a test's own: a dbus-daemon child listening on a
// socket in a temporary folder, ended when the PrivateBus goes. It leaves the
// environment alone; a test that wants it as its session bus sets
// DBUS_SESSION_BUS_ADDRESS (Env() is that entry, for a child's environment).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace orvn::testing {

class PrivateBus {
 public:
  // Starts the daemon and waits up to 5 s until it accepts connections.
  PrivateBus();
  ~PrivateBus() { Stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "" when the bus runs; otherwise why not.
  const std::string& problem() const { return problem_; }
  // "unix:path=..."; "" when the bus does not run.
  const std::string& address() const { return address_; }
  // "DBUS_SESSION_BUS_ADDRESS=" + address().
  std::string Env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  // Ends the daemon now (SIGTERM, then waits for it).
  void Stop();
  // Stop, then a new daemon at the same address (as a session bus that
  // went away and came back); false when it does not run.
  bool Restart();

  // `gdbus call --address address() ARGS...` (within 10 s): its standard
  // output, or "ERROR: " and why it failed.
  std::string Gdbus(const std::vector<std::string>& args) const;

 private:
  void Start();

  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
  std::string problem_;
};

}  // namespace orvn::testing
