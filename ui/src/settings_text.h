// What the Status page writes for one of the agent's listeners, from its
// health report: the subtitle and the state icon.
#pragma once

#include <string>
#include <string_view>

namespace orvn::ui {

struct ListenerView {
  std::string subtitle;
  const char* icon;
};

// `scheme` is "http" or "https"; `default_address` stands in for an empty
// reported address, "not bound" for an empty error.
ListenerView DescribeListener(std::string_view scheme, bool ok, std::string_view address,
                              std::string_view error, std::string_view default_address);

}  // namespace orvn::ui
