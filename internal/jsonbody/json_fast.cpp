#include "internal/jsonbody/json_fast.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/common/json_bytes.h"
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
  // long text into (see BeginInPlace).
  explicit Reader(std::string_view text, std::string* own = nullptr)
      : base_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        own_(own),
        own_data_(own != nullptr ? own->data() : nullptr) {}

  // How a run ended: with the first value read; with a fault (or a text
  // this reader does not take); or, reading the first part of a text that
  // is still arriving, at the end of that part inside the long text decoded
  // in place, or right after it (the rest of the value waits for the whole
  // text).
  enum class Outcome { kValue, kFault, kMore };

  // Reads on from where the last run stopped (the start, at first). With
  // `more`, the text read so far is only the first part of the whole, and
  // any outcome but kMore means nothing for the whole text.
  Outcome Run(bool more);
  std::optional<Json> Read() {
    if (Run(false) != Outcome::kValue) return std::nullopt;
    return std::move(root_);
  }
  Json TakeValue() { return std::move(root_); }

  // Moves the reader onto `own`, which holds the bytes the reader was
  // given (the same string grown at its end, or a copy of it), of which
  // the first `size` are in.
  void Rebase(std::string* own, size_t size);
  // The text has grown at its end (in the same memory) to `size` bytes.
  // Only the memory is touched, not the string.
  void Extend(size_t size) { end_ = base_ + size; }
  // Whether a run stopped with kMore.
  bool Resumable() const { return resume_ != Resume::kNone; }
  // Whether the owned text was written to.
  bool Decoded() const { return in_place_; }

  // After a run that failed: makes the owned text one that reads as the
  // original did, when a text was decoded into it.
  void Restore();

 private:
  enum class Resume { kNone, kInText, kAfterText };
  enum class Step { kDone, kFault, kMore };

  // Skips white space; false when the text ends.
  bool SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    return p_ < end_;
  }
  bool ReadString(std::string& out);
  // Whether the string at p_ (its opening quote) runs past kLongInPlace bytes.
  bool IsLong() const;
  void BeginInPlace();
  Step DecodeInPlace();
  // The text decoded in place as the current member's value.
  void PlaceInPlace();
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
  // Puts a value where the text has it; returns where it went.
  Json* Place(Json value);

  const char* base_;   // the text's first byte
  const char* p_;
  const char* end_;
  std::string* own_;
  char* own_data_;     // own_'s memory, taken when the reader got it
  bool more_ = false;   // the text is only the first part of the whole
  Resume resume_ = Resume::kNone;

  Json root_;
  // The open arrays and objects, innermost last; each lives inside root_
  // and only its last member can change, so the pointers stay valid.
  std::vector<Json*> open_;
  std::string key_;   // of the next member of the innermost object

  // The text decoded into the front of *own_: its length, its key in the
  // outermost object (whose members move as it grows) and whether it is
  // still that key's value (a repeated key replaces it), the text before
  // it as it was, and where the decoding stopped in the input (after a
  // fault, for Restore; after kMore, to go on from there).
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
// A body still arriving is read from when this much of it is in: then
// whether it holds a long text, and where, reads as in the whole body.
constexpr size_t kStreamStart = kMaxInPlacePrefix + kLongInPlace + 2;
// A body of up to this size is read where its parts are told of (between
// a listener's reads): each part takes some tens of microseconds, and
// nothing is left to wait for once the last is in. A larger one, whose
// reading would hold back the reads, is read on a thread of its own.
constexpr size_t kReadWhereTold = 2 << 20;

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

// Starts decoding the long string at p_ into the front of the owned text.
void Reader::BeginInPlace() {
  const char* s = p_ + 1;
  in_place_prefix_.assign(own_data_, static_cast<size_t>(s - own_data_));
  in_place_ = true;
  in_place_size_ = 0;
  in_place_stop_ = s;
}

