#include "internal/common/quote.h"

#include <algorithm>

#include "internal/common/utf8.h"

namespace orvn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points that are not graphic: controls, separators other than the
// ASCII blank, format characters and non-characters. A compact stand-in for
// the full Unicode tables that covers what real texts hold.
bool IsPrintable(uint32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c == 0xFFFE || c == 0xFFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;      // private use
  if (c >= 0xF0000) return false;                      // private use planes
  return true;
}

void AppendEscaped(std::string& out, uint32_t c, char quote) {
  // Named escapes are checked first, then the caller's quote character, so a double quote is
  // escaped in texts and a single quote in runes.
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (c == static_cast<uint32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else if (c < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  }
}

// Appends `s` with the escapes of Quote; with `quotes_too` false, double
// quotes and backslashes are left as they are.
void AppendEscapedText(std::string& out, std::string_view s, bool quotes_too) {
  size_t i = 0;
  while (i < s.size()) {
    Utf8Rune r = DecodeUtf8(s.substr(i));
    // The byte at `i` is written as \xHH.
    if (r.invalid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (IsPrintable(r.code) && (!quotes_too || (r.code != '"' && r.code != '\\'))) {
      out.append(s.substr(i, r.size));
    } else {
      AppendEscaped(out, r.code, '"');
    }
    i += r.size;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscapedText(out, s, true);
  out += '"';
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedText(out, s, false);
  return out;
}

std::string Excerpt(std::string_view s, size_t bound) { return Excerpt(s, s.size(), bound); }

std::string Excerpt(std::string_view s, size_t full_size, size_t bound) {
  // When this branch is taken, `s` must hold at least `full_size` bytes.
  if (full_size <= bound) return std::string(s.substr(0, full_size));
  // Example: with bound 3 and a 10-byte text whose third and fourth bytes form one two-byte
  // sequence, the cut ends before that sequence, giving the first two bytes followed by "… (10
  // bytes)".
  std::string out(s.substr(0, Utf8CutPoint(s, std::min(bound, s.size()))));
  out += "\xe2\x80\xa6 (";  // …
  out += std::to_string(full_size);
  out += " bytes)";
  return out;
}

std::string QuoteRune(uint32_t code) {
  std::string out = "'";
  // Inside single quotes a double quote needs no escape, so '"' is written as it is, while '\''
  // and '\\' are escaped.
  if (code != '\'' && code != '\\' && IsPrintable(code)) {
    AppendUtf8(out, code);
  } else {
    AppendEscaped(out, code, '\'');
  }
  out += '\'';
  return out;
}

}  // namespace orvn
