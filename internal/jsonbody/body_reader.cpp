#include "internal/jsonbody/body_reader.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "internal/common/quote.h"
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

}  // namespace orvn
