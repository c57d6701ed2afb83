// Start at login: whether the systemd user unit orvn-browser-linux.service
// is enabled, read and switched through `systemctl --user`. Neither program
// writes the unit file.
#pragma once

#include <string>

#include "internal/common/error.h"

namespace orvn::autostart {

// "enabled", "disabled" or "unsupported"; never fails.
std::string Status();
// Errors: "systemctl not available", "systemctl enable: %w (%s)".
Err Enable();
// Errors: "systemctl not available", "systemctl disable: %w (%s)".
Err Disable();

}  // namespace orvn::autostart
