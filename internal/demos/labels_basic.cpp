// The first four demo labels: connectivity, fonts and the two barcode
// sheets.
#include <array>

#include "internal/demos/labels.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {

namespace {

struct FontRow {
  char letter;
  const char* caption;
  int height;   // dots at 203 dpi
  int width;    // dots at 203 dpi
};

// The built-in bitmap fonts, listed from the top of the label down.
constexpr std::array<FontRow, 8> kFonts{{
    {'A', "Font A 9x5", 9, 5},
    {'B', "Font B 11x7", 11, 7},
    {'C', "Font C 18x10", 18, 10},
    {'D', "Font D 18x10", 18, 10},
    {'E', "Font E 28x15", 28, 15},
    {'F', "Font F 26x13", 26, 13},
    {'G', "Font G 60x40", 60, 40},
    {'H', "Font H 17x11 OCR-A", 17, 11},
}};

// A font size given in dots at 203 dpi, scaled to `dpi` and truncated.
int scaleFrom203(int dots, int dpi) {
  return static_cast<int>(static_cast<double>(dots) * dpi / 203);
}

}  // namespace

std::string connectivity(int dpi) {
  // Read the clock before anything is written.
  const std::string now = nowUTCShort();
  std::string out;
  appendFrame(out, dpi, 4, 2);
  put(out,
      "^CF0,{}\n{}^FDPRINT TEST OK^FS\n"
      "^CF0,{}\n{}^FDOrvenna Quillet^FS\n"
      "{}^FDLinux agent demo \u00b7 {} dpi^FS\n"
      "{}^FD{}^FS\n"
      "{}^FDIf you can read this the full stack works.^FS\n"
      "^XZ\n",
      mm(8, dpi), fo(dpi, 6, 8), mm(4.5, dpi), fo(dpi, 6, 22), fo(dpi, 6, 30), dpi,
      fo(dpi, 6, 38), now, fo(dpi, 6, 46));
  return out;
}

std::string fonts(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 3);
  put(out, "^CF0,{}\n", mm(6, dpi));
  put(out, "{}^FD== Built-in fonts ==^FS\n", fo(dpi, 5, 4));
  for (size_t i = 0; i < kFonts.size(); ++i) {
    const FontRow& f = kFonts[i];
    put(out, "^A{}N,{},{}\n{}^FD{}^FS\n", f.letter, scaleFrom203(f.height, dpi),
        scaleFrom203(f.width, dpi), fo(dpi, 5, 14 + 6 * static_cast<double>(i)), f.caption);
  }
  // The scalable font, normal, rotated 90° clockwise, inverted and rotated 270°.
  const int h = mm(5, dpi);
  put(out, "^A0N,{},{}\n{}^FDRot 0^FS\n", h, h, fo(dpi, 5, 65));
  put(out, "^A0R,{},{}\n{}^FDRot 90^FS\n", h, h, fo(dpi, 35, 50));
  put(out, "^A0I,{},{}\n{}^FDRot 180^FS\n", h, h, fo(dpi, 70, 65));
  put(out, "^A0B,{},{}\n{}^FDRot 270^FS\n", h, h, fo(dpi, 80, 50));
  out += "^XZ\n";
  return out;
}

std::string barcodes1D(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 4);
  const int caption = mm(4, dpi);
  const int height = mm(12, dpi);
  // Module width 2 dots at every resolution; each symbol prints its
  // human-readable line below the bars.
  put(out, "^CF0,{}\n{}^FD== 1D barcodes ==^FS\n", mm(6, dpi), fo(dpi, 5, 4));
  put(out, "^CF0,{}\n{}^FDCode 128^FS\n", caption, fo(dpi, 5, 14));
  put(out, "{}^BY2\n^BCN,{},Y,N,N^FD12345-ORV-67890^FS\n", fo(dpi, 5, 19), height);
  put(out, "^CF0,{}\n{}^FDCode 39^FS\n", caption, fo(dpi, 5, 38));
  put(out, "{}^BY2\n^B3N,N,{},Y,N^FDORVN-DEMO^FS\n", fo(dpi, 5, 43), height);
  put(out, "^CF0,{}\n{}^FDEAN-13^FS\n", caption, fo(dpi, 5, 60));
  put(out, "{}^BY2\n^BEN,{},Y,N^FD123456789012^FS\n", fo(dpi, 5, 65), height);
  put(out, "^CF0,{}\n{}^FDUPC-A^FS\n", caption, fo(dpi, 55, 60));
  put(out, "{}^BY2\n^BUN,{},Y,N,N^FD12345678901^FS\n", fo(dpi, 55, 65), height);
  put(out, "^CF0,{}\n{}^FDInterleaved 2 of 5^FS\n", caption, fo(dpi, 5, 82));
  put(out, "{}^BY2\n^B2N,{},Y,N,N^FD1234567890^FS\n", fo(dpi, 5, 87), height);
  put(out, "^CF0,{}\n{}^FDCodabar^FS\n", caption, fo(dpi, 55, 82));
  put(out, "{}^BY2\n^BKN,N,{},Y,N,A,A^FD1234567^FS\n", fo(dpi, 55, 87), height);
  out += "^XZ\n";
  return out;
}

std::string barcodes2D(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 4);
  const int caption = mm(4, dpi);
  // Symbol scales are in dots and step up for high-resolution printers.
  const bool high = dpi >= 300;
  put(out, "^CF0,{}\n{}^FD== 2D barcodes ==^FS\n", mm(6, dpi), fo(dpi, 5, 4));
  put(out, "^CF0,{}\n{}^FDQR Code^FS\n", caption, fo(dpi, 5, 14));
  put(out, "{}^BQN,2,{}^FDLA,{}^FS\n", fo(dpi, 5, 19), high ? 8 : 6, kProductURL);
  put(out, "^CF0,{}\n{}^FDData Matrix^FS\n", caption, fo(dpi, 55, 14));
  put(out, "{}^BXN,{},200^FDORVENNA-DEMO^FS\n", fo(dpi, 55, 19), high ? 12 : 8);
  put(out, "^CF0,{}\n{}^FDPDF417^FS\n", caption, fo(dpi, 5, 60));
  put(out, "{}^B7N,{},2,10,,N^FDOrvenna Linux Quillet agent v0.3 demo payload^FS\n",
      fo(dpi, 5, 65), mm(2, dpi));
  put(out, "^CF0,{}\n{}^FDAztec^FS\n", caption, fo(dpi, 5, 80));
  put(out, "{}^BON,{},N,0,N,1^FDDEMO-AZTEC-2026^FS\n", fo(dpi, 5, 85), high ? 10 : 7);
  out += "^XZ\n";
  return out;
}

}  // namespace orvn::demos
