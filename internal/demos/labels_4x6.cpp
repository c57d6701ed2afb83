// The three 4 × 6 inch labels: a mock parcel label, the heavy-package
// caution bitmap and the feature showcase.
#include <algorithm>
#include <string_view>

#include "internal/demos/assets.h"
#include "internal/demos/labels.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {

namespace {

// A text field in the scalable font `font_mm` high.
void text(std::string& out, int dpi, double font_mm, double x, double y, std::string_view s) {
  put(out, "^CF0,{}\n{}^FD{}^FS\n", mm(font_mm, dpi), fo(dpi, x, y), s);
}

// The same, printed reversed: white where it crosses black.
void reversed(std::string& out, int dpi, double font_mm, double x, double y,
              std::string_view s) {
  out += "^FR";
  text(out, dpi, font_mm, x, y, s);
}

// A black banner across the full width, `height_mm` high, with `title`
// reversed out of it.
void banner(std::string& out, int dpi, double height_mm, double font_mm, double x, double y,
            std::string_view title) {
  const int h = mm(height_mm, dpi);
  put(out, "^FO0,0^GB{},{},{},B^FS\n", inch(4, dpi), h, h);
  reversed(out, dpi, font_mm, x, y, title);
}

// A text field in the font that the last ^CF set.
void line(std::string& out, int dpi, double x, double y, std::string_view s) {
  put(out, "{}^FD{}^FS\n", fo(dpi, x, y), s);
}

// A horizontal rule 95 mm long and 2 dots thick, 5 mm from the left.
void rule(std::string& out, int dpi, double y) {
  put(out, "{}^GB{},2,2^FS\n", fo(dpi, 5, y), mm(95, dpi));
}

// The tracking QR Code in the label's lower right corner and its caption.
// The code holds 41 bytes: version 3 at level L (up to 53 bytes), 29
// modules a side. It keeps a quiet zone of four modules on every side,
// which no print may enter, the caption included: the caption goes below
// the quiet zone where it fits, else to its left, with room for 13
// characters of three quarters of the font's height (the scalable font's
// glyphs are narrower). On a label too small for the code
// at its place (100 dpi), the code moves in until it and its quiet zone
// lie on the label.
void trackingCode(std::string& out, int dpi) {
  static constexpr std::string_view kPath = "/track/ORV1234567890GB";
  static constexpr std::string_view kCaption = "Scan to track";
  static_assert(kProductURL.size() + kPath.size() > 32 &&
                kProductURL.size() + kPath.size() <= 53);
  constexpr int kModules = 29;

  const int magnification = dpi >= 300 ? 7 : 5;
  const int side = kModules * magnification;
  const int quiet = 4 * magnification;
  const int width = inch(4, dpi);
  const int length = inch(6, dpi);
  const int x = std::min(mm(70, dpi), width - quiet - side);
  const int y = std::min(mm(130, dpi), length - quiet - side);
  put(out, "^FO{},{}^BQN,2,{}^FDLA,{}{}^FS\n", x, y, magnification, kProductURL, kPath);

  const int font = mm(3, dpi);
  int caption_x = x;
  int caption_y = std::max(mm(145, dpi), y + side + quiet);
  if (caption_y + font > length) {
    caption_x = x - quiet - (static_cast<int>(kCaption.size()) * font * 3 + 3) / 4;
    caption_y = mm(145, dpi);
  }
  put(out, "^CF0,{}\n^FO{},{}^FD{}^FS\n", font, caption_x, caption_y, kCaption);
}

}  // namespace

