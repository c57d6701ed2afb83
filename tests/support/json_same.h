// For tests and fuzz targets of the quick JSON reader: the value nlohmann-json
// itself reads as a body's first value, and a comparison of values that also
// tells an unsigned 1 from a signed 1 and 1 from 1.0.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/json_reader.h"
#include "internal/common/utf8.h"

namespace orvn {

// nlohmann-json's reading of the first value (bytes that are not UTF-8 as
// U+FFFD); nothing when it fails.
inline std::optional<Json> ReadFirstJsonValueFull(std::string_view text) {
  std::string repaired = ValidUtf8(text);
  Json value;
  nlohmann::detail::json_sax_dom_parser<Json> dom(value, true);
  try {
    Json::sax_parse(repaired.begin(), repaired.end(), &dom,
                    nlohmann::detail::input_format_t::json, false);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return value;
}

// Equal values of the same kinds throughout, members in the same order.
inline bool SameJson(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameJson(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace orvn
