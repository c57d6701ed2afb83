/*
 * Ends the owned child process and reaps it, so a destroyed or moved-over Child leaves no zombie.
 */
#include "tests/support/child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace orvn::testing {

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old child ends first, or its pid would be lost.
    Kill();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace orvn::testing
