#include "ui/src/settings_text.h"

#include <fmt/format.h>

namespace orvn::ui {

ListenerView DescribeListener(std::string_view scheme, bool ok, std::string_view address,
                              std::string_view error, std::string_view default_address) {
  std::string_view shown = address.empty() ? default_address : address;
  if (ok) return {fmt::format("{}://{}", scheme, shown), "emblem-ok-symbolic"};
  return {fmt::format("FAILED on {} — {}", shown, error.empty() ? "not bound" : error),
          "dialog-error-symbolic"};
}

}  // namespace orvn::ui
