/*
 * Turns the answers to the two ZPL status queries into short texts. For ~HS, extractStxBlocks
 * pulls out the framed single-token lines, and splitCommas splits them. DecodeHsStatus then reads
 * fixed flag positions from the first neighbouring pair that looks like status. For ~HQES,
 * ParseHqesResponse scans line by line for ERRORS: and WARNINGS:, and parseHqesMask joins the two
 * hexadecimal groups of each into one 64-bit mask. decodeMask names each set bit from ErrorBits or
 * WarningBits. The only shared state is those two tables, built on first use.
 */
#include "internal/diagnostics/status.h"

#include <fmt/format.h>

#include <optional>

#include "internal/common/strings.h"
#include "internal/diagnostics/diagnostics_internal.h"

namespace orvn::diagnostics {

namespace {

constexpr char kSTX = '\x02';
constexpr char kETX = '\x03';

// The named bits of the ~HQES error mask, by value.
const std::map<uint64_t, std::string_view>& ErrorBits() {
  // Built once, on the first call; C++ runs this initialization exactly once, even under
  // concurrent first calls. Every key is a single bit, because decodeMask looks up each set bit on
  // its own.
  static const std::map<uint64_t, std::string_view> bits = {
      {0x1, "Media out"},
      {0x2, "Ribbon out"},
      {0x4, "Head over-temperature"},
      {0x8, "Head under-temperature"},
      {0x10, "Head open"},
      {0x20, "Power supply over-temperature"},
      {0x40, "Ribbon tension fault"},
      {0x100, "Printhead service required"},
      {0x200, "Printhead element bad"},
      {0x400, "Bar-code decoder error"},
      {0x800, "Print buffer full"},
      {0x2000, "Receive buffer full"},
      {0x4000, "Paper feed error"},
      {0x8000, "USB host error"},
      {0x10000, "Replace printhead"},
      {0x20000, "Clean printhead"},
      {0x40000, "Calibrate media"},
      {0x400000, "Paused"},
  };
  return bits;
}

// The named bits of the ~HQES warning mask, by value.
const std::map<uint64_t, std::string_view>& WarningBits() {
  static const std::map<uint64_t, std::string_view> bits = {
      {0x1, "Paper near end"},
      {0x2, "Replace printhead"},
      {0x4, "Clean printhead"},
      {0x8, "Need to calibrate media"},
  };
  return bits;
}

// An unsigned hexadecimal number of at most 64 bits, without prefix or sign.
std::optional<uint64_t> ParseHex64(std::string_view s) {
  // Leading zeros never overflow, since value stays 0 while reading them, so up to 64 digits are
  // allowed. The real bound is the check below: a value above UINT64_MAX >> 4 would lose its top
  // digit in the shift. Seventeen significant digits therefore fail.
  if (s.empty() || s.size() > 64) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// A flag field of ~HS: set when it reads exactly "1" once trimmed.
bool FlagSet(std::string_view field) { return TrimSpace(field) == "1"; }

}  // namespace

// The result always has at least one field. For example, "" gives one empty field, and "a,,b,"
// gives "a", "", "b" and "". The views point into text, which must outlive them.
std::vector<std::string_view> splitCommas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// A block runs from an STX to the next ETX after it. Blocks that are empty once trimmed, or that
// hold inner whitespace, are skipped, such as a framed multi-line ~HQES report. An STX with no ETX
// after it ends the scan.
std::vector<std::string_view> extractStxBlocks(std::string_view text) {
  std::vector<std::string_view> blocks;
  for (;;) {
    size_t stx = text.find(kSTX);
    if (stx == std::string_view::npos) return blocks;
    size_t etx = text.find(kETX, stx + 1);
    if (etx == std::string_view::npos) return blocks;
    std::string_view block = TrimSpace(text.substr(stx + 1, etx - stx - 1));
    if (!block.empty() && block.find_first_of(" \t\r\n") == std::string_view::npos) {
      blocks.push_back(block);
    }
    text.remove_prefix(etx + 1);
  }
}

// Only ASCII digits are accepted after trimming. A sign, decimal point or unit makes the text
// non-numeric.
bool looksNumeric(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

HsStatus DecodeHsStatus(std::string_view answer) {
  std::vector<std::string_view> blocks = extractStxBlocks(answer);
  // Only neighbouring blocks are paired. A status-like line followed by an unrelated block is
  // skipped, and the scan moves on to the next pair. The first pair that passes wins.
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    std::vector<std::string_view> a = splitCommas(blocks[i]);
    std::vector<std::string_view> b = splitCommas(blocks[i + 1]);
    if (a.size() < 12 || b.size() < 11 || !looksNumeric(a[0]) || !looksNumeric(b[0])) continue;

    // Fields count from 1 in the printer's documentation: a[1] is A2.
    HsStatus status;
    status.OK = true;
    if (FlagSet(a[1])) status.Errors.emplace_back("Out of paper / labels");
    if (FlagSet(b[3])) status.Errors.emplace_back("Ribbon out");
    if (FlagSet(b[2])) status.Errors.emplace_back("Print head open");
    if (FlagSet(a[9])) status.Errors.emplace_back("Corrupt RAM");
    if (FlagSet(a[2])) status.Warnings.emplace_back("Paused");
    if (FlagSet(a[5])) status.Warnings.emplace_back("Receive buffer full");
    if (FlagSet(a[10])) status.Warnings.emplace_back("Temperature below operating range");
    if (FlagSet(a[11])) status.Warnings.emplace_back("Temperature above operating range");
    return status;
  }
  return HsStatus{};
}

HqesMasks ParseHqesResponse(std::string_view answer) {
  HqesMasks masks;
  for (;;) {
    size_t nl = answer.find('\n');
    // substr with npos takes the last line whole. TrimSpace removes a trailing CR, and substr
    // clamps on lines shorter than the prefix. A later line of the same kind overwrites an earlier
    // mask.
    std::string_view line = TrimSpace(answer.substr(0, nl));
    if (EqualFoldAscii(line.substr(0, 7), "ERRORS:")) {
      masks.Errors = parseHqesMask(line.substr(7));
      masks.Found = true;
    } else if (EqualFoldAscii(line.substr(0, 9), "WARNINGS:")) {
      masks.Warnings = parseHqesMask(line.substr(9));
      masks.Found = true;
    }
    if (nl == std::string_view::npos) return masks;
    answer.remove_prefix(nl + 1);
  }
}

uint64_t parseHqesMask(std::string_view rest) {
  // ~HQES writes a count and then two groups, as in "1 00000000 00400010". The count is dropped,
  // and 0 << 32 | 0x400010 gives 0x400010.
  std::vector<std::string_view> groups = Fields(rest);
  if (groups.size() == 3) groups.erase(groups.begin());
  if (groups.size() != 2) return 0;
  std::optional<uint64_t> upper = ParseHex64(groups[0]);
  std::optional<uint64_t> lower = ParseHex64(groups[1]);
  if (!upper || !lower) return 0;
  return *upper << 32 | *lower;
}

Texts decodeMask(uint64_t mask, const std::map<uint64_t, std::string_view>& names) {
  Texts texts;
  // The loop runs over all 64 bits, so texts come in ascending bit order whatever the table order.
  // For example, 0x400010 gives "Head open" for bit 4, then "Paused" for bit 22.
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t value = uint64_t{1} << bit;
    if ((mask & value) == 0) continue;
    auto it = names.find(value);
    if (it != names.end()) {
      texts.emplace_back(it->second);
    } else {
      texts.push_back(fmt::format("Unknown fault (bit {})", bit));
    }
  }
  return texts;
}

Texts DecodeHqesErrors(uint64_t mask) { return decodeMask(mask, ErrorBits()); }
Texts DecodeHqesWarnings(uint64_t mask) { return decodeMask(mask, WarningBits()); }

}  // namespace orvn::diagnostics
