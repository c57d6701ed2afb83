/*
 * Implements the application log. Log and GLib's own messages both funnel into Write, which takes
 * the time, checks the shared filter and prints one formatted line to standard output. A single
 * process-wide Output holds the filter and the colour flag behind one mutex. Until InitLogging has
 * run, that filter is the default (info) and colour is on. LogFilter::Parse turns directives into
 * a default level plus target prefixes sorted longest first, so the first prefix Enabled meets is
 * the most specific one.
 */
#include "ui/src/logging.h"

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "internal/common/strings.h"

namespace orvn::ui {
namespace {

// Matching ignores case but needs the whole word: "Warn" and "WARN" give kWarn, while "warning" or
// "" give nullopt.
std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower = AsciiLower(name);
  if (lower == "off") return Level::kOff;
  if (lower == "error") return Level::kError;
  if (lower == "warn") return Level::kWarn;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  return std::nullopt;
}

bool ValidTarget(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// The one sink shared by every thread; mu guards both filter and color, which InitLogging may
// replace while other threads write.
struct Output {
  std::mutex mu;
  LogFilter filter;
  bool color = true;
};

// A function-local static is built on first use, and C++ makes that first use thread-safe, so
// logging before InitLogging still finds a usable Output.
Output& TheOutput() {
  static Output out;
  return out;
}

// A set, valid UTF-8 variable's value.
std::optional<std::string> EnvText(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

// Flags are tested from most to least severe, so a value with several bits set takes the highest
// one; DEBUG and any other bits fall to kDebug, and kTrace never comes from GLib.
Level FromGLib(GLogLevelFlags level) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::kError;
  if (level & G_LOG_LEVEL_WARNING) return Level::kWarn;
  if (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::kInfo;
  return Level::kDebug;
}

// The time is read before the lock is taken, so the stamp is the moment of the call and not the
// moment the lock was won.
void Write(Level level, std::string_view target, std::string_view message) {
  Output& out = TheOutput();
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard lock(out.mu);
  // The filter is read under the same lock, so a line is judged against one whole filter even
  // while InitLogging swaps it.
  if (!out.filter.Enabled(level, target)) return;
  std::string line = FormatLogLine(micros, level, target, message, out.color);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Each line is flushed at once, so a crash right after an event still leaves that event on
  // stdout.
  std::fflush(stdout);
}

// Installed as GLib's structured writer: it picks the domain and message out of the fields, then
// sends them through the same filter and format as the app's own lines.
GLogWriterOutput GLibWriter(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                            gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    // Fields without a value are skipped, so with no GLIB_DOMAIN the target stays "glib", and with
    // no MESSAGE an empty message is written.
    if (fields[i].value == nullptr) continue;
    const char* value = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated value, so its length is measured; otherwise the
    // given byte count is used as it is.
    size_t len = fields[i].length < 0 ? std::char_traits<char>::length(value)
                                      : static_cast<size_t>(fields[i].length);
    if (key == "GLIB_DOMAIN") domain = std::string_view(value, len);
    if (key == "MESSAGE") message = std::string_view(value, len);
  }
  // Returning handled tells GLib the record was written, even when the filter dropped it.
  Write(FromGLib(level), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

// Items are split on commas and trimmed, and empty items are skipped. A bare level sets the
// default, and a later bare level overrides an earlier one. The first bad item rejects the whole
// string.
std::optional<LogFilter> LogFilter::Parse(std::string_view directives) {
  LogFilter f;
  bool any_default = false;
  size_t start = 0;
  // The loop runs while start <= size, so an empty string or a trailing comma still yields a last
  // (empty, skipped) item; start = size + 1 ends it.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    std::string_view item = TrimSpace(directives.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = ParseLevel(item)) {
        f.default_ = *level;
        any_default = true;
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = TrimSpace(item.substr(0, eq));
    auto level = ParseLevel(TrimSpace(item.substr(eq + 1)));
    if (!level || !ValidTarget(target)) return std::nullopt;
    f.targets_.emplace_back(std::string(target), *level);
  }
  // Target items with no bare level make everything else error-only: "Gtk=warn" alone passes Gtk
  // warnings but only errors from other targets.
  if (!any_default && !f.targets_.empty()) f.default_ = Level::kError;
  // Longest prefix first, and stable, so equal-length duplicates keep their written order and the
  // first of them wins.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool LogFilter::Enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, max] : targets_) {
    // The first matching prefix decides even when its level is off, so "Gtk=off" silences Gtk
    // whatever the default is.
    if (StartsWith(target, prefix)) return level <= max && max != Level::kOff;
  }
  return level <= default_ && default_ != Level::kOff;
}

// "" gives the bare root; "dbus" gives "orvn_browser_linux_ui::dbus", which a root-level directive
// also matches by prefix.
std::string LogTarget(std::string_view module) {
  if (module.empty()) return "orvn_browser_linux_ui";
  return fmt::format("orvn_browser_linux_ui::{}", module);
}

std::string FormatLogLine(int64_t unix_micros, Level level, std::string_view target,
                          std::string_view message, bool color) {
  int64_t secs = unix_micros / 1000000;
  int64_t micros = unix_micros % 1000000;
  // Division truncates toward zero, so times before the epoch are folded back: -1 gives secs 0 and
  // micros -1, which becomes secs -1 and micros 999999, that is 1969-12-31T23:59:59.999999Z.
  if (micros < 0) micros += 1000000, secs -= 1;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                  micros);
  // kTrace, kOff and any other value fall through to TRACE with its colour.
  std::string_view name = "TRACE";
  std::string_view paint = "\x1b[35m";
  switch (level) {
    case Level::kError: name = "ERROR", paint = "\x1b[31m"; break;
    case Level::kWarn: name = "WARN", paint = "\x1b[33m"; break;
    case Level::kInfo: name = "INFO", paint = "\x1b[32m"; break;
    case Level::kDebug: name = "DEBUG", paint = "\x1b[34m"; break;
    default: break;
  }
  // {:>5} right-aligns the name, so "INFO" prints as " INFO" and every level column has the same
  // width.
  if (!color) return fmt::format("{} {:>5} {}: {}", stamp, name, target, message);
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, paint, name,
                     target, message);
}

void InitLogging() {
  Output& out = TheOutput();
  {
    std::lock_guard lock(out.mu);
    auto no_color = EnvText("NO_COLOR");
    // Colour is turned off only when NO_COLOR is set, valid UTF-8 and non-empty; an empty NO_COLOR
    // keeps colour.
    out.color = !(no_color && !no_color->empty());
    // The filter is reset first, so a variable that is missing, not UTF-8 or fails to parse leaves
    // the default, not a filter from an earlier call.
    out.filter = LogFilter();
    if (auto directives = EnvText(std::string(kFilterVariable).c_str())) {
      if (auto parsed = LogFilter::Parse(*directives)) out.filter = *parsed;
    }
  }
  // The writer is installed after the lock is released, because Write takes the same lock.
  g_log_set_writer_func(GLibWriter, nullptr, nullptr);
}

void Log(Level level, std::string_view module, std::string_view message) {
  Write(level, LogTarget(module), message);
}

}  // namespace orvn::ui
