#include "internal/common/json_reader.h"

#include <fmt/format.h>

#include <optional>

#include "internal/common/quote.h"
#include "internal/common/strings.h"
#include "internal/common/utf8.h"

namespace orvn {

namespace {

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

}  // namespace

// The parser refuses lone surrogates, so each one's escape is rewritten
// in a copy of the text.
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

namespace {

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
  if (value.is_number() && numeric_target) {
    kind += ' ';
    kind += value.dump();
  }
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
