// A private D-Bus session bus for one test: its own dbus-daemon, stopped
// when the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/common/subprocess.h"
#include "tests/support/temp_dir.h"

namespace orvn::testing {

class PrivateBus {
 public:
  PrivateBus() {
    std::string file = dir_.Path("address");
    Expected<pid_t> pid = Spawn({"sh", "-c", "exec dbus-daemon --session --nofork --print-address=1 > '" +
                                                 file + "'"});
    if (!pid) return;
    pid_ = *pid;
    for (int i = 0; i < 200 && address_.empty(); ++i) {
      std::string text = dir_.Read("address");
      if (!text.empty() && text.back() == '\n') address_ = text.substr(0, text.size() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "" when the daemon could not be started.
  const std::string& address() const { return address_; }
  std::string Env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace orvn::testing
