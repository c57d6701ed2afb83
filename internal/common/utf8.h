// UTF-8 decoding as the JSON writer, the quoting helper and the D-Bus texts
// need it: one rune at a time, with invalid bytes reported one by one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvn {

struct Utf8Rune {
  uint32_t code = 0;   // the code point; 0xFFFD when invalid
  size_t size = 0;     // bytes taken from the input (1 for an invalid byte)
  bool invalid = false;
};

// Decodes the first rune of a non-empty text. Overlong forms, surrogates and
// code points above U+10FFFF are invalid, as is a truncated sequence.
Utf8Rune DecodeUtf8(std::string_view s);

// The place to cut `s` to at most `at` bytes (at most its size) without
// splitting a UTF-8 sequence: `at` stepped back over up to three
// continuation bytes, or `at` itself when more precede it (not UTF-8).
size_t Utf8CutPoint(std::string_view s, size_t at);

// The text with each invalid byte replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);

// Writes the UTF-8 form of a code point (at most U+10FFFF) to `out`, which
// has room for 4 bytes; returns the number of bytes written.
size_t EncodeUtf8(uint32_t code, char* out);
// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t code);

}  // namespace orvn
