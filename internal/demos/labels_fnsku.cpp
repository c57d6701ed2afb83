// The two FBA preparation labels: FNSKU, and FNSKU with a Transparency
// code and a logo that the printer stores and recalls.
#include <string_view>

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

}  // namespace orvn::demos
