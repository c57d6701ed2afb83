// Readers of printer answers: SGD answer lines and the ^HH host
// configuration listing, whose lines look like "832 ........ PRINT WIDTH".
#include <limits>

#include "internal/common/strings.h"
#include "internal/printerops/ops_internal.h"

namespace orvn::printerops {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The lines of a listing split at line feeds, each trimmed of white space.
std::vector<std::string_view> ListingLines(std::string_view listing) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = listing.find('\n');
    lines.push_back(TrimSpace(listing.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    listing.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::vector<std::string_view> sgdAnswerLines(std::string_view reply) {
  std::vector<std::string_view> lines;
  while (!reply.empty()) {
    size_t end = reply.find_first_of("\r\n");
    if (end != 0) lines.push_back(reply.substr(0, end));
    if (end == std::string_view::npos) break;
    reply.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view sgdText(std::string_view line) {
  line = TrimSpace(line);
  while (!line.empty() && line.front() == '"') line.remove_prefix(1);
  while (!line.empty() && line.back() == '"') line.remove_suffix(1);
  return TrimSpace(line);
}

std::vector<uint32_t> parseAllSgdUints(std::string_view reply) {
  std::vector<uint32_t> values;
  for (std::string_view line : sgdAnswerLines(reply)) {
    auto n = ParseInt(sgdText(line), /*allow_sign=*/false);
    bool usable = n && *n > 0 && *n <= std::numeric_limits<uint32_t>::max();
    values.push_back(usable ? static_cast<uint32_t>(*n) : 0);
  }
  return values;
}

HostConfigDims parseHostConfigDims(std::string_view listing) {
  HostConfigDims dims;
  for (std::string_view line : ListingLines(listing)) {
    if (EndsWith(line, "PRINT WIDTH")) {
      dims.printWidth = leadingUint(line);
    } else if (EndsWith(line, "LABEL LENGTH")) {
      dims.labelLength = leadingUint(line);
    }
  }
  dims.found = dims.printWidth != 0 || dims.labelLength != 0;
  return dims;
}

uint32_t leadingUint(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && !IsDigit(line[i])) ++i;
  uint32_t value = 0;
  for (; i < line.size() && IsDigit(line[i]); ++i) {
    value = value * 10 + static_cast<uint32_t>(line[i] - '0');
  }
  return value;
}

uint32_t headWidthFromHostConfig(std::string_view listing) {
  for (std::string_view line : ListingLines(listing)) {
    if (!EndsWith(line, "RESOLUTION")) continue;
    // Digits build the number; anything else ends it once it is not 0, and
    // is passed over before that (leading zeros and punctuation).
    uint32_t value = 0;
    for (char c : line) {
      if (IsDigit(c)) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
      } else if (value != 0) {
        break;
      }
    }
    if (value != 0) return value;
  }
  return 0;
}

}  // namespace orvn::printerops
