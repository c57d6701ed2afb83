/*
 * Forks a child that optionally prepares, drops to an unprivileged user when it is root, runs a
 * test body and sends the body's text back through a pipe. The child's exit status tells the
 * parent which of three outcomes happened. The parent reads until end of file, reaps the child and
 * turns that status into a result, a skip error or a test failure.
 */
#include "tests/support/unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace orvn::testing {

namespace {

// The child's exit statuses: the body ran; the child failed (an exception, a
// short write); it could not prepare or drop.
constexpr int kRan = 0;
constexpr int kFailed = 1;
constexpr int kCannot = 77;

// Call it right after the failing system call, before anything else can overwrite errno.
std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes the whole text, retrying after EINTR and partial writes. _exit skips atexit handlers and
// static destructors, which belong to the forked copy of the test process. A failed write ends the
// child with kFailed.
[[noreturn]] void Answer(int fd, const std::string& text, int status) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(kFailed);
    off += static_cast<size_t>(n);
  }
  _exit(status);
}

// Order matters: prepare runs with the parent's rights, so it can still build namespaces or
// mounts, and only then does a root child drop. An exception from prepare or from the body ends in
// kFailed, not kCannot.
[[noreturn]] void Child(int fd, const std::function<std::string()>& body,
                        const UnprivilegedOptions& options) {
  try {
    if (options.prepare) {
      std::string why = options.prepare();
      if (!why.empty()) Answer(fd, why, kCannot);
    }
    if (::geteuid() == 0 && !DropPrivileges(options.uid)) {
      Answer(fd, Why("cannot drop to user " + std::to_string(options.uid)), kCannot);
    }
    Answer(fd, body(), kRan);
  } catch (const std::exception& e) {
    Answer(fd, std::string("exception: ") + e.what(), kFailed);
  } catch (...) {
    Answer(fd, "exception", kFailed);
  }
}

}  // namespace

bool DropPrivileges(uid_t id) {
  // Supplementary groups and the group ids must be changed before the user id: once the uid is no
  // longer root, setgroups and setresgid would be refused.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 &&
         ::setresuid(id, id, id) == 0;
}

std::string PrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return Why("unshare");
  // Without MS_PRIVATE, mounts made later in the new namespace could still propagate back to the
  // host through shared mount points.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Why("make mounts private");
  }
  return "";
}

std::string MountTmpfs(const std::string& path, const std::string& options) {
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return Why("mount a tmpfs on " + path);
  }
  return "";
}

Expected<std::string> RunUnprivileged(const std::function<std::string()>& body,
                                      const UnprivilegedOptions& options) {
  int fds[2];
  // O_CLOEXEC keeps these ends from leaking into programs that the body or prepare might exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(Why("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) {
    // errno is captured before the close calls, which could change it.
    std::string why = Why("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    return Error(why);
  }
  if (pid == 0) {
    ::close(fds[0]);
    Child(fds[1], body, options);
  }
  ::close(fds[1]);
  // Runs before any reading, so a while_waiting that blocks delays the collection of the answer.
  if (options.while_waiting) options.while_waiting();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // kCannot returns the child's reason as an error, which the header says lets the test skip.
  // Every other outcome is still returned as text, with a test failure added for a signal or a
  // non-zero status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return Error(text);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the unprivileged child was killed by signal " << WTERMSIG(status)
                  << "; it said: " << text;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kRan) {
    ADD_FAILURE() << "the unprivileged child failed: " << text;
  }
  return text;
}

}  // namespace orvn::testing
