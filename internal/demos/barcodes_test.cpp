// The demo labels' barcodes: each label's symbols and data, in order, at
// several resolutions, and the check characters that the printer adds,
// computed here on their own.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/demos/demos.h"
#include "internal/demos/test_clock.h"

namespace orvn::demos {
namespace {

struct Symbol {
  std::string command;   // "^BC", "^BQ", ...
  std::string data;      // the field data after ^FD
};

// Every barcode field of `zpl`: the command (^B and its letter, ^BY
// excluded) and the field data that follows it.
std::vector<Symbol> symbolsOf(const std::string& zpl) {
  std::vector<Symbol> out;
  for (size_t at = zpl.find("^B"); at != std::string::npos; at = zpl.find("^B", at + 2)) {
    if (zpl.compare(at, 3, "^BY") == 0) continue;
    const size_t fd = zpl.find("^FD", at);
    const size_t fs = zpl.find("^FS", fd);
    out.push_back({zpl.substr(at, 3), zpl.substr(fd + 3, fs - fd - 3)});
  }
  return out;
}

// Code 128 in subset B: the check character's value (start B is 104, each
// character weighted by its position) and the symbol's width in modules
// (start, data, check, 11 each, and the 13-module stop).
int code128Check(std::string_view data) {
  int sum = 104;
  for (size_t i = 0; i < data.size(); ++i) sum += static_cast<int>(i + 1) * (data[i] - 32);
  return sum % 103;
}
int code128Modules(std::string_view data) { return 11 * static_cast<int>(data.size() + 2) + 13; }

// EAN-13 and UPC-A: weights 3 and 1 from the rightmost data digit.
int eanUpcCheck(std::string_view digits) {
  int sum = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    sum += (digits[digits.size() - 1 - i] - '0') * (i % 2 == 0 ? 3 : 1);
  }
  return (10 - sum % 10) % 10;
}

struct LabelSymbols {
  std::string_view id;
  std::vector<Symbol> symbols;
};

const std::vector<LabelSymbols>& table() {
  static const std::vector<LabelSymbols> kTable = {
      {"connectivity", {}},
      {"fonts", {}},
      {"barcodes_1d",
       {{"^BC", "12345-ORV-67890"},
        {"^B3", "ORVN-DEMO"},
        {"^BE", "123456789012"},
        {"^BU", "12345678901"},
        {"^B2", "1234567890"},
        {"^BK", "1234567"}}},
      {"barcodes_2d",
       {{"^BQ", "LA,https://orvenna.com"},
        {"^BX", "ORVENNA-DEMO"},
        {"^B7", "Orvenna Linux Quillet agent v0.3 demo payload"},
        {"^BO", "DEMO-AZTEC-2026"}}},
      {"graphics", {}},
      {"dithered_logo", {}},
      {"price_tag", {{"^BC", "ORV-001"}}},
      {"fnsku", {{"^BC", "X001DEMO123"}}},
      {"fnsku_transparency", {{"^BX", "AZ:1008F3DE934BEC37AA919EF143"}, {"^BC", "X001DEMO12"}}},
      {"shipping",
       {{"^BC", "ORV1234567890GB"}, {"^BQ", "LA,https://orvenna.com/track/ORV1234567890GB"}}},
      {"caution_heavy", {}},
      {"mixed", {{"^BC", "ORV-MIXED-DEMO"}, {"^BQ", "LA,https://orvenna.com"}}},
  };
  return kTable;
}

TEST(DemoBarcodesTest, EachLabelCarriesItsSymbolsInOrder) {
  FixedClock clock;
  ASSERT_EQ(table().size(), Catalog.size());
  for (const LabelSymbols& label : table()) {
    for (int dpi : {203, 300, 600}) {
      SCOPED_TRACE(std::string(label.id) + " at " + std::to_string(dpi));
      Expected<std::string> zpl = Build(label.id, dpi);
      ASSERT_TRUE(zpl);
      const std::vector<Symbol> got = symbolsOf(*zpl);
      ASSERT_EQ(got.size(), label.symbols.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].command, label.symbols[i].command);
        EXPECT_EQ(got[i].data, label.symbols[i].data);
      }
    }
  }
}

TEST(DemoBarcodesTest, CheckCharactersAndWidths) {
  struct Code128 {
    std::string_view data;
    int check;
    int modules;
  };
  for (const Code128& c : {Code128{"12345-ORV-67890", 49, 200}, Code128{"ORV-001", 39, 112},
                           Code128{"X001DEMO123", 89, 156}, Code128{"X001DEMO12", 86, 145},
                           Code128{"ORV1234567890GB", 56, 200},
                           Code128{"ORV-MIXED-DEMO", 41, 189}}) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(code128Check(c.data), c.check);
    EXPECT_EQ(code128Modules(c.data), c.modules);
    for (char ch : c.data) EXPECT_TRUE(ch >= 32 && ch < 127) << "not in subset B: " << ch;
  }
  // The FNSKU + Transparency label centres its barcode for 290 dots: 145
  // modules of 2 dots.
  EXPECT_EQ(2 * code128Modules("X001DEMO12"), 290);
  // EAN-13 from 12 data digits, UPC-A from 11.
  EXPECT_EQ(eanUpcCheck("123456789012"), 8);
  EXPECT_EQ(eanUpcCheck("12345678901"), 2);
}

}  // namespace
}  // namespace orvn::demos
