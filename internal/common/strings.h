// Small text helpers shared by every package: white-space trimming, ASCII
// case mapping, the one integer parser of the agent, replacing the first
// occurrence of a text and escaping text for HTML.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvn {

// Removes white space at both ends: ASCII blanks, tabs, line feeds, carriage
// returns, vertical tabs, form feeds, and the Unicode spaces (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// The pieces of `s` between runs of that same white space; none for a text
// of nothing else.
std::vector<std::string_view> Fields(std::string_view s);

std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);

// Parses a whole text as a decimal integer. Accepted: an optional "+" or "-"
// (when `allow_sign`), then one or more ASCII digits, nothing else (no
// blanks, no trailing characters). Out-of-range values fail.
std::optional<int64_t> ParseInt(std::string_view s, bool allow_sign = true);

// Replaces the first occurrence of `from` in `s` by `to`, if there is one.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to);

// Escapes the five characters that matter in HTML element text and quoted
// attribute values: & < > " ' (as &amp; &lt; &gt; &#34; &#39;).
std::string HtmlEscape(std::string_view s);

}  // namespace orvn
