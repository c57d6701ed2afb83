/*
 * Maps the resolution row's selected item and the detected resolution to the value a demo label is
 * sent at and to the row's subtitle, and turns a failed send's error chain into its toast.
 */
#include "ui/src/test_prints_text.h"

#include <fmt/format.h>

#include "internal/common/strings.h"

namespace orvn::ui {

// Any item other than the two manual ones, including values outside the row, uses the detected
// value; a detected 0 means unknown and falls back to 203.
uint32_t send_dpi(unsigned selected_item, uint32_t detected) {
  if (selected_item == kDpi203) return 203;
  if (selected_item == kDpi300) return 300;
  return detected != 0 ? detected : 203;
}

std::string resolution_subtitle(unsigned selected_item, uint32_t detected, bool printer_selected) {
  switch (selected_item) {
    case kDpiAuto:
      if (detected != 0) return fmt::format("Auto-detected: {} dpi", detected);
      if (printer_selected) return "Auto-detect failed; pick a manual override below.";
      return "Detected from the printer";
    case kDpi203: return "Manual: 203 dpi";
    case kDpi300: return "Manual: 300 dpi";
    default: return "";
  }
}

std::string demo_row_subtitle(std::string_view label_size, std::string_view description) {
  return fmt::format("{}  \u00b7  {}", label_size, description);
}

std::string send_failure_toast(std::string_view chain) {
  // Only the search runs on a lowered copy; the fallback toast quotes the chain in its own letter
  // case.
  std::string lower = AsciiLower(chain);
  if (lower.find("permission denied") != std::string::npos ||
      lower.find("eacces") != std::string::npos) {
    return "Send failed: permission denied. Click Refresh on the Printers tab.";
  }
  return fmt::format("Send failed: {}", chain);
}

}  // namespace orvn::ui
