/*
 * Parses a JSON reply using nlohmann's parser callback to follow the nesting of objects and
 * arrays. The callback also catches a repeated field that the caller's FieldCheck asks about.
 * Parse failures become texts of the form "{what} at line L column C". A parsed reply keeps the
 * place just after its last non-blank byte, and Fault uses that place for errors found later in
 * the reply's content. The Read functions check one value's type, store it in out, and return an
 * error text or nothing.
 */
#include "ui/src/json_reply.h"

#include <fmt/format.h>

#include <set>

namespace orvn::ui {
namespace {

// One open object or array on the parse stack; key and seen are used only for objects.
struct Frame {
  bool array = false;
  std::string key;             // the member being read (objects)
  std::set<std::string> seen;  // record fields met so far (objects)
};

// Line and column (1-based line, column counted in bytes) after `offset`
// bytes of `text`.
std::pair<int, int> Place(std::string_view text, size_t offset) {
  int line = 1, column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// nlohmann's message without its "[json.exception...] parse error at ..:" head.
std::string SyntaxText(const std::string& what) {
  auto colon = what.find(": ");
  std::string text = colon == std::string::npos ? what : what.substr(colon + 2);
  // 35 is the length of the prefix being removed.
  if (text.rfind("syntax error while parsing value - ", 0) == 0) text = text.substr(35);
  return text;
}

}  // namespace

Expected<JsonReply, std::string> JsonReply::Parse(std::string_view text, const FieldCheck& fields) {
  std::vector<Frame> frames;
  std::optional<std::string> duplicate;
  // Collects the keys of the enclosing objects, with "[]" for each enclosing array, and leaves out
  // the innermost frame that owns the current key. At key b in {"a":[{"b":1}]} the path is ["a",
  // "[]"].
  auto path = [&] {
    JsonPath p;
    for (size_t i = 0; i + 1 < frames.size(); ++i) p.push_back(frames[i].array ? "[]" : frames[i].key);
    return p;
  };
  // The callback always returns true, so no value is dropped from the parsed tree.
  JsonValue::parser_callback_t callback = [&](int, JsonValue::parse_event_t event,
                                              JsonValue& parsed) {
    switch (event) {
      case JsonValue::parse_event_t::object_start: frames.push_back(Frame{}); break;
      case JsonValue::parse_event_t::array_start: frames.push_back(Frame{true, {}, {}}); break;
      case JsonValue::parse_event_t::object_end:
      case JsonValue::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case JsonValue::parse_event_t::key: {
        Frame& top = frames.back();
        top.key = parsed.get<std::string>();
        // Only the first duplicate is kept, and only for keys that the FieldCheck selects; an
        // empty FieldCheck selects none. Each object has its own seen set, so the same key in
        // sibling objects is not a duplicate.
        if (!duplicate && fields && fields(path(), top.key) && !top.seen.insert(top.key).second) {
          duplicate = fmt::format("duplicate field `{}`", top.key);
        }
        break;
      }
      case JsonValue::parse_event_t::value: break;
    }
    return true;
  };
  JsonValue root;
  try {
    root = JsonValue::parse(text.begin(), text.end(), callback, true, false);
  } catch (const JsonValue::parse_error& e) {
    // The parser counts the byte it stopped at; an empty reply stops at 0.
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, column] = Place(text, at + (at < text.size() ? 1 : 0));
    std::string what = SyntaxText(e.what());
    // Replaces the library's end-of-input wording with the texts this function reports.
    if (what.find("unexpected end of input") != std::string::npos) {
      what = "EOF while parsing a value";
    } else if (what.find("expected end of input") != std::string::npos) {
      what = "trailing characters";
    }
    return fmt::format("{} at line {} column {}", what, line, column);
  }
  size_t end = text.find_last_not_of(" \t\r\n");
  auto [line, column] = Place(text, end == std::string_view::npos ? 0 : end + 1);
  JsonReply reply(std::move(root), line, column);
  // A duplicate is reported only after the whole text has parsed, at that end place rather than at
  // the key.
  if (duplicate) return reply.Fault(*duplicate);
  return reply;
}

std::string JsonReply::Fault(std::string_view what) const {
  return fmt::format("{} at line {} column {}", what, line_, column_);
}

// Names a value's kind for error texts. Strings are shown as their JSON dump, with quotes and
// escapes included.
std::string DescribeJsonValue(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case JsonValue::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case JsonValue::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case JsonValue::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case JsonValue::value_t::string: return fmt::format("string {}", v.dump());
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "value";
  }
}

std::optional<std::string> ReadJsonString(const JsonValue& v, std::string& out) {
  if (!v.is_string()) return fmt::format("invalid type: {}, expected a string", DescribeJsonValue(v));
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> ReadJsonInt64(const JsonValue& v, int64_t& out) {
  // The parser stores a non-negative integer as unsigned, so the second branch accepts 0 up to
  // INT64_MAX. An unsigned value above that is an invalid value. Anything that is not an integer,
  // a float included, is an invalid type.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    return fmt::format("invalid value: {}, expected i64", DescribeJsonValue(v));
  }
  return fmt::format("invalid type: {}, expected i64", DescribeJsonValue(v));
}

std::optional<std::string> ReadJsonBool(const JsonValue& v, bool& out) {
  if (!v.is_boolean()) return fmt::format("invalid type: {}, expected a boolean", DescribeJsonValue(v));
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> ReadJsonOptString(const JsonValue& v, std::optional<std::string>& out) {
  // null clears out. Any other value must be a string and gets ReadJsonString's error text.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto fault = ReadJsonString(v, s)) return fault;
  out = std::move(s);
  return std::nullopt;
}

}  // namespace orvn::ui
