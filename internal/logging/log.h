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
#include <type_traits>
#include <utility>

#include "internal/common/quote.h"

#include "internal/config/config.h"

namespace orvn::logging {

// Writes one message in the form in force, as it is: for the agent's own
// texts. Anything that holds a value from outside goes through Logf.
void Log(std::string_view message);

namespace detail {

// A value as a log line holds it: a text with its unprintable characters
// escaped (see EscapeUnprintable), anything else as it is.
template <typename T>
auto ForLine(T&& value) {
  if constexpr (std::is_convertible_v<T&&, std::string_view>) {
    return EscapeUnprintable(std::string_view(value));
  } else {
    return std::decay_t<T>(std::forward<T>(value));
  }
}

template <typename... Values>
void LogValues(fmt::string_view format, const Values&... values) {
  Log(fmt::vformat(format, fmt::make_format_args(values...)));
}

}  // namespace detail

// Formats and writes one message. Every text argument has its control
// characters, line separators and bytes that are not UTF-8 escaped as %q
// escapes them (without adding quotes), so a path, origin, header or printer
// reply can never start a line of its own or carry a control character into
// the log; an argument already quoted with Quote is written unchanged.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  detail::LogValues(fmt::string_view(format), detail::ForLine(std::forward<Args>(args))...);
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
