/*
 * Table-driven tests of format_printer_summary. They cover the identity line with and without a
 * serial and with an empty manufacturer. They then cover the dimension and status lines: the edges
 * of the 50-dot rule, values at the top of the 32-bit range, the dpi fall-back, and the order of
 * error and warning texts.
 */
#include "ui/src/dims.h"

#include <gtest/gtest.h>

namespace orvn::ui {
namespace {

TEST(PrinterSummary, IdentityLine) {
  struct Case {
    PrinterListEntry entry;
    std::string want;
  };
  // Judged by the expected texts, an entry's first value is its UID, its third the manufacturer
  // and its fourth the serial. An empty manufacturer still leaves its separator behind, hence "· "
  // at the end and "·  ·" in the middle.
  const Case cases[] = {
      {{"XXQ123", "ZD421", "Zebra Technologies", "XXQ123"},
       "Serial: XXQ123 · Zebra Technologies · UID: XXQ123"},
      {{"/dev/usb/lp0", "ZD421", "Zebra", ""}, "UID: /dev/usb/lp0 · Zebra"},
      {{"net:10.0.0.5:9100", "Shelf", "", ""}, "UID: net:10.0.0.5:9100 · "},
      {{"net:10.0.0.5:9100", "Shelf", "", "net:10.0.0.5:9100"},
       "Serial: net:10.0.0.5:9100 ·  · UID: net:10.0.0.5:9100"},
  };
  for (const Case& c : cases) {
    // Without dims, only the identity line comes back.
    EXPECT_EQ(format_printer_summary(c.entry), c.want);
    PrinterDims unknown;  // every call failed: no further line
    EXPECT_EQ(format_printer_summary(c.entry, &unknown), c.want);
  }
}

TEST(PrinterSummary, DimensionAndStatusLines) {
  const PrinterListEntry entry{"/dev/usb/lp0", "ZD421", "Zebra", ""};
  const std::string id = "UID: /dev/usb/lp0 · Zebra";
  struct Case {
    const char* name;
    PrinterDims dims;
    std::string want;  // after the identity line
  };
  // PrinterDims values are given in member order: errors, warnings, dpi, head width, print width,
  // label length, ok. At 203 dpi, 832 dots is 4.10", 576 is 2.84", 781 is 3.85" and 1218 is 6.00".
  // The two wrap cases would fail if the sum were taken in 32 bits: 4294967295 + 50 would wrap to
  // 49, which is under a head of 100, and the note would appear.
  const Case cases[] = {
      {"capped print width",
       {{}, {}, 203, 832, 576, 1218, true},
       "\nLabel length: 6.00\"  ·  Printhead: 4.10\" wide  (1218 × 832 dots @ 203 dpi)"
       " ⚠ Print width capped at 2.84\" (^PW576)"},
      {"media-size fall-back, length unknown",
       {{}, {}, 203, 0, 812, 0, true},
       "\nPrinthead: 4.00\" wide  (812 dots @ 203 dpi)  · length not calibrated"},
      {"head known, length unknown, capped",
       {{}, {}, 203, 832, 576, 0, true},
       "\nPrinthead: 4.10\" wide  (832 dots @ 203 dpi)  · length not calibrated"
       " ⚠ Print width capped at 2.84\" (^PW576)"},
      {"exactly 50 dots narrower: no note",
       {{}, {}, 203, 832, 782, 1218, true},
       "\nLabel length: 6.00\"  ·  Printhead: 4.10\" wide  (1218 × 832 dots @ 203 dpi)"},
      {"51 dots narrower: the note",
       {{}, {}, 203, 832, 781, 1218, true},
       "\nLabel length: 6.00\"  ·  Printhead: 4.10\" wide  (1218 × 832 dots @ 203 dpi)"
       " ⚠ Print width capped at 3.85\" (^PW781)"},
      {"print width wider than the head: no note, no wrap",
       {{}, {}, 203, 100, 4294967295u, 0, true},
       "\nPrinthead: 0.49\" wide  (100 dots @ 203 dpi)  · length not calibrated"},
      {"near the top of the range: no wrapped note",
       {{}, {}, 203, 4294967295u, 4294967290u, 0, true},
       "\nPrinthead: 21157474.00\" wide  (4294967295 dots @ 203 dpi)  · length not calibrated"},
      {"only the length",
       {{}, {}, 300, 0, 0, 1200, true},
       "\nLabel length: 4.00\"  (1200 dots @ 300 dpi)"},
      {"unknown dpi counts as 203",
       {{}, {}, 0, 0, 0, 1218, std::nullopt},
       "\nLabel length: 6.00\"  (1218 dots @ 203 dpi)"},
      {"errors and a warning",
       {{"a", "b"}, {"c"}, 0, 0, 0, 0, false},
       "\nError: a, b · Warning: c"},
      {"only warnings",
       {{}, {"Paper near end", "Clean printhead"}, 203, 0, 0, 0, true},
       "\nWarning: Paper near end, Clean printhead"},
      {"not ok without texts: no status line",
       {{}, {}, 0, 0, 0, 0, false},
       ""},
      {"dimensions then status",
       {{"Media out"}, {}, 203, 812, 812, 1218, false},
       "\nLabel length: 6.00\"  ·  Printhead: 4.00\" wide  (1218 × 812 dots @ 203 dpi)"
       "\nError: Media out"},
  };
  // Each case expects the identity line followed by its own text. The case name is printed when a
  // check fails.
  for (const Case& c : cases) {
    EXPECT_EQ(format_printer_summary(entry, &c.dims), id + c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvn::ui
