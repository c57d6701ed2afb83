// Inside the diagnostics package: the readers behind the status decoding and
// the pieces of the report, reachable here by the package's tests. Not for
// use outside this package.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/diagnostics/status.h"

namespace orvn::diagnostics {

// The text between each STX (0x02) and the next ETX (0x03), trimmed of white
// space; blocks that are empty or hold a blank, tab, CR or LF are dropped,
// as is an unterminated last block.
std::vector<std::string_view> extractStxBlocks(std::string_view text);

// True for a text that, trimmed of white space, is one or more ASCII digits.
bool looksNumeric(std::string_view text);

// The mask of the rest of an "ERRORS:"/"WARNINGS:" line: two hexadecimal
// groups (upper and lower half), or three of which the first is ignored;
// anything else gives 0.
uint64_t parseHqesMask(std::string_view rest);

// The text of each set bit, bit 0 first, from `names` (keyed by the bit's
// value) or "Unknown fault (bit N)".
Texts decodeMask(uint64_t mask, const std::map<uint64_t, std::string_view>& names);

// `text` split at every comma (one field for a text without a comma).
std::vector<std::string_view> splitCommas(std::string_view text);

// The report's pieces: the wrapped "About" lines of a section, the output
// block of one answer, and the four decoders (each gives no lines for an
// answer without the expected form).
using Decoder = std::vector<std::string> (*)(std::string_view answer);
std::string wrapAbout(std::string_view about);
// `err` is the query's failure; `decode` may be null.
std::string outputBlock(std::string_view answer, const Err& err, Decoder decode);
std::vector<std::string> decodeHi(std::string_view answer);
std::vector<std::string> decodeHs(std::string_view answer);
std::vector<std::string> decodeHqesReport(std::string_view answer);
std::vector<std::string> decodeHm(std::string_view answer);

}  // namespace orvn::diagnostics
