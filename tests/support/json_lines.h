// For tests that read a JSON-lines file back (the ZPL history): each line's
// value, in order. A line that does not read fails the test and is left out.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/common/json_reader.h"

namespace orvn {

inline std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    Expected<Json> value = ParseJson(line);
    EXPECT_TRUE(value.ok()) << line;
    if (value.ok()) values.push_back(*value);
  }
  return values;
}

}  // namespace orvn
