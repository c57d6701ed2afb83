// Reading JSON (request bodies and stored files).
//
// Parsing is nlohmann-json's; on top of it this module gives the agent's
// reading rules: keys matched without regard to letter case (the last
// matching key wins), unknown keys ignored, a missing key or null leaves a
// field empty, and errors worded as the agent reports them ("unexpected end
// of JSON input", "json: cannot unmarshal string into Go struct field
// NetworkPrinter.port of type int").
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn {

using Json = nlohmann::ordered_json;

// Parses one complete JSON value; nothing but white space may follow it.
Expected<Json> ParseJson(std::string_view text);

// Reads the first JSON value of a request body; whatever follows it is
// never looked at. Errors are worded as a streaming decoder reports them:
// "EOF" for a body of nothing but white space, "unexpected EOF" for one that
// ends inside the value, else "invalid character 'x' " and where it stands
// ("looking for beginning of value", "in literal null (expecting 'l')",
// "in string literal", "after object key", ...). A byte-order mark is an
// invalid character; bytes that are not UTF-8 read as U+FFFD inside texts.
// In both readers the escape of a lone UTF-16 surrogate ("\ud800") reads
// as U+FFFD and a surrogate pair as its character.
Expected<Json> ParseFirstJsonValue(std::string_view body);
// The same, for a body the value may take the memory of: a print job's
// text is decoded inside it. What is left in `body` is unspecified. With
// `stream`, which was fed the body as it arrived, the decoding goes on
// from where the stream's stopped.
class JsonBodyStream;
Expected<Json> ParseFirstJsonValueInPlace(std::string& body, JsonBodyStream* stream = nullptr);

// The member of an object whose key equals `key` without regard to letter
// case; the last such member in document order. Null when there is none or
// `obj` is not an object.
const Json* FindMember(const Json& obj, std::string_view key);

// The name of a JSON value's kind as type errors print it: "string",
// "number", "bool", "array", "object", "null".
std::string JsonKindName(const Json& value);

// Reads members of a record. `record` names the record type in errors
// (for example "NetworkPrinter"). A missing member or null leaves `out` as it
// is; a value of another kind is an error.
Err ReadStringMember(const Json& obj, std::string_view key, std::string_view record,
                     std::string& out);
// As ReadStringMember, but the text is moved out of `obj` rather than copied.
Err TakeStringMember(Json& obj, std::string_view key, std::string_view record, std::string& out);
// `int_type` names the field's integer type in errors ("int", "int64").
Err ReadIntMember(const Json& obj, std::string_view key, std::string_view record, int64_t& out,
                  std::string_view int_type = "int");
// An unsigned member no larger than `max`; `uint_type` names the field's
// type in errors ("uint8"), which a value out of range also gets:
// "json: cannot unmarshal number 300 into Go struct field X.y of type uint8".
Err ReadUintMember(const Json& obj, std::string_view key, std::string_view record, uint64_t& out,
                   uint64_t max, std::string_view uint_type);
Err ReadBoolMember(const Json& obj, std::string_view key, std::string_view record, bool& out);

// The error for a top-level value of the wrong kind:
// "json: cannot unmarshal object into Go value of type []usb.NetworkPrinter".
Error JsonValueTypeError(const Json& value, std::string_view go_type);

}  // namespace orvn