// Decodes the long string into the front of the owned text, from where
// the decoding stopped: each byte written lies before the next byte to
// read (an escape never takes more room than its text), so the text is
// read as it was. Stops at the first byte it cannot take (a fault, or a
// byte that is not UTF-8, which would take more room than it had),
// remembering where, for Restore; with more_ also where an escape or a
// character may run past the bytes so far.
Reader::Step Reader::DecodeInPlace() {
  char* const dst = own_data_;
  // Stores into the text may alias the reader's members: the position and
  // the end are kept apart, in registers.
  const char* s = in_place_stop_;
  const char* const end = end_;
  size_t w = in_place_size_;
  auto stop = [this](const char* at, size_t written) {
    in_place_size_ = written;
    in_place_stop_ = at;
    return Step::kFault;
  };
  auto pause = [this](const char* at, size_t written) {
    in_place_size_ = written;
    in_place_stop_ = at;
    return Step::kMore;
  };
  // The most bytes one escape or character takes: \ud83d\ude00.
  constexpr ptrdiff_t kLongestUnit = 12;
  for (;;) {
#ifdef __SSE2__
    // Thirty-two or sixteen bytes at a time up to the first that is not
    // plain. Once the escapes have left as many bytes between the output
    // and the input (after the first few of a job), the bytes are stored
    // before they are looked at: a store then reaches only bytes already
    // read.
    bool at_stop = false;
    if (s - (dst + w) >= 32) {
      for (; end - s >= 32; s += 32, w += 32) {
        __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w + 16), v1);
        if (const unsigned mask = NotPlain16(v0) | NotPlain16(v1) << 16) {
          auto n = static_cast<size_t>(__builtin_ctz(mask));
          s += n;
          w += n;
          at_stop = true;
          break;
        }
      }
    }
    if (at_stop) {
      // At the byte that is not plain.
    } else if (s - (dst + w) >= 16) {
      for (; end - s >= 16; s += 16, w += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), v);
        if (const unsigned mask = NotPlain16(v)) {
          auto n = static_cast<size_t>(__builtin_ctz(mask));
          s += n;
          w += n;
          break;
        }
      }
    } else {
      for (; end - s >= 16; s += 16, w += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const unsigned mask = NotPlain16(v);
        // Only bytes already read lie below s + 16.
        if (mask == 0) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), v);
          continue;
        }
        auto n = static_cast<size_t>(__builtin_ctz(mask));
        std::memmove(dst + w, s, n);
        s += n;
        w += n;
        break;
      }
    }
#endif
    while (s < end && IsPlain(*s)) dst[w++] = *s++;
    if (s == end) return more_ ? pause(s, w) : stop(s, w);

    auto c = static_cast<unsigned char>(*s);
    if (c == '"') {
      in_place_size_ = w;
      in_place_stop_ = s;
      p_ = s + 1;
      return Step::kDone;
    }
    if (c < 0x20) return stop(s, w);
    if (more_ && end - s < kLongestUnit) return pause(s, w);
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
    } else {
      Utf8Rune r = DecodeUtf8(std::string_view(s, static_cast<size_t>(end - s)));
      if (r.invalid) return stop(s, w);
      std::memmove(dst + w, s, r.size);
      w += r.size;
      s += r.size;
    }
  }
}

void Reader::PlaceInPlace() {
  Place(Json(std::string()));
  in_place_key_ = key_;
  in_place_kept_ = true;
}

void Reader::Rebase(std::string* own, size_t size) {
  const char* base = own->data();
  auto move = [&](const char*& q) {
    if (q != nullptr) q = base + (q - base_);
  };
  move(p_);
  move(in_place_stop_);
  base_ = base;
  end_ = base + size;
  own_ = own;
  own_data_ = own->data();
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
  for (size_t i = 0; i < decoded.size(); ++i) {
    // The bytes that stand as they are, at once.
    size_t j = i;
#ifdef __SSE2__
    // Up to a byte to escape or above 0x7F; the bytes above 0x7F stand
    // as they are too, taken by the loop below.
    for (; decoded.size() - j >= 16; j += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(decoded.data() + j));
      if (unsigned mask = NotPlain16(v)) {
        j += static_cast<size_t>(__builtin_ctz(mask));
        break;
      }
    }
#endif
    auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
    while (j < decoded.size() && plain(decoded[j])) ++j;
    out.append(decoded.data() + i, j - i);
    if (j == decoded.size()) break;
    i = j;
    const char c = decoded[i];
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += '\\';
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

Json* Reader::Place(Json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  Json& parent = *open_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return &parent.back();
  }
  // A repeated key keeps its first place and takes the new value.
  if (in_place_kept_ && open_.size() == 1 && key_ == in_place_key_) {
    in_place_kept_ = false;   // the later value wins
  }
  Json& slot = parent[key_];
  slot = std::move(value);
  return &slot;
}

