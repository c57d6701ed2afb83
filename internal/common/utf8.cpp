/*
 * Decodes, checks, cuts and encodes UTF-8 one rune at a time. ValidUtf8 walks the text with
 * DecodeUtf8, copying each valid sequence as written and writing U+FFFD otherwise; each invalid
 * result advances exactly one byte, so every bad byte gets its own replacement. AppendUtf8 encodes
 * through EncodeUtf8 into a four-byte buffer.
 */
#include "internal/common/utf8.h"

namespace orvn {

Utf8Rune DecodeUtf8(std::string_view s) {
  Utf8Rune bad{0xFFFD, 1, true};
  if (s.empty()) return bad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, false};
  size_t need;
  uint32_t code;
  uint32_t min;
  // The lead byte fixes how many continuation bytes follow and the least code point that length
  // may carry; 0xC0, 0xC1 and 0xF5 upward never lead and fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // A truncated sequence takes one byte: "\xE2\x82" gives two invalid results, the second for the
  // lone 0x82.
  if (s.size() < need + 1) return bad;
  for (size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return bad;
    code = (code << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the minimum 0x800, so it is refused as overlong.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return bad;
  return {code, need + 1, false};
}

size_t Utf8CutPoint(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  size_t cut = at;
  // Three steps is the most a valid sequence needs: for "a\xC3\xA9b" and at 2, the cut steps back
  // over 0xA9 to 1.
  for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
  return continues(cut) ? at : cut;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Utf8Rune r = DecodeUtf8(s.substr(i));
    if (r.invalid) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t EncodeUtf8(uint32_t code, char* out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    // For U+E9: 0xC0 | (0xE9 >> 6) gives 0xC3, then 0x80 | 0x29 gives 0xA9.
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

void AppendUtf8(std::string& out, uint32_t code) {
  char buf[4];
  out.append(buf, EncodeUtf8(code, buf));
}

}  // namespace orvn
