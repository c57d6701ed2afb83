// The process-wide agent log.
//
// Until Setup runs, messages go to standard error in the initial form
// ("2006/01/02 15:04:05 message"). Setup switches to the text form (the same
// head with microseconds) or to one JSON object per line ({"time","level",
// "msg"}), on the log file or standard error. Each line is written with one
// write() under the log's lock, so lines of different threads never mix.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "internal/config/config.h"

namespace orvn::logging {

// Writes one message in the form in force.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// The service's log set-up: `log_json_flag` forces cfg.LogJSON; a LogPath has
// its folder made (0755) and is opened for appending (created 0644). A failure
// is written in the initial form and ends the process with status 1.
void Setup(config::Config& cfg, bool log_json_flag);

// Switches the log to the text (json = false) or JSON form on `fd`.
void configureLogger(int fd, bool json);

// Back to the initial form on standard error, closing a log file that Setup
// opened (for tests).
void ResetForTest();

}  // namespace orvn::logging
