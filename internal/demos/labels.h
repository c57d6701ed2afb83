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

}  // namespace orvn::demos
