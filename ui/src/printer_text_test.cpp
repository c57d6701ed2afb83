/*
 * Pins the exact texts and value rules of printer_text with case tables, so a change in wording,
 * rounding or clamping shows here.
 */
#include "ui/src/printer_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvn::ui {
namespace {

TEST(PrinterText, TransportFromUid) {
  struct Case {
    const char* uid;
    Transport want;
  };
  // The prefix check is case-sensitive and a bare prefix counts: "net:" and "bt:" alone are
  // network and Bluetooth, while "NET:…", "net" and the empty UID fall back to USB.
  const Case cases[] = {
      {"net:10.0.0.5:9100", Transport::kNetwork}, {"ipp:printer.local:631", Transport::kNetwork},
      {"net:", Transport::kNetwork},              {"bt:", Transport::kBluetooth},
      {"bt:00:11:22:33:44:55", Transport::kBluetooth},
      {"net", Transport::kUsb},                   {"ip", Transport::kUsb},
      {"XXQ123", Transport::kUsb},                {"/dev/usb/lp0", Transport::kUsb},
      {"", Transport::kUsb},                      {"NET:1.2.3.4:9100", Transport::kUsb},
  };
  for (const Case& c : cases) EXPECT_EQ(TransportOfUid(c.uid), c.want) << c.uid;
}

TEST(PrinterText, MillimetreHint) {
  struct Case {
    int32_t dots;
    uint32_t dpi;
    const char* want;
  };
  // The hint rounds to two places: one dot at 203 dpi is 0.125 mm, shown as "+0.13", and 200 dots
  // give 25.02. Zero dpi yields an empty string instead of dividing by zero.
  const Case cases[] = {
      {0, 203, "≈ +0.00 mm"},    {1, 203, "≈ +0.13 mm"},      {10, 203, "≈ +1.25 mm"},
      {-10, 203, "≈ -1.25 mm"},  {200, 203, "≈ +25.02 mm"},   {-200, 203, "≈ -25.02 mm"},
      {12, 300, "≈ +1.02 mm"},   {5, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MmHint(c.dots, c.dpi), c.want) << c.dots;
}

// Each component carries its own sign; only both being zero gives the cleared text.
TEST(PrinterText, OffsetToast) {
  EXPECT_EQ(OffsetSavedToast("ZD421", 5, -3), "Offset for ZD421: +5, -3 dots");
  EXPECT_EQ(OffsetSavedToast("ZD421", 12, -4), "Offset for ZD421: +12, -4 dots");
  EXPECT_EQ(OffsetSavedToast("ZD421", 0, 7), "Offset for ZD421: +0, +7 dots");
  EXPECT_EQ(OffsetSavedToast("ZD421", 0, 0), "Offset cleared for ZD421");
}

TEST(PrinterText, CalibrateFailure) {
  const std::string fixed =
      "Calibrate failed: permission denied on /dev/usb/lp*. Click Refresh above to fix.";
  struct Case {
    const char* error;
    std::string want;
  };
  // The permission text is chosen for mixed case and for "access denied" on a /dev/usb/lp device;
  // a lone "denied" or any other failure is quoted in full after the prefix.
  const Case cases[] = {
      {"Calibrate(lp0): com.orvenna.BrowserAgent.Error.CalibrateFailed: write reset block: "
       "open /dev/usb/lp0: Permission Denied",
       fixed},
      {"x: EACCES", fixed},
      {"x: eAcCeS", fixed},
      {"open /dev/usb/lp3: access denied", fixed},
      {"open /dev/usb/lp3: no such device",
       "Calibrate failed: open /dev/usb/lp3: no such device"},
      {"denied", "Calibrate failed: denied"},
      {"Calibrate(net:127.0.0.1:1): com.orvenna.BrowserAgent.Error.CalibrateFailed: write "
       "reset block: connection refused",
       "Calibrate failed: Calibrate(net:127.0.0.1:1): "
       "com.orvenna.BrowserAgent.Error.CalibrateFailed: write reset block: connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(CalibrateFailedToast(c.error), c.want) << c.error;
}

TEST(PrinterText, QualityValues) {
  struct Shown {
    uint8_t speed, dark, want_speed, want_dark;
  };
  // The fallback applies to each field on its own.
  const Shown shown[] = {{0, 0, 4, 15}, {8, 0, 8, 15}, {0, 22, 4, 22}, {6, 20, 6, 20}};
  for (const Shown& c : shown) {
    Quality q = QualityShown(c.speed, c.dark);
    EXPECT_EQ(q.speed, c.want_speed);
    EXPECT_EQ(q.darkness, c.want_dark);
  }
  struct Sent {
    double speed, dark;
    uint8_t want_speed, want_dark;
  };
  // Values are truncated and then clamped, so 1.5 and 0.5 give 1 and 0, 31 gives 30, and NaN gives
  // the minimum.
  const Sent sent[] = {{6, 20, 6, 20},       {0, -1, 1, 0},        {14.9, 30.9, 14, 30},
                       {99, 99, 14, 30},     {1.5, 0.5, 1, 0},     {-5, 31, 1, 30},
                       {std::numeric_limits<double>::quiet_NaN(), 3, 1, 3}};
  for (const Sent& c : sent) {
    Quality q = QualityToSend(c.speed, c.dark);
    EXPECT_EQ(q.speed, c.want_speed) << c.speed;
    EXPECT_EQ(q.darkness, c.want_dark) << c.dark;
  }
  // The presets are checked by index, so their order in kQualityPresets matters.
  EXPECT_STREQ(kQualityPresets[3].label, "Barcodes");
  EXPECT_EQ(kQualityPresets[3].quality.speed, 4);
  EXPECT_EQ(kQualityPresets[3].quality.darkness, 20);
}

// The port is truncated and held to 1..65535; a blank or all-space name is replaced by the host,
// and a padded name is trimmed.
TEST(PrinterText, AddPrinter) {
  EXPECT_EQ(PortToSend(9100), 9100);
  EXPECT_EQ(PortToSend(0), 1);
  EXPECT_EQ(PortToSend(-3), 1);
  EXPECT_EQ(PortToSend(70000), 65535);
  EXPECT_EQ(PortToSend(631.9), 631);
  EXPECT_EQ(AddedPrinterToast("Warehouse ZD421", "10.0.0.5", 9100),
            "Added Warehouse ZD421 (10.0.0.5:9100)");
  EXPECT_EQ(AddedPrinterToast("", "10.0.0.5", 9100), "Added 10.0.0.5 (10.0.0.5:9100)");
  EXPECT_EQ(AddedPrinterToast("   ", "10.0.0.5", 9100), "Added 10.0.0.5 (10.0.0.5:9100)");
  EXPECT_EQ(AddedPrinterToast(" Shelf ", "h", 631), "Added Shelf (h:631)");
}

TEST(PrinterText, ScanResults) {
  struct Case {
    ScanEntry entry;
    std::string detail;
    std::string badge;
  };
  // Firmware comes before the IPP note when both apply; an upper-case "IPP" source matches neither
  // the note nor the warning badge.
  const Case cases[] = {
      {{"ZD421", "192.168.1.40", 9100, "ZD421", "", "mdns"}, "192.168.1.40:9100", "success"},
      {{"ZSB", "192.168.1.42", 631, "ZSB", "", "ipp"},
       "192.168.1.42:631  ·  IPP transport (no live status probes)", "warning"},
      {{"ZT410", "10.0.0.9", 9100, "ZT410", "V75.20.01Z", "probe"},
       "10.0.0.9:9100  ·  firmware V75.20.01Z", "accent"},
      {{"Odd", "10.0.0.10", 631, "Odd", "V1", "ipp"},
       "10.0.0.10:631  ·  firmware V1  ·  IPP transport (no live status probes)", "warning"},
      {{"X", "h", 9100, "X", "", "IPP"}, "h:9100", "accent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanDetailText(c.entry), c.detail);
    EXPECT_EQ(ScanBadgeClass(c.entry.source), c.badge);
  }
  EXPECT_EQ(ScanFoundText(1), "Found 1 printer. Click one to fill the fields below.");
  EXPECT_EQ(ScanFoundText(2), "Found 2 printers. Click one to fill the fields below.");
  // A no-break space counts as space when trimming, and any non-blank text is sent as typed.
  EXPECT_EQ(ScanExtraSubnets(""), std::vector<std::string>{});
  EXPECT_EQ(ScanExtraSubnets(" \t\u00a0"), std::vector<std::string>{});
  EXPECT_EQ(ScanExtraSubnets("  10.20.30.7 "), std::vector<std::string>{"10.20.30.7"});
  EXPECT_EQ(ScanExtraSubnets("not an address"), std::vector<std::string>{"not an address"});
}

}  // namespace
}  // namespace orvn::ui