Reader::Outcome Reader::Run(bool more) {
  more_ = more;
  // Where the last run stopped: inside the long text, or after it.
  bool after_value = false;
  if (resume_ == Resume::kAfterText && more_) return Outcome::kMore;
  if (resume_ != Resume::kNone) {
    if (resume_ == Resume::kInText) {
      Step step = DecodeInPlace();
      if (step == Step::kFault) {
        resume_ = Resume::kNone;
        return Outcome::kFault;
      }
      if (step == Step::kMore) return Outcome::kMore;
      resume_ = Resume::kAfterText;
      if (more_) return Outcome::kMore;
    }
    resume_ = Resume::kNone;
    PlaceInPlace();
    after_value = true;
  }

  for (;;) {
    if (!after_value) {
      // A value.
      if (!SkipSpace()) return Outcome::kFault;
      const char c = *p_;
      bool complete = true;
      if (c == '{' || c == '[') {
        ++p_;
        open_.push_back(Place(c == '{' ? Json::object() : Json::array()));
        if (!SkipSpace()) return Outcome::kFault;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open_.pop_back();
        } else if (c == '{') {
          if (!ReadKey(key_)) return Outcome::kFault;
          complete = false;
        } else {
          complete = false;
        }
      } else if (c == '"') {
        // A long member of the outermost object (a print job) is decoded
        // into the text's own memory, once.
        if (own_ != nullptr && !in_place_ && open_.size() == 1 && open_.back()->is_object() &&
            static_cast<size_t>(p_ - own_data_) < kMaxInPlacePrefix && IsLong()) {
          BeginInPlace();
          Step step = DecodeInPlace();
          if (step == Step::kFault) return Outcome::kFault;
          if (step == Step::kMore || more_) {
            resume_ = step == Step::kMore ? Resume::kInText : Resume::kAfterText;
            return Outcome::kMore;
          }
          PlaceInPlace();
        } else {
          std::string text;
          if (!ReadString(text)) return Outcome::kFault;
          Place(Json(std::move(text)));
        }
      } else if (c == '-' || IsDigit(c)) {
        Json number;
        if (!ReadNumber(number)) return Outcome::kFault;
        Place(std::move(number));
      } else if (ReadLiteral("true")) {
        Place(Json(true));
      } else if (ReadLiteral("false")) {
        Place(Json(false));
      } else if (ReadLiteral("null")) {
        Place(Json(nullptr));
      } else {
        return Outcome::kFault;
      }
      if (!complete) continue;
    }
    after_value = false;

    // After a value: close what ends here, up to the next member.
    for (;;) {
      if (open_.empty()) {
        if (in_place_kept_) {
          own_->resize(in_place_size_);
          for (auto& [k, v] : root_.get_ref<Json::object_t&>()) {
            if (k == in_place_key_) v.get_ref<std::string&>() = std::move(*own_);
          }
        }
        return Outcome::kValue;
      }
      if (!SkipSpace()) return Outcome::kFault;
      const bool array = open_.back()->is_array();
      const char d = *p_++;
      if (d == ',') {
        if (!array && !ReadKey(key_)) return Outcome::kFault;
        break;
      }
      if (d != (array ? ']' : '}')) return Outcome::kFault;
      open_.pop_back();
    }
  }
}

}  // namespace

std::optional<Json> ReadFirstJsonValueFast(std::string_view text) {
  return Reader(text).Read();
}

// A reader that began on a body's first part and goes on, on a thread of
// its own, as more of the body comes in.
struct JsonBodyStream::State {
  explicit State(std::string& text) : reader(text, &text), in(text.size()) {}

