#include "internal/common/json_fast.h"

#include <cstring>
#include <string>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/common/large_buffer.h"
#include "internal/common/utf8.h"

namespace orvn {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#ifdef __SSE2__
// The bytes of the 16 at `p` that equal `c`, as a bit mask.
inline unsigned Equal16(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

// The first quote or backslash at or after `p`; `end` when there is none.
inline const char* FindQuoteOrBackslash(const char* p, const char* end) {
#ifdef __SSE2__
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (unsigned mask = Equal16(v, '"') | Equal16(v, '\\')) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Whether a text can take the byte over as it stands: not a quote, a
// backslash, a control character or a byte above 0x7F.
inline bool IsPlain(char c) {
  auto b = static_cast<unsigned char>(c);
  return b != '"' && b != '\\' && b >= 0x20 && b < 0x80;
}

#ifdef __SSE2__
// The bytes of the 16 that are not plain, as a bit mask.
inline unsigned NotPlain16(__m128i v) {
  // A signed comparison: bytes above 0x7F count as below 0x20.
  auto low = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20))));
  return low | Equal16(v, '"') | Equal16(v, '\\');
}
#endif

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (at least four bytes), or -1.
int32_t Hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

class Reader {
 public:
  // With `own`, the text is that string's, which the reader may decode a
  // long text into (see ReadStringInPlace).
  explicit Reader(std::string_view text, std::string* own = nullptr)
      : p_(text.data()), end_(text.data() + text.size()), own_(own) {}

  std::optional<Json> Read();
  // After a Read that failed: makes the owned text one that reads as the
  // original did, when a text was decoded into it.
  void Restore();

 private:
  // Skips white space; false when the text ends.
  bool SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ < end_;
  }
  bool ReadString(std::string& out);
  // Whether the string at p_ (its opening quote) runs past kLongInPlace bytes.
  bool IsLong() const;
  bool ReadStringInPlace();
  bool Unescape(const char*& s, const char* end, char* dst, size_t& w);
  // An object's key and the colon after it.
  bool ReadKey(std::string& key);
  bool ReadNumber(Json& out);
  bool ReadLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* end_;
  std::string* const own_;
  // The text decoded into the front of *own_: its length, its key in the
  // outermost object (whose members move as it grows) and whether it is
  // still that key's value (a repeated key replaces it), the text before
  // it as it was, and where the decoding stopped in the input.
  bool in_place_ = false;
  size_t in_place_size_ = 0;
  std::string in_place_key_;
  bool in_place_kept_ = false;
  std::string in_place_prefix_;
  const char* in_place_stop_ = nullptr;
};

constexpr size_t kProbe = 1 << 20;
// A string longer than this is decoded in place when it can be.
constexpr size_t kLongInPlace = 64 << 10;
// The longest text before a string that lets it be decoded in place.
constexpr size_t kMaxInPlacePrefix = 64 << 10;

bool Reader::IsLong() const {
  const char* begin = p_ + 1;
  if (static_cast<size_t>(end_ - begin) <= kLongInPlace) return false;
  const char* probe_end = begin + kLongInPlace;
  for (const char* q = begin;;) {
    q = FindQuoteOrBackslash(q, probe_end);
    if (q == probe_end) return true;
    if (*q == '"') return false;
    if (probe_end - q < 2) return true;
    q += 2;
  }
}

// A long string at p_ decoded into the front of the owned text: each byte
// written lies before the next byte to read (an escape never takes more
// room than its text), so the text is read as it was. Stops at the first
// byte it cannot take (a fault, or a byte that is not UTF-8, which would
// take more room than it had), remembering where, for Restore.
bool Reader::ReadStringInPlace() {
  char* const dst = own_->data();
  const char* s = ++p_;
  in_place_ = true;
  in_place_prefix_.assign(dst, static_cast<size_t>(s - dst));
  // Stores into the text may alias the reader's members: the end is kept
  // apart, in a register.
  const char* const end = end_;
  size_t w = 0;
  auto stop = [this](const char* at, size_t written) {
    in_place_size_ = written;
    in_place_stop_ = at;
    return false;
  };
  for (;;) {
#ifdef __SSE2__
    while (end - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const unsigned mask = NotPlain16(v);
      // Only bytes already read lie below s + 16; and when 16 bytes or more
      // lie between the two, none from s on.
      if (mask == 0 || s - (dst + w) >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), v);
      } else {
        std::memmove(dst + w, s, static_cast<size_t>(__builtin_ctz(mask)));
      }
      if (mask != 0) {
        auto n = static_cast<size_t>(__builtin_ctz(mask));
        s += n;
        w += n;
        break;
      }
      s += 16;
      w += 16;
    }
