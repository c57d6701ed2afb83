// The settings application's log: one line per event on standard output,
//   2026-01-02T03:04:05.123456Z  INFO orvn_browser_linux_ui::dbus: message
// (UTC time, level, target, message), coloured unless NO_COLOR is set.
// GLib's and GTK's own messages are routed into the same output and filter,
// with their log domain as the target. The filter comes from TOVK_UI_LOG: a
// comma-separated list of level names and target=level items; anything that
// does not parse leaves the whole filter at "info".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvn::ui {

enum class Level { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

inline constexpr std::string_view kFilterVariable = "TOVK_UI_LOG";

class LogFilter {
 public:
  // Events at INFO and above from every target.
  LogFilter() = default;
  // None when any item does not parse.
  static std::optional<LogFilter> Parse(std::string_view directives);
  bool Enabled(Level level, std::string_view target) const;

 private:
  Level default_ = Level::kInfo;
  std::vector<std::pair<std::string, Level>> targets_;  // longest first
};

// The log target of a module ("" is the entry point itself).
std::string LogTarget(std::string_view module);

// One line of the log, without its line end. `unix_micros` is the time in
// microseconds since the Unix epoch.
std::string FormatLogLine(int64_t unix_micros, Level level, std::string_view target,
                          std::string_view message, bool color);

// Installs the output: reads NO_COLOR and the filter variable, and becomes
// GLib's log writer.
void InitLogging();

// Writes one event of the given module when the filter lets it pass.
void Log(Level level, std::string_view module, std::string_view message);

template <class... Args>
void LogF(Level level, std::string_view module, fmt::format_string<Args...> format,
          Args&&... args) {
  Log(level, module, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvn::ui
