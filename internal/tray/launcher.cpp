#include "internal/tray/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "internal/common/subprocess.h"
#include "internal/logging/log.h"

namespace orvn::tray {

namespace {

// Tried in this order: the current program name on the search path and in
// the two install folders, then the name of older releases.
constexpr std::array<std::string_view, 6> kCandidates = {
    "orvn-browser-linux-ui", "/usr/bin/orvn-browser-linux-ui",
    "/usr/local/bin/orvn-browser-linux-ui", "tovkline-ui",
    "/usr/bin/tovkline-ui", "/usr/local/bin/tovkline-ui",
};

bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

struct Resolution {
  std::optional<std::string> path;  // an executable file to start
  bool exists = false;              // some file of that name exists
};

// Looks at one possible location of a candidate.
void Probe(const std::string& path, Resolution& r) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  r.exists = true;
  if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
      ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) {
    r.path = path;
  }
}

// A name with a slash is a path; a bare name is looked for in each folder of
// PATH (an empty entry is the working folder), the first executable winning.
Resolution Resolve(std::string_view candidate) {
  Resolution r;
  if (candidate.find('/') != std::string_view::npos) {
    Probe(std::string(candidate), r);
    return r;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "";
  if (dirs.empty()) return r;
  while (!r.path) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    Probe((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(candidate), r);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return r;
}

// Waits for the started program so that it leaves no zombie; its exit
// status does not matter.
void Reap(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program runs all the same and stays a
    // zombie after it ends, until the agent ends.
  }
}

}  // namespace

bool SupportedEnv() { return NonEmptyEnv("DISPLAY") || NonEmptyEnv("WAYLAND_DISPLAY"); }

bool OpenSettingsUI(std::string_view /*page*/) {
  for (std::string_view candidate : kCandidates) {
    Resolution r = Resolve(candidate);
    if (!r.path && !r.exists) continue;
    // A file that exists but is no executable is still tried, so that its
    // failure shows in the log.
    Expected<pid_t> pid = Spawn({r.path ? *r.path : std::string(candidate)});
    if (!pid) {
      logging::Logf("tray: spawn native UI: {}", pid.error().message());
      continue;
    }
    Reap(*pid);
    return true;
  }
  return false;
}

}  // namespace orvn::tray
