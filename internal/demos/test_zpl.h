// For the demo label tests: checks on ZPL texts.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvn::demos {

// Checks that every fragment occurs in `text`, each after the one before.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& fragments) {
  size_t pos = 0;
  for (const std::string& f : fragments) {
    const size_t at = text.find(f, pos);
    ASSERT_NE(at, std::string::npos) << "missing (in order): " << f << "\nin:\n" << text;
    pos = at + f.size();
  }
}

}  // namespace orvn::demos
