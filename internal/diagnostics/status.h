// Decoding of a printer's answers to the two ZPL status queries into short
// texts a person understands ("Ribbon out", "Paused"): ~HS (three framed
// lines of flags) and ~HQES (an error and a warning bit mask). Nothing is
// sent here; callers query the printer and pass the answer in. The texts
// come in a fixed order, so the first one can serve as a summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvn::diagnostics {

// A list with no texts stands for "absent": replies write it as null.
using Texts = std::vector<std::string>;

// What a status reply says of a printer that sent no byte at all within its
// answer window: not ready, as it gave no sign of being so.
inline constexpr std::string_view kNoAnswer = "No answer from printer";

struct HsStatus {
  Texts Errors;     // "Out of paper / labels", "Ribbon out", "Print head open", "Corrupt RAM"
  Texts Warnings;   // "Paused", "Receive buffer full", the two temperature texts
  bool OK = false;  // a usable pair of status lines was found
};

// The ~HS answer: the first pair of neighbouring STX/ETX-framed lines that
// reads as status lines (at least 12 and 11 comma-separated fields, each
// starting with a number) gives the flags; without one, OK is false and
// both lists are empty.
HsStatus DecodeHsStatus(std::string_view answer);

struct HqesMasks {
  uint64_t Errors = 0;
  uint64_t Warnings = 0;
  bool Found = false;   // an "ERRORS:" or "WARNINGS:" line was seen
};

// The ~HQES answer: the masks of its "ERRORS:" and "WARNINGS:" lines (any
// letter case; the last of each kind wins). A malformed mask reads as 0.
HqesMasks ParseHqesResponse(std::string_view answer);

// One text per set bit, in ascending bit order; bits without a name read
// "Unknown fault (bit N)". Empty for the mask 0.
Texts DecodeHqesErrors(uint64_t mask);
Texts DecodeHqesWarnings(uint64_t mask);

}  // namespace orvn::diagnostics
