/*
 * Converts millimetre and inch values to printer dots, writes the commands every label starts
 * with, and stamps labels with the UTC time. The time comes from the system clock, or from a clock
 * a test has installed. It also draws the P logo as ^GFA hex data. appendLogoField rounds the side
 * up to a multiple of 8 before calling logoGFA, so logoGFA's own rounding down leaves it
 * unchanged.
 */
#include "internal/demos/toolkit.h"

#include <atomic>

#include <fmt/format.h>

namespace orvn::demos {

namespace {

// Null selects NowUTC; being atomic, the pointer can be stored and loaded from different threads
// without a data race.
std::atomic<Timestamp (*)()> g_clock{nullptr};

}  // namespace

// The cast truncates toward zero: 5 mm at 203 dpi is 39.96, giving 39.
int mm(double v, int dpi) { return static_cast<int>(v * dpi / 25.4); }

int inch(double v, int dpi) { return static_cast<int>(v * dpi); }

std::string fo(int dpi, double x, double y) {
  return fmt::format("^FO{},{}", mm(x, dpi), mm(y, dpi));
}

// For non-negative d: 145 gives 152 / 8 × 8 = 152, while 144 stays 144 and 0 stays 0.
int alignGFASize(int d) { return (d + 7) / 8 * 8; }

std::string nowUTCShort() {
  Timestamp (*clock)() = g_clock.load(std::memory_order_relaxed);
  const CivilTime c = ToCivil(clock != nullptr ? clock() : NowUTC());
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute);
}

void appendFrame(std::string& out, int dpi, int width_in, int length_in) {
  appendFrameDots(out, inch(width_in, dpi), inch(length_in, dpi));
}

void appendFrameDots(std::string& out, int width, int length) {
  out += "^XA\n^CI28\n^LT0\n^LH0,0\n";
  put(out, "^PW{}\n^LL{}\n", width, length);
}

GFABitmap logoGFA(int n) {
  // Clearing the low three bits makes each row a whole number of bytes: 150 becomes 144, and 7
  // becomes 0, giving empty data.
  const int s = n & ~7;
  GFABitmap bm;
  bm.bytesPerRow = s / 8;
  bm.totalBytes = bm.bytesPerRow * s;
  bm.hex.reserve(2 * static_cast<size_t>(bm.totalBytes));

  // The stem is the left `stem` columns; the bowl is a ring centred on
  // (cx, outer) whose top touches row 0 and whose left edge meets the stem.
  const int stem = 22 * s / 96;
  // At s = 144: stem 33, cx 70, outer 37, inner 18; the centre row equals the outer radius, so the
  // ring just reaches row 0.
  const int cx = 47 * s / 96;
  const int outer = 25 * s / 96;
  const int inner = 12 * s / 96;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int y = 0; y < s; ++y) {
    const int dy2 = (y - outer) * (y - outer);
    for (int bx = 0; bx < s; bx += 8) {
      unsigned byte = 0;
      for (int x = bx; x < bx + 8; ++x) {
        const int d2 = (x - cx) * (x - cx) + dy2;
        // A dot is black in the stem or between the two radii, both bounds included; comparing
        // squared distances avoids square roots.
        const bool black = x < stem || (inner * inner <= d2 && d2 <= outer * outer);
        // Shifting left puts the leftmost of the eight dots in the byte's high bit.
        byte = (byte << 1) | (black ? 1u : 0u);
      }
      bm.hex += kHex[byte >> 4];
      bm.hex += kHex[byte & 0xF];
    }
  }
  return bm;
}

void appendLogoField(std::string& out, std::string_view origin, int side) {
  const GFABitmap bm = logoGFA(alignGFASize(side));
  put(out, "{}^GFA,{},{},{},{}^FS\n", origin, bm.totalBytes, bm.totalBytes, bm.bytesPerRow,
      bm.hex);
}

namespace detail {

void SetClockForTest(Timestamp (*now)()) { g_clock.store(now, std::memory_order_relaxed); }

}  // namespace detail

}  // namespace orvn::demos
