// Reading JSON (stored files, and the members of request bodies).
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
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orvn {

using Json = nlohmann::ordered_json;

// Parses one complete JSON value; nothing but white space may follow it.
Expected<Json> ParseJson(std::string_view text);

// Browsers escape a lone UTF-16 surrogate as it is ("\ud800", from
// JSON.stringify of a broken string); in both ParseJson and the reading of
// request bodies it reads as U+FFFD, as a pair reads as its character.
// This gives `text` with each lone surrogate's escape rewritten to
// "\ufffd": the text keeps its length, so the positions in error messages
// stay true. Nothing when there is nothing to rewrite. Escapes that are not
// four hexadecimal digits are left for the parser to report.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text);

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
