// The built-in demo labels: a fixed catalogue of twelve labels that show
// what a Zebra printer can do, and `Build`, which renders one of them as a
// ZPL program for a given printer resolution. Rendering is pure text
// building; the only outside input is the clock, for the labels that print
// the time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn::demos {

// One demo's listing, in the order its JSON form writes the fields
// (id, title, description, labelSize).
struct Demo {
  std::string_view ID;
  std::string_view Title;
  std::string_view Description;
  std::string_view LabelSize;
};

// Every demo, in listing order. Fixed data, never changed at run time.
inline constexpr std::array<Demo, 12> Catalog{{
    {"connectivity", "Connectivity",
     "Plain-text proof the agent + USB stack works end-to-end", "4 \u00d7 2\""},
    {"fonts", "Fonts and rotation", "Every built-in ZPL font + four-way rotation",
     "4 \u00d7 3\""},
    {"barcodes_1d", "1D barcodes", "Code 128, Code 39, EAN-13, UPC-A, ITF, Codabar",
     "4 \u00d7 4\""},
    {"barcodes_2d", "2D barcodes", "QR, Data Matrix, PDF417, Aztec", "4 \u00d7 4\""},
    {"graphics", "Graphics primitives", "Boxes, diagonals, ellipses, reverse fields, fills",
     "4 \u00d7 3\""},
    {"dithered_logo", "Embedded logo", "Procedurally rendered P bitmap via ^GFA",
     "3 \u00d7 2\""},
    {"price_tag", "Retail price tag", "Small-format product + price + SKU barcode",
     "2 \u00d7 1\""},
    {"fnsku", "Amazon FNSKU",
     "FBA prep label \u2014 brand, title, FNSKU Code 128, condition", "2 \u00d7 1\""},
    {"fnsku_transparency", "FNSKU + Transparency",
     "FBA prep label with Amazon Transparency 2D code (Data Matrix)", "2 \u00d7 1\""},
    {"shipping", "Shipping label", "Realistic mock with addresses, tracking barcode, QR",
     "4 \u00d7 6\""},
    {"caution_heavy", "Caution \u2014 heavy package",
     "Hazard-striped warning label with triangle icon",
     "4 \u00d7 6\" (landscape, 203 dpi only)"},
    {"mixed", "Feature showcase", "Kitchen sink \u2014 text, barcodes, graphics, image",
     "4 \u00d7 6\""},
}};

// Renders the demo `id` (matched byte for byte) for a printer of `dpi` dots
// per inch. An id without a label gives the error
// "demos: unknown demo id \"<id>\"". The dpi is not checked: callers keep
// it within 100 to 600.
Expected<std::string> Build(std::string_view id, int dpi);

}  // namespace orvn::demos
