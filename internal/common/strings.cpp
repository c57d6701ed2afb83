/*
 * Trims and splits text at white space that may be multi-byte UTF-8, and provides byte-wise ASCII
 * helpers. Trimming and splitting decode one character at a time with DecodeUtf8, from the front
 * in LeadingSpace or from the start of the last character in TrailingSpace; any byte sequence that
 * does not decode as a listed space counts as content. The other helpers never decode: they
 * compare or rewrite single bytes, so non-ASCII bytes pass through unchanged.
 */
#include "internal/common/strings.h"

#include <limits>

#include "internal/common/utf8.h"

namespace orvn {

namespace {

// Code points counted as white space; U+2000 to U+200A are covered by the range in the default
// branch.
bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space character at the front of `s`, 0 when none.
size_t LeadingSpace(std::string_view s) {
  // An empty view has no character to decode.
  if (s.empty()) return 0;
  Utf8Rune r = DecodeUtf8(s);
  // Malformed bytes never count as space, so they stay in the text.
  return !r.invalid && IsUnicodeSpace(r.code) ? r.size : 0;
}

// Length of the white-space character at the end of `s`, 0 when none.
size_t TrailingSpace(std::string_view s) {
  // A UTF-8 character is at most four bytes long; find where the last one starts.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    auto b = static_cast<unsigned char>(s[s.size() - len]);
    // Stepping back over continuation bytes finds the lead byte; a run of four continuation bytes,
    // or an empty text, ends the loop with 0.
    if ((b & 0xC0) == 0x80) continue;   // continuation byte
    Utf8Rune r = DecodeUtf8(s.substr(s.size() - len));
    // The decoded size must equal the bytes walked back, so a lead byte followed by stray
    // continuation bytes is content; for "x\xc3\xa9" len 2 decodes U+00E9, which is not a space.
    return !r.invalid && r.size == len && IsUnicodeSpace(r.code) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Each call strips one character, so the loops run until a non-space character is at each end;
  // "\xc2\xa0name" loses two bytes in one step.
  for (size_t n; (n = LeadingSpace(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = TrailingSpace(s)) > 0;) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    // Any white space before the next field is dropped first.
    for (size_t n; (n = LeadingSpace(s)) > 0;) s.remove_prefix(n);
    // Returning only once nothing but white space is left gives an empty vector for an all-blank
    // text.
    if (s.empty()) return fields;
    size_t end = 0;
    while (end < s.size() && LeadingSpace(s.substr(end)) == 0) ++end;
    fields.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change; bytes of 0x80 and above are left as they are, so UTF-8 sequences
    // survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Texts of different lengths are never equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the text, so a prefix longer than `s` compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

std::optional<int64_t> ParseInt(std::string_view s, bool allow_sign) {
  bool negative = false;
  // Without allow_sign a leading "+" or "-" is not a digit and fails in the loop below.
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign or an empty text has no digits.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Rejects when value * 10 - digit would fall below kMin. For "-9223372036854775809", value is
    // -922337203685477580 and (kMin + 9) / 10 is -922337203685477579, so it fails.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The magnitude of kMin has no positive counterpart: "9223372036854775808" reaches kMin and
    // fails here.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  // An empty `from` is found at 0, so `to` is inserted at the front.
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // The input size is a lower bound; each escape only makes the output longer.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace orvn
