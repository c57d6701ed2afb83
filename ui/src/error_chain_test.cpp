/*
 * Tests the three written forms of ErrorChain, the column alignment of long cause lists, and the
 * conversions from errno and from GLib errors. The GLib cases include a D-Bus error reply read off
 * a message with no body. The last test checks the fmt placeholders used in messages, together
 * with the Dbg and DbgList debug quoting.
 */
#include "ui/src/error_chain.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "ui/src/debug_text.h"

namespace orvn::ui {
namespace {

// One cause under a top text. The characters <, > and & in the top pass through all three forms
// unchanged.
ErrorChain Refused() {
  return ErrorChain("com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin")
      .Wrap("Approve(https://a<b>&c)");
}

TEST(ErrorForms, ShortChainAndLong) {
  struct Case {
    ErrorChain error;
    std::string short_form, chain_form, long_form;
  };
  // A lone text reads the same in every form, because Long stops before "Caused by:" when there is
  // no cause. With one cause the line is unnumbered; with two, the causes are numbered from 0.
  const Case cases[] = {
      {ErrorChain("agent proxy"), "agent proxy", "agent proxy", "agent proxy"},
      {Refused(), "Approve(https://a<b>&c)",
       "Approve(https://a<b>&c): com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin",
       "Approve(https://a<b>&c)\n\nCaused by:\n"
       "    com.orvenna.BrowserAgent.Error.ApproveFailed: invalid origin"},
      {ErrorChain("No such file or directory (os error 2)").Wrap("session bus").Wrap("top"), "top",
       "top: session bus: No such file or directory (os error 2)",
       "top\n\nCaused by:\n    0: session bus\n    1: No such file or directory (os error 2)"},
      // A cause of several lines keeps its further lines under its text.
      {ErrorChain("line one\nline two").Wrap("top"), "top", "top: line one\nline two",
       "top\n\nCaused by:\n    line one\n    line two"},
      {ErrorChain("line one\nline two").Wrap("middle").Wrap("top"), "top",
       "top: middle: line one\nline two",
       "top\n\nCaused by:\n    0: middle\n    1: line one\n       line two"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.short_form);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.chain_form);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.long_form);
  }
}

TEST(ErrorForms, ElevenCausesKeepTheirColumns) {
  ErrorChain e("cause 10");
  // Wrapping from cause 9 down to cause 0 leaves cause 0 outermost under "top". Long's index i - 1
  // then matches each cause's number, and "10" fills the same five columns that "    9" pads.
  for (int i = 9; i >= 0; --i) e = e.Wrap(fmt::format("cause {}", i));
  e = e.Wrap("top");
  std::string text = e.Long();
  EXPECT_NE(text.find("\n    9: cause 9\n   10: cause 10"), std::string::npos) << text;
}

TEST(ErrorForms, OsErrorAndGErrors) {
  EXPECT_EQ(ErrorChain::Os(ENOENT).top(), "No such file or directory (os error 2)");

  // A GError built for a D-Bus error name counts as a remote error, so FromGError writes the name,
  // ": " and the message.
  GError* remote = g_dbus_error_new_for_dbus_error("com.orvenna.BrowserAgent.Error.PrinterNotFound",
                                                   "no printer with UID \"x\"");
  EXPECT_EQ(ErrorChain::FromGError(remote).top(),
            "com.orvenna.BrowserAgent.Error.PrinterNotFound: no printer with UID \"x\"");
  g_error_free(remote);

  // An empty message in a D-Bus error reply reads as "no details".
  GError* bare = g_dbus_error_new_for_dbus_error("com.orvenna.BrowserAgent.Error.IOError", "");
  EXPECT_EQ(ErrorChain::FromGError(bare).top(),
            "com.orvenna.BrowserAgent.Error.IOError: no details");
  g_error_free(bare);

  // An error reply that carries no message at all, as GDBus reads it off
  // the bus: GLib puts a text of its own in; it reads as no details.
  GDBusMessage* call = g_dbus_message_new_method_call("com.orvenna.BrowserAgent",
                                                      "/com/orvenna/BrowserAgent",
                                                      "com.orvenna.BrowserAgent1", "Calibrate");
  // Gives the call a serial for the error reply to answer.
  g_dbus_message_set_serial(call, 7);
  GDBusMessage* reply = g_dbus_message_new_method_error_literal(
      call, "com.orvenna.BrowserAgent.Error.IOError", "");
  g_dbus_message_set_body(reply, nullptr);
  GError* empty = nullptr;
  ASSERT_TRUE(g_dbus_message_to_gerror(reply, &empty));
  EXPECT_EQ(ErrorChain::FromGError(empty).top(),
            "com.orvenna.BrowserAgent.Error.IOError: no details");
  g_error_free(empty);
  g_object_unref(reply);
  g_object_unref(call);

  // A GError that does not come from a D-Bus reply keeps its message as the top text.
  GError* local = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
  EXPECT_EQ(ErrorChain::FromGError(local).top(), "The connection is closed");
  g_error_free(local);
}

// Signed numbers are {:+}; two decimals are written {:.2f} and {:+.2f}
// (fmt's {:.2} counts significant digits instead).
TEST(MessagePlaceholders, NumbersTextsAndLists) {
  using namespace std::literals;
  std::vector<std::string> names{"Media out", "Head \"open\""};
  std::vector<std::string> none;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {fmt::format("{:+}", 0), "+0"},
      {fmt::format("{:+}", 12), "+12"},
      {fmt::format("{:+}", -3), "-3"},
      {fmt::format("{:.2f}", 1.0), "1.00"},
      {fmt::format("{:+.2f}", 0.125), "+0.12"},
      {fmt::format("{:+.2f}", -2.5), "-2.50"},
      {fmt::format("{}", Dbg{"a\"b"}), "a\"b"},
      {fmt::format("{:?}", Dbg{"a\"b\\c"}), R"("a\"b\\c")"},
      {fmt::format("{:?}", Dbg{"tab\there\nnul\0x"sv}), R"("tab\there\nnul\0x")"},
      {fmt::format("{:?}", Dbg{"esc\x1b bell\x07 del\x7f"}), R"("esc\u{1b} bell\u{7} del\u{7f}")"},
      {fmt::format("{:?}", Dbg{"caf\xc3\xa9 \xc2\x85"}), "\"caf\xc3\xa9 \\u{85}\""},
      {fmt::format("{:?}", DbgList{names}), R"(["Media out", "Head \"open\""])"},
      {fmt::format("{:?}", DbgList{none}), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace orvn::ui
