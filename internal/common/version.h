// The agent's version text, printed by --version and reported wherever the
// agent names its own version.
#pragma once

#include <string_view>

namespace orvn {

inline constexpr std::string_view kVersion = "2.6.15";

}  // namespace orvn
