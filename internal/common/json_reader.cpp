#include "internal/common/json_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "internal/common/json_fast.h"
#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/utf8.h"

namespace orvn {

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The context of a bad character where a value was expected: inside true,
// false or null when letters of one precede it ("in literal true
// (expecting 'r')"), else at the start of a value.
std::string LiteralContext(std::string_view text, size_t pos) {
  size_t start = pos;
  while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
  std::string_view literal;
  if (start < pos) {
    if (text[start] == 't') literal = "true";
    if (text[start] == 'f') literal = "false";
    if (text[start] == 'n') literal = "null";
  }
  if (literal.empty() || pos - start >= literal.size()) return "looking for beginning of value";
  return fmt::format("in literal {} (expecting {})", literal, QuoteRune(literal[pos - start]));
}

// The value of four hexadecimal digits at `at`, or -1.
int Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Browsers escape a lone UTF-16 surrogate as it is ("\ud800", from
// JSON.stringify of a broken string); it reads as U+FFFD, as a pair reads as
// its character. The parser refuses lone surrogates, so each one's escape
// is rewritten to "\ufffd" beforehand: the text keeps its length, so the
// positions in error messages stay true. Nothing is returned when there is
// nothing to rewrite. Escapes that are not four hexadecimal digits are left
// for the parser to report.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  if (text.find("\\u") == std::string_view::npos) return out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (!in_string || c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, a quote or backslash among them
      continue;
    }
    int unit = Hex4(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) continue;  // not a surrogate, or a bad escape
    if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      int low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// Stored files read as request bodies do: a byte that is not UTF-8 inside
// a text reads as U+FFFD, so that one such byte leaves the rest of a
// hand-edited file usable. Outside texts it stays, for the parser to
// report as it stands. Nothing is returned when there is nothing to
// replace.
std::optional<std::string> ReplaceInvalidUtf8InTexts(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  size_t copied = 0;   // text before this is in *out
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '"') in_string = !in_string;
      i += in_string && c == '\\' ? 2 : 1;   // an escaped character is never a quote
      continue;
    }
    const Utf8Rune rune = DecodeUtf8(text.substr(i));
    if (in_string && rune.invalid) {
      if (!out) out.emplace().reserve(text.size() + 16);
      out->append(text.substr(copied, i - copied));
      AppendUtf8(*out, 0xFFFD);
      copied = i + rune.size;
    }
    i += rune.size;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Words a failure of ParseFirstJsonValue: "unexpected EOF" when the input
// ended inside the value, else the offending character and what was
// expected in its place.
Error DecoderSyntaxError(const Json::parse_error& e, std::string_view text) {
  size_t pos = e.byte == 0 ? 0 : e.byte - 1;
  std::string_view what = e.what();
  if (pos >= text.size() || Contains(what, "unexpected end of input")) {
    return Error("unexpected EOF");
  }
  std::string where = "looking for beginning of value";
  if (Contains(what, "invalid string")) {
    where = Contains(what, "control character") ? "in string literal" : "in string escape code";
  } else if (Contains(what, "invalid number")) {
    where = "in numeric literal";
  } else if (Contains(what, "invalid literal")) {
    where = LiteralContext(text, pos);
  } else if (Contains(what, "object key")) {
    where = "looking for beginning of object key string";
  } else if (Contains(what, "object separator")) {
    where = "after object key";
  } else if (Contains(what, "parsing object")) {
    where = "after object key:value pair";
  } else if (Contains(what, "parsing array")) {
    where = "after array element";
  }
  auto c = static_cast<unsigned char>(text[pos]);
  return Error("invalid character " + QuoteRune(c) + " " + where);
}

}  // namespace

