// Quoting of texts for messages, in the form of Go's %q: double quotes,
// backslash escapes for quotes, backslashes and control characters, \xHH for
// bytes that are not valid UTF-8, and printable Unicode left as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvn {

std::string Quote(std::string_view s);

// `s` with the escapes of Quote for everything unprintable (control
// characters, line and paragraph separators, bytes that are not UTF-8) but
// without the quotes: double quotes and backslashes stay as they are, so a
// text that holds Quote's output comes back unchanged. Such a text can never
// start a new line.
std::string EscapeUnprintable(std::string_view s);

// How much of a text from outside (a printer's answer, a request path) a log
// line or an error text quotes.
inline constexpr size_t kExcerptBytes = 256;

// `s` when it is at most `bound` bytes long; otherwise its first `bound`
// bytes (never ending inside a UTF-8 sequence), then "…" and the full length,
// as in `AAAA… (16777216 bytes)`. Quoting or escaping is left to the caller.
std::string Excerpt(std::string_view s, size_t bound = kExcerptBytes);

// Excerpt of a text of which only the start is at hand: `start` holds its
// first bytes (more than `bound` of them when `full_size` is over `bound`).
std::string Excerpt(std::string_view start, size_t full_size, size_t bound);

// A single character in the form of Go's %q for a rune: 'x', '\n', '\x00'.
std::string QuoteRune(uint32_t code);

}  // namespace orvn
