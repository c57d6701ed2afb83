/*
 * Checks the exact text FormatLogLine produces, plain and coloured, at one fixed time. It also
 * checks which level and target pairs a parsed LogFilter passes, which directive strings Parse
 * must reject, and how the default filter behaves.
 */
#include "ui/src/logging.h"

#include <gtest/gtest.h>

namespace orvn::ui {
namespace {

// 2026-01-02T03:04:05.000042Z
constexpr int64_t kMicros = 1767323045000042;

// Uses LogTarget for the app's own targets and a bare "Gtk" for a GLib domain, and covers each
// level name's padding: " INFO" and " WARN" take a leading space so they line up with ERROR and
// DEBUG.
TEST(LogLine, PlainAndColoured) {
  struct Case {
    Level level;
    std::string target, message;
    bool color;
    std::string want;
  };
  // In the coloured cases the stamp and the "target:" are dimmed and reset on their own, while the
  // level sits between its colour sequence and a reset.
  const Case cases[] = {
      {Level::kInfo, LogTarget("dbus"), "agent came up after systemctl start", false,
       "2026-01-02T03:04:05.000042Z  INFO orvn_browser_linux_ui::dbus: agent came up after "
       "systemctl start"},
      {Level::kWarn, LogTarget(""), "x", false,
       "2026-01-02T03:04:05.000042Z  WARN orvn_browser_linux_ui: x"},
      {Level::kError, LogTarget("origins"), "revoke(a): b", false,
       "2026-01-02T03:04:05.000042Z ERROR orvn_browser_linux_ui::origins: revoke(a): b"},
      {Level::kDebug, "Gtk", "m", false, "2026-01-02T03:04:05.000042Z DEBUG Gtk: m"},
      {Level::kInfo, LogTarget("dbus"), "m", true,
       "\x1b[2m2026-01-02T03:04:05.000042Z\x1b[0m \x1b[32m INFO\x1b[0m "
       "\x1b[2morvn_browser_linux_ui::dbus:\x1b[0m m"},
      {Level::kError, "Gtk", "m", true,
       "\x1b[2m2026-01-02T03:04:05.000042Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mGtk:\x1b[0m m"},
  };
  // The same kMicros feeds every case, so only level, target, message and colour differ among the
  // expected strings.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(kMicros, c.level, c.target, c.message, c.color), c.want);
  }
  // A message of several lines is written as it is, after one head.
  EXPECT_EQ(FormatLogLine(0, Level::kWarn, "t", "a\n\nCaused by:\n    b", false),
            "1970-01-01T00:00:00.000000Z  WARN t: a\n\nCaused by:\n    b");
}

// Each case parses its directives and asks about one level and target pair; every string here must
// parse.
TEST(LogFilter, Directives) {
  const std::string dbus = LogTarget("dbus");
  const std::string origins = LogTarget("origins");
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  };
  // In the three-item case dbus matches its own longer prefix (error) before the root (trace), so
  // a warning is blocked, while origins falls to the root and passes trace. The spaced case shows
  // that trimming applies to items and to both sides of '='.
  const Case cases[] = {
      {"info", Level::kInfo, dbus, true},
      {"info", Level::kDebug, dbus, false},
      {"debug", Level::kDebug, "Gtk", true},
      {"warn", Level::kInfo, dbus, false},
      {"warn", Level::kWarn, dbus, true},
      {"off", Level::kError, dbus, false},
      {"WARN", Level::kInfo, dbus, false},
      {"info,orvn_browser_linux_ui::dbus=debug", Level::kDebug, dbus, true},
      {"info,orvn_browser_linux_ui::dbus=debug", Level::kDebug, origins, false},
      {"info,orvn_browser_linux_ui=trace,orvn_browser_linux_ui::dbus=error", Level::kWarn, dbus,
       false},
      {"info,orvn_browser_linux_ui=trace,orvn_browser_linux_ui::dbus=error", Level::kTrace,
       origins, true},
      {"Gtk=off", Level::kError, "Gtk", false},
      {" debug , Gtk=warn ", Level::kInfo, "Gtk", false},
  };
  for (const Case& c : cases) {
    auto f = LogFilter::Parse(c.directives);
    ASSERT_TRUE(f.has_value()) << c.directives;
    EXPECT_EQ(f->Enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  // These fail for different reasons: an unknown level name alone or after '=', an empty target, a
  // space inside a target, and one bad item after a good one.
  for (const char* bad : {"loud", "dbus=loud", "=info", "a b=info", "info,??"}) {
    EXPECT_FALSE(LogFilter::Parse(bad).has_value()) << bad;
  }
  // A default-built filter must pass info and block debug, which is what InitLogging falls back
  // to.
  LogFilter fallback;
  EXPECT_TRUE(fallback.Enabled(Level::kInfo, dbus));
  EXPECT_FALSE(fallback.Enabled(Level::kDebug, dbus));
}

}  // namespace
}  // namespace orvn::ui
