// The two FBA preparation labels: FNSKU, and FNSKU with a Transparency
// code and a logo that the printer stores and recalls.
#include <algorithm>
#include <string_view>

#include "internal/demos/assets.h"
#include "internal/demos/labels.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {

namespace {

// One text field in a field block of `lines` lines, `width_mm` wide and
// justified `just` (L or R), in the scalable font `font_mm` high.
void block(std::string& out, int dpi, double font_mm, double x, double y, double width_mm,
           int lines, char just, std::string_view text) {
  put(out, "^CF0,{}\n{}^FB{},{},0,{},0^FD{}^FS\n", mm(font_mm, dpi), fo(dpi, x, y),
      mm(width_mm, dpi), lines, just, text);
}

// Bytes of the file that a base64 text (without its CRC) decodes to.
size_t decodedSize(std::string_view b64) {
  return b64.size() / 4 * 3 - static_cast<size_t>(std::count(b64.end() - 2, b64.end(), '='));
}

// The stored logo's name on the printer and the symbol width that the
// label's barcode is centred for (X001DEMO12 in Code 128 at 2 dots per
// module: start, ten characters and check of 11 modules, stop of 13).
constexpr std::string_view kLogoName = "E:LOGO_T_64x64.PNG";
constexpr int kBarcodeWidth = 290;

}  // namespace

std::string fnsku(int dpi) {
  std::string out;
  appendFrame(out, dpi, 2, 1);
  block(out, dpi, 2.8, 2, 1, 47, 1, 'L', "Demo Brand Co");
  block(out, dpi, 2.3, 2, 4.5, 47, 2, 'L', "Sample Product Title 250ml Variant");
  put(out, "{}^BY2\n^BCN,{},Y,N,N^FDX001DEMO123^FS\n", fo(dpi, 6, 12.5), mm(7, dpi));
  // Condition and expiry share one block line, one left and one right.
  block(out, dpi, 2.2, 2, 21.5, 47, 1, 'L', "NEW");
  block(out, dpi, 2.2, 2, 21.5, 47, 1, 'R', "EXP 12/2026");
  out += "^XZ\n";
  return out;
}

void transparencyLabelHeader(std::string& out, int width, int length, int dpi) {
  // A program of its own: delete every older copy of the logo.
  out += "^XA\n^IDE:LOGO_T*.PNG^FS\n^XZ\n";
  // Store the logo: its size, then its base64 text and CRC as one field.
  const std::string_view logo = assets::kLogoT64PNG;
  put(out, "~DY{},p,p,{},8,:B64:{}\n", kLogoName,
      decodedSize(logo.substr(0, logo.rfind(':'))), logo);
  appendFrameDots(out, width, length);
  block(out, dpi, 3.5, 0.5, 1, 26, 1, 'L', "Demo Brand Co");
  block(out, dpi, 2.5, 0.5, 4.3, 32, 1, 'L', "Product Title Max Chars 29");
  block(out, dpi, 2.5, 0.5, 6.7, 26, 1, 'L', "250ml");
  block(out, dpi, 2.5, 0.5, 9.1, 26, 1, 'L', "NEW");
  put(out, "{}^IM{}^FS\n", fo(dpi, 29, 1.5), kLogoName);
  const int notice = mm(1.8, dpi);
  put(out, "^A0B,{},{}\n{}^FDDo Not Cover^FS\n", notice, notice, fo(dpi, 37, 1.5));
  put(out, "{}^BXN,{},200^FDAZ:1008F3DE934BEC37AA919EF143^FS\n", fo(dpi, 39, 1.5),
      dpi >= 300 ? 6 : 4);
}

void transparencyLabelFooter(std::string& out, int dpi) {
  const int h = mm(2.5, dpi);
  put(out, "{}^A0N,{},{}^FDEXP:31/06/28^FS\n", fo(dpi, 0.5, 21.4), h, h);
  put(out, "{}^A0N,{},{}^FDNEW^FS\n", fo(dpi, 44, 21.4), h, h);
  out += "^XZ\n";
}

std::string fnskuTransparency(int dpi) {
  std::string out;
  transparencyLabelHeader(out, inch(2, dpi), inch(1, dpi), dpi);
  // The barcode 1 mm left of centre; below 150 dpi x is negative.
  const int x = (inch(2, dpi) - kBarcodeWidth) / 2 - mm(1, dpi);
  put(out, "^FO{},{}^BY2\n^BCN,{},Y,N,N^FDX001DEMO12^FS\n", x, mm(13.3, dpi), mm(7.5, dpi));
  transparencyLabelFooter(out, dpi);
  return out;
}

}  // namespace orvn::demos
