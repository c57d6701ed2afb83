/*
 * Runs a private dbus-daemon on a socket in a temporary folder and calls gdbus against it. Start
 * spawns the daemon through a shell and polls until the socket accepts or the child exits. It
 * records any failure in problem_ and sets address_ only on success. Stop and Restart reuse the
 * same socket path.
 */
#include "tests/support/private_bus.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/common/subprocess.h"
#include "tests/support/eventually.h"

namespace orvn::testing {

namespace {

// A Unix-socket connect that succeeds shows that the daemon listens. The path is cut to fit
// sun_path, and the zeroed struct keeps its final zero.
bool CanConnect(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PrivateBus::PrivateBus() { Start(); }

bool PrivateBus::Restart() {
  Stop();
  Start();
  return problem_.empty();
}

void PrivateBus::Start() {
  const std::string socket_path = dir_.Path("bus");
  const std::string address = "unix:path=" + socket_path;
  address_.clear();
  problem_.clear();
  ::unlink(socket_path.c_str());   // left behind by a daemon that was stopped
  // Through a shell only to silence the daemon's notices; exec keeps the pid.
  Expected<pid_t> pid = Spawn({"/bin/sh", "-c",
                               "exec dbus-daemon --session --nofork --nopidfile '--address=" +
                                   address + "' 2>/dev/null"});
  if (!pid) {
    problem_ = "dbus-daemon could not be started: " + pid.error().message();
    return;
  }
  pid_ = *pid;
  bool ended = false;
  Eventually([&] {
    // WNOHANG reaps a daemon that already quit, so its pid is not waited on again.
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended || CanConnect(socket_path);
  });
  if (ended) {
    pid_ = -1;
    problem_ = "dbus-daemon ended at once (is it installed?)";
    return;
  }
  // Eventually gave up after its default 5 s without the socket answering.
  if (!CanConnect(socket_path)) {
    problem_ = "dbus-daemon did not listen on " + socket_path;
    Stop();
    return;
  }
  address_ = address;
}

void PrivateBus::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string PrivateBus::Gdbus(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"gdbus", "call", "--address", address_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.timeout = std::chrono::seconds(10);
  Expected<RunResult> r = Run(argv, opts);
  if (!r) return "ERROR: " + r.error().message();
  // A nonzero exit returns the captured standard error instead of the output.
  return r->exit_status == 0 ? r->out : "ERROR: " + r->err;
}

}  // namespace orvn::testing