Expected<Json> ParseJson(std::string_view text) {
  std::optional<std::string> repaired = ReplaceInvalidUtf8InTexts(text);
  if (repaired) text = *repaired;
  std::optional<std::string> rewritten = ReplaceLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // e.byte is the 1-based position where parsing stopped.
    size_t pos = e.byte == 0 ? 0 : e.byte - 1;
    std::string what = e.what();
    if (pos >= text.size() || what.find("unexpected end of input") != std::string::npos) {
      return Error("unexpected end of JSON input");
    }
    auto c = static_cast<unsigned char>(text[pos]);
    // A complete value followed by more than white space.
    if (what.ends_with("; expected end of input")) {
      return Error("invalid character " + QuoteRune(c) + " after top-level value");
    }
    if (what.find("syntax error while parsing value") != std::string::npos ||
        pos == 0) {
      return Error("invalid character " + QuoteRune(c) + " looking for beginning of value");
    }
    if (what.find("object key") != std::string::npos) {
      return Error("invalid character " + QuoteRune(c) +
                   " looking for beginning of object key string");
    }
    if (what.find("object separator") != std::string::npos) {
      return Error("invalid character " + QuoteRune(c) + " after object key");
    }
    if (what.find("parsing object") != std::string::npos) {
      return Error("invalid character " + QuoteRune(c) + " after object key:value pair");
    }
    if (what.find("parsing array") != std::string::npos) {
      return Error("invalid character " + QuoteRune(c) + " after array element");
    }
    return Error("invalid character " + QuoteRune(c) + " looking for beginning of value");
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

// ParseFirstJsonValue; with `own` (the body's own string), the quick reader
// may decode a long text inside the body's memory.
Expected<Json> ReadFirstValue(std::string_view body, std::string* own,
                              JsonBodyStream* stream) {
  // A body whose decoding began while it arrived no longer reads as it
  // came: the decoding ends first, and the body reads as it came again
  // when that fails.
  if (stream != nullptr) stream->Finish();
  if (own != nullptr && stream != nullptr && stream->Begun()) {
    if (std::optional<Json> value = ReadFirstJsonValueInPlace(*own, stream)) {
      return std::move(*value);
    }
    body = *own;
  }
  size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size()) return Error("EOF");
  // The parser would skip a byte-order mark; a body must not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Error("invalid character " + QuoteRune(0xEF) + " looking for beginning of value");
  }
  // Well-formed bodies (print jobs among them) take the quick reader.
  if (own != nullptr) {
    if (std::optional<Json> value = ReadFirstJsonValueInPlace(*own)) return std::move(*value);
    body = *own;   // as it reads, though perhaps not as it came
  } else if (std::optional<Json> value = ReadFirstJsonValueFast(body)) {
    return std::move(*value);
  }

  // The rest is read by nlohmann-json, whose errors are reworded. Bytes that
  // are not valid UTF-8 read as U+FFFD inside texts.
  std::string repaired;
  std::string_view text = body;
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      repaired = ValidUtf8(body);
      text = repaired;
      break;
    }
  }
  std::optional<std::string> rewritten = ReplaceLoneSurrogates(text);
  if (rewritten) text = *rewritten;
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> dom(value, true);
  try {
    // Not strict: reading stops after the first value.
    Json::sax_parse(text.begin(), text.end(), &dom, nlohmann::detail::input_format_t::json,
                    false);
  } catch (const Json::parse_error& e) {
    return DecoderSyntaxError(e, text);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return value;
}

}  // namespace

Expected<Json> ParseFirstJsonValue(std::string_view body) {
  return ReadFirstValue(body, nullptr, nullptr);
}

Expected<Json> ParseFirstJsonValueInPlace(std::string& body, JsonBodyStream* stream) {
  return ReadFirstValue(body, &body, stream);
}

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFoldAscii(k, key)) found = &v;
  }
  return found;
}

std::string JsonKindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

namespace {

// The value as a type error names it: a number that does not fit a numeric
// target is quoted ("number 1.5"); a number given to any other type is just
// "number".
std::string TypeErrorKind(const Json& value, std::string_view go_type) {
  std::string kind = JsonKindName(value);
  bool numeric_target = StartsWith(go_type, "int") || StartsWith(go_type, "uint") ||
                        StartsWith(go_type, "float");
  if (value.is_number() && numeric_target) kind += " " + value.dump();
  return kind;
}

Error MemberTypeError(const Json& value, std::string_view key, std::string_view record,
                      std::string_view go_type) {
  std::string kind = TypeErrorKind(value, go_type);
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                           kind, record, key, go_type));
}

// The string member `key`, copied or moved into `out` by `take`.
template <class Obj, class Take>
Err StringMember(Obj& obj, std::string_view key, std::string_view record, Take take) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return MemberTypeError(*v, key, record, "string");
  take(*v);
  return std::nullopt;
}

}  // namespace

Err ReadStringMember(const Json& obj, std::string_view key, std::string_view record,
                     std::string& out) {
  return StringMember(obj, key, record,
                      [&out](const Json& v) { out = v.get_ref<const std::string&>(); });
}

Err TakeStringMember(Json& obj, std::string_view key, std::string_view record, std::string& out) {
  // FindMember hands out a const pointer into `obj`, which is not const.
  return StringMember(obj, key, record, [&out](const Json& v) {
    out = std::move(const_cast<Json&>(v).get_ref<std::string&>());
  });
}

Err ReadIntMember(const Json& obj, std::string_view key, std::string_view record, int64_t& out,
                  std::string_view int_type) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // is_number_integer() also holds for unsigned values, which may not fit.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= INT64_MAX) {
      out = static_cast<int64_t>(v->get<uint64_t>());
      return std::nullopt;
    }
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return std::nullopt;
  }
  return MemberTypeError(*v, key, record, int_type);
}

Err ReadUintMember(const Json& obj, std::string_view key, std::string_view record, uint64_t& out,
                   uint64_t max, std::string_view uint_type) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= max) {
    out = v->get<uint64_t>();
    return std::nullopt;
  }
  return MemberTypeError(*v, key, record, uint_type);
}

Err ReadBoolMember(const Json& obj, std::string_view key, std::string_view record, bool& out) {
  const Json* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return MemberTypeError(*v, key, record, "bool");
  out = v->get<bool>();
  return std::nullopt;
}

Error JsonValueTypeError(const Json& value, std::string_view go_type) {
  std::string kind = TypeErrorKind(value, go_type);
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, go_type));
}

}  // namespace orvn
