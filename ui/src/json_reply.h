// Reading the agent's JSON replies into the application's records.
//
// A reply is parsed whole (only white space may follow the value) and then
// read field by field. Faults are described the way the records name them:
// "missing field `id`", "duplicate field `id`", "invalid type: string \"x\",
// expected struct Demo", each followed by " at line L column C". A syntax
// fault gives the place where the parser stopped; a fault of a record's
// shape gives the end of the reply.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace orvn::ui {

using JsonValue = nlohmann::json;

// Where a container sits in the document: the key of each enclosing object
// member, "[]" for each enclosing array element, outermost first.
using JsonPath = std::vector<std::string>;

// Tells whether `key` of the object at `path` is a field of a record, whose
// second appearance in that object is an error.
using FieldCheck = std::function<bool(const JsonPath& path, std::string_view key)>;

class JsonReply {
 public:
  // Parses `text`. Error: the reader's description with its place.
  static Expected<JsonReply, std::string> Parse(std::string_view text, const FieldCheck& fields);

  const JsonValue& root() const { return root_; }
  // `what` followed by " at line L column C" at the end of the reply.
  std::string Fault(std::string_view what) const;

 private:
  JsonReply(JsonValue root, int line, int column)
      : root_(std::move(root)), line_(line), column_(column) {}
  JsonValue root_;
  int line_;
  int column_;
};

// How a value is named in a type fault: "string \"x\"", "integer `5`",
// "boolean `true`", "null", "sequence", "map", "floating point `1.5`".
std::string DescribeJsonValue(const JsonValue& value);

// Record readers share these: each returns a fault text (without the place)
// or nothing.
std::optional<std::string> ReadJsonString(const JsonValue& v, std::string& out);
std::optional<std::string> ReadJsonInt64(const JsonValue& v, int64_t& out);
std::optional<std::string> ReadJsonBool(const JsonValue& v, bool& out);
// A text that may be null (none).
std::optional<std::string> ReadJsonOptString(const JsonValue& v, std::optional<std::string>& out);

}  // namespace orvn::ui
