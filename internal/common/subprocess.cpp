/*
 * Starts child processes with posix_spawnp from an argument vector. Run makes three close-on-exec
 * pipes, maps their child ends onto descriptors 0 to 2 through spawn file actions, spawns, closes
 * its own copies of those ends, then polls to feed input and drain output until every pipe end is
 * closed or the deadline passes, and finally reaps the child with waitpid. Spawn takes the same
 * DoSpawn path with stdin from /dev/null. DoSpawn appends a close-from-3 action after the caller's
 * actions and resets the child's signals through SpawnAttr.
 */
#include "internal/common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/common/strings.h"
#include "internal/common/unique_fd.h"

// The process environment, inherited when no env is given and copied by EnvironWith.
extern char** environ;

namespace orvn {

namespace {

// Both ends close when the struct goes out of scope, including on every early return in Run.
struct Pipe {
  UniqueFd read_end, write_end;
};

Err MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these descriptors out of the child except where dup2 copies them onto 0 to
  // 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::Sys("pipe", "", errno);
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
  return std::nullopt;
}

// posix_spawn attributes that give the child an empty signal mask and the
// default action for every signal.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // The flags make posix_spawn apply the mask and default set above.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns file actions for one spawn; copying is deleted so destroy runs once.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// The pointers refer into `v`, which must outlive the result; the trailing null ends the list as
// exec requires.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

Expected<pid_t> DoSpawn(const std::vector<std::string>& argv,
                        const std::optional<std::vector<std::string>>& env, FileActions& fa) {
  if (argv.empty()) return Error("exec: no program given");
  // Added after the caller's dup2 actions, so it closes the original pipe descriptors only after
  // they have been copied onto 0 to 2.
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  SpawnAttr attr;
  auto args = CStrings(argv);
  std::vector<char*> envp;
  if (env) envp = CStrings(*env);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number rather than setting errno.
  int rc = posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(),
                        env ? envp.data() : environ);
  if (rc != 0) return Error::Sys("exec", argv[0], rc);
  return pid;
}

int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped at 0 so a passed deadline makes poll return at once.
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

std::vector<std::string> EnvironWith(const std::vector<std::string>& set,
                                     const std::vector<std::string>& unset) {
  // An entry without "=" is its own name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = name_of(entry);
    bool drop = false;
    for (const auto& u : unset) drop = drop || u == name;
    // An inherited entry is dropped when `unset` names it or a `set` entry has the same name;
    // `set` is then appended in its order.
    for (const auto& s : set) drop = drop || name_of(s) == name;
    if (!drop) out.push_back(std::move(entry));
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

Expected<pid_t> Spawn(const std::vector<std::string>& argv,
                      const std::optional<std::vector<std::string>>& env) {
  FileActions fa;
  // Opened in the child before DoSpawn's close-from-3 action runs.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  return DoSpawn(argv, env, fa);
}

Expected<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (Err e = MakePipe(*p)) return *e;
  }
  FileActions fa;
  posix_spawn_file_actions_adddup2(fa.get(), in.read_end.get(), 0);
  posix_spawn_file_actions_adddup2(fa.get(), out.write_end.get(), 1);
  if (options.merge_stderr) {
    // Actions run in order, so descriptor 1 is already the stdout pipe when it is copied to 2.
    posix_spawn_file_actions_adddup2(fa.get(), 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(fa.get(), err.write_end.get(), 2);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());
  Expected<pid_t> pid = DoSpawn(argv, options.env, fa);
  if (!pid) return pid.error();
  // The parent's copies of the child ends must close, or the output pipes never reach end of file
  // and the child's stdin never sees it.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  // Nothing writes to this pipe once its write end is closed, so it is not polled.
  if (options.merge_stderr) err.read_end.reset();
  // With no input the child sees end of file on stdin at once.
  if (options.input.empty()) in.write_end.reset();

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  size_t written = 0;
  // Runs until both outputs have hit end of file or error and the input is fully written or
  // failed.
  while (out.read_end || err.read_end || in.write_end) {
    pollfd fds[3];
    int n = 0;
    auto add = [&](UniqueFd& fd, short events) {
      if (fd) fds[n++] = pollfd{fd.get(), events, 0};
    };
    add(out.read_end, POLLIN);
    add(err.read_end, POLLIN);
    add(in.write_end, POLLOUT);
    // With no timeout poll waits without limit (-1).
    int wait_ms = options.timeout.count() > 0 ? static_cast<int>(MillisLeft(deadline)) : -1;
    int rc = poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    // A zero return only happens with a deadline, since without one poll blocks.
    if (rc == 0 && options.timeout.count() > 0) {
      // Past the deadline: kill the child and stop reading, even when a
      // grandchild still holds the pipes open.
      kill(*pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (in.write_end && fds[i].fd == in.write_end.get()) {
        ssize_t w = write(fds[i].fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A write error or the last byte closes stdin, which tells the child its input has ended.
        if (w < 0 || written == options.input.size()) in.write_end.reset();
        continue;
      }
      // Any ready descriptor other than stdin and stdout is the stderr pipe.
      UniqueFd& src = (out.read_end && fds[i].fd == out.read_end.get()) ? out.read_end : err.read_end;
      std::string& dst = &src == &out.read_end ? result.out : result.err;
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        src.reset();
      }
    }
  }
  int status = 0;
  // Reaping also runs after a timeout, which collects the killed child.
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal keeps exit_status at -1.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Err ExitError(const RunResult& result) {
  // The signal is checked first, so a child killed after its deadline reports the signal.
  if (result.term_signal != 0) {
    const char* descr = sigdescr_np(result.term_signal);
    if (descr == nullptr) return Error("signal: signal " + std::to_string(result.term_signal));
    // Only the first byte of the description is lowered, e.g. "Killed" gives "signal: killed".
    return Error("signal: " + AsciiLower(std::string_view(descr, 1)) + (descr + 1));
  }
  if (result.exit_status != 0) return Error("exit status " + std::to_string(result.exit_status));
  return std::nullopt;
}

}  // namespace orvn