#endif
    while (s < end && IsPlain(*s)) dst[w++] = *s++;
    if (s == end) return stop(s, w);

    auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      in_place_size_ = w;
      in_place_stop_ = s;
      p_ = s + 1;
      return true;
    }
    if (c == '\\') {
      // The escapes of a print job, line ends above all, without a call.
      if (end - s >= 2 && (s[1] == 'n' || s[1] == '"' || s[1] == '\\')) {
        dst[w++] = s[1] == 'n' ? '\n' : s[1];
        s += 2;
        continue;
      }
      const char* at = s;
      size_t written = w;   // apart, so that w can stay in a register
      if (end - s < 2 || !Unescape(s, end, dst, written)) return stop(at, w);
      w = written;
    } else if (c < 0x20) {
      return stop(s, w);
    } else {
      Utf8Rune r = DecodeUtf8(std::string_view(s, static_cast<size_t>(end - s)));
      if (r.invalid) return stop(s, w);
      std::memmove(dst + w, s, r.size);
      w += r.size;
      s += r.size;
    }
  }
}

void Reader::Restore() {
  if (!in_place_) return;
  // The text before the string, the decoded part escaped again, and the
  // input from where the decoding stopped: the same value, or the same
  // fault at the same kind of place.
  std::string& text = *own_;
  const std::string_view decoded(text.data(), in_place_size_);
  const std::string_view rest(in_place_stop_, static_cast<size_t>(end_ - in_place_stop_));
  std::string out;
  out.reserve(in_place_prefix_.size() + decoded.size() + decoded.size() / 8 + rest.size());
  out += in_place_prefix_;
  for (char c : decoded) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
  out += rest;
  text = std::move(out);
  in_place_ = false;
}

// A string at p_ (its opening quote), decoded in one pass into one buffer.
// A text that ends within its first kProbe bytes gets a buffer of its own
// size; a longer one (a print job) gets room for the rest of the input,
// which it never outgrows (escapes only shorten a text; only bytes that are
// not UTF-8 lengthen it); when it used less than half of that room, and
// more than kProbe bytes stay unused, it moves to a buffer of its size.
bool Reader::ReadString(std::string& out) {
  constexpr size_t kPad = 16;   // for the last 16-byte store
  const char* begin = ++p_;
  const char* limit = end_;
  const char* probe_end = static_cast<size_t>(end_ - begin) > kProbe ? begin + kProbe : end_;
  for (const char* q = begin;;) {
    q = FindQuoteOrBackslash(q, probe_end);
    if (q == probe_end) break;
    if (*q == '"') {
      limit = q + 1;
      break;
    }
    if (probe_end - q < 2) break;
    q += 2;
  }

  ReserveBuffer(out, static_cast<size_t>(limit - begin) + kPad);
  out.resize(static_cast<size_t>(limit - begin) + kPad);
  size_t w = 0;   // bytes written
  const char* s = begin;
  for (;;) {
    char* dst = out.data();
#ifdef __SSE2__
    while (limit - s >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), v);
      if (unsigned mask = NotPlain16(v)) {
        auto n = static_cast<size_t>(__builtin_ctz(mask));
        s += n;
        w += n;
        break;
      }
      s += 16;
      w += 16;
    }
#endif
    while (s < limit && IsPlain(*s)) dst[w++] = *s++;
    if (s == limit) return false;   // no closing quote

    auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      out.resize(w);
      if (out.capacity() - w > kProbe && out.capacity() / 2 > w) out.shrink_to_fit();
      p_ = s + 1;
      return true;
    }
    if (c == '\\') {
      if (limit - s < 2 || !Unescape(s, limit, dst, w)) return false;
    } else if (c < 0x20) {
      return false;
    } else {
      Utf8Rune r = DecodeUtf8(std::string_view(s, static_cast<size_t>(limit - s)));
      if (!r.invalid) {
        std::memcpy(dst + w, s, r.size);
        w += r.size;
      } else {
        // Not UTF-8: U+FFFD in place of the byte, which takes two bytes
        // more than the byte did.
        size_t need = w + 3 + static_cast<size_t>(limit - s) + kPad;
        if (out.size() < need) out.resize(need + out.size() / 2);
        dst = out.data();
        std::memcpy(dst + w, "\xEF\xBF\xBD", 3);
        w += 3;
      }
      s += r.size;
    }
  }
}

