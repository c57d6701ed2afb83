// Starting the settings application, for the tray menu and the `ui` flag:
// the first of the known program names that can be started runs detached
// from the agent (no arguments, empty stdin, the agent's stdout, stderr and
// environment) and is reaped by a thread of its own when it ends.
#pragma once

#include <string_view>

namespace orvn::tray {

// True in a graphical session: DISPLAY or WAYLAND_DISPLAY is non-empty.
bool SupportedEnv();

// Starts the settings application. `page` names the page the caller wants
// ("settings", "origins"); the application is started without arguments, so
// it is not passed on. True when a program started. Each candidate that
// exists but fails to start is logged as "tray: spawn native UI: ...".
bool OpenSettingsUI(std::string_view page);

}  // namespace orvn::tray
