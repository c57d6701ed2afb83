// The agent as a long-lived service: log set-up, the HTTP side with its
// stores, the background tasks, and the orderly stop on SIGINT or SIGTERM.
#pragma once

#include "internal/config/config.h"

namespace orvn::cli {

// Runs the service until a stop signal; never returns (ends the process with
// status 0 after a clean stop, 1 after a fatal start-up failure).
[[noreturn]] void RunService(config::Config cfg, bool log_json, bool no_tray);

}  // namespace orvn::cli
