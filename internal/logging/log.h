// The process-wide agent log.
//
// Until Setup runs, messages go to standard error in the initial form
// ("2006/01/02 15:04:05 message"). Setup switches to the text form (the same
// head with microseconds) or to one JSON object per line ({"time","level",
// "msg"}), on the log file or standard error. Each line is written with one
// write() under the log's lock, so lines of different threads never mix; the
// log file is rotated once above 10 MiB, as the ZPL history is.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/common/quote.h"

#include "internal/config/config.h"

namespace orvn::logging {

// Writes one message in the form in force, as it is: for the agent's own
// texts. Anything that holds a value from outside goes through Logf.
void Log(std::string_view message);

// The most of one text argument that a line holds: a longer text is cut
// to its first 4 KiB, then "…" and its full length (orvn::Excerpt).
inline constexpr size_t kMaxTextArgBytes = 4096;

namespace detail {

template <typename T>
struct IsJoinView : std::false_type {};
template <typename It, typename Sentinel, typename Char>
struct IsJoinView<fmt::join_view<It, Sentinel, Char>> : std::true_type {};

template <typename T>
concept TextRange = requires(const T& r) {
  { *std::begin(r) } -> std::convertible_to<std::string_view>;
  std::end(r);
} && !std::is_convertible_v<const T&, std::string_view>;

inline std::string TextForLine(std::string_view text) {
  return EscapeUnprintable(Excerpt(text, kMaxTextArgBytes));
}

// A value as a log line holds it: a text cut to kMaxTextArgBytes and with
// its unprintable characters escaped (see EscapeUnprintable); a list made
// with fmt::join, or a range of texts, with each element so; anything else
// as it is.
template <typename T>
auto ForLine(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<T&&, std::string_view>) {
    return TextForLine(std::string_view(value));
  } else if constexpr (IsJoinView<V>::value) {
    std::string joined;
    for (auto it = value.begin; it != value.end; ++it) {
      if (it != value.begin) joined += TextForLine(std::string_view(value.sep.data(), value.sep.size()));
      joined += fmt::format("{}", ForLine(*it));
    }
    return joined;
  } else if constexpr (TextRange<V>) {
    std::vector<std::string> texts;
    for (const auto& text : value) texts.push_back(TextForLine(std::string_view(text)));
    return texts;
  } else {
    return V(std::forward<T>(value));
  }
}

template <typename... Values>
void LogValues(fmt::string_view format, const Values&... values) {
  Log(fmt::vformat(format, fmt::make_format_args(values...)));
}

}  // namespace detail

// Formats and writes one message. Every text argument, and every text in a
// list argument (fmt::join, or a range of texts), is cut to kMaxTextArgBytes
// and has its control characters, line separators and bytes that are not
// UTF-8 escaped as %q escapes them (without adding quotes), so a path,
// origin, header or printer reply can never start a line of its own, carry a
// control character into the log or make a line without bound; an argument
// already quoted with Quote is written unchanged.
template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  detail::LogValues(fmt::string_view(format), detail::ForLine(std::forward<Args>(args))...);
}

// The service's log set-up: `log_json_flag` forces cfg.LogJSON; a LogPath has
// its folder made (0700) and is opened for appending (created 0600; an
// existing file keeps its mode). Once the file passes 10 MiB it is moved to
// "<path>.1" (replacing an older one) and a new file is started. A failure is
// written in the initial form and ends the process with status 1.
void Setup(config::Config& cfg, bool log_json_flag);

// Switches the log to the text (json = false) or JSON form on `fd`.
void configureLogger(int fd, bool json);

// Back to the initial form on standard error, closing a log file that Setup
// opened (for tests).
void ResetForTest();

}  // namespace orvn::logging