std::string shipping(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 6);
  banner(out, dpi, 12.5, 7, 5, 2, "PRIORITY \u00b7 EXPRESS");
  text(out, dpi, 3.5, 5, 16, "FROM");
  text(out, dpi, 4, 5, 21, "Orvenna Ltd");
  line(out, dpi, 5, 26, "Unit 9 Example Works, Sample Park");
  line(out, dpi, 5, 31, "Demoton, ZZ9 9ZZ");
  rule(out, dpi, 38);
  text(out, dpi, 4, 5, 41, "TO");
  text(out, dpi, 7, 5, 47, "Demo Recipient");
  text(out, dpi, 5.5, 5, 56, "42 Sample Lane");
  line(out, dpi, 5, 63, "Example District");
  line(out, dpi, 5, 70, "London, EC1A 1AA");
  put(out, "{}^GB{},{},2^FS\n", fo(dpi, 5, 82), mm(95, dpi), mm(20, dpi));
  text(out, dpi, 3.5, 8, 86, "Weight: 1.42 kg   Service: 24h Tracked");
  text(out, dpi, 3.5, 8, 92, "Date: " + nowUTCShort());
  text(out, dpi, 3.5, 8, 98, "Ref: ORD-2026-0042");
  text(out, dpi, 3.5, 5, 108, "Tracking");
  put(out, "{}^BY3\n^BCN,{},Y,N,N^FDORV1234567890GB^FS\n", fo(dpi, 5, 113), mm(15, dpi));
  trackingCode(out, dpi);
  out += "^XZ\n";
  return out;
}

std::string mixed(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 6);
  banner(out, dpi, 15, 8, 5, 3, "FEATURE SHOWCASE");

  text(out, dpi, 4, 5, 18, "Fonts");
  put(out, "^ABN,{},{}\n{}^FDFont B^FS\n", mm(4, dpi), mm(2.5, dpi), fo(dpi, 5, 24));
  put(out, "^ADN,{},{}\n{}^FDFont D^FS\n", mm(5, dpi), mm(3, dpi), fo(dpi, 35, 24));
  put(out, "^A0R,{},{}\n{}^FDRotated^FS\n", mm(5, dpi), mm(5, dpi), fo(dpi, 75, 22));
  rule(out, dpi, 36);

  text(out, dpi, 4, 5, 40, "Barcodes");
  put(out, "{}^BY2\n^BCN,{},Y,N,N^FDORV-MIXED-DEMO^FS\n", fo(dpi, 5, 46), mm(10, dpi));
  put(out, "{}^BQN,2,{}^FDLA,{}^FS\n", fo(dpi, 75, 46), dpi >= 300 ? 6 : 4, kProductURL);
  rule(out, dpi, 75);

  text(out, dpi, 4, 5, 79, "Graphics");
  const int boxW = mm(28, dpi);
  const int boxH = mm(15, dpi);
  put(out, "{}^GB{},{},3^FS\n", fo(dpi, 5, 86), boxW, boxH);
  text(out, dpi, 4, 8, 92, "Outline");
  put(out, "{}^GB{},{},{},B^FS\n", fo(dpi, 38, 86), boxW, boxH, boxH);
  reversed(out, dpi, 4, 43, 92, "Filled");
  // The logo below starts from the same 20 mm as the ellipse's width.
  const int side = mm(20, dpi);
  put(out, "{}^GE{},{},3,B^FS\n", fo(dpi, 72, 86), side, boxH);
  rule(out, dpi, 106);

  text(out, dpi, 4, 5, 110, "Embedded bitmap");
  appendLogoField(out, fo(dpi, 5, 117), side);
  text(out, dpi, 5, 35, 122, "Orvenna");
  text(out, dpi, 4, 35, 130, "Quillet");
  text(out, dpi, 3.5, 5, 145, "Orvenna \u00b7 " + nowUTCShort());
  out += "^XZ\n";
  return out;
}

std::string cautionHeavy(int /*dpi*/) {
  // Drawn once for a 4 × 6 inch label at 203 dpi; other printers get the
  // same dots.
  std::string out;
  appendFrameDots(out, 812, 1218);
  out += "^FO0,0^GFA,124236,124236,102,:Z64:";
  out += assets::kCautionZ64;
  out += "^FS\n^XZ\n";
  return out;
}

}  // namespace orvn::demos
