#include "internal/api/requests.h"

#include <fmt/format.h>

#include <cctype>
#include <istream>
#include <streambuf>

#include "internal/common/json_reader.h"
#include "internal/common/quote.h"
#include "internal/common/utf8.h"

namespace orvn::api {

namespace {

// An input stream buffer over a text, without copying it.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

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

// Words a parser failure as the decoder reports it: "unexpected EOF" when
// the input ended inside the value, else the offending character and what
// was expected in its place.
Error SyntaxError(const Json::parse_error& e, std::string_view text) {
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

// Reads the first JSON value of a body; anything after it is not looked at.
Expected<Json> ParseFirstValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  if (start == body.size()) return Error("EOF");
  // The parser would skip a byte-order mark; a body must not carry one.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Error("invalid character " + QuoteRune(0xEF) + " looking for beginning of value");
  }
  // Bytes that are not valid UTF-8 read as U+FFFD inside texts.
  std::string repaired;
  std::string_view text = body;
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      repaired = ValidUtf8(body);
      text = repaired;
      break;
    }
  }
  ViewBuf buf(text);
  std::istream in(&buf);
  Json value;
  try {
    in >> value;   // reads one value and stops after it
  } catch (const Json::parse_error& e) {
    return SyntaxError(e, text);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return value;
}

// Reads the `device` member of a request into `d`; `record` names the
// request record in type errors.
Err ReadDeviceMember(const Json& obj, std::string_view record, Device& d) {
  const Json* v = FindMember(obj, "device");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.device of type "
                             "api.Device",
                             JsonKindName(*v), record));
  }
  const std::string path = std::string(record) + ".device";
  Err first;
  auto keep = [&first](Err err) {
    if (err && !first) first = std::move(err);
  };
  keep(ReadStringMember(*v, "deviceType", path, d.deviceType));
  keep(ReadStringMember(*v, "uid", path, d.uid));
  keep(ReadStringMember(*v, "name", path, d.name));
  keep(ReadStringMember(*v, "connection", path, d.connection));
  keep(ReadIntMember(*v, "version", path, d.version));
  keep(ReadStringMember(*v, "provider", path, d.provider));
  keep(ReadStringMember(*v, "manufacturer", path, d.manufacturer));
  return first;
}

// Decodes a body into `Record` (named `name` in type errors): JSON null
// leaves every field empty, any other value must be an object, whose
// members `fill` reads.
template <class Record, class Fill>
Expected<Record> Decode(std::string_view body, std::string_view name, Fill fill) {
  Expected<Json> value = ParseFirstValue(body);
  if (!value) return value.error();
  Record rec;
  if (value->is_null()) return rec;
  if (!value->is_object()) return JsonValueTypeError(*value, "api." + std::string(name));
  if (Err err = fill(*value, rec)) return *err;
  return rec;
}

}  // namespace

Expected<WriteRequest> DecodeWriteRequest(std::string_view body) {
  return Decode<WriteRequest>(body, "WriteRequest", [](const Json& obj, WriteRequest& req) {
    if (Err err = ReadDeviceMember(obj, "WriteRequest", req.device)) return err;
    return ReadStringMember(obj, "data", "WriteRequest", req.data);
  });
}

Expected<ReadRequest> DecodeReadRequest(std::string_view body) {
  return Decode<ReadRequest>(body, "ReadRequest", [](const Json& obj, ReadRequest& req) {
    return ReadDeviceMember(obj, "ReadRequest", req.device);
  });
}

void WriteAvailableResponse(JsonWriter& w, const AvailableResponse& r) {
  w.BeginObject();
  w.Key("printer").BeginArray();
  for (const Device& d : r.printer) WriteDevice(w, d);
  w.EndArray();
  if (!r.deviceList.empty()) {
    w.Key("deviceList").BeginArray();
    for (const Device& d : r.deviceList) WriteDevice(w, d);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace orvn::api
