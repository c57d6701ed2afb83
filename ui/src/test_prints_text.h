// The Test Prints page's choices and texts without widgets: which
// resolution a demo label is sent at, the resolution row's subtitle, a demo
// row's subtitle and the toast of a failed send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvn::ui {

// Items of the resolution row, in template order.
inline constexpr unsigned kDpiAuto = 0;
inline constexpr unsigned kDpi203 = 1;
inline constexpr unsigned kDpi300 = 2;

// The resolution a label is sent at: the manual choice, else the detected
// resolution, else 203 (`detected` 0 = unknown).
uint32_t send_dpi(unsigned selected_item, uint32_t detected);

// The resolution row's subtitle for the selected item; `printer_selected`
// says whether a listed printer is selected.
std::string resolution_subtitle(unsigned selected_item, uint32_t detected, bool printer_selected);

// "{labelSize}  ·  {description}".
std::string demo_row_subtitle(std::string_view label_size, std::string_view description);

// The toast of a failed PrintZpl, from the error's chain form: the
// permission hint when it mentions "permission denied" or "eacces" in any
// letter case.
std::string send_failure_toast(std::string_view chain);

}  // namespace orvn::ui