// The escape at `s` (a backslash and at least one byte more before `end`),
// written at dst[w]; it never takes more room than its text.
bool Reader::Unescape(const char*& s, const char* end, char* dst, size_t& w) {
  const char e = s[1];
  char decoded = 0;
  switch (e) {
    case '"': case '\\': case '/': decoded = e; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    default: break;
  }
  if (decoded != 0) {
    dst[w++] = decoded;
    s += 2;
    return true;
  }
  if (e != 'u' || end - s < 6) return false;
  int32_t code = Hex4(s + 2);
  if (code < 0) return false;
  s += 6;
  if (code >= 0xDC00 && code <= 0xDFFF) return false;
  if (code >= 0xD800 && code <= 0xDBFF) {
    // A high surrogate must be followed by a low one.
    if (end - s < 6 || s[0] != '\\' || s[1] != 'u') return false;
    int32_t low = Hex4(s + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    s += 6;
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  w += EncodeUtf8(static_cast<uint32_t>(code), dst + w);
  return true;
}

bool Reader::ReadKey(std::string& key) {
  if (!SkipSpace() || *p_ != '"' || !ReadString(key)) return false;
  if (!SkipSpace() || *p_ != ':') return false;
  ++p_;
  return true;
}

// A number at p_, its text checked here and converted by nlohmann-json, so
// that integers, unsigned integers and floats come out as they would there.
bool Reader::ReadNumber(Json& out) {
  const char* t = p_;
  auto digits = [&] {
    if (t == end_ || !IsDigit(*t)) return false;
    while (t < end_ && IsDigit(*t)) ++t;
    return true;
  };
  if (*t == '-') ++t;
  if (t < end_ && *t == '0') {
    ++t;
  } else if (!digits()) {
    return false;
  }
  if (t < end_ && *t == '.') {
    ++t;
    if (!digits()) return false;
  }
  if (t < end_ && (*t == 'e' || *t == 'E')) {
    ++t;
    if (t < end_ && (*t == '+' || *t == '-')) ++t;
    if (!digits()) return false;
  }
  try {
    out = Json::parse(p_, t);
  } catch (const Json::exception&) {
    return false;   // out of range
  }
  p_ = t;
  return true;
}

std::optional<Json> Reader::Read() {
  Json root;
  // The open arrays and objects, innermost last; each lives inside `root`
  // and only its last member can change, so the pointers stay valid.
  std::vector<Json*> open;
  std::string key;   // of the next member of the innermost object
  // Puts a value where the text has it. A repeated key keeps its first
  // place and takes the new value.
  auto place = [&](Json value) -> Json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    if (in_place_kept_ && open.size() == 1 && key == in_place_key_) {
      in_place_kept_ = false;   // a repeated key: the later value wins
    }
    Json& slot = parent[key];
    slot = std::move(value);
    return &slot;
  };

  for (;;) {
    // A value.
    if (!SkipSpace()) return std::nullopt;
    const char c = *p_;
    bool complete = true;
    if (c == '{' || c == '[') {
      ++p_;
      open.push_back(place(c == '{' ? Json::object() : Json::array()));
      if (!SkipSpace()) return std::nullopt;
      if (*p_ == (c == '{' ? '}' : ']')) {
        ++p_;
        open.pop_back();
      } else if (c == '{') {
        if (!ReadKey(key)) return std::nullopt;
        complete = false;
      } else {
        complete = false;
      }
    } else if (c == '"') {
      // A long member of the outermost object (a print job) is decoded
      // into the text's own memory, once.
      if (own_ != nullptr && !in_place_ && open.size() == 1 && open.back()->is_object() &&
          static_cast<size_t>(p_ - own_->data()) < kMaxInPlacePrefix && IsLong()) {
        if (!ReadStringInPlace()) return std::nullopt;
        place(Json(std::string()));
        in_place_key_ = key;
        in_place_kept_ = true;
      } else {
        std::string text;
        if (!ReadString(text)) return std::nullopt;
        place(Json(std::move(text)));
      }
    } else if (c == '-' || IsDigit(c)) {
      Json number;
      if (!ReadNumber(number)) return std::nullopt;
      place(std::move(number));
    } else if (ReadLiteral("true")) {
      place(Json(true));
    } else if (ReadLiteral("false")) {
      place(Json(false));
    } else if (ReadLiteral("null")) {
      place(Json(nullptr));
    } else {
      return std::nullopt;
    }
    if (!complete) continue;

    // After a value: close what ends here, up to the next member.
    for (;;) {
      if (open.empty()) {
        if (in_place_kept_) {
          own_->resize(in_place_size_);
          for (auto& [k, v] : root.get_ref<Json::object_t&>()) {
            if (k == in_place_key_) v.get_ref<std::string&>() = std::move(*own_);
          }
        }
        return root;
      }
      if (!SkipSpace()) return std::nullopt;
      const bool array = open.back()->is_array();
      const char d = *p_++;
      if (d == ',') {
        if (!array && !ReadKey(key)) return std::nullopt;
        break;
      }
      if (d != (array ? ']' : '}')) return std::nullopt;
      open.pop_back();
    }
  }
}

}  // namespace

std::optional<Json> ReadFirstJsonValueFast(std::string_view text) {
  return Reader(text).Read();
}

std::optional<Json> ReadFirstJsonValueInPlace(std::string& text) {
  Reader reader(text, &text);
  std::optional<Json> value = reader.Read();
  if (!value) reader.Restore();
  return value;
}

}  // namespace orvn
