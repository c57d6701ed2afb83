// Runs the real agent binary for a test, with a private configuration folder
// and a clean environment.
#pragma once

#include <string>
#include <vector>

#include "internal/common/subprocess.h"

namespace orvn::testing {

inline const char* AgentBinary() { return ORVN_AGENT_BIN; }

// Runs the agent with `args`, XDG_CONFIG_HOME at `config_home`, no TOVK_
// variables but the given ones, and a 20 s deadline.
inline RunResult RunAgent(const std::vector<std::string>& args, const std::string& config_home,
                          std::vector<std::string> env = {}) {
  std::vector<std::string> argv{AgentBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("XDG_CONFIG_HOME=" + config_home);
  RunOptions opts;
  opts.env = EnvironWith(env, {"TOVK_HTTP_ADDR", "TOVK_HTTPS_ADDR", "TOVK_CERT_PATH",
                               "TOVK_KEY_PATH", "TOVK_LOG_PATH", "TOVK_LOG_JSON",
                               "TOVK_ALLOWLIST_PATH", "TOVK_ALLOWED_ORIGINS",
                               "TOVK_NETWORK_PRINTERS_PATH", "TOVK_OFFSETS_PATH",
                               "TOVK_PRINTER_INFO_PATH", "TOVK_ZPL_LOG_PATH", "DISPLAY",
                               "WAYLAND_DISPLAY"});
  opts.timeout = std::chrono::seconds(20);
  Expected<RunResult> r = Run(argv, opts);
  if (!r) return RunResult{.exit_status = -1, .err = r.error().message()};
  return *r;
}

}  // namespace orvn::testing
