// The demo labels' shared toolkit (package-internal): unit conversions from
// millimetres and inches to printer dots, the field-origin text, the label
// frame every program starts with, the UTC time stamp some labels print and
// the procedurally drawn P logo as a ZPL ^GFA bitmap.
//
// Every conversion works in double precision and truncates toward zero,
// never rounds: 5 mm at 203 dpi is 39 dots, not 40.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/common/timefmt.h"

namespace orvn::demos {

// The product web address that the demo labels' QR Codes carry.
inline constexpr std::string_view kProductURL = "https://orvenna.com";

// Appends `format` filled with `args` to `out`.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
}

// Dots for `v` millimetres: v × dpi / 25.4, truncated.
int mm(double v, int dpi);
// Dots for `v` inches: v × dpi, truncated.
int inch(double v, int dpi);
// "^FO<x>,<y>" for a position in millimetres, without a line end.
std::string fo(int dpi, double x, double y);
// `d` rounded up to a multiple of 8.
int alignGFASize(int d);

// The current UTC time as "2026-03-05 09:07Z" (seconds dropped).
std::string nowUTCShort();

// Appends the opening of every label program: start of format, UTF-8
// character set, label top and home at zero, then the print width and
// label length of a `width_in` × `length_in` inch label.
void appendFrame(std::string& out, int dpi, int width_in, int length_in);
// The same opening for a print width and label length given in dots.
void appendFrameDots(std::string& out, int width, int length);

// The P logo on an n × n grid (n rounded down to a multiple of 8), as the
// ASCII-hexadecimal data of a ^GFA field.
struct GFABitmap {
  int bytesPerRow = 0;
  int totalBytes = 0;
  std::string hex;   // 2 × totalBytes upper-case hexadecimal digits
};
GFABitmap logoGFA(int n);

// Appends the P logo as one ^GFA field at `origin` (an `fo` text): a
// square whose side is `side` dots rounded up to a multiple of 8.
void appendLogoField(std::string& out, std::string_view origin, int side);

namespace detail {
// Makes nowUTCShort read `now` instead of the system clock; nullptr
// restores the system clock. For tests.
void SetClockForTest(Timestamp (*now)());
}  // namespace detail

}  // namespace orvn::demos