  // Reads on through the first `size` bytes; false once nothing is left to
  // do before the whole body's reading (which then goes on from here, or,
  // when `declined`, reads the body as it came).
  bool Advance(size_t size) {
    reader.Extend(size);
    try {
      // Reading on, or stopped at a fault in the text, which the whole
      // body's reading reports.
      if (reader.Run(true) == Reader::Outcome::kMore || reader.Decoded()) {
        return reader.Resumable();
      }
    } catch (const std::exception&) {
      // Only ever before the text was written to.
      if (reader.Decoded()) return false;
    }
    // A body without a long text, or one this reader does not take.
    declined = true;
    return false;
  }

  // The thread: reads on each time more is in, until the body is whole and
  // read as far as it goes, or until told to quit.
  void Work() {
    size_t done = 0;
    for (;;) {
      // Parts come a few hundred microseconds apart while a body streams
      // in: looking out for the next one a while spares a sleep and a
      // wake-up, which take tens of microseconds, for each.
      const auto until = std::chrono::steady_clock::now() + kLookOut;
      while (!quit && !last && in == done && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      {
        std::unique_lock lock(mu);
        more_in.wait(lock, [&] { return quit || last || in > done; });
        if (quit || in == done) return;
        done = in;
      }
      if (!Advance(done)) return;
    }
  }

  static constexpr std::chrono::microseconds kLookOut{200};

  Reader reader;
  bool reading = true;   // read where told of the parts: Advance has more to do
  // For the thread. Changes to in, last and quit are made under mu, for
  // more_in.
  std::mutex mu;
  std::condition_variable more_in;
  std::atomic<size_t> in;           // the bytes in so far
  std::atomic<bool> last = false;   // no more will come
  std::atomic<bool> quit = false;   // stop now
  // Written by the reading, read once it has ended: the body reads as it came.
  bool declined = false;
  std::thread thread;
};

JsonBodyStream::JsonBodyStream() = default;

JsonBodyStream::~JsonBodyStream() {
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->quit = true;
  }
  state_->more_in.notify_one();
  state_->thread.join();
}

void JsonBodyStream::Arrived(std::string& text, size_t length) noexcept {
  if (declined_) return;
  if (state_) {
    if (!state_->thread.joinable()) {
      if (state_->reading) state_->reading = state_->Advance(text.size());
      return;
    }
    {
      std::lock_guard lock(state_->mu);
      state_->in = text.size();
    }
    state_->more_in.notify_one();
    return;
  }
  // Not before the reader can tell whether the body holds a long text (the
  // text before it, and as much of it as decides, are in), and not once
  // the body is whole.
  if (text.size() < kStreamStart || text.size() >= length) return;
  try {
    state_ = std::make_unique<State>(text);
    if (length <= kReadWhereTold) {
      state_->reading = state_->Advance(text.size());
    } else {
      state_->thread = std::thread([state = state_.get()] { state->Work(); });
    }
  } catch (const std::exception&) {
    state_.reset();   // read whole, as it came
    declined_ = true;
  }
}

void JsonBodyStream::Finish() noexcept {
  if (!state_) return;
  if (state_->thread.joinable()) {
    {
      std::lock_guard lock(state_->mu);
      state_->last = true;
    }
    state_->more_in.notify_one();
    state_->thread.join();
  }
  if (state_->declined) {
    state_.reset();
    declined_ = true;
  }
}

std::optional<Json> ReadFirstJsonValueInPlace(std::string& text, JsonBodyStream* stream) {
  if (stream != nullptr) stream->Finish();
  if (stream != nullptr && stream->state_) {
    std::unique_ptr<JsonBodyStream::State> state = std::move(stream->state_);
    Reader& reader = state->reader;
    reader.Rebase(&text, text.size());
    if (reader.Resumable() && reader.Run(false) == Reader::Outcome::kValue) {
      return reader.TakeValue();
    }
    reader.Restore();
    return std::nullopt;
  }
  Reader reader(text, &text);
  std::optional<Json> value = reader.Read();
  if (!value) reader.Restore();
  return value;
}

}  // namespace orvn
