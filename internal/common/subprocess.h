// Child processes. Programs are started from an argument vector (never a
// shell line built from input), with every descriptor above 2 closed and the
// signal mask and dispositions reset in the child. `Run` waits for the child
// and collects its output within an optional deadline; `Spawn` starts one
// and leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"

namespace orvn {

struct RunOptions {
  std::string input;                                   // written to the child's stdin
  std::chrono::milliseconds timeout{0};                // 0: no deadline
  std::optional<std::vector<std::string>> env;         // "NAME=value"; none: inherit
  std::string cwd;                                     // empty: inherit
  bool merge_stderr = false;                           // stderr joins stdout in `out`, in write order
};

struct RunResult {
  int exit_status = -1;   // the child's exit status, -1 when killed by a signal
  int term_signal = 0;    // the signal that ended it, 0 when it exited
  bool timed_out = false; // killed because the deadline passed
  std::string out;        // standard output
  std::string err;        // standard error (empty with merge_stderr)
};

// Runs a program to its end. Fails only when it cannot be started
// ("exec NAME: no such file or directory").
Expected<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Why a child that ran to its end counts as failed: "exit status N" for a
// non-zero status, "signal: " and the signal's description in lower case
// ("signal: killed") when a signal ended it; none for status 0.
Err ExitError(const RunResult& result);

// Starts a program with stdin from /dev/null and stdout/stderr inherited,
// and returns its pid without waiting.
Expected<pid_t> Spawn(const std::vector<std::string>& argv,
                      const std::optional<std::vector<std::string>>& env = std::nullopt);

// The current environment as "NAME=value" entries, with `set` entries
// replacing or adding and names in `unset` removed.
std::vector<std::string> EnvironWith(const std::vector<std::string>& set,
                                     const std::vector<std::string>& unset = {});

}  // namespace orvn
