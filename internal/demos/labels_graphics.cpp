// The graphics sheet, the embedded P logo and the small retail price tag.
#include "internal/demos/labels.h"
#include "internal/demos/toolkit.h"

namespace orvn::demos {

std::string graphics(int dpi) {
  std::string out;
  appendFrame(out, dpi, 4, 3);
  const int boxW = mm(40, dpi);
  const int boxH = mm(12, dpi);
  const int diag = mm(20, dpi);
  put(out, "^CF0,{}\n{}^FD== Graphics ==^FS\n", mm(6, dpi), fo(dpi, 5, 4));
  put(out, "{}^GB{},{},3^FS\n", fo(dpi, 5, 14), boxW, boxH);
  put(out, "^CF0,{}\n{}^FDOutline^FS\n", mm(5, dpi), fo(dpi, 8, 18));
  // A border as thick as the box is high fills it.
  put(out, "{}^GB{},{},{},B^FS\n", fo(dpi, 50, 14), boxW, boxH, boxH);
  put(out, "^FR^CF0,{}\n{}^FDReversed^FS\n", mm(5, dpi), fo(dpi, 53, 18));
  put(out, "{}^GD{},{},3,B,R^FS\n", fo(dpi, 5, 32), diag, diag);
  put(out, "{}^GD{},{},3,B,L^FS\n", fo(dpi, 30, 32), diag, diag);
  put(out, "{}^GE{},{},3,B^FS\n", fo(dpi, 60, 32), mm(25, dpi), mm(15, dpi));
  put(out, "{}^GB{},2,2^FS\n", fo(dpi, 5, 60), mm(90, dpi));
  // The copyright sign (graphic symbol B), upright, 20 mm high and 8 mm wide.
  put(out, "{}^GSN,{},{}^FDB^FS\n", fo(dpi, 5, 65), mm(20, dpi), mm(8, dpi));
  put(out, "^CF0,{}\n{}^FDLines & shapes^FS\n", mm(5, dpi), fo(dpi, 35, 67));
  out += "^XZ\n";
  return out;
}

std::string ditheredLogo(int dpi) {
  std::string out;
  appendFrame(out, dpi, 3, 2);
  put(out, "^CF0,{}\n{}^FDEmbedded bitmap^FS\n", mm(5, dpi), fo(dpi, 5, 4));
  appendLogoField(out, fo(dpi, 5, 12), mm(18, dpi));
  put(out, "^CF0,{}\n{}^FDOrvenna^FS\n", mm(5, dpi), fo(dpi, 28, 16));
  put(out, "^CF0,{}\n{}^FDQuillet Linux^FS\n", mm(4, dpi), fo(dpi, 28, 23));
  // ^FH lets the field carry the caret as _5E, so the printer prints it
  // instead of starting a command there.
  put(out, "^CF0,{}\n{}^FH^FDIf the P logo is crisp, _5EGFA works.^FS\n", mm(3, dpi),
      fo(dpi, 5, 45));
  out += "^XZ\n";
  return out;
}

std::string priceTag(int dpi) {
  std::string out;
  appendFrame(out, dpi, 2, 1);
  put(out, "^CF0,{}\n{}^FDDemo Product^FS\n", mm(3.5, dpi), fo(dpi, 2, 1.5));
  put(out, "^CF0,{}\n{}^FD\u00a324.99^FS\n", mm(8, dpi), fo(dpi, 2, 6));
  put(out, "{}^BY2\n^BCN,{},N,N,N^FDORV-001^FS\n", fo(dpi, 2, 17), mm(5, dpi));
  put(out, "^CF0,{}\n{}^FDSKU ORV-001^FS\n", mm(2.5, dpi), fo(dpi, 2, 23));
  out += "^XZ\n";
  return out;
}

}  // namespace orvn::demos
