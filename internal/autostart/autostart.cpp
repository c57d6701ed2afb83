#include "internal/autostart/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/strings.h"
#include "internal/common/subprocess.h"

namespace orvn::autostart {

namespace {

constexpr const char* kUnit = "orvn-browser-linux.service";

// True when the first `systemctl` on PATH is an executable file. A hit
// through a relative entry (an empty entry means the current folder) does
// not count: which program that would be depends on where the agent was
// started.
bool systemctlAvailable() {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  if (path.empty()) return false;
  while (true) {
    size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir(entry.empty() ? std::string_view(".") : entry);
    std::string file = dir + "/systemctl";
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) {
      return dir.front() == '/';
    }
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

struct Outcome {
  Err err;            // did not start, or ended other than with status 0
  std::string text;   // standard output and error together, trimmed
};

// Runs `systemctl --user VERB orvn-browser-linux.service` and waits for it.
Outcome RunSystemctl(const char* verb) {
  RunOptions options;
  options.merge_stderr = true;
  Expected<RunResult> run = Run({"systemctl", "--user", verb, kUnit}, options);
  if (!run) return {run.error(), ""};
  return Outcome{ExitError(*run), std::string(TrimSpace(run->out))};
}

Err Change(const char* verb) {
  if (!systemctlAvailable()) return Error("systemctl not available");
  Outcome outcome = RunSystemctl(verb);
  if (!outcome.err) return std::nullopt;
  return Error("systemctl " + std::string(verb) + ": " + outcome.err->message() + " (" +
               outcome.text + ")");
}

}  // namespace

std::string Status() {
  if (!systemctlAvailable()) return "unsupported";
  Outcome outcome = RunSystemctl("is-enabled");
  if (!outcome.err) {
    const std::string& t = outcome.text;
    bool on = t == "enabled" || t == "alias" || t == "static" || t == "enabled-runtime";
    return on ? "enabled" : "disabled";
  }
  return outcome.text == "disabled" ? "disabled" : "unsupported";
}

Err Enable() { return Change("enable"); }

Err Disable() { return Change("disable"); }

}  // namespace orvn::autostart
