// The label builders (package-internal): each takes the printer's dpi and
// returns the complete ZPL program of one demo label. None fails and none
// keeps anything between calls.
#pragma once

#include <string>

namespace orvn::demos {

// Plain-text proof that printing works, 4 × 2 inches.
std::string connectivity(int dpi);
// The eight built-in bitmap fonts and the scalable font in four
// rotations, 4 × 3 inches.
std::string fonts(int dpi);
// Six linear symbologies, 4 × 4 inches.
std::string barcodes1D(int dpi);
// Four two-dimensional symbologies, 4 × 4 inches.
std::string barcodes2D(int dpi);
// Boxes, diagonals, an ellipse, a reversed field, a symbol and a rule,
// 4 × 3 inches.
std::string graphics(int dpi);
// The P logo as an ASCII-hexadecimal graphic field with captions,
// 3 × 2 inches.
std::string ditheredLogo(int dpi);
// Product, price and SKU barcode, 2 × 1 inches.
std::string priceTag(int dpi);
// FBA preparation label: brand, title, FNSKU barcode, condition and
// expiry, 2 × 1 inches.
std::string fnsku(int dpi);
// FBA preparation label with a Transparency Data Matrix and a stored
// logo, 2 × 1 inches: one text that deletes older copies of the logo,
// downloads it and prints the label that recalls it.
std::string fnskuTransparency(int dpi);
// The pieces of fnskuTransparency before and after its barcode: the
// delete program, the logo download and the label's frame and upper
// fields (print width and label length in dots); then the expiry,
// condition and end of the label.
void transparencyLabelHeader(std::string& out, int width, int length, int dpi);
void transparencyLabelFooter(std::string& out, int dpi);
// Mock parcel label: addresses, details, tracking barcode and QR Code,
// 4 × 6 inches.
std::string shipping(int dpi);
// Heavy-package warning: one fixed bitmap drawn for 203 dpi, the same
// text at every dpi.
std::string cautionHeavy(int dpi);
// Fonts, barcodes, graphics and the P logo on one label, 4 × 6 inches.
std::string mixed(int dpi);

}  // namespace orvn::demos
