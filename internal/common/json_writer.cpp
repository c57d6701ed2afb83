/*
 * Writes JSON text. AppendJsonString quotes and escapes one string, and JsonWriter builds whole
 * documents into one buffer through chained calls. Those calls must nest properly: every Begin
 * needs its End, and every Key needs exactly one value after it. The writer keeps a stack with one
 * flag per open container, plus a flag for a pending key. BeforeValue reads both to place commas
 * and, when indenting, new lines with two spaces per open container.
 */
#include "internal/common/json_writer.h"

#include "internal/common/json_bytes.h"
#include "internal/common/utf8.h"

namespace orvn {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Where the run of bytes from `i` that stand as they are ends.
size_t PlainRunEnd(std::string_view s, size_t i, bool escape_html) {
  // A run stops at control bytes, quotes, backslashes and, when asked, the HTML bytes. It also
  // stops at any byte from 0x80 up, so such bytes go through the slower path that decodes one rune
  // at a time.
  size_t j = i;
#ifdef __SSE2__
  // Sixteen at a time.
  for (; s.size() - j >= 16; j += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + j));
    auto is = [&v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    __m128i m = NotPlainBytes16(v);
    if (escape_html) m = _mm_or_si128(m, _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
    // The movemask has one bit per byte of the block. Its lowest set bit, found by counting
    // trailing zeros, marks the first byte that ends the run.
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(m))) {
      return j + static_cast<size_t>(__builtin_ctz(mask));
    }
  }
#endif
  // Checks the fewer than sixteen bytes left after the blocks, or the whole text where SSE2 is not
  // available.
  for (; j < s.size(); ++j) {
    auto b = static_cast<unsigned char>(s[j]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' ||
        (escape_html && (b == '<' || b == '>' || b == '&'))) {
      break;
    }
  }
  return j;
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  // Reserves room for the text and both quotes; escapes can still grow the string beyond this.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of bytes that stand as they are, appended at once.
    const size_t j = PlainRunEnd(s, i, escape_html);
    if (j > i) {
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          if (escape_html) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Utf8Rune r = DecodeUtf8(s.substr(i));
    if (r.invalid) {
      out += "\\ufffd";
    } else if (r.code == 0x2028 || r.code == 0x2029) {
      AppendUnicodeEscape(out, r.code);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void JsonWriter::NewLine() {
  out_ += '\n';
  // Callers change the container stack before calling this, so a closing bracket gets the same
  // indentation as its opener.
  out_.append(2 * has_members_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  // A value right after its key takes neither a comma nor a new line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Top-level values get no separator.
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (opts_.indent) NewLine();
}

void JsonWriter::Open(char bracket) {
  // The new container counts as a member of its parent, so it gets the parent's comma and line
  // break first.
  BeforeValue();
  out_ += bracket;
  has_members_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  // An empty container closes on the same line, as "[]" or "{}", even when indenting.
  bool had = !has_members_.empty() && has_members_.back();
  if (!has_members_.empty()) has_members_.pop_back();
  if (had && opts_.indent) NewLine();
  out_ += bracket;
}

JsonWriter& JsonWriter::BeginObject() { Open('{'); return *this; }
JsonWriter& JsonWriter::EndObject() { Close('}'); return *this; }
JsonWriter& JsonWriter::BeginArray() { Open('['); return *this; }
JsonWriter& JsonWriter::EndArray() { Close(']'); return *this; }

JsonWriter& JsonWriter::Key(std::string_view key) {
  // Key does the separating for the whole member. The flag it sets makes the value's own
  // BeforeValue return at once.
  BeforeValue();
  AppendJsonString(out_, key, opts_.escape_html);
  out_ += opts_.indent ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value, opts_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace orvn
