/*
 * Checks the Test Prints text helpers against tables: each resolution case goes through both
 * send_dpi and resolution_subtitle, and each error chain through send_failure_toast.
 */
#include "ui/src/test_prints_text.h"

#include <gtest/gtest.h>

namespace orvn::ui {
namespace {

TEST(TestPrintsResolution, SendDpiAndSubtitle) {
  struct Case {
    unsigned item;
    uint32_t detected;
    bool printer_selected;
    uint32_t dpi;
    const char* subtitle;
  };
  // The 1200 row shows a detected value is sent without clamping; the last row, an item outside
  // the row's range, gets the detected value and an empty subtitle.
  const Case cases[] = {
      {kDpiAuto, 0, true, 203, "Auto-detect failed; pick a manual override below."},
      {kDpiAuto, 300, true, 300, "Auto-detected: 300 dpi"},
      {kDpiAuto, 0, false, 203, "Detected from the printer"},
      {kDpiAuto, 1200, true, 1200, "Auto-detected: 1200 dpi"},  // sent unchanged
      {kDpi203, 300, true, 203, "Manual: 203 dpi"},
      {kDpi300, 0, false, 300, "Manual: 300 dpi"},
      {0xffffffffu, 300, true, 300, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(send_dpi(c.item, c.detected), c.dpi);
    EXPECT_EQ(resolution_subtitle(c.item, c.detected, c.printer_selected), c.subtitle);
  }
}

TEST(TestPrintsTexts, DemoSubtitleAndFailedSend) {
  EXPECT_EQ(demo_row_subtitle("4 × 6\"", "Shipping label"), "4 × 6\"  ·  Shipping label");
  // Mixed-case "Permission Denied" and upper-case "EACCES" both give the hint, while "permission
  // denied" with two spaces does not match and is quoted whole.
  const std::pair<const char*, const char*> cases[] = {
      {"PrintZpl(lp0, 10 bytes): com.orvenna.BrowserAgent.Error.WriteFailed: open /dev/usb/lp0: "
       "Permission Denied",
       "Send failed: permission denied. Click Refresh on the Printers tab."},
      {"PrintZpl(x, 1 bytes): EACCES", "Send failed: permission denied. Click Refresh on the Printers tab."},
      {"agent proxy: The connection is closed",
       "Send failed: agent proxy: The connection is closed"},
      {"PrintZpl(x, 1 bytes): permission  denied", "Send failed: PrintZpl(x, 1 bytes): permission  denied"},
  };
  for (const auto& [chain, toast] : cases) EXPECT_EQ(send_failure_toast(chain), toast);
}

}  // namespace
}  // namespace orvn::ui
